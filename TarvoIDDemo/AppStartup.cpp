// SPDX-License-Identifier: MIT
#include "AppStartup.h"

#include "CallbackRoute.h"
#include "ContentView.h"
#include "OIDCAuthManager.h"
#include "OIDCConfig.h"

#include <QGuiApplication>
#include <QQuickView>

#include <cstdio>

namespace AppStartup {

namespace {

// The issuer and the portal of the user's client.conf, when there is one, over the build's.
// A file that is not right ends the start with one line on stderr, before anything else
// happens: no window, no secret store, no socket.
bool useClientConf()
{
    const QString path = ProviderSettings::userFilePath(OIDCConfig::appIdentifier);
    const ProviderSettings::ReadResult read = ProviderSettings::readFile(path, OIDCConfig::buildProvider());
    if (!read.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", read.error.toUtf8().constData());
        return false;
    }
    OIDCConfig::useProvider(read.values);
    return true;
}

constexpr int badClientConfStatus = 2;

} // namespace

// One window whose content is the one screen. The screen's manager is created once, owned
// by the window, so it lives exactly as long as the screen.
int run(int argc, char *argv[], const Hooks &hooks)
{
    // A start with the browser's callback URL hands it to the running instance and ends here;
    // the route needs only the app identifier, so client.conf is not read for it. Only when
    // no instance runs does such a start go on to be the app.
    const bool handsOverCallback = argc > 1;
    if (!handsOverCallback && !useClientConf())
        return badClientConfStatus;
    if (auto exitCode = CallbackRoute::handleCommandLine(argc, argv))
        return *exitCode;
    if (handsOverCallback && !useClientConf())
        return badClientConfStatus;
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TarvoIDDemo"));
    QGuiApplication::setDesktopFileName(OIDCConfig::appIdentifier);
    CallbackRoute callbackRoute;
    if (auto exitCode = callbackRoute.startForApp())
        return *exitCode;
    // The manager starts reading the stored session on the store's thread while the fonts,
    // the window and its QML engine are made here (the window takes far longer than the read).
    // The screen is built once the session is in, so that its first build, and the first
    // frame, is the session card when a session is stored; the sign-in card is never built
    // only to be replaced.
    auto *auth = new OIDCAuthManager;
    ContentView::setUpPresentation();

    QQuickView window;
    auth->setParent(&window);
    auth->waitForStoredSession();
    if (!ContentView::load(window, auth))
        return 1;
    if (hooks.beforeShow)
        hooks.beforeShow(window, *auth);
    window.show();
    return app.exec();
}

} // namespace AppStartup
