// SPDX-License-Identifier: MIT
#include "AppStartup.h"

#include "BuildTree.h"
#include "CallbackMessage.h"
#include "CallbackRoute.h"
#include "ContentView.h"
#include "DesktopAppearance.h"
#include "DesktopEntry.h"
#include "LoopbackRedirectListener.h"
#include "OIDCConfig.h"
#include "OffThread.h"
#include "OwnFiles.h"
#include "SecretService.h"
#include "SystemBrowserSession.h"
#include "TerminationSignals.h"
#include "WebAuthSheet.h"
#include "WindowActivation.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QTimer>

#include <chrono>
#include <cstdio>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace AppStartup {

namespace {

// The provider and client of the user's client.conf, when there is one, over the build's.
// A file that is not right ends the start with one line on stderr, before anything else
// happens: no window, no secret store, no socket. Whoever can change the file chooses the
// provider the person signs in to, so it must be a file that only this user (or root)
// controls; a missing one gives the build's provider, anything else there is refused.
bool useClientConf()
{
    const QString path = ProviderSettings::userFilePath(OIDCConfig::appIdentifier);
    const OwnFiles::ReadResult file = OwnFiles::readUserFile(path, ProviderSettings::maxFileBytes);
    if (file.status == OwnFiles::ReadResult::refused) {
        std::fprintf(stderr, "%s\n", file.error.toUtf8().constData());
        return false;
    }
    const ProviderSettings::ReadResult read = file.status == OwnFiles::ReadResult::missing
        ? ProviderSettings::ReadResult{OIDCConfig::buildProvider(), {}}
        : ProviderSettings::parse(file.text, path, OIDCConfig::buildProvider());
    if (!read.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", read.error.toUtf8().constData());
        return false;
    }
    OIDCConfig::useProvider(read.values);
    return true;
}

constexpr int badClientConfStatus = 2;

/// How long after the first frame the browser sheet is readied.
constexpr std::chrono::milliseconds browserSheetDelay{1000};

/// Once the start's own work is done (the first frame, the first probe, the browser sheet),
/// the memory it used and freed (the screen's build, the fonts' set-up, the first TLS
/// handshake) goes back to the system: the allocator would otherwise keep its pages for the
/// app's whole life. On a worker of Qt's pool, as it walks every thread's heap.
void releaseFreedMemory()
{
#ifdef __GLIBC__
    OffThread::compute([] { malloc_trim(0); });
#endif
}

/// How long a start waits for the running instance to answer.
constexpr int sendTimeoutMs = 3000;

/// How long quitting waits for a sign-out's token revocation still under way.
constexpr int quitRevocationWaitMs = 1000;

/// Closing the window quits the app once no token revocation runs, or after the wait.
QCoro::Task<> quitOnceRevoked(OIDCAuthManager *auth)
{
    co_await auth->waitForRevocations(quitRevocationWaitMs);
    QCoreApplication::quit();
}

bool isCallbackArgument(const QString &argument)
{
    const QUrl url(argument, QUrl::StrictMode);
    return url.isValid() && url.scheme().compare(OIDCConfig::appIdentifier, Qt::CaseInsensitive) == 0;
}

} // namespace

std::optional<int> handleCommandLine(int argc, char *argv[])
{
    const QString program = argc > 0 ? QFileInfo(QFile::decodeName(argv[0])).fileName() : QStringLiteral("TarvoIDDemo");
    QString url;
    if (argc == 2)
        url = QString::fromLocal8Bit(argv[1]);
    if (argc > 2 || (argc == 2 && !isCallbackArgument(url))) {
        std::fprintf(stderr, "usage: %s [%s:URL]  (the one argument is a callback URL of this app)\n",
                     qPrintable(program), qPrintable(OIDCConfig::appIdentifier));
        return 2;
    }
    const QByteArray payload = url.toUtf8();
    if (payload.size() > CallbackMessage::maxPayloadLength) {
        std::fprintf(stderr, "%s: the callback URL is longer than %d bytes\n", qPrintable(program), int(CallbackMessage::maxPayloadLength));
        return 2;
    }

    switch (CallbackRoute::send(OIDCConfig::appIdentifier, payload, sendTimeoutMs, WindowActivation::launcherToken())) {
    case CallbackRoute::SendResult::delivered:
        return 0;
    case CallbackRoute::SendResult::notTaken:
        std::fprintf(stderr, "%s: the running app is not waiting for a sign-in or sign-out; the URL was not used\n",
                     qPrintable(program));
        return notTakenStatus;
    case CallbackRoute::SendResult::noInstance:
        // Start the app; a callback URL has no session to go to and is dropped.
        return std::nullopt;
    case CallbackRoute::SendResult::failed:
        break;
    }
    std::fprintf(stderr, "%s: the running instance did not answer on %s\n", qPrintable(program),
                 qPrintable(CallbackRoute::socketPath(OIDCConfig::appIdentifier)));
    return 1;
}

void registerBuildTreeExecutable()
{
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString buildTree = QFileInfo(QStringLiteral(TARVOID_BUILD_TREE_EXECUTABLE)).canonicalFilePath();
    if (self.isEmpty() || self != buildTree)
        return;
    DesktopEntry::registerUserEntry(OIDCConfig::appIdentifier, self, QStringLiteral(TARVOID_BUILD_TREE_ICON));
}

KeychainStore sessionStore()
{
    return KeychainStore(std::make_shared<SecretServiceStore>(), OIDCConfig::appIdentifier);
}

OIDCAuthManager::Environment desktopEnvironment(CallbackRoute *route, SystemBrowser::URLOpener openURL)
{
    auto store = std::make_shared<KeychainStore>(sessionStore());
    OIDCAuthManager::Environment env;
    env.loadSession = [store] { return store->startLoad(); };
    env.saveSession = [store](const AuthSession &session) { return store->startSave(session); };
    env.clearSession = [store] { return store->startClear(); };
    env.makeWebSession = SystemBrowser::factory(std::make_shared<SystemBrowser>(route, std::move(openURL)));
    // The app's scheme is the manager's own default; the loopback redirect listens on
    // 127.0.0.1 for each sign-in and sign-out, on the configured port or one the system picks.
    if (OIDCConfig::redirect() == ProviderSettings::Redirect::Loopback)
        env.openRedirectRoute = LoopbackRedirectListener::factory(quint16(OIDCConfig::loopbackPort()));
    env.presentationContext = std::make_shared<WebAuthContextProvider>();
    return env;
}

void setUpScreen(AppearancePreference &appearance)
{
    ContentView::setUpPresentation(&appearance);
}

bool loadScreen(QQuickView &window, OIDCAuthManager &auth)
{
    if (!ContentView::load(window, &auth))
        return false;
    // The browser sheet is readied in the screen's engine once the start's own work (the
    // first probe, which the first frame starts) is done, so that the first sign-in only adds
    // it to the scene; then the start's freed memory is released. frameSwapped comes from the
    // thread that renders.
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [&window] {
            QTimer::singleShot(browserSheetDelay, &window, [&window] {
                WebAuthSheet::prepare(&window);
                releaseFreedMemory();
            });
        },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    return true;
}

// One window whose content is the one screen. The screen's manager is created once, owned
// by the window, so it lives exactly as long as the screen. The manager's HTTP session goes
// with it, before the application object: its requests still in flight are aborted (each
// operation waiting for one ends) and its network thread is stopped, so none is left inside
// OpenSSL while the process exits. Closing the window quits the app, after a sign-out's token
// revocation still under way has ended, or a second has passed.
int run(int argc, char *argv[], const Hooks &hooks)
{
    // A start with the browser's callback URL hands it to the running instance and ends here;
    // the route needs only the app identifier, so client.conf is not read for it. Only when
    // no instance runs does such a start go on to be the app.
    const bool handsOverCallback = argc > 1;
    if (!handsOverCallback && !useClientConf())
        return badClientConfStatus;
    if (auto exitCode = handleCommandLine(argc, argv))
        return *exitCode;
    if (handsOverCallback && !useClientConf())
        return badClientConfStatus;
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TarvoIDDemo"));
    QGuiApplication::setDesktopFileName(OIDCConfig::appIdentifier);
    // From here SIGTERM, SIGINT and SIGHUP end the app as closing its window does (below); one
    // that comes while the start still waits is taken up once the event loop runs.
    TerminationSignals terminationSignals;
    CallbackRoute callbackRoute(OIDCConfig::appIdentifier);
    if (auto exitCode = callbackRoute.startForApp())
        return *exitCode;
    if (callbackRoute.isListening())
        registerBuildTreeExecutable();
    // The manager starts reading the stored session on the store's thread while the fonts,
    // the window and its QML engine are made here (the window takes far longer than the read).
    // The screen is built once the session is in, so that its first build, and the first
    // frame, is the session card when a session is stored; the sign-in card is never built
    // only to be replaced.
    auto *auth = new OIDCAuthManager(desktopEnvironment(&callbackRoute));
    // Asks the desktop for its light or dark preference now; the answer comes while the
    // window and the screen are being made. Made before the window, it outlives the screen.
    DesktopAppearance appearance;
    setUpScreen(appearance);

    // The screen's QML types are loaded on Qt's QML loader thread while the window, whose
    // first making checks the graphics driver, is made here. The engine outlives the window.
    QQmlEngine engine;
    ContentView::startLoading(engine);
    QQuickView window(&engine, nullptr);
    auth->setParent(&window);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, auth, [auth] { quitOnceRevoked(auth); });
    // A keyring that waits for its unlock dialog holds the first frame no longer than a call
    // of the store's; the session follows once the person has answered.
    auth->waitForStoredSession(SecretServiceStore::callTimeout);
    if (!loadScreen(window, *auth))
        return 1;
    if (hooks.beforeShow)
        hooks.beforeShow(window, *auth);
    QObject::connect(&terminationSignals, &TerminationSignals::terminationRequested, &window, [&window, auth] {
        window.close();
        quitOnceRevoked(auth);
    });
    window.show();
    return app.exec();
}

} // namespace AppStartup
