// SPDX-License-Identifier: MIT
#include "AppStartup.h"
#include "KeychainStore.h"
#include "SecretService.h"
#include "SecretStoreTesting.h"

#include <QElapsedTimer>
#include <QTest>

#include <signal.h>

// The session store when the secret service cannot serve it. One scenario per run, named by
// TARVOID_KEYCHAIN_SCENARIO:
//   no-bus       no session bus at all
//   no-provider  a session bus on which nobody provides the secret service
//   locked       the keyring holds a session, but its collection is locked
//   hung         the keyring holds a session, but its daemon is stopped and answers nothing
// In each, load() gives nothing, save() and clear() change nothing (clear says so), all within
// a bound, quietly, and no token reaches a file.
using namespace SecretStoreTesting;

namespace {

/// Generous against the store's own bound: proves "does not hang", measures nothing.
constexpr qint64 boundMs = 2 * std::chrono::milliseconds(SecretServiceStore::callTimeout).count();

AuthSession storedSession()
{
    return AuthSession{QStringLiteral("stored-access"), QStringLiteral("stored-refresh"), QStringLiteral("stored-id"),
                       Timestamp{722592000.5}, QStringLiteral("{}"), QStringLiteral("{}")};
}

AuthSession newSession()
{
    return AuthSession{QStringLiteral("new-access-e2c81b"), QStringLiteral("new-refresh-39fa70"),
                       QStringLiteral("new-id-a15d4c"), Timestamp{722595600.5}, QStringLiteral("new-userinfo-77b2e9"),
                       QStringLiteral("{}")};
}

} // namespace

class TestKeychainStoreUnavailable : public QObject
{
    Q_OBJECT

    QString m_scenario;
    pid_t m_keyringPid = 0;

    bool keyringHoldsASession() const { return m_scenario == u"locked" || m_scenario == u"hung"; }

private Q_SLOTS:
    void initTestCase()
    {
        m_scenario = qEnvironmentVariable("TARVOID_KEYCHAIN_SCENARIO");
        const QStringList scenarios{QStringLiteral("no-bus"), QStringLiteral("no-provider"), QStringLiteral("locked"),
                                    QStringLiteral("hung")};
        QVERIFY2(scenarios.contains(m_scenario), "TARVOID_KEYCHAIN_SCENARIO names no scenario");
        if (!keyringHoldsASession())
            return;
        AppStartup::sessionStore().save(storedSession());
        QCOMPARE(AppStartup::sessionStore().load(), std::optional(storedSession()));
        if (m_scenario == u"locked") {
            const ProcessResult locked = keyringControl(QStringLiteral("lock"));
            QVERIFY2(locked.exitCode == 0, locked.err.constData());
        } else {
            m_keyringPid = stopKeyringDaemon();
            QVERIFY(m_keyringPid > 0);
        }
    }

    void cleanupTestCase()
    {
        if (m_keyringPid > 0)
            ::kill(m_keyringPid, SIGCONT);
        if (m_scenario == u"locked")
            QCOMPARE(keyringControl(QStringLiteral("unlock")).exitCode, 0);
        // Back in service, the keyring still holds the session it held before.
        if (keyringHoldsASession())
            QCOMPARE(AppStartup::sessionStore().load(), std::optional(storedSession()));
    }

    void failsQuietlyWithinTheBound()
    {
        StderrCapture stderrCapture;
        QElapsedTimer timer;
        timer.start();
        const std::optional<AuthSession> loaded = AppStartup::sessionStore().load();
        const qint64 loadMs = timer.restart();
        AppStartup::sessionStore().save(newSession());
        const qint64 saveMs = timer.restart();
        const bool cleared = AppStartup::sessionStore().clear();
        const qint64 clearMs = timer.elapsed();
        const QByteArray written = stderrCapture.finish();

        // A daemon that answered meanwhile would make every check below meaningless.
        if (m_scenario == u"hung")
            QVERIFY2(processStopped(m_keyringPid), "the keyring's daemon did not stay stopped");
        QVERIFY(!loaded);
        QVERIFY(!cleared); // the one failure the store reports: what it holds may stay
        QVERIFY2(loadMs < boundMs, qPrintable(QString::number(loadMs)));
        QVERIFY2(saveMs < boundMs, qPrintable(QString::number(saveMs)));
        QVERIFY2(clearMs < boundMs, qPrintable(QString::number(clearMs)));
        QCOMPARE(written, QByteArray());
        if (m_scenario != u"hung")
            QVERIFY(!AppStartup::sessionStore().load());
    }

    // There is no fallback: the session that could not be stored is in no file.
    void noTokenInAnyFile()
    {
        for (const char *needle : {"new-access-e2c81b", "new-refresh-39fa70", "new-id-a15d4c", "new-userinfo-77b2e9"})
            QCOMPARE(filesContaining(needle), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestKeychainStoreUnavailable)
#include "tst_keychainstore_unavailable.moc"
