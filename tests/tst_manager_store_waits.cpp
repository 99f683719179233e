// SPDX-License-Identifier: MIT
// The manager while the secure store takes its time: every operation waits for its store call
// without holding the event loop, keeps its order (stored before published, cleared before
// signed out), and an operation overtaken while it waited brings nothing back.
#include "ManagerHarness.h"

#include <QTest>
#include <QTimer>

using namespace ScriptedProvider;
using namespace HarnessEvents;

namespace {

const QString signedInText = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");
const QString refreshedText = QStringLiteral("Refresh Token 刷新成功");
const QString localSignOutText = QStringLiteral("已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）");
const QString globalSignOutText = QStringLiteral("已完成 Tarvo ID 全局单点登出");

enum class Operation { signIn, refresh, signOutLocal, signOutGlobal };

QCoro::Task<> start(OIDCAuthManager &m, Operation operation)
{
    switch (operation) {
    case Operation::signIn:
        return m.signIn();
    case Operation::refresh:
        return m.refreshTokens();
    case Operation::signOutLocal:
        return m.signOutLocal();
    case Operation::signOutGlobal:
        break;
    }
    return m.signOutGlobal();
}

} // namespace

class TestManagerStoreWaits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void operationWaitsForTheStore_data();
    void operationWaitsForTheStore();
    void signOutOvertakesRefresh_data();
    void signOutOvertakesRefresh();
    void operationsOutliveTheManager();
};

void TestManagerStoreWaits::operationWaitsForTheStore_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<bool>("signedInBefore");
    QTest::addColumn<QStringList>("whileWaiting");
    QTest::addColumn<QStringList>("afterwards");
    QTest::newRow("sign-in") << Operation::signIn << false
                             << list({QStringLiteral("busy:true"), QStringLiteral("web:present"),
                                      QStringLiteral("web:absent"), QStringLiteral("save")})
                             << list({QStringLiteral("session:present"), status(signedInText), QStringLiteral("busy:false")});
    QTest::newRow("refresh") << Operation::refresh << true
                             << list({QStringLiteral("busy:true"), QStringLiteral("save")})
                             << list({QStringLiteral("session:present"), status(refreshedText), QStringLiteral("busy:false")});
    QTest::newRow("local sign-out") << Operation::signOutLocal << true << list({QStringLiteral("clear")})
                                    << list({QStringLiteral("session:absent"), status(localSignOutText)});
    QTest::newRow("global sign-out")
        << Operation::signOutGlobal << true << list({QStringLiteral("clear")})
        << list({QStringLiteral("session:absent"), QStringLiteral("busy:true"), QStringLiteral("web:present"),
                 QStringLiteral("web:absent"), status(globalSignOutText), QStringLiteral("busy:false")});
}

// While the store call waits, the event loop runs (a timer fires) and the operation has
// published nothing of its outcome; once the store answers, it goes on in its order.
void TestManagerStoreWaits::operationWaitsForTheStore()
{
    QFETCH(Operation, operation);
    QFETCH(bool, signedInBefore);
    QFETCH(QStringList, whileWaiting);
    QFETCH(QStringList, afterwards);
    ManagerHarness h;
    if (signedInBefore)
        h.stored = sampleSession(h.now + 3600);
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer());
    h.signInPagesSucceed();
    h.tokenEndpointIssues();
    if (operation == Operation::refresh)
        h.network.route(token(), okAnswer(R"({"access_token":"access-2"})"));
    h.userinfoAnswers(R"({"sub":"user-1"})");
    if (operation == Operation::signOutGlobal)
        h.web.answer = [](WebSessionDouble *s) { s->finish(QUrl(OIDCConfig::postLogoutRedirectURI)); };
    h.holdStore = true;
    const auto before = m.session();
    h.events.clear();

    auto task = start(m, operation);
    QTRY_COMPARE(h.heldStore.size(), size_t(1));
    bool timerRan = false;
    QTimer::singleShot(0, &m, [&] { timerRan = true; });
    QTRY_VERIFY(timerRan);
    QVERIFY(!task.isReady());
    QCOMPARE(h.events, whileWaiting);
    QCOMPARE(m.session(), before);

    h.events.clear();
    h.releaseStore();
    QTRY_VERIFY(task.isReady());
    QCOMPARE(h.events, afterwards);
    QCOMPARE(m.session(), h.stored);
}

void TestManagerStoreWaits::signOutOvertakesRefresh_data()
{
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("signOutFirst");
    // The sign-out starts while the refresh's save waits: its clear runs after that save.
    QTest::newRow("local, during the refresh's save") << false << false;
    QTest::newRow("global, during the refresh's save") << true << false;
    // The refresh's answers come while the sign-out's clear waits: the refresh saves nothing.
    QTest::newRow("local, refresh answered during the clear") << false << true;
}

void TestManagerStoreWaits::signOutOvertakesRefresh()
{
    QFETCH(bool, global);
    QFETCH(bool, signOutFirst);
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    OIDCAuthManager &m = h.create();
    h.network.route(token(), okAnswer(R"({"access_token":"access-2","refresh_token":"refresh-2"})"));
    h.userinfoAnswers(R"({"sub":"user-1"})");
    h.web.answer = [](WebSessionDouble *s) { s->finish(QUrl(OIDCConfig::postLogoutRedirectURI)); };
    h.holdStore = true;

    QCoro::Task<> refresh;
    QCoro::Task<> signOut;
    if (signOutFirst) {
        h.network.hold(userinfo());
        refresh = m.refreshTokens();
        QTRY_COMPARE(h.network.waiting(userinfo()), 1);
        signOut = global ? m.signOutGlobal() : m.signOutLocal();
        h.network.release(userinfo());
        // The refresh has had its answers and ends with the clear still waiting.
        QTRY_VERIFY(refresh.isReady());
        QVERIFY(!h.events.contains(QStringLiteral("save")));
    } else {
        refresh = m.refreshTokens();
        QTRY_COMPARE(h.heldStore.size(), size_t(1));
        signOut = global ? m.signOutGlobal() : m.signOutLocal();
        QCOMPARE(h.heldStore.size(), size_t(2));
    }
    h.releaseStore();
    QTRY_VERIFY(refresh.isReady() && signOut.isReady());

    // The sign-out has the last word, in memory and in the store; the refresh reports nothing.
    QCOMPARE(m.session(), std::nullopt);
    QCOMPARE(h.stored, std::nullopt);
    QCOMPARE(m.statusMessage(), std::optional(global ? globalSignOutText : localSignOutText));
    QCOMPARE(m.errorMessage(), std::nullopt);
    QVERIFY(!m.isBusy());
    QCOMPARE(h.events.count(QStringLiteral("session:present")), 0);
}

// The manager is destroyed while a save and a clear wait; neither touches it afterwards.
void TestManagerStoreWaits::operationsOutliveTheManager()
{
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    h.create();
    h.network.route(token(), okAnswer(R"({"access_token":"access-2"})"));
    h.userinfoAnswers(R"({"sub":"user-1"})");
    h.holdStore = true;
    auto refresh = h.manager->refreshTokens();
    QTRY_COMPARE(h.heldStore.size(), size_t(1));
    auto signOut = h.manager->signOutLocal();
    h.web.answer = [](WebSessionDouble *s) { s->finish(QUrl(OIDCConfig::postLogoutRedirectURI)); };
    auto globalSignOut = h.manager->signOutGlobal();
    QCOMPARE(h.heldStore.size(), size_t(3));

    h.manager.reset();
    h.releaseStore();
    QTRY_VERIFY(refresh.isReady() && signOut.isReady() && globalSignOut.isReady());
    QCOMPARE(h.stored, std::nullopt);
}

QTEST_GUILESS_MAIN(TestManagerStoreWaits)
#include "tst_manager_store_waits.moc"
