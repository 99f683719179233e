// SPDX-License-Identifier: MIT
#include "AppStartup.h"
#include "KeychainStore.h"
#include "OIDCConfig.h"
#include "SecretService.h"
#include "SecretStoreTesting.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QFutureWatcher>
#include <QTimer>

#include <bit>
#include <limits>

// The session store against a real secret service: the private gnome-keyring of `isolated
// --keyring`. Runs with SECRET_BACKEND=file, which would send libsecret's password calls to a
// local file: the store must talk to the service all the same.
using namespace SecretStoreTesting;

namespace {

const char prettyUserInfo[] = R"({
  "email" : "li.wei@example.com",
  "name" : "李 \"伟\" \\ 测试"
})";

const QString sessionAccount = QStringLiteral("oidc_session_v1");

SecretItemStore::ItemKey sessionKey()
{
    return {OIDCConfig::appIdentifier, sessionAccount};
}

QStringList sessionAttributes()
{
    return {QStringLiteral("service"), OIDCConfig::appIdentifier, QStringLiteral("account"), sessionAccount};
}

AuthSession session(const QString &tag, std::optional<QString> refreshToken, double expiresAt)
{
    return AuthSession{QStringLiteral("access-") + tag, refreshToken, QStringLiteral("id-") + tag,
                       Timestamp{expiresAt}, QString::fromUtf8(prettyUserInfo),
                       QStringLiteral("{\n  \"sub\" : \"") + tag + QStringLiteral("\"\n}")};
}

AuthSession sampleSession(const QString &tag = QStringLiteral("a"))
{
    return session(tag, QStringLiteral("refresh-") + tag, 722592000.5);
}

} // namespace

class TestKeychainStore : public QObject
{
    Q_OBJECT

    /// Allows what a KeePassXC with its default confirmations asks, as a person would.
    std::optional<KeyringAnswerer> m_answerer;
    /// One way to the service for the whole test, as the app has one for its life: the raw
    /// item calls and the session store share it.
    std::shared_ptr<SecretServiceStore> m_items = std::make_shared<SecretServiceStore>();
    KeychainStore m_store{m_items, OIDCConfig::appIdentifier};

    /// Puts raw bytes where the session lives, in place of whatever is there.
    void plant(const QByteArray &data)
    {
        QVERIFY(m_items->deleteMatching(sessionKey()));
        QCOMPARE(itemCount(sessionAttributes()), 0);
        const WriteOutcome added = m_items->add(sessionKey(), QStringLiteral("test"), data);
        QVERIFY2(added.stored, qPrintable(added.failure));
    }

private Q_SLOTS:
    void initTestCase() { m_answerer.emplace(); }
    void cleanupTestCase() { m_answerer.reset(); }

    void init()
    {
        m_store.clear();
        QCOMPARE(itemCount(sessionAttributes()), 0);
    }

    void roundTrip_data()
    {
        QTest::addColumn<AuthSession>("stored");
        QTest::newRow("with refresh token") << sampleSession();
        QTest::newRow("without refresh token") << session(QStringLiteral("b"), std::nullopt, 722592000.5);
        QTest::newRow("expires 2001-01-01") << session(QStringLiteral("c"), std::nullopt, 0);
        QTest::newRow("expires 2030-01-01") << session(QStringLiteral("d"), QStringLiteral("r"), 915148800);
        QTest::newRow("fractional expiry") << session(QStringLiteral("e"), QStringLiteral("r"), 722592000.123456789);
    }

    // What is saved loads back whole, its expiry to the bit; the item's secret is the JSON text.
    void roundTrip()
    {
        QFETCH(AuthSession, stored);
        m_store.save(stored);
        const std::optional<AuthSession> loaded = m_store.load();
        QVERIFY(loaded);
        QCOMPARE(*loaded, stored);
        QCOMPARE(std::bit_cast<quint64>(loaded->expiresAt.secondsSince2001),
                 std::bit_cast<quint64>(stored.expiresAt.secondsSince2001));
        QCOMPARE(loaded->userInfoJSON, QString::fromUtf8(prettyUserInfo));

        const std::optional<QByteArray> data = m_items->copyMatching(sessionKey());
        QVERIFY(data);
        QCOMPARE(*data, KeychainStore::toJSON(stored).value());
        QCOMPARE(data->contains("refreshToken"), stored.refreshToken.has_value());
    }

    // A record that cannot be encoded changes nothing: the stored item stays.
    void unencodableRecordLeavesTheItem()
    {
        m_store.save(sampleSession());
        m_store.save(session(QStringLiteral("nan"), std::nullopt, std::numeric_limits<double>::quiet_NaN()));
        QCOMPARE(m_store.load(), std::optional(sampleSession()));
    }

    void storedRecords_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("readable");
        QJsonObject object = QJsonDocument::fromJson(KeychainStore::toJSON(sampleSession()).value()).object();
        const auto text = [](const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };

        QJsonObject nullRefresh = object;
        nullRefresh.insert(QStringLiteral("refreshToken"), QJsonValue::Null);
        QTest::newRow("null refresh token") << text(nullRefresh) << true;
        QJsonObject unknown = object;
        unknown.insert(QStringLiteral("tokenType"), QStringLiteral("Bearer"));
        QTest::newRow("unknown member") << text(unknown) << true;
        QJsonObject noUserInfo = object;
        noUserInfo.remove(QStringLiteral("userInfoJSON"));
        QTest::newRow("no userInfoJSON") << text(noUserInfo) << false;
        QJsonObject stringExpiry = object;
        stringExpiry.insert(QStringLiteral("expiresAt"), QStringLiteral("722592000.5"));
        QTest::newRow("expiresAt string") << text(stringExpiry) << false;
        QTest::newRow("not JSON") << QByteArray("\x01\x02 not json") << false;
    }

    // Whatever is stored is read, or not, without being changed; the next save replaces it and
    // drops what the record does not know.
    void storedRecords()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, readable);
        plant(data);
        const std::optional<AuthSession> loaded = m_store.load();
        QCOMPARE(loaded.has_value(), readable);
        if (loaded) {
            QCOMPARE(loaded->accessToken, QStringLiteral("access-a"));
            QCOMPARE(loaded->refreshToken.has_value(), !data.contains("\"refreshToken\":null"));
        }
        QCOMPARE(m_items->copyMatching(sessionKey()), std::optional(data));

        const AuthSession next = loaded.value_or(sampleSession(QStringLiteral("next")));
        m_store.save(next);
        QCOMPARE(m_store.load(), std::optional(next));
        QCOMPARE(m_items->copyMatching(sessionKey()), KeychainStore::toJSON(next));
        QCOMPARE(itemCount(sessionAttributes()), 1);
    }

    // A save over a stored session overwrites its item in place: the key has an item all along,
    // and the item is the one a first save makes (label, attributes, secret, content type).
    void savesReplaceTheItemInPlace()
    {
        m_store.save(sampleSession(QStringLiteral("first")));
        const QList<QByteArray> first = itemPaths(sessionAttributes());
        QCOMPARE(first.size(), 1);
        const std::optional<StoredItem> made = storedItem(sessionAttributes());
        QVERIFY(made);
        QCOMPARE(made->label, QStringLiteral("Tarvo ID 演示 会话"));
        // Ours among the item's attributes: KeePassXC adds its own (Title, UserName, URL, Notes,
        // Path, Uuid) to every item.
        const QMap<QString, QString> ours{{QStringLiteral("service"), OIDCConfig::appIdentifier},
                                          {QStringLiteral("account"), sessionAccount},
                                          {QStringLiteral("xdg:schema"), QStringLiteral("com.tarvoid.demo.Session")}};
        for (auto attribute = ours.begin(); attribute != ours.end(); ++attribute)
            QCOMPARE(made->attributes.value(attribute.key()), attribute.value());
        QCOMPARE(made->contentType, QStringLiteral("text/plain"));

        m_store.save(sampleSession(QStringLiteral("second")));
        QCOMPARE(m_store.load(), std::optional(sampleSession(QStringLiteral("second"))));
        const QList<QByteArray> second = itemPaths(sessionAttributes());
        QCOMPARE(second, first);
        StoredItem expected = *made;
        expected.secret = KeychainStore::toJSON(sampleSession(QStringLiteral("second"))).value();
        QCOMPARE(storedItem(sessionAttributes()), std::optional(expected));
    }

    void clear()
    {
        // Nothing stored: nothing happens, and nothing is left.
        QVERIFY(m_store.clear());
        QVERIFY(!m_store.load());
        m_store.save(sampleSession());
        QVERIFY(m_store.clear());
        QVERIFY(!m_store.load());
        QCOMPARE(itemCount(sessionAttributes()), 0);
    }

    // Only service = app identifier and account = oidc_session_v1 is the session's item.
    void otherItemsAreNeverTouched()
    {
        const SecretItemStore::ItemKey others[] = {
            {OIDCConfig::appIdentifier, QStringLiteral("oidc_session_v2")},
            {OIDCConfig::appIdentifier, QStringLiteral("oidc_session")},
            {QStringLiteral("com.example.other"), sessionAccount},
        };
        const QByteArray stored = KeychainStore::toJSON(sampleSession(QStringLiteral("other"))).value();
        for (const auto &key : others) {
            m_items->deleteMatching(key);
            const WriteOutcome added = m_items->add(key, QStringLiteral("other"), stored);
            QVERIFY2(added.stored, qPrintable(added.failure));
        }
        QVERIFY(!m_store.load());
        m_store.save(sampleSession());
        QCOMPARE(m_store.load(), std::optional(sampleSession()));
        m_store.clear();
        QVERIFY(!m_store.load());
        for (const auto &key : others) {
            QCOMPARE(m_items->copyMatching(key), std::optional(stored));
            QVERIFY(m_items->deleteMatching(key));
        }
    }

    // The item is the one a user finds with secret-tool by its two attributes; one that
    // secret-tool wrote there is the session's item too, read and replaced.
    void secretToolSeesTheSameItem()
    {
        const WriteOutcome saved = m_store.save(sampleSession());
        QVERIFY2(saved.stored, qPrintable(saved.failure));
        ProcessResult lookup = secretTool(QStringList{QStringLiteral("lookup")} + sessionAttributes());
        QVERIFY2(lookup.exitCode == 0, lookup.err.constData());
        QCOMPARE(lookup.out, KeychainStore::toJSON(sampleSession()).value());

        m_store.clear();
        const AuthSession written = sampleSession(QStringLiteral("tool"));
        const ProcessResult store = secretTool(
            QStringList{QStringLiteral("store"), QStringLiteral("--label=written by secret-tool")} + sessionAttributes(),
            KeychainStore::toJSON(written).value());
        QVERIFY2(store.exitCode == 0, store.err.constData());
        QCOMPARE(m_store.load(), std::optional(written));

        QVERIFY(m_store.save(sampleSession()).stored);
        QCOMPARE(itemCount(sessionAttributes()), 1);
        lookup = secretTool(QStringList{QStringLiteral("lookup")} + sessionAttributes());
        QCOMPARE(lookup.out, KeychainStore::toJSON(sampleSession()).value());

        m_store.clear();
        lookup = secretTool(QStringList{QStringLiteral("lookup")} + sessionAttributes());
        QCOMPARE(lookup.out, QByteArray());
    }

    // Adding beside an existing item fails, so one key never holds two items.
    void addRefusesASecondItem()
    {
        QVERIFY(m_items->add(sessionKey(), QStringLiteral("test"), "first").stored);
        QVERIFY(!m_items->add(sessionKey(), QStringLiteral("test"), "second").stored);
        QCOMPARE(m_items->copyMatching(sessionKey()), std::optional(QByteArray("first")));
        QCOMPARE(itemCount(sessionAttributes()), 1);
    }

    // The calls block without running Qt's event loop, also when called from inside it.
    void blocksWithoutRunningTheEventLoop()
    {
        bool otherRan = false;
        bool otherRanDuring = true;
        std::optional<AuthSession> loaded;
        bool done = false;
        QTimer::singleShot(0, this, [&] {
            QTimer::singleShot(0, this, [&] { otherRan = true; });
            m_store.save(sampleSession());
            loaded = m_store.load();
            m_store.clear();
            otherRanDuring = otherRan;
            done = true;
        });
        QTRY_VERIFY(done);
        QVERIFY(!otherRanDuring);
        QCOMPARE(loaded, std::optional(sampleSession()));
        QTRY_VERIFY(otherRan);
    }

    // The tokens are in the keyring, encrypted, and in no file in the clear; nothing is logged.
    void nothingInTheClear()
    {
        const AuthSession secret{QStringLiteral("access-7f3a9c"), QStringLiteral("refresh-5be21d"),
                                 QStringLiteral("idtoken-c4d8e0"), Timestamp{1}, QStringLiteral("userinfo-91aa0f"),
                                 QStringLiteral("claims-0d6e47")};
        StderrCapture stderrCapture;
        m_store.save(secret);
        const std::optional<AuthSession> loaded = m_store.load();
        QCOMPARE(stderrCapture.finish(), QByteArray());
        QCOMPARE(loaded, std::optional(secret));
        for (const char *needle : {"access-7f3a9c", "refresh-5be21d", "idtoken-c4d8e0", "userinfo-91aa0f"})
            QCOMPARE(filesContaining(needle), QStringList());
    }

    // A collection locked the way the service locks it. gnome-keyring: its Lock, with no
    // display for its unlock dialog, so the prompt fails as a dismissed one would: nothing
    // loads, the save fails and says why, the clear fails, and the item stays as it was.
    // KWallet: as every login leaves it (the wallet open, its Secret Service side locked),
    // unlocked without a dialog. KeePassXC: its database locked, unlocked through its own
    // dialog, which the test answers with the database's password, while the load waits on
    // the store's thread.
    void lockedAsTheServiceLocks()
    {
        const KeychainStore store = m_store;
        QVERIFY(store.save(sampleSession(QStringLiteral("kept"))).stored);
        const ProcessResult locked = keyringControl(QStringLiteral("lock"));
        QVERIFY2(locked.exitCode == 0, locked.err.constData());
        const QString kind = keyringKind();
        if (kind == u"gnome") {
            QVERIFY(!store.load());
            const WriteOutcome saved = store.save(sampleSession(QStringLiteral("new")));
            QVERIFY(!saved.stored);
            QVERIFY2(saved.failure.contains(QStringLiteral("unlock")), qPrintable(saved.failure));
            QVERIFY(!store.clear());
            const ProcessResult unlocked = keyringControl(QStringLiteral("unlock"));
            QVERIFY2(unlocked.exitCode == 0, unlocked.err.constData());
            QCOMPARE(store.load(), std::optional(sampleSession(QStringLiteral("kept"))));
            return;
        }
        if (kind == u"kwallet") {
            QCOMPARE(store.load(), std::optional(sampleSession(QStringLiteral("kept"))));
        } else {
            m_answerer.reset();
            QFutureWatcher<std::optional<AuthSession>> loading;
            loading.setFuture(store.startLoad());
            const ProcessResult answered = keyringControl(QStringLiteral("answer"));
            QVERIFY2(answered.exitCode == 0, answered.err.constData());
            QTRY_VERIFY_WITH_TIMEOUT(loading.isFinished(), 20000);
            QCOMPARE(loading.result(), std::optional(sampleSession(QStringLiteral("kept"))));
            m_answerer.emplace();
        }
        QVERIFY(store.save(sampleSession(QStringLiteral("new"))).stored);
        QCOMPARE(store.load(), std::optional(sampleSession(QStringLiteral("new"))));
    }

    // The way to the service is kept between calls. A keyring daemon restarted in between has
    // none of the old one's sessions: the first call after it still works, as do the later ones.
    // (Last here, so that the other tests run on the daemon that the session started.)
    void keepsWorkingAfterTheDaemonRestarts()
    {
        // One store, as the app has: its way to the service outlives the daemon.
        const KeychainStore store = m_store;
        QVERIFY(store.save(sampleSession(QStringLiteral("before"))).stored);
        QCOMPARE(store.load(), std::optional(sampleSession(QStringLiteral("before"))));
        const ProcessResult restarted = keyringControl(QStringLiteral("restart"));
        QVERIFY2(restarted.exitCode == 0, restarted.err.constData());

        StderrCapture stderrCapture;
        const std::optional<AuthSession> loaded = store.load();
        QVERIFY(store.save(sampleSession(QStringLiteral("after"))).stored);
        const std::optional<AuthSession> reloaded = store.load();
        QCOMPARE(stderrCapture.finish(), QByteArray());
        QCOMPARE(loaded, std::optional(sampleSession(QStringLiteral("before"))));
        QCOMPARE(reloaded, std::optional(sampleSession(QStringLiteral("after"))));
        QCOMPARE(itemCount(sessionAttributes()), 1);

        // A save as the first call after a restart (a refresh, say) stores its session too.
        const ProcessResult again = keyringControl(QStringLiteral("restart"));
        QVERIFY2(again.exitCode == 0, again.err.constData());
        const WriteOutcome third = store.save(sampleSession(QStringLiteral("third")));
        QVERIFY2(third.stored, qPrintable(third.failure));
        QCOMPARE(store.load(), std::optional(sampleSession(QStringLiteral("third"))));
        QCOMPARE(itemCount(sessionAttributes()), 1);
    }
};

QTEST_GUILESS_MAIN(TestKeychainStore)
#include "tst_keychainstore.moc"
