// SPDX-License-Identifier: MIT
#include "ManagerHarness.h"
#include "OIDCAuthFlow.h"
#include "PKCEHelper.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>

using namespace ScriptedProvider;
using namespace HarnessEvents;

namespace {

const QString signInSucceeded = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");
const QString localSignOut = QStringLiteral("已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）");
const QString noRefreshToken = QStringLiteral("当前会话未包含 refresh_token");

// A random source that makes call k deliver the bytes 50k, 50k+1, ...
int randomCalls = 0;
qint32 countingRandom(void *buffer, qsizetype size)
{
    auto *out = static_cast<unsigned char *>(buffer);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(randomCalls * 50 + i);
    ++randomCalls;
    return 0;
}

qint32 failingRandom(void *, qsizetype)
{
    return -5;
}

/// Another issuer than the configured one, if only by a trailing "/".
QString anotherIssuer()
{
    return OIDCConfig::issuer + QLatin1Char('/');
}

/// The scripted discovery document, but naming another issuer.
QByteArray discoveryOfAnotherIssuer()
{
    QJsonObject doc = QJsonDocument::fromJson(discoveryDocument()).object();
    doc.insert(QStringLiteral("issuer"), anotherIssuer());
    return json(doc);
}

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray countingBytes(int call, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(call * 50 + i);
    return bytes;
}

// Restores the kernel random source when a test ends.
struct RandomSourceScope {
    explicit RandomSourceScope(PKCEHelper::detail::RandomSource source)
        : previous(PKCEHelper::detail::setRandomSource(source))
    {
        randomCalls = 0;
    }
    ~RandomSourceScope() { PKCEHelper::detail::setRandomSource(previous); }
    PKCEHelper::detail::RandomSource previous;
};

enum class SignInFailure {
    discoveryDown,
    discoveryOfAnotherIssuer,
    randomFails,
    pageDoesNotStart,
    pageCancelled,
    pageReportsErrorAndURL,
    pageReportsNothing,
    providerError,
    stateMismatch,
    noIDToken,
    wrongNonce,
    tokenEndpointRejects,
    userinfoRejects,
};


} // namespace

Q_DECLARE_METATYPE(SignInFailure)
Q_DECLARE_METATYPE(ScriptedAnswer)

class TestOIDCAuthManager : public QObject
{
    Q_OBJECT

// The slots are defined below the class: moc does not read raw string literals in a class body.
private Q_SLOTS:
    // --- construction and change notifications ---
    void constructionRestoresTheStoredSession();
    void messagesNotifyOnlyOnChange();

    // --- server probe ---
    void probeLatency_data();
    void probeLatency();
    void probeNotifications();
    void probeFailureKeepsDiscovery_data();
    void probeFailureKeepsDiscovery();
    void droppedProbeRunsToItsEnd();

    // --- sign-in ---
    void signInSucceeds_data();
    void signInSucceeds();
    void signInUsesTheCachedDiscovery();
    void authorizationURLForFixedRandomValues();
    void signInFailures_data();
    void signInFailures();
    void failedSignInKeepsTheSession();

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

void TestOIDCAuthManager::signInSucceeds_data()
{
    QTest::addColumn<std::optional<double>>("expiresIn");
    QTest::newRow("expires_in 300") << std::optional<double>(300);
    QTest::newRow("no expires_in") << std::optional<double>();
}

void TestOIDCAuthManager::signInSucceeds()
{
    QFETCH(std::optional<double>, expiresIn);
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    h.signInPagesSucceed();
    h.tokenEndpointIssues(expiresIn);
    const double answered = h.now + 42.5; // the clock when the userinfo answer arrives
    h.userinfoAnswers(R"({"sub":"user-1","website":"https://alice.example/","name":"Alice"})", answered);
    LogCapture log;

    QCoro::waitFor(m.signIn());

    QCOMPARE(h.events, list({QStringLiteral("busy:true"), QStringLiteral("discovery"), QStringLiteral("web:present"),
                             QStringLiteral("web:absent"), QStringLiteral("save"), QStringLiteral("session:present"),
                             status(signInSucceeded), QStringLiteral("busy:false")}));
    QCOMPARE(m.errorMessage(), std::nullopt);
    QCOMPARE(log.lines(), QStringList());

    // The request the page was shown with, and the code redeemed with its verifier.
    QCOMPARE(h.web.made.size(), 1);
    const QUrl page = h.web.made[0].url;
    QCOMPARE(page.adjusted(QUrl::RemoveQuery), authorization());
    QCOMPARE(h.web.made[0].callbackScheme, OIDCConfig::appIdentifier);
    QCOMPARE(h.network.count(token()), 1);
    const RecordedRequest exchange = h.network.requests[1];
    QCOMPARE(exchange.url, token());
    QCOMPARE(formValue(exchange.body, "code"), QStringLiteral("code-1"));
    const QByteArray verifier = formValue(exchange.body, "code_verifier").toLatin1();
    QCOMPARE(verifier.size(), 64);
    QCOMPARE(QUrlQuery(page).queryItemValue(QStringLiteral("code_challenge")),
             base64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)));
    const RecordedRequest userinfo = h.network.requests[2];
    QCOMPARE(userinfo.request.rawHeader("Authorization"), QByteArray("Bearer access-1"));

    // The session: stored as published.
    const AuthSession s = *m.session();
    QCOMPARE(h.stored, m.session());
    QCOMPARE(s.accessToken, QStringLiteral("access-1"));
    QCOMPARE(s.refreshToken, std::optional(QStringLiteral("refresh-1")));
    QCOMPARE(s.expiresAt.unixSeconds(), answered + expiresIn.value_or(3600));
    QCOMPARE(s.userInfoJSON, QStringLiteral("{\n    \"name\": \"Alice\",\n    \"sub\": \"user-1\",\n"
                                            "    \"website\": \"https:\\/\\/alice.example\\/\"\n}"));
    QCOMPARE(s.idTokenClaimsJSON, OIDCAuthFlow::renderValue(PKCEHelper::decodeJWTPayload(s.idToken)));
    QVERIFY(s.idTokenClaimsJSON.contains(QStringLiteral("\"nonce\": \"") + h.lastNonce + QLatin1Char('"')));
    QVERIFY(m.discovery());
}

void TestOIDCAuthManager::signInUsesTheCachedDiscovery()
{
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer());
    h.pagesFail(cancelled());
    QCoro::waitFor(m.signIn());
    QCoro::waitFor(m.signIn());
    QCOMPARE(h.network.count(OIDCConfig::discoveryURL()), 1);

    // Each attempt draws fresh values.
    QCOMPARE(h.web.made.size(), 2);
    const QUrlQuery first(h.web.made[0].url), second(h.web.made[1].url);
    for (const char *name : {"state", "nonce", "code_challenge"})
        QVERIFY(first.queryItemValue(QLatin1String(name)) != second.queryItemValue(QLatin1String(name)));
}

void TestOIDCAuthManager::authorizationURLForFixedRandomValues()
{
    RandomSourceScope random(&countingRandom);
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    h.pagesFail(cancelled());
    QCoro::waitFor(m.signIn());

    // Verifier from 48 bytes, then state and nonce from 24 each, in this order.
    const QString verifier = base64url(countingBytes(0, 48));
    const QString state = base64url(countingBytes(1, 24));
    const QString nonce = base64url(countingBytes(2, 24));
    const QString challenge = base64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
    QCOMPARE(h.web.made.size(), 1);
    QCOMPARE(h.web.made[0].url.toString(QUrl::FullyEncoded),
             authorization().toString() + QStringLiteral("?client_id=tarvoid-demo-ios&redirect_uri=")
                 + QString::fromLatin1(QUrl::toPercentEncoding(OIDCConfig::redirectURI))
                 + QStringLiteral("&response_type=code&scope=openid%20profile%20email%20groups%20offline_access&state=")
                 + state + QStringLiteral("&nonce=") + nonce + QStringLiteral("&code_challenge=") + challenge
                 + QStringLiteral("&code_challenge_method=S256"));
    QCOMPARE(randomCalls, 3);
}

void TestOIDCAuthManager::signInFailures_data()
{
    QTest::addColumn<SignInFailure>("failure");
    QTest::addColumn<QString>("errorText");  // null: no error message
    QTest::addColumn<QString>("statusText"); // null: no status message
    QTest::addColumn<bool>("logged");

    const QString none;
    QTest::newRow("discovery down") << SignInFailure::discoveryDown << QStringLiteral("登录失败：HTTP 503: down") << none << true;
    QTest::newRow("discovery of another issuer")
        << SignInFailure::discoveryOfAnotherIssuer << QStringLiteral("登录失败：Issuer 不匹配: ") + anotherIssuer()
        << none << true;
    QTest::newRow("random generator fails")
        << SignInFailure::randomFails
        << QStringLiteral("登录失败：") + PKCEError::randomGenerationFailed(-5).errorDescription() << none << true;
    QTest::newRow("page does not start")
        << SignInFailure::pageDoesNotStart << QStringLiteral("登录失败：无法启动 ASWebAuthenticationSession") << none << true;
    QTest::newRow("page closed by the user") << SignInFailure::pageCancelled << none << QStringLiteral("已取消登录") << false;
    QTest::newRow("page reports an error and a URL")
        << SignInFailure::pageReportsErrorAndURL << QStringLiteral("登录失败：浏览器不可用") << none << true;
    QTest::newRow("page reports nothing")
        << SignInFailure::pageReportsNothing << QStringLiteral("登录失败：未收到回调 URL") << none << true;
    QTest::newRow("provider error in the callback")
        << SignInFailure::providerError << QStringLiteral("授权失败：access_denied") << none << false;
    QTest::newRow("state mismatch") << SignInFailure::stateMismatch << QStringLiteral("OIDC state 校验失败，请重试") << none << false;
    QTest::newRow("no id_token") << SignInFailure::noIDToken << QStringLiteral("服务端未返回 id_token") << none << false;
    QTest::newRow("wrong nonce") << SignInFailure::wrongNonce << QStringLiteral("登录失败：Nonce 校验失败") << none << true;
    QTest::newRow("token endpoint rejects")
        << SignInFailure::tokenEndpointRejects << QStringLiteral("登录失败：HTTP 400: {\"error\":\"invalid_grant\"}") << none << true;
    QTest::newRow("userinfo rejects") << SignInFailure::userinfoRejects << QStringLiteral("登录失败：HTTP 401: expired") << none << true;
}

void TestOIDCAuthManager::signInFailures()
{
    QFETCH(SignInFailure, failure);
    QFETCH(QString, errorText);
    QFETCH(QString, statusText);
    QFETCH(bool, logged);

    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    h.signInPagesSucceed();
    h.tokenEndpointIssues();
    h.userinfoAnswers(R"({"sub":"user-1"})");
    std::optional<RandomSourceScope> random;
    switch (failure) {
    case SignInFailure::discoveryDown:
        h.network.route(OIDCConfig::discoveryURL(), httpAnswer(503, "down"));
        break;
    case SignInFailure::discoveryOfAnotherIssuer:
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(discoveryOfAnotherIssuer()));
        break;
    case SignInFailure::randomFails:
        random.emplace(&failingRandom);
        break;
    case SignInFailure::pageDoesNotStart:
        h.web.startResult = false;
        break;
    case SignInFailure::pageCancelled:
        h.pagesFail(cancelled());
        break;
    case SignInFailure::pageReportsErrorAndURL:
        h.pagesFail(browserUnavailable(), QUrl(OIDCConfig::redirectURI + QStringLiteral("?code=c&state=s")));
        break;
    case SignInFailure::pageReportsNothing:
        h.pagesFail(nullptr);
        break;
    case SignInFailure::providerError:
        h.web.answer = [](WebSessionDouble *s) {
            const QString state = QUrlQuery(s->url()).queryItemValue(QStringLiteral("state"));
            s->finish(QUrl(OIDCConfig::redirectURI + QStringLiteral("?error=access_denied&code=c&state=") + state));
        };
        break;
    case SignInFailure::stateMismatch:
        h.web.answer = [](WebSessionDouble *s) {
            s->finish(QUrl(OIDCConfig::redirectURI + QStringLiteral("?code=c&state=forged")));
        };
        break;
    case SignInFailure::noIDToken:
        h.network.route(token(), okAnswer(R"({"access_token":"a","refresh_token":"r"})"));
        break;
    case SignInFailure::wrongNonce:
        h.network.route(token(), [&h](const RecordedRequest &) {
            return okAnswer(json(QJsonObject{
                                      {QStringLiteral("access_token"), QStringLiteral("a")},
                                      {QStringLiteral("id_token"), idToken(claims(QStringLiteral("other"), h.now + 600))}}));
        });
        break;
    case SignInFailure::tokenEndpointRejects:
        h.network.route(token(), httpAnswer(400, R"({"error":"invalid_grant"})"));
        break;
    case SignInFailure::userinfoRejects:
        h.network.route(userinfo(), httpAnswer(401, "expired"));
        break;
    }

    LogCapture log;
    QCoro::waitFor(m.signIn());

    QCOMPARE(m.errorMessage(), errorText.isNull() ? std::nullopt : std::optional(errorText));
    QCOMPARE(m.statusMessage(), statusText.isNull() ? std::nullopt : std::optional(statusText));
    QVERIFY(!m.isBusy());
    QCOMPARE(h.events.last(), QStringLiteral("busy:false"));
    QVERIFY(!m.hasActiveWebSession());
    QCOMPARE(m.session(), std::nullopt);
    QCOMPARE(h.events.count(QStringLiteral("save")), 0);
    QCOMPARE(log.lines(), logged ? list({QStringLiteral("critical: Sign-in failed: ") + errorText.mid(5)}) : QStringList());
    // A fetched discovery document stays, whatever ended the attempt; a refused one is not kept,
    // and no page opens without a document.
    const bool noDocument =
        failure == SignInFailure::discoveryDown || failure == SignInFailure::discoveryOfAnotherIssuer;
    QCOMPARE(bool(m.discovery()), !noDocument);
    // The callback checks come before any token request.
    if (failure == SignInFailure::providerError || failure == SignInFailure::stateMismatch)
        QCOMPARE(h.network.count(token()), 0);
    if (noDocument)
        QCOMPARE(h.web.made.size(), 0);
}

void TestOIDCAuthManager::failedSignInKeepsTheSession()
{
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    OIDCAuthManager &m = h.create();
    const auto before = m.session();
    h.signInPagesSucceed();
    h.network.route(token(), httpAnswer(400, "no"));
    QCoro::waitFor(m.signIn());
    QCOMPARE(m.session(), before);
    QCOMPARE(h.stored, before);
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
