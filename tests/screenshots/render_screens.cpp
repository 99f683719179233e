// SPDX-License-Identifier: MIT
// Renders the screen in its main states, in the light and the dark appearance, to PNG files
// for a person to look at:
//   render_screens OUTPUT_DIR            every state, light and dark
//   render_screens --readme OUTPUT_DIR   the signed-out and signed-in screens for the README
// The window is as tall as the page, so a picture shows the whole column.
#include "ContentView.h"
#include "ScreenFixtures.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <cstdio>
#include <functional>

namespace {

struct Shot {
    const char *file;
    std::function<void(FakeAuthManager &)> state;
    bool dark;
};

bool render(const Shot &shot, const QString &directory)
{
    FakeAuthManager auth;
    shot.state(auth);
    QQuickView window;
    if (!ContentView::load(window, &auth))
        return false;
    auto *style = window.engine()->singletonInstance<ContentViewStyle *>(
        qmlTypeId("TarvoID", 1, 0, "Style"));
    style->setDark(shot.dark);

    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    // Grow the window to the whole page, then let the layout and the fonts settle.
    auto *page = window.rootObject()->findChild<QQuickItem *>(QStringLiteral("page"));
    QTest::qWait(50);
    const int pageHeight = int(page->property("contentHeight").toReal()) + 44;
    window.resize(window.width(), qMax(900, pageHeight));
    QTest::qWait(100);

    const QImage image = window.grabWindow();
    const QString path = QDir(directory).filePath(QString::fromLatin1(shot.file));
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "render_screens: could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    ContentView::setUpPresentation();

    QStringList args = app.arguments().mid(1);
    const bool readme = args.removeAll(QStringLiteral("--readme")) > 0;
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: render_screens [--readme] OUTPUT_DIR\n");
        return 2;
    }
    const QString directory = args.constFirst();
    QDir().mkpath(directory);

    const QList<Shot> all{
        {"signed-out-light.png", ScreenFixtures::signedOut, false},
        {"signed-out-dark.png", ScreenFixtures::signedOut, true},
        {"signed-in-banners-light.png", ScreenFixtures::signedInWithBanners, false},
        {"signed-in-banners-dark.png", ScreenFixtures::signedInWithBanners, true},
        {"busy-light.png", ScreenFixtures::busy, false},
        {"busy-dark.png", ScreenFixtures::busy, true},
        // As at start: nobody signed in, the first probe still running.
        {"checking-light.png", [](FakeAuthManager &) {}, false},
        {"checking-dark.png", [](FakeAuthManager &) {}, true},
    };
    const QList<Shot> forReadme{
        {"screen-signed-out.png", ScreenFixtures::signedOut, false},
        {"screen-signed-in.png", ScreenFixtures::signedIn, false},
    };
    for (const Shot &shot : readme ? forReadme : all) {
        if (!render(shot, directory))
            return 1;
    }
    return 0;
}
