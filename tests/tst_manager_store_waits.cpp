// SPDX-License-Identifier: MIT
// The manager while the secure store takes its time: every operation waits for its store call
// without holding the event loop, keeps its order (stored before published, cleared before
// signed out), and an operation overtaken while it waited brings nothing back. The userinfo
// document's rendering, on a worker thread, is waited for the same way.
#include "ManagerHarness.h"
#include "OIDCAuthFlow.h"

#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <utility>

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

/// Keeps the worker threads of Qt's global pool (where the userinfo document is rendered) busy
/// until release(): work started meanwhile waits in the pool's queue.
class HeldWorkers
{
public:
    HeldWorkers()
        : m_maxThreads(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QThreadPool::globalInstance()->start([this] { m_gate.acquire(); });
    }
    ~HeldWorkers()
    {
        release();
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(m_maxThreads);
    }
    void release()
    {
        if (!std::exchange(m_released, true))
            m_gate.release();
    }

private:
    int m_maxThreads;
    QSemaphore m_gate;
    bool m_released = false;
};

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
    void renderingOutlivesTheManager();
};

void TestManagerStoreWaits::operationWaitsForTheStore_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<bool>("signedInBefore");
    QTest::addColumn<bool>("renderingHeld");
    QTest::addColumn<QStringList>("whileWaiting");
    QTest::addColumn<QStringList>("afterwards");
    const QStringList signedIn = list({QStringLiteral("session:present"), status(signedInText), QStringLiteral("busy:false")});
    const QStringList refreshed = list({QStringLiteral("session:present"), status(refreshedText), QStringLiteral("busy:false")});
    QTest::newRow("sign-in") << Operation::signIn << false << false
                             << list({QStringLiteral("busy:true"), QStringLiteral("web:present"),
                                      QStringLiteral("web:absent"), QStringLiteral("save")})
                             << signedIn;
    QTest::newRow("refresh") << Operation::refresh << true << false
                             << list({QStringLiteral("busy:true"), QStringLiteral("save")}) << refreshed;
    QTest::newRow("local sign-out") << Operation::signOutLocal << true << false << list({QStringLiteral("clear")})
                                    << list({QStringLiteral("session:absent"), status(localSignOutText)});
    QTest::newRow("global sign-out")
        << Operation::signOutGlobal << true << false << list({QStringLiteral("clear")})
        << list({QStringLiteral("session:absent"), QStringLiteral("busy:true"), QStringLiteral("web:present"),
                 QStringLiteral("web:absent"), status(globalSignOutText), QStringLiteral("busy:false")});
    // The userinfo document is rendered before the save starts.
    QTest::newRow("sign-in, rendering") << Operation::signIn << false << true
                                        << list({QStringLiteral("busy:true"), QStringLiteral("web:present"),
                                                 QStringLiteral("web:absent")})
                                        << QStringList{QStringLiteral("save")} + signedIn;
    QTest::newRow("refresh, rendering") << Operation::refresh << true << true << list({QStringLiteral("busy:true")})
                                        << QStringList{QStringLiteral("save")} + refreshed;
}

// While the store call (or the userinfo document's rendering) waits, the event loop runs (a
// timer fires) and the operation has published nothing of its outcome; once the store answers,
// it goes on in its order.
void TestManagerStoreWaits::operationWaitsForTheStore()
{
    QFETCH(Operation, operation);
    QFETCH(bool, signedInBefore);
    QFETCH(bool, renderingHeld);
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
    // A document large enough to be rendered on a worker thread.
    const QString pad(int(OIDCAuthFlow::maxInlineRenderBytes), QLatin1Char('x'));
    h.userinfoAnswers(QStringLiteral("{\"sub\":\"user-1\",\"pad\":\"%1\"}").arg(pad).toUtf8());
    if (operation == Operation::signOutGlobal)
        h.web.answer = [](WebSessionDouble *s) { s->finish(QUrl(OIDCConfig::postLogoutRedirectURI)); };
    h.holdStore = !renderingHeld;
    std::optional<HeldWorkers> workers;
    if (renderingHeld)
        workers.emplace();
    const auto before = m.session();
    h.events.clear();

    auto task = start(m, operation);
    if (renderingHeld)
        QTRY_COMPARE(h.network.count(userinfo()), 1);
    else
        QTRY_COMPARE(h.heldStore.size(), size_t(1));
    bool timerRan = false;
    QTimer::singleShot(50, &m, [&] { timerRan = true; });
    QTRY_VERIFY(timerRan);
    QVERIFY(!task.isReady());
    QCOMPARE(h.events, whileWaiting);
    QCOMPARE(m.session(), before);

    h.events.clear();
    if (workers)
        workers->release();
    else
        h.releaseStore();
    QTRY_VERIFY(task.isReady());
    QCOMPARE(h.events, afterwards);
    QCOMPARE(m.session(), h.stored);
    if (m.session())
        QCOMPARE(m.session()->userInfoJSON, QStringLiteral("{\n    \"pad\": \"%1\",\n    \"sub\": \"user-1\"\n}").arg(pad));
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

// The manager is destroyed while the userinfo document is rendered: the sign-in ends without
// touching it, and nothing is stored.
void TestManagerStoreWaits::renderingOutlivesTheManager()
{
    ManagerHarness h;
    QCoro::waitFor(h.create().probeServer());
    h.signInPagesSucceed();
    h.tokenEndpointIssues();
    h.userinfoAnswers(QByteArray(R"({"sub":"user-1","pad":")") + QByteArray(OIDCAuthFlow::maxInlineRenderBytes, 'x') + "\"}");
    HeldWorkers workers;
    auto signIn = h.manager->signIn();
    QTRY_COMPARE(h.network.count(userinfo()), 1);
    QTest::qWait(50);
    QVERIFY(!signIn.isReady());

    h.manager.reset();
    workers.release();
    QTRY_VERIFY(signIn.isReady());
    QCOMPARE(h.stored, std::nullopt);
    QVERIFY(!h.events.contains(QStringLiteral("save")));
}

QTEST_GUILESS_MAIN(TestManagerStoreWaits)
#include "tst_manager_store_waits.moc"
