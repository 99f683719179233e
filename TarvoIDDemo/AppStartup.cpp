// SPDX-License-Identifier: MIT
#include "AppStartup.h"

#include "CallbackRoute.h"
#include "ContentView.h"
#include "OIDCAuthManager.h"
#include "OIDCConfig.h"

#include <QGuiApplication>
#include <QQuickView>

namespace AppStartup {

// One window whose content is the one screen. The screen's manager is created once, with
// the window as its owner, so it lives exactly as long as the screen.
int run(int argc, char *argv[], const Hooks &hooks)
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
    ContentView::setUpPresentation();

    QQuickView window;
    auto *auth = new OIDCAuthManager(&window);
    if (!ContentView::load(window, auth))
        return 1;
    if (hooks.beforeShow)
        hooks.beforeShow(window, *auth);
    window.show();
    return app.exec();
}

} // namespace AppStartup
