// SPDX-License-Identifier: MIT
#include "AppStartup.h"
#include "KeychainStore.h"

#include <QFutureWatcher>
#include <QProcess>
#include <QTest>

// The session store against a Secret Service that does what a real keyring does only now and
// then, or only with a person at the screen: tests/support/fake_secret_service.py on a private
// bus (`isolated --bus-only`), which reports every call that changes something. A save over a
// stored session sets the secret of the item there; an encrypted session that fails is tried
// once more; a locked collection or item is unlocked, through the service's prompt where it
// has one, and a dismissed prompt is a failed save.
namespace {

AuthSession session(const QString &tag)
{
    return AuthSession{QStringLiteral("access-") + tag, QStringLiteral("refresh-") + tag, QStringLiteral("id-") + tag,
                       Timestamp{722592000.5}, QStringLiteral("{\n  \"sub\" : \"") + tag + QStringLiteral("\"\n}"),
                       QStringLiteral("{}")};
}

const QString collection = QStringLiteral("/org/freedesktop/secrets/collection/login");
const QString item1 = collection + QStringLiteral("/1");

} // namespace

class TestKeychainStoreReplace : public QObject
{
    Q_OBJECT

    QProcess m_service;

    void startService(const char *mode)
    {
        m_service.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(TARVOID_FAKE_SECRET_SERVICE), QString::fromLatin1(mode)});
        QVERIFY(m_service.waitForStarted());
        while (!m_service.canReadLine())
            QVERIFY(m_service.waitForReadyRead(10000));
        QCOMPARE(m_service.readLine().trimmed(), QByteArray("ready"));
    }

    /// The service's report lines that have come so far.
    QStringList reported()
    {
        QStringList lines;
        while (m_service.waitForReadyRead(200) || m_service.canReadLine()) {
            while (m_service.canReadLine()) {
                const QString line = QString::fromUtf8(m_service.readLine()).trimmed();
                if (!line.isEmpty())
                    lines.append(line);
            }
        }
        return lines;
    }

    /// Tells the service something on its stdin ("lock", "allow", "dismiss").
    void tell(const QByteArray &command)
    {
        m_service.write(command + '\n');
        m_service.waitForBytesWritten();
    }

private Q_SLOTS:
    // The first save creates the item; the next ones set its secret in place, so it keeps its
    // path; a clear deletes it.
    void savesSetTheSecretInPlace()
    {
        startService("plain");
        const KeychainStore store = AppStartup::sessionStore();
        QVERIFY(!store.load());
        QCOMPARE(store.save(session(QStringLiteral("first"))), (WriteOutcome{true, {}}));
        QCOMPARE(reported(), QStringList{QStringLiteral("create -> ") + item1});
        QCOMPARE(store.save(session(QStringLiteral("second"))), (WriteOutcome{true, {}}));
        QCOMPARE(store.save(session(QStringLiteral("third"))), (WriteOutcome{true, {}}));
        QCOMPARE(reported(), (QStringList{QStringLiteral("set ") + item1, QStringLiteral("set ") + item1}));
        QCOMPARE(store.load(), std::optional(session(QStringLiteral("third"))));
        QVERIFY(store.clear());
        QCOMPARE(reported(), QStringList{QStringLiteral("delete ") + item1});
        QVERIFY(!store.load());
    }

    // A session the service refused to open, or one it no longer knows when a secret sent in it
    // comes (as a new item's, or as the existing item's new secret), is tried once more on a new
    // session, also on a proxy that was new for the call.
    void aFailedSessionIsTriedOnceMore_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("itemBefore");
        QTest::newRow("not opened") << QByteArray("session-fails-once") << QStringLiteral("open-session failed") << false;
        QTest::newRow("dropped by the service") << QByteArray("session-dropped-once")
                                                << QStringLiteral("create no-session") << false;
        // KWallet's answer to SetSecret after a restart of the daemon, when the closing of an
        // earlier proxy's session ended the new proxy's (the same path on the new daemon).
        QTest::newRow("dropped, in place") << QByteArray("set-dropped-once") << QStringLiteral("set no-session") << true;
    }

    void aFailedSessionIsTriedOnceMore()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QString, failure);
        QFETCH(bool, itemBefore);
        startService(mode.constData());
        if (itemBefore) {
            QVERIFY(AppStartup::sessionStore().save(session(QStringLiteral("before"))).stored);
            QCOMPARE(reported(), QStringList{QStringLiteral("create -> ") + item1});
        }
        const WriteOutcome saved = AppStartup::sessionStore().save(session(QStringLiteral("a")));
        QVERIFY2(saved.stored, qPrintable(saved.failure));
        QCOMPARE(reported(), (QStringList{failure, (itemBefore ? QStringLiteral("set ") : QStringLiteral("create -> ")) + item1}));
        QCOMPARE(AppStartup::sessionStore().load(), std::optional(session(QStringLiteral("a"))));
    }

    void aSecretThatDoesNotDecodeIsReadOnceMore()
    {
        startService("decode-fails-once");
        QCOMPARE(AppStartup::sessionStore().save(session(QStringLiteral("a"))), (WriteOutcome{true, {}}));
        QCOMPARE(reported(), QStringList{QStringLiteral("create -> ") + item1});
        QCOMPARE(AppStartup::sessionStore().load(), std::optional(session(QStringLiteral("a"))));
        QCOMPARE(reported(), QStringList{QStringLiteral("get-secrets wrong-session")});
    }

    // A service that unlocks without a prompt: the store unlocks the collection before it
    // searches it, then the item, and goes on.
    void lockedIsUnlocked()
    {
        startService("locked");
        const KeychainStore store = AppStartup::sessionStore();
        QCOMPARE(store.save(session(QStringLiteral("a"))), (WriteOutcome{true, {}}));
        QCOMPARE(reported(), (QStringList{QStringLiteral("unlock ") + collection, QStringLiteral("create -> ") + item1}));
        const QStringList relocked{QStringLiteral("locked"), QStringLiteral("unlock ") + collection,
                                   QStringLiteral("unlock ") + item1};
        tell("lock");
        QCOMPARE(store.load(), std::optional(session(QStringLiteral("a"))));
        QCOMPARE(reported(), relocked);
        tell("lock");
        QCOMPARE(store.save(session(QStringLiteral("b"))), (WriteOutcome{true, {}}));
        QCOMPARE(reported(), relocked + QStringList{QStringLiteral("set ") + item1});
        tell("lock");
        QVERIFY(store.clear());
        QCOMPARE(reported(), relocked + QStringList{QStringLiteral("delete ") + item1});
    }

    // A service that answers Unlock with a prompt: the store runs it and waits, on its own
    // thread, for the person's answer; allowed, the save goes on; dismissed, it fails and says so.
    void promptIsRun_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::newRow("allowed") << true;
        QTest::newRow("dismissed") << false;
    }

    void promptIsRun()
    {
        QFETCH(bool, allow);
        startService("prompt");
        const KeychainStore store = AppStartup::sessionStore();
        QFutureWatcher<WriteOutcome> saving;
        saving.setFuture(store.startSave(session(QStringLiteral("a"))));
        QStringList lines;
        QTRY_VERIFY_WITH_TIMEOUT((lines += reported()).contains(QStringLiteral("prompt")), 10000);
        QCOMPARE(lines, (QStringList{QStringLiteral("unlock ") + collection, QStringLiteral("prompt")}));
        QVERIFY(!saving.isFinished());
        tell(allow ? "allow" : "dismiss");
        QTRY_VERIFY_WITH_TIMEOUT(saving.isFinished(), 10000);
        const WriteOutcome saved = saving.result();
        QCOMPARE(saved.stored, allow);
        if (allow) {
            QCOMPARE(reported(), QStringList{QStringLiteral("create -> ") + item1});
            QCOMPARE(store.load(), std::optional(session(QStringLiteral("a"))));
        } else {
            QVERIFY2(saved.failure.contains(QStringLiteral("dismissed")), qPrintable(saved.failure));
            QCOMPARE(reported(), QStringList());
        }
    }

    void cleanup()
    {
        m_service.closeWriteChannel();
        if (!m_service.waitForFinished(5000))
            m_service.kill();
        m_service.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestKeychainStoreReplace)
#include "tst_keychainstore_replace.moc"
