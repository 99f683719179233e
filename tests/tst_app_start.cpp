// SPDX-License-Identifier: MIT
// The app's own start (AppStartup::run, what main() runs) against the real secret store, up
// to its first frame. One scenario per run, named by TARVOID_START_SCENARIO:
//   stored   a session is stored: the first frame shows the session card
//   empty    nothing is stored: the first frame shows the sign-in card
//   stopped  a session is stored, but the keyring's daemon is stopped (SIGSTOP): the first
//            frame comes once the store's bound has passed, and shows the sign-in card
#include "AppStartup.h"
#include "KeychainStore.h"
#include "OIDCAuthManager.h"
#include "SecretService.h"
#include "SecretStoreTesting.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickView>

#include <cstdio>
#include <signal.h>

using namespace SecretStoreTesting;

namespace {

AuthSession storedSession()
{
    return AuthSession{QStringLiteral("stored-access"), QStringLiteral("stored-refresh"), QStringLiteral("stored-id"),
                       Timestamp{722592000.5}, QStringLiteral("{\"name\":\"测试用户\"}"), QStringLiteral("{}")};
}

int failure(const char *what)
{
    std::fprintf(stderr, "FAIL: %s\n", what);
    return 1;
}

/// Whether the screen's card `name` (a Loader) is built and shown.
bool cardShown(QQuickView &window, const char *name)
{
    const auto *card = window.rootObject()->findChild<QQuickItem *>(QLatin1String(name));
    return card && card->property("active").toBool() && card->isVisible();
}

} // namespace

int main(int argc, char *argv[])
{
    const QByteArray scenario = qgetenv("TARVOID_START_SCENARIO");
    if (scenario != "stored" && scenario != "empty" && scenario != "stopped")
        return failure("TARVOID_START_SCENARIO names no scenario");

    if (scenario == "empty")
        AppStartup::sessionStore().clear();
    else
        AppStartup::sessionStore().save(storedSession());
    if (AppStartup::sessionStore().load().has_value() != (scenario != "empty"))
        return failure("the private keyring does not keep a session");

    pid_t stopped = 0;
    if (scenario == "stopped") {
        stopped = stopKeyringDaemon();
        if (stopped <= 0)
            return failure("the keyring's daemon could not be stopped");
    }

    QElapsedTimer sinceStart;
    sinceStart.start();
    bool sessionCard = false;
    bool signInCard = false;
    qint64 firstFrameMs = -1;
    AppStartup::Hooks hooks;
    hooks.beforeShow = [&](QQuickView &window, OIDCAuthManager &) {
        // What the first presented frame was drawn from: nothing changes the screen between
        // that frame and this look, queued to the main thread.
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window,
            [&] {
                firstFrameMs = sinceStart.elapsed();
                sessionCard = cardShown(window, "sessionCard");
                signInCard = cardShown(window, "signInCard");
                QCoreApplication::quit();
            },
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    };
    char *appArgv[] = {argv[0], nullptr};
    int appArgc = 1;
    (void)argc;
    const int status = AppStartup::run(appArgc, appArgv, hooks);
    if (stopped > 0)
        ::kill(stopped, SIGCONT);

    if (status != 0 || firstFrameMs < 0)
        return failure("the app showed no frame");
    std::printf("first frame after %lld ms: %s\n", qlonglong(firstFrameMs),
                sessionCard ? "session card" : signInCard ? "sign-in card" : "no card");
    if (sessionCard == signInCard)
        return failure("the first frame does not show exactly one of the two cards");
    if (sessionCard != (scenario == "stored"))
        return failure(scenario == "stored" ? "a stored session is not on the first frame"
                                            : "the first frame shows a session");
    // A stopped keyring holds the first frame for the store's bound, and not much longer.
    const qint64 boundMs = std::chrono::milliseconds(SecretServiceStore::callTimeout).count();
    if (scenario == "stopped" && (firstFrameMs < boundMs || firstFrameMs > 3 * boundMs))
        return failure("the first frame did not come after the store's bound");
    if (scenario == "stopped" && AppStartup::sessionStore().load() != storedSession())
        return failure("the keyring lost its session");
    return 0;
}
