// SPDX-License-Identifier: MIT
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

#include "CallbackRoute.h"
#include "OIDCConfig.h"

// Until the screen exists the app shows a placeholder window with the configured issuer.
int main(int argc, char *argv[])
{
    // A start with the browser's callback URL hands it to the running instance and ends here.
    if (auto exitCode = CallbackRoute::handleCommandLine(argc, argv))
        return *exitCode;
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TarvoIDDemo"));
    QGuiApplication::setDesktopFileName(OIDCConfig::appIdentifier);
    CallbackRoute callbackRoute;
    if (auto exitCode = callbackRoute.startForApp())
        return *exitCode;
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    QQmlApplicationEngine engine;
    engine.loadData(QByteArrayLiteral(R"(
        import QtQuick
        import QtQuick.Window
        Window {
            width: 430; height: 900; visible: true
            title: "Tarvo ID 演示"
            Text { anchors.centerIn: parent; text: "Tarvo ID 演示" }
        }
    )"));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
