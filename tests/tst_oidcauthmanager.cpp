// SPDX-License-Identifier: MIT
// The manager around its operations: what it starts with, when it notifies, the server probe,
// and the browser session it hands out and takes back.
#include "ManagerHarness.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace ScriptedProvider;
using namespace HarnessEvents;

namespace {

const QString localSignOut = QStringLiteral("已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）");
const QString noRefreshToken = QStringLiteral("当前会话未包含 refresh_token");

} // namespace

Q_DECLARE_METATYPE(ScriptedAnswer)

class TestOIDCAuthManager : public QObject
{
    Q_OBJECT

// The slots are defined below the class: moc does not read raw string literals in a class body.
private Q_SLOTS:
    // --- construction and change notifications ---
    void constructionRestoresTheStoredSession();
    void storedSessionOfAnotherClient_data();
    void storedSessionOfAnotherClient();
    void messagesNotifyOnlyOnChange();

    // --- server probe ---
    void probeLatency_data();
    void probeLatency();
    void probeNotifications();
    void probeFailureKeepsDiscovery_data();
    void probeFailureKeepsDiscovery();
    void droppedProbeRunsToItsEnd();

    // --- the browser session bridge ---
    void webSessionLifecycle();
    void lateReportsAreIgnored();
    void operationsOutliveTheManager();
};

void TestOIDCAuthManager::constructionRestoresTheStoredSession()
{
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    OIDCAuthManager &m = h.create();
    QCOMPARE(m.session(), h.stored);
    QCOMPARE(m.probeState(), ServerProbeState::checking());
    QVERIFY(!m.isBusy());
    QCOMPARE(m.statusMessage(), std::nullopt);
    QCOMPARE(m.errorMessage(), std::nullopt);
    QVERIFY(!m.discovery());
    QCoreApplication::processEvents();
    QCOMPARE(h.network.requests.size(), 0); // no network work at construction

    ManagerHarness empty;
    QCOMPARE(empty.create().session(), std::nullopt);
}

// A stored session is this client's only when its ID token's iss is the issuer in force and
// its aud names the client in force. Any other is passed over: the screen starts signed out,
// none of its tokens goes anywhere, and the item stays as it was until a sign-in replaces it.
void TestOIDCAuthManager::storedSessionOfAnotherClient_data()
{
    QTest::addColumn<QString>("idToken");
    QTest::addColumn<bool>("used");

    const auto token = [](auto change) {
        QJsonObject c = claims(QStringLiteral("nonce-0"), 1'700'003'600);
        change(c);
        return idToken(c);
    };
    const QString iss = QStringLiteral("iss");
    const QString aud = QStringLiteral("aud");
    const QString client = OIDCConfig::clientID;
    const QString other = QStringLiteral("8f3c2a71-client");

    QTest::newRow("this issuer and client") << token([](QJsonObject &) {}) << true;
    QTest::newRow("aud an array naming the client")
        << token([&](QJsonObject &c) { c.insert(aud, QJsonArray{other, client}); }) << true;
    QTest::newRow("expired: the expiry is not looked at")
        << token([](QJsonObject &c) { c.insert(QStringLiteral("exp"), 1000); }) << true;
    QTest::newRow("another issuer")
        << token([&](QJsonObject &c) { c.insert(iss, QStringLiteral("https://id.example.com")); }) << false;
    QTest::newRow("the issuer with a trailing /")
        << token([&](QJsonObject &c) { c.insert(iss, anotherIssuer()); }) << false;
    QTest::newRow("no iss") << token([&](QJsonObject &c) { c.remove(iss); }) << false;
    QTest::newRow("another client") << token([&](QJsonObject &c) { c.insert(aud, other); }) << false;
    QTest::newRow("aud an array without the client")
        << token([&](QJsonObject &c) { c.insert(aud, QJsonArray{other, QStringLiteral("api")}); }) << false;
    QTest::newRow("aud an array naming the client beside a number")
        << token([&](QJsonObject &c) { c.insert(aud, QJsonArray{client, 5}); }) << false;
    QTest::newRow("no aud") << token([&](QJsonObject &c) { c.remove(aud); }) << false;
    QTest::newRow("an ID token that cannot be read") << QStringLiteral("stored-id") << false;
}

void TestOIDCAuthManager::storedSessionOfAnotherClient()
{
    QFETCH(QString, idToken);
    QFETCH(bool, used);
    ManagerHarness h;
    AuthSession stored = sampleSession(h.now + 3600);
    stored.idToken = idToken;
    h.stored = stored;
    OIDCAuthManager &m = h.create();

    if (used) {
        QCOMPARE(m.session(), std::optional(stored));
        return;
    }
    QCOMPARE(m.session(), std::nullopt);
    QCOMPARE(m.screenSession(), AuthScreenSession());

    // What the sign-in card offers: the probe, and a sign-in, which replaces the item. A
    // refresh finds nothing to refresh.
    QCoro::waitFor(m.probeServer());
    QCoro::waitFor(m.refreshTokens());
    QCOMPARE(m.errorMessage(), std::optional(noRefreshToken));
    QCOMPARE(h.stored, std::optional(stored));
    QVERIFY(!h.events.contains(QStringLiteral("save")) && !h.events.contains(QStringLiteral("clear")));

    h.signInPagesSucceed();
    h.tokenEndpointIssues();
    h.userinfoAnswers(R"({"sub":"user-1"})");
    QCoro::waitFor(m.signIn());
    QVERIFY(m.session());
    QCOMPARE(m.session()->accessToken, QStringLiteral("access-1"));
    QCOMPARE(h.stored, m.session());

    // None of the stored tokens went anywhere: not in a request's URL, header or body, not in
    // a page shown.
    const QList<QByteArray> secrets{stored.accessToken.toUtf8(), stored.refreshToken->toUtf8(), stored.idToken.toUtf8()};
    QVERIFY(!h.network.requests.isEmpty());
    for (const RecordedRequest &request : std::as_const(h.network.requests)) {
        QByteArray seen = request.url.toEncoded() + request.body;
        for (const QByteArray &header : request.request.rawHeaderList())
            seen += header + request.request.rawHeader(header);
        for (const QByteArray &secret : secrets)
            QVERIFY2(!seen.contains(secret), seen.constData());
    }
    QCOMPARE(h.web.made.size(), 1);
    for (const QByteArray &secret : secrets)
        QVERIFY(!h.web.made[0].url.toEncoded().contains(secret));
}

void TestOIDCAuthManager::messagesNotifyOnlyOnChange()
{
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600, std::nullopt);
    OIDCAuthManager &m = h.create();

    // Refresh without a refresh token: the error only; isBusy and the status untouched.
    QCoro::waitFor(m.refreshTokens());
    QCOMPARE(h.events, list({error(noRefreshToken)}));
    h.events.clear();
    QCoro::waitFor(m.refreshTokens()); // the same text again: no notification
    QCOMPARE(h.events, QStringList());

    // Clearing a present error notifies; the session notifies on every write.
    m.signOutLocal();
    QCOMPARE(h.events, list({QStringLiteral("clear"), QStringLiteral("session:absent"), QStringLiteral("error:null"),
                             status(localSignOut)}));
    h.events.clear();
    m.signOutLocal(); // absent to absent still notifies; the messages do not
    QCOMPARE(h.events, list({QStringLiteral("clear"), QStringLiteral("session:absent")}));
    QCOMPARE(m.session(), std::nullopt);
    QVERIFY(!m.isBusy());

    // One text replaced by another: one notification.
    h.events.clear();
    h.pagesFail(cancelled());
    QCoro::waitFor(m.signIn());
    QCOMPARE(h.events.count(QStringLiteral("status:null")), 1);
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("已取消登录")));
    h.events.clear();
    m.signOutLocal();
    QCOMPARE(h.events.filter(QStringLiteral("status:")), list({status(localSignOut)}));
}

void TestOIDCAuthManager::probeLatency_data()
{
    QTest::addColumn<qint64>("durationNs");
    QTest::addColumn<qint64>("latencyMs");
    QTest::newRow("zero") << qint64(0) << qint64(1);
    QTest::newRow("under a millisecond") << qint64(999'999) << qint64(1);
    QTest::newRow("one millisecond") << qint64(1'000'000) << qint64(1);
    QTest::newRow("just under two") << qint64(1'999'999) << qint64(1);
    QTest::newRow("two") << qint64(2'000'000) << qint64(2);
    QTest::newRow("0.2374 s") << qint64(237'400'000) << qint64(237);
    QTest::newRow("1.0009 s") << qint64(1'000'900'000) << qint64(1000);
    QTest::newRow("1.9999 s") << qint64(1'999'900'000) << qint64(1999);
    QTest::newRow("beyond 32 bits of ms") << qint64(5'000'000'000'000'123) << qint64(5'000'000'000);
}

void TestOIDCAuthManager::probeLatency()
{
    QFETCH(qint64, durationNs);
    QFETCH(qint64, latencyMs);
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    h.monotonicNs = 7'000'000'123;
    // The end instant is read after the document is stored.
    connect(&m, &OIDCAuthManager::discoveryChanged, &m, [&] { h.monotonicNs += durationNs; });
    QCoro::waitFor(m.probeServer());
    QCOMPARE(m.probeState(), ServerProbeState::online(latencyMs));
    QCOMPARE(m.discovery(), OIDCDiscovery::fromJSON(discoveryDocument()));
}

void TestOIDCAuthManager::probeNotifications()
{
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer()); // already checking: no notification for it
    QCOMPARE(h.events, list({QStringLiteral("discovery"), QStringLiteral("probe:online")}));
    h.events.clear();
    QCoro::waitFor(m.probeServer()); // the same latency again: still two notifications
    QCOMPARE(h.events, list({QStringLiteral("probe:checking"), QStringLiteral("discovery"), QStringLiteral("probe:online")}));
    QVERIFY(!m.isBusy());
    QCOMPARE(m.statusMessage(), std::nullopt);
    QCOMPARE(m.errorMessage(), std::nullopt);
}

void TestOIDCAuthManager::probeFailureKeepsDiscovery_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<QString>("reason");
    QTest::newRow("503") << httpAnswer(503, "Service Unavailable")
                         << QStringLiteral("HTTP 503: Service Unavailable");
    QTest::newRow("transport")
        << transportFailure(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"))
        << QStringLiteral("Connection refused");
    QString undecodable;
    try {
        OIDCDiscovery::fromJSON("{}");
    } catch (const std::exception &e) {
        undecodable = QString::fromUtf8(e.what());
    }
    QTest::newRow("undecodable") << okAnswer("{}") << undecodable;
    QTest::newRow("another issuer") << okAnswer(discoveryOfAnotherIssuer())
                                    << QStringLiteral("Issuer 不匹配: ") + anotherIssuer();
    QJsonObject inClear = QJsonDocument::fromJson(discoveryDocument()).object();
    inClear.insert(QStringLiteral("token_endpoint"), QStringLiteral("http://localhost/token"));
    QTest::newRow("endpoint in clear") << okAnswer(json(inClear)) << QStringLiteral("端点必须使用 HTTPS: token_endpoint");
}

void TestOIDCAuthManager::probeFailureKeepsDiscovery()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(QString, reason);
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer());
    const auto good = m.discovery();
    QVERIFY(good);

    LogCapture log;
    h.network.route(OIDCConfig::discoveryURL(), answer);
    h.events.clear();
    QCoro::waitFor(m.probeServer());
    QCOMPARE(m.probeState(), ServerProbeState::offline(reason));
    QCOMPARE(m.discovery(), good);
    QCOMPARE(h.events, list({QStringLiteral("probe:checking"), QStringLiteral("probe:offline")}));
    QCOMPARE(log.lines(), list({QStringLiteral("critical: Discovery probe failed: ") + reason}));
}

void TestOIDCAuthManager::droppedProbeRunsToItsEnd()
{
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    QSignalSpy changed(&m, &OIDCAuthManager::probeStateChanged);
    m.startProbe();
    QVERIFY(changed.wait(5000));
    QCOMPARE(m.probeState().kind(), ServerProbeState::Case::online);
}

void TestOIDCAuthManager::webSessionLifecycle()
{
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer());
    h.events.clear();

    auto task = m.signIn();
    QCOMPARE(h.web.made.size(), 1);
    WebSessionDouble *session = h.web.made[0].session;
    QVERIFY(session->started);
    QVERIFY(m.hasActiveWebSession());
    QVERIFY(!session->prefersEphemeralWebBrowserSession());
    QVERIFY(session->presentationContextProvider());
    QCOMPARE(h.events, list({QStringLiteral("busy:true"), QStringLiteral("web:present")}));

    // The field is cleared before the caller resumes (which writes the status).
    session->finish(std::nullopt, cancelled());
    QCOMPARE(h.events, list({QStringLiteral("busy:true"), QStringLiteral("web:present"), QStringLiteral("web:absent"),
                             status(QStringLiteral("已取消登录")), QStringLiteral("busy:false")}));
    QVERIFY(task.isReady());
}

void TestOIDCAuthManager::lateReportsAreIgnored()
{
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    h.web.answer = [](WebSessionDouble *s) { s->finish(QUrl(OIDCConfig::postLogoutRedirectURI)); };
    QCoro::waitFor(m.signOutGlobal());
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("已完成 Tarvo ID 全局单点登出")));

    // A second report through the manager's own completion changes nothing, even while
    // another session runs.
    h.web.answer = nullptr;
    auto second = m.signOutGlobal();
    QVERIFY(m.hasActiveWebSession());
    h.events.clear();
    h.web.made[0].completion(std::nullopt, cancelled());
    h.web.made[0].completion(QUrl(OIDCConfig::postLogoutRedirectURI), nullptr);
    QCOMPARE(h.events, QStringList());
    QVERIFY(m.hasActiveWebSession());
    QVERIFY(!second.isReady());
    h.web.made[1].session->finish(std::nullopt, cancelled());
    QVERIFY(second.isReady());
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("已退出本地会话")));

    // Nor does a report after a refused start.
    h.web.startResult = false;
    QCoro::waitFor(m.signOutGlobal());
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("本地会话已清除（SSO 登出响应：无法启动 ASWebAuthenticationSession）")));
    h.events.clear();
    h.web.made[2].completion(QUrl(OIDCConfig::postLogoutRedirectURI), nullptr);
    QCOMPARE(h.events, QStringList());
    QVERIFY(!m.hasActiveWebSession());
}

void TestOIDCAuthManager::operationsOutliveTheManager()
{
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    h.create();
    QCoro::waitFor(h.manager->probeServer());

    // One operation waits for the page, one for the token endpoint, one for discovery.
    auto signIn = h.manager->signIn();
    h.network.route(token(), okAnswer(R"({"access_token":"access-2"})"));
    h.network.hold(token());
    auto refresh = h.manager->refreshTokens();
    h.network.route(OIDCConfig::discoveryURL(), httpAnswer(503, "down"));
    h.network.hold(OIDCConfig::discoveryURL());
    auto probe = h.manager->probeServer();
    QTRY_COMPARE(h.network.waiting(token()), 1);
    const auto completion = h.web.made[0].completion;
    QPointer<WebSessionDouble> session = h.web.made[0].session;

    LogCapture log;
    h.manager.reset();
    completion(QUrl(OIDCConfig::redirectURI + QStringLiteral("?code=c&state=s")), nullptr);
    h.network.release(token());
    h.network.release(OIDCConfig::discoveryURL());

    // Each ends without touching the manager, and logs nothing for it.
    QTRY_VERIFY(signIn.isReady() && refresh.isReady() && probe.isReady());
    QCOMPARE(log.lines(), QStringList());
    QTRY_VERIFY(!session); // the released session is deleted from the event loop
}

QTEST_GUILESS_MAIN(TestOIDCAuthManager)
#include "tst_oidcauthmanager.moc"
