// SPDX-License-Identifier: MIT
// The manager with the real secret store when the secret service fails it. One scenario per
// run, named by TARVOID_STORE_SCENARIO:
//   missing  a session bus on which nobody provides the secret service
//   locked   the keyring holds a session, but its collection is locked
//   killed   the keyring's daemon is killed while the user is signed in
//   stopped  the keyring holds a session, but its daemon is stopped (SIGSTOP) and answers
//            nothing: every store call waits out the store's bound
// In each the app keeps working from memory: sign-in and refresh end with their session shown,
// but a save that failed says so (one log line with the store's reason, the red banner in
// place of the success text, no keychain badge), the sign-outs sign out for this run and say
// that the session could not be deleted, isBusy ends false, every operation ends within a bound while the event
// loop keeps running, and what the keyring held before stays as it was.
#include "AppStartup.h"
#include "KeychainStore.h"
#include "ManagerHarness.h"
#include "SecretService.h"
#include "SecretStoreTesting.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <signal.h>

using namespace SecretStoreTesting;

namespace {

/// Generous against the store's own bound (two calls of a save): proves "does not hang".
constexpr qint64 boundMs = 3 * std::chrono::milliseconds(SecretServiceStore::callTimeout).count();

const QString signedInText = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");
const QString notClearedText = QStringLiteral("无法从 Keychain 删除会话，下次启动时可能会恢复登录状态");
const QString notSavedText = QStringLiteral("无法将会话保存至 Keychain，仅在本次运行中保持登录，下次启动时需要重新登录");

AuthSession keptSession()
{
    return AuthSession{QStringLiteral("kept-access"), QStringLiteral("kept-refresh"), QStringLiteral("kept-id"),
                       Timestamp{722592000.5}, QStringLiteral("{}"), QStringLiteral("{}")};
}

/// The manager's lines about a failed save while it lives, each with the store's reason.
struct SaveLog {
    SaveLog()
    {
        lines.clear();
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            if (message.startsWith(QStringLiteral("Saving the session failed: ")) && message.size() > 27)
                lines.append(message);
        });
    }
    ~SaveLog() { qInstallMessageHandler(previous); }
    static inline QStringList lines;
    QtMessageHandler previous;
};

} // namespace

class TestManagerStoreFaults : public QObject
{
    Q_OBJECT

    QString m_scenario;
    ManagerHarness m_h;
    pid_t m_stoppedPid = 0;

    /// Runs `operation` and checks it ended, not busy, within the bound. An operation that
    /// waits for the store (all but the start, which blocks before the first frame by design)
    /// lets the event loop run meanwhile: a timer keeps firing.
    template<typename Operation>
    void timed(const char *what, Operation operation)
    {
        QTimer ticker;
        int ticks = 0;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(100);
        QElapsedTimer timer;
        timer.start();
        operation();
        const qint64 elapsed = timer.elapsed();
        const QString took = QStringLiteral("%1 took %2 ms").arg(QLatin1String(what)).arg(elapsed);
        // What follows holds only while nothing answers for the daemon.
        if (m_scenario == u"stopped")
            QVERIFY2(processStopped(m_stoppedPid), qPrintable(took + QStringLiteral(", but the keyring's daemon did not stay stopped")));
        QVERIFY2(elapsed < boundMs, qPrintable(took));
        QVERIFY(!m_h.manager->isBusy());
        if (m_scenario == u"stopped" && qstrcmp(what, "start") != 0) {
            // The store's deadline starts after this timer did, so the call waited out all of it.
            QVERIFY2(elapsed >= std::chrono::milliseconds(SecretServiceStore::callTimeout).count(),
                     qPrintable(took + QStringLiteral(", less than the store's bound")));
            QVERIFY2(ticks > 0, qPrintable(took + QStringLiteral(" with the event loop held")));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_scenario = qEnvironmentVariable("TARVOID_STORE_SCENARIO");
        QVERIFY2(QStringList({QStringLiteral("missing"), QStringLiteral("locked"), QStringLiteral("killed"),
                              QStringLiteral("stopped")})
                     .contains(m_scenario),
                 "TARVOID_STORE_SCENARIO names no scenario");
        if (m_scenario == u"locked" || m_scenario == u"stopped") {
            AppStartup::sessionStore().save(keptSession());
            QCOMPARE(AppStartup::sessionStore().load(), std::optional(keptSession()));
        }
        if (m_scenario == u"locked") {
            const ProcessResult locked = keyringControl(QStringLiteral("lock"));
            QVERIFY2(locked.exitCode == 0, locked.err.constData());
        }
        if (m_scenario == u"stopped") {
            m_stoppedPid = stopKeyringDaemon();
            QVERIFY(m_stoppedPid > 0);
        }
    }

    void appKeepsWorkingFromMemory()
    {
        m_h.realStore = true;
        m_h.now = double(QDateTime::currentSecsSinceEpoch());
        m_h.signInPagesSucceed();
        m_h.tokenEndpointIssues();
        m_h.userinfoAnswers(QByteArrayLiteral(R"({"sub":"user-1","name":"测试用户"})"));

        timed("start", [&] { m_h.create(); });
        OIDCAuthManager &m = *m_h.manager;
        QCOMPARE(m.session(), std::nullopt); // nothing could be read

        // Killed: the daemon still lives for the sign-in, whose save works.
        const bool signInSaves = m_scenario == u"killed";
        {
            SaveLog log;
            timed("sign-in", [&] { QCoro::waitFor(m.signIn()); });
            QCOMPARE(m.errorMessage(), signInSaves ? std::nullopt : std::optional(notSavedText));
            QCOMPARE(m.statusMessage(), signInSaves ? std::optional(signedInText) : std::nullopt);
            QCOMPARE(m.screenSession().stored(), signInSaves);
            QCOMPARE(log.lines.size(), signInSaves ? 0 : 1);
        }
        QVERIFY(m.session());
        const AuthSession signedIn = *m.session();

        if (m_scenario == u"killed") {
            QCOMPARE(AppStartup::sessionStore().load(), std::optional(signedIn)); // stored while the daemon lived
            const pid_t daemon = keyringDaemonPid();
            QVERIFY(daemon > 0);
            QCOMPARE(::kill(daemon, SIGKILL), 0);
        }

        {
            SaveLog log;
            timed("refresh", [&] { QCoro::waitFor(m.refreshTokens()); });
            QCOMPARE(m.errorMessage(), std::optional(notSavedText));
            QCOMPARE(m.statusMessage(), std::nullopt);
            QVERIFY(m.session());
            QVERIFY(!m.screenSession().stored());
            QCOMPARE(log.lines.size(), 1);
        }

        // The store cannot delete (it is missing or locked): no sign-out claims it did.
        timed("local sign-out", [&] { QCoro::waitFor(m.signOutLocal()); });
        QCOMPARE(m.session(), std::nullopt);
        QCOMPARE(m.statusMessage(), std::nullopt);
        QCOMPARE(m.errorMessage(), std::optional(notClearedText));

        timed("global sign-out", [&] {
            m_h.pagesFail(std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::canceledLogin)));
            QCoro::waitFor(m.signOutGlobal());
        });
        QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("已退出本地会话")));
        QCOMPARE(m.errorMessage(), std::optional(notClearedText));

        if (m_scenario == u"killed") {
            // The daemon that D-Bus started in place of the killed one has the keyring
            // locked, so the sign-outs could not delete the item. Once unlocked, the next
            // start restores the session, as both sign-outs said it would.
            const ProcessResult unlocked = keyringControl(QStringLiteral("unlock"));
            QVERIFY2(unlocked.exitCode == 0, unlocked.err.constData());
            QCOMPARE(AppStartup::sessionStore().load(), std::optional(signedIn));
        }
    }

    void cleanupTestCase()
    {
        // Back in service, the keyring holds what it held before the failures.
        if (m_scenario == u"locked")
            QCOMPARE(keyringControl(QStringLiteral("unlock")).exitCode, 0);
        if (m_stoppedPid > 0)
            QCOMPARE(::kill(m_stoppedPid, SIGCONT), 0);
        if (m_scenario == u"locked" || m_scenario == u"stopped")
            QCOMPARE(AppStartup::sessionStore().load(), std::optional(keptSession()));
    }
};

QTEST_GUILESS_MAIN(TestManagerStoreFaults)
#include "tst_manager_store_faults.moc"
