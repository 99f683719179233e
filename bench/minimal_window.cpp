// SPDX-License-Identifier: MIT
// The floor of the start-up and memory figures: the smallest Qt Quick window, set up as the app
// sets up its own (application object, QQuickView, QML from resources, same size).
//
//   bench_minimal_window [--exit-at-first-frame] [--qml FILE]
//       --qml loads FILE instead of the one rectangle and text (bench_picture_dump writes the
//       app's first frame as such a file)
#include "BenchReport.h"

#include <QGuiApplication>
#include <QQuickView>

#include <cstdio>

int main(int argc, char *argv[])
{
    bool quit = false;
    QUrl source(QStringLiteral("qrc:/bench/minimal/Minimal.qml"));
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--exit-at-first-frame") == 0) {
            quit = true;
        } else if (qstrcmp(argv[i], "--qml") == 0 && i + 1 < argc) {
            source = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[++i]));
        } else {
            std::fputs("usage: bench_minimal_window [--exit-at-first-frame] [--qml FILE]\n", stderr);
            return 2;
        }
    }
    QGuiApplication app(argc, argv);
    QQuickView window;
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    window.resize(430, 900);
    window.setSource(source);
    if (window.status() != QQuickView::Ready)
        return 1;
    BenchReport::reportFirstFrame(&window, quit);
    window.show();
    return app.exec();
}
