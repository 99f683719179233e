// SPDX-License-Identifier: MIT
// The app's own start (AppStartup::run, what main() runs) against the real secret store, up
// to its first frame. One scenario per run, named by TARVOID_START_SCENARIO:
//   stored   a session is stored: the first frame shows the session card
//   empty    nothing is stored: the first frame shows the sign-in card
//   stopped  a session is stored, but the keyring's daemon is stopped (SIGSTOP): the first
//            frame comes once the store's bound has passed, and shows the sign-in card
//   foreign  the stored session was signed in by another client of the issuer: the first
//            frame shows the sign-in card, and the item is still there, unchanged
//   prompted a session is stored, but the keyring asks for its unlock dialog (KeePassXC's
//            database locked): the first frame comes within the store's bound with the
//            sign-in card, and once the test has answered the dialog the session card follows
// In each, the app's HTTP session (the screen's start-time probe) is gone with the app: no
// network thread outlives run().
#include "AppStartup.h"
#include "KeychainStore.h"
#include "OIDCAuthManager.h"
#include "OIDCConfig.h"
#include "SecretService.h"
#include "SecretStoreTesting.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QProcess>
#include <QQuickView>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <signal.h>
#include <thread>

using namespace SecretStoreTesting;

namespace {

/// A session whose ID token `clientID` got from the issuer in force.
AuthSession storedSession(const QString &clientID = OIDCConfig::clientID)
{
    const QJsonObject claims{{QStringLiteral("iss"), OIDCConfig::issuer}, {QStringLiteral("aud"), clientID},
                             {QStringLiteral("sub"), QStringLiteral("user-1")}, {QStringLiteral("exp"), 1700000000}};
    const QString idToken = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.")
        + QString::fromLatin1(QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
        + QStringLiteral(".c2ln");
    return AuthSession{QStringLiteral("stored-access"), QStringLiteral("stored-refresh"), idToken,
                       Timestamp{722592000.5}, QStringLiteral("{\"name\":\"测试用户\"}"), QStringLiteral("{}")};
}

AuthSession foreignSession()
{
    return storedSession(QStringLiteral("another-client"));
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

/// Whether a thread of this process is Qt's network thread (its name, cut to 15 bytes, is
/// "QNetworkAccessM").
bool networkThreadRuns()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("QNetworkAccess"))
            return true;
    }
    return false;
}

/// Waits a moment for the network thread's end: Qt's wait for it returns as the thread
/// finishes, just before the system has removed it.
bool networkThreadEnds()
{
    const QDeadlineTimer deadline(2000);
    while (networkThreadRuns()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // A KeePassXC with its default confirmations asks before each access: the person allows.
    const SecretStoreTesting::KeyringAnswerer answerer;
    const QByteArray scenario = qgetenv("TARVOID_START_SCENARIO");
    if (scenario != "stored" && scenario != "empty" && scenario != "stopped" && scenario != "foreign"
        && scenario != "prompted")
        return failure("TARVOID_START_SCENARIO names no scenario");

    if (scenario == "empty")
        AppStartup::sessionStore().clear();
    else
        AppStartup::sessionStore().save(scenario == "foreign" ? foreignSession() : storedSession());
    if (AppStartup::sessionStore().load().has_value() != (scenario != "empty"))
        return failure("the private keyring does not keep a session");

    if (scenario == "prompted" && keyringControl(QStringLiteral("lock")).exitCode != 0)
        return failure("the keyring could not be locked");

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
    bool sessionFollowed = false;
    QProcess answer;
    AppStartup::Hooks hooks;
    hooks.beforeShow = [&](QQuickView &window, OIDCAuthManager &manager) {
        OIDCAuthManager *auth = &manager;
        // What the first presented frame was drawn from: nothing changes the screen between
        // that frame and this look, queued to the main thread.
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window,
            [&, auth] {
                firstFrameMs = sinceStart.elapsed();
                sessionCard = cardShown(window, "sessionCard");
                signInCard = cardShown(window, "signInCard");
                if (scenario != "prompted") {
                    QCoreApplication::quit();
                    return;
                }
                // The person answers the keyring's dialog; the session card follows.
                QObject::connect(auth, &AuthScreenModel::sessionChanged, &window, [&, auth] {
                    if (auth->session())
                        QTimer::singleShot(100, &window, [&] {
                            sessionFollowed = cardShown(window, "sessionCard");
                            QCoreApplication::quit();
                        });
                });
                answer.start(QStringLiteral(TARVOID_TEST_SUPPORT_DIR "/keyring-control"), {QStringLiteral("answer")});
                QTimer::singleShot(30000, &window, [] { QCoreApplication::quit(); });
            },
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    };
    char *appArgv[] = {argv[0], nullptr};
    int appArgc = 1;
    (void)argc;
    const int status = AppStartup::run(appArgc, appArgv, hooks);
    // The timings below hold only if nothing answered for the daemon meanwhile.
    const bool stayedStopped = stopped > 0 && processStopped(stopped);
    if (stopped > 0)
        ::kill(stopped, SIGCONT);
    if (scenario == "stopped" && !stayedStopped)
        return failure("the keyring's daemon did not stay stopped while the app started");

    if (status != 0 || firstFrameMs < 0)
        return failure("the app showed no frame");
    // A network thread left running when the process exits may be inside OpenSSL (a TLS
    // handshake of the probe) while OpenSSL's clean-up at exit frees what it uses.
    if (!networkThreadEnds())
        return failure("the app's network thread outlived the app");
    std::printf("first frame after %lld ms: %s\n", qlonglong(firstFrameMs),
                sessionCard ? "session card" : signInCard ? "sign-in card" : "no card");
    if (sessionCard == signInCard)
        return failure("the first frame does not show exactly one of the two cards");
    answer.waitForFinished(5000);
    const qint64 boundMs = std::chrono::milliseconds(SecretServiceStore::callTimeout).count();
    if (scenario == "prompted") {
        if (firstFrameMs > 2 * boundMs)
            return failure("the keyring's dialog held the first frame past the store's bound");
        if (!sessionFollowed) {
            std::fprintf(stderr, "keyring-control answer: %s\n", answer.readAllStandardError().constData());
            return failure("the session card did not follow the answered dialog");
        }
    }
    if (sessionCard != (scenario == "stored"))
        return failure(scenario == "stored" ? "a stored session is not on the first frame"
                                            : "the first frame shows a session");
    // A stopped keyring holds the first frame for the store's bound, and not much longer.
    if (scenario == "stopped" && (firstFrameMs < boundMs || firstFrameMs > 3 * boundMs))
        return failure("the first frame did not come after the store's bound");
    if (scenario == "stopped" && AppStartup::sessionStore().load() != storedSession())
        return failure("the keyring lost its session");
    if (scenario == "foreign" && AppStartup::sessionStore().load() != foreignSession())
        return failure("the other client's session did not stay in the keyring as it was");
    return 0;
}
