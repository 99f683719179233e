// SPDX-License-Identifier: MIT
// The floor of the start-up and memory figures: the smallest Qt Quick window, set up as the app
// sets up its own (application object, QQuickView, QML from resources, same size).
//
//   bench_minimal_window [--exit-at-first-frame]
#include "BenchReport.h"

#include <QGuiApplication>
#include <QQuickView>

int main(int argc, char *argv[])
{
    const bool quit = argc > 1 && qstrcmp(argv[1], "--exit-at-first-frame") == 0;
    QGuiApplication app(argc, argv);
    QQuickView window;
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    window.resize(430, 900);
    window.setSource(QUrl(QStringLiteral("qrc:/bench/minimal/Minimal.qml")));
    if (window.status() != QQuickView::Ready)
        return 1;
    BenchReport::reportFirstFrame(&window, quit);
    window.show();
    return app.exec();
}
