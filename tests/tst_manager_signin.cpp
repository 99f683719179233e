// SPDX-License-Identifier: MIT
// The manager's sign-in: the request the page is shown with, the code's redemption, the session
// it stores, and each way an attempt ends without one.
#include "ManagerHarness.h"
#include "OIDCAuthFlow.h"
#include "PKCEHelper.h"

#include <QScopeGuard>
#include <QTest>

using namespace ScriptedProvider;
using namespace HarnessEvents;

namespace {

const QString signInSucceeded = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");

// A random source that makes call k deliver the bytes 50k, 50k+1, ...
int randomCalls = 0;
// Writes size bytes and reports success with 0. The draws do not overlap: 48 bytes in call 0 are 0
// to 47, 24 in call 1 are 50 to 73, 24 in call 2 are 100 to 123. A value taken from the wrong draw
// therefore shows.
qint32 countingRandom(void *buffer, qsizetype size)
{
    auto *out = static_cast<unsigned char *>(buffer);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(randomCalls * 50 + i);
    ++randomCalls;
    return 0;
}

// Leaves the buffer unwritten and returns a non-zero code; the same -5 must turn up in the error
// text that signInFailures expects.
qint32 failingRandom(void *, qsizetype)
{
    return -5;
}

// Rebuilds what countingRandom delivered in a given call, without touching its counter. Both must
// use the same step of 50. The array starts uninitialized, and the loop fills all of it.
QByteArray countingBytes(int call, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(call * 50 + i);
    return bytes;
}

// Each value links a row of signInFailures_data to the case of signInFailures that arranges it; a
// new value needs both, or the attempt would simply succeed.
enum class SignInFailure {
    discoveryDown,
    discoveryOfAnotherIssuer,
    discoveryInClear,
    randomFails,
    pageDoesNotStart,
    pageCancelled,
    pageReportsErrorAndURL,
    pageReportsNothing,
    providerError,
    providerErrorOfAnotherIssuer,
    stateMismatch,
    callbackOfAnotherIssuer,
    callbackWithoutIssWhenRequired,
    noIDToken,
    wrongNonce,
    noSubject,
    tokenEndpointRejects,
    userinfoRejects,
    userinfoOfAnotherSubject,
    userinfoSubjectNotAString,
};

} // namespace

Q_DECLARE_METATYPE(SignInFailure)

class TestManagerSignIn : public QObject
{
    Q_OBJECT

// The slots are defined below the class: moc does not read raw string literals in a class body.
private Q_SLOTS:
    void signInSucceeds_data();
    void signInSucceeds();
    void signInUsesTheCachedDiscovery();
    void authorizationURLForFixedRandomValues();
    void configuredClientInEveryRequest();
    void signInFailures_data();
    void signInFailures();
    void failedSignInKeepsTheSession();
    void eachAttemptHasItsOwnRoute_data();
    void eachAttemptHasItsOwnRoute();
    void routeThatCannotBeHad();
};

namespace {

/// A route of the loopback's kind that receives nothing itself: its URI, and when it was closed.
class RouteDouble : public RedirectRoute
{
public:
    // The route writes into the list it is given, so its entries fall in order among the manager's
    // own events.
    RouteDouble(QString uri, QStringList &events)
        : RedirectRoute(std::move(uri))
        , m_events(events)
    {
    }
    void close() override { m_events.append(QStringLiteral("route:closed")); }

private:
    // A reference to the harness's list, not a copy: the harness must outlive the route.
    QStringList &m_events;
};

} // namespace

// An absent lifetime is an empty optional, not 0, so that the test can tell "not sent" from a
// number.
void TestManagerSignIn::signInSucceeds_data()
{
    QTest::addColumn<std::optional<double>>("expiresIn");
    QTest::newRow("expires_in 300") << std::optional<double>(300);
    QTest::newRow("no expires_in") << std::optional<double>();
}

// Follows one complete sign-in and checks the events, the three requests and the stored session
// against each other.
void TestManagerSignIn::signInSucceeds()
{
    QFETCH(std::optional<double>, expiresIn);
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    h.signInPagesSucceed();
    h.tokenEndpointIssues(expiresIn);
    // Differs from the start by 42.5 s, so an expiry counted from the beginning of the attempt
    // would fail. For expires_in 300 the session must end at now + 342.5, without it at now +
    // 3642.5.
    const double answered = h.now + 42.5; // the clock when the userinfo answer arrives
    h.userinfoAnswers(R"({"sub":"user-1","website":"https://alice.example/","name":"Alice"})", answered);
    LogCapture log;

    QCoro::waitFor(m.signIn());

    // The page is gone before the session is saved, the save comes before the session is
    // published, and the success text follows both.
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
    // The requests stand in the order sent: 0 discovery, 1 the code's redemption, 2 userinfo.
    const RecordedRequest exchange = h.network.requests[1];
    QCOMPARE(exchange.url, token());
    QCOMPARE(formValue(exchange.body, "code"), QStringLiteral("code-1"));
    // The verifier is random, so it is read back from the redemption. Its 64 characters are 48
    // bytes in base64url without padding (48 * 8 / 6), and hashing it must give the challenge the
    // page carried earlier.
    const QByteArray verifier = formValue(exchange.body, "code_verifier").toLatin1();
    QCOMPARE(verifier.size(), 64);
    QCOMPARE(QUrlQuery(page).queryItemValue(QStringLiteral("code_challenge")),
             PKCEHelper::computeS256Challenge(QString::fromLatin1(verifier)));
    const RecordedRequest userinfo = h.network.requests[2];
    QCOMPARE(userinfo.request.rawHeader("Authorization"), QByteArray("Bearer access-1"));

    // The session: stored as published.
    const AuthSession s = *m.session();
    QCOMPARE(h.stored, m.session());
    QCOMPARE(s.accessToken, QStringLiteral("access-1"));
    QCOMPARE(s.refreshToken, std::optional(QStringLiteral("refresh-1")));
    QCOMPARE(s.expiresAt.unixSeconds(), answered + expiresIn.value_or(3600));
    // The document is rendered anew, not stored as received: keys sorted (sub, website, name
    // becomes name, sub, website), four spaces of indent, slashes escaped.
    QCOMPARE(s.userInfoJSON, QStringLiteral("{\n    \"name\": \"Alice\",\n    \"sub\": \"user-1\",\n"
                                            "    \"website\": \"https:\\/\\/alice.example\\/\"\n}"));
    QCOMPARE(s.idTokenClaimsJSON, OIDCAuthFlow::renderValue(PKCEHelper::decodeJWTPayload(s.idToken)));
    // The nonce in the claims is the one this attempt sent, which ties the stored ID token to the
    // page that was shown.
    QVERIFY(s.idTokenClaimsJSON.contains(QStringLiteral("\"nonce\": \"") + h.lastNonce + QLatin1Char('"')));
    QVERIFY(m.discovery());
}

// The probe fetches the discovery document once, and two cancelled attempts afterwards must reuse
// it while drawing new random values.
void TestManagerSignIn::signInUsesTheCachedDiscovery()
{
    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer());
    // A cancelled page is enough here, since the values to compare are already in the URL each
    // page was opened with.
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

void TestManagerSignIn::authorizationURLForFixedRandomValues()
{
    // The counter is a global of the test program, so it has to start at 0 for the draws to be
    // numbers 0, 1 and 2.
    randomCalls = 0;
    ManagerHarness h;
    h.random = &countingRandom;
    OIDCAuthManager &m = h.create();
    h.pagesFail(cancelled());
    QCoro::waitFor(m.signIn());

    // Verifier from 48 bytes, then state and nonce from 24 each, in this order, and the page is
    // the authorization request made of them at the discovered endpoint (tst_oidcauthflow
    // spells that request out).
    const QString verifier = base64url(countingBytes(0, 48));
    const QString state = base64url(countingBytes(1, 24));
    const QString nonce = base64url(countingBytes(2, 24));
    QCOMPARE(h.web.made.size(), 1);
    QCOMPARE(h.web.made[0].url,
             OIDCAuthFlow::authorizationURL(authorization(), OIDCConfig::redirectURI, state, nonce, PKCEHelper::computeS256Challenge(verifier)));
    // Exactly three draws: another one would not alter the URL if it came last, but it would be
    // counted here.
    QCOMPARE(randomCalls, 3);
}

// A client.conf's client id and scopes are what the requests carry, and the ID token's aud
// must name that client: one issued to the build's client is refused.
void TestManagerSignIn::configuredClientInEveryRequest()
{
    // A copy of the built-in settings, used both as the base of the changed ones and to put them
    // back.
    const ProviderSettings::Values build = OIDCConfig::buildProvider();
    // useProvider changes settings that outlive this test. The guard restores them also when a
    // failing QCOMPARE returns early, and since build is declared first it still exists when the
    // guard runs.
    const auto restore = qScopeGuard([&build] { OIDCConfig::useProvider(build); });
    ProviderSettings::Values provider = build;
    provider.clientID = QStringLiteral("8f3c2a71-client");
    provider.scopes = QStringLiteral("email openid offline_access");
    OIDCConfig::useProvider(provider);

    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    h.signInPagesSucceed();
    h.tokenEndpointIssues();
    h.userinfoAnswers(R"({"sub":"user-1"})");
    QCoro::waitFor(m.signIn());
    // If the sign-in failed, its message is printed, and the test stops before the session is
    // dereferenced.
    QVERIFY2(m.session(), qPrintable(m.errorMessage().value_or(QString())));
    const QUrlQuery page(h.web.made[0].url);
    // Decoded fully before comparing, because the scopes contain spaces, which a URL carries
    // encoded.
    QCOMPARE(page.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded), provider.clientID);
    QCOMPARE(page.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded), provider.scopes);
    QCOMPARE(formValue(h.network.requests[1].body, "client_id"), provider.clientID);

    // The refresh answer has no ID token: the kept one is checked again, for this client.
    h.network.route(token(), okAnswer(R"({"access_token":"access-2","token_type":"Bearer","expires_in":60})"));
    QCoro::waitFor(m.refreshTokens());
    QCOMPARE(m.session()->accessToken, QStringLiteral("access-2"));
    // Searches backwards for the latest token request, since the sign-in made one before it. That
    // earlier request also means the search finds something, so the result can be dereferenced.
    const auto refresh = *std::find_if(h.network.requests.crbegin(), h.network.requests.crend(),
                                       [](const RecordedRequest &r) { return r.url == token(); });
    QCOMPARE(formValue(refresh.body, "grant_type"), QStringLiteral("refresh_token"));
    QCOMPARE(formValue(refresh.body, "client_id"), provider.clientID);

    // The provider issued the ID token to the build's client.
    h.network.route(token(), [&h](const RecordedRequest &) {
        QJsonObject c = claims(h.lastNonce, h.now + 3600);
        c.insert(QStringLiteral("aud"), QStringLiteral("tarvoid-demo-ios"));
        return okAnswer(json(QJsonObject{{QStringLiteral("access_token"), QStringLiteral("access-3")},
                                         {QStringLiteral("id_token"), idToken(c)},
                                         {QStringLiteral("token_type"), QStringLiteral("Bearer")}}));
    });
    QCoro::waitFor(m.signIn());
    QCOMPARE(m.errorMessage(), std::optional(QStringLiteral("登录失败：Audience 不包含 8f3c2a71-client")));
    // The refused sign-in leaves the session from the refresh in place: still access-2, not
    // access-3.
    QCOMPARE(m.session()->accessToken, QStringLiteral("access-2"));
}

// Each row names the failure, the one text the user sees, as an error or as a status, and whether
// the log gets a line. The four rows that are not logged are the ones whose text lacks the general
// sign-in prefix.
void TestManagerSignIn::signInFailures_data()
{
    QTest::addColumn<SignInFailure>("failure");
    QTest::addColumn<QString>("errorText");  // null: no error message
    QTest::addColumn<QString>("statusText"); // null: no status message
    QTest::addColumn<bool>("logged");

    // Null stands for "no message", as opposed to an empty one; the test turns it into
    // std::nullopt.
    const QString none;
    QTest::newRow("discovery down") << SignInFailure::discoveryDown << QStringLiteral("登录失败：HTTP 503: down") << none << true;
    QTest::newRow("discovery of another issuer")
        << SignInFailure::discoveryOfAnotherIssuer << QStringLiteral("登录失败：Issuer 不匹配: ") + anotherIssuer()
        << none << true;
    QTest::newRow("discovery with an endpoint in clear")
        << SignInFailure::discoveryInClear << QStringLiteral("登录失败：端点必须使用 HTTPS: token_endpoint") << none << true;
    QTest::newRow("random generator fails")
        << SignInFailure::randomFails
        << QStringLiteral("登录失败：") + PKCEError::randomGenerationFailed(-5).errorDescription() << none << true;
    QTest::newRow("page does not start")
        << SignInFailure::pageDoesNotStart << QStringLiteral("登录失败：无法启动 ASWebAuthenticationSession") << none << true;
    // Closing the page is no error: it gives a status text, no error message and no log line.
    QTest::newRow("page closed by the user") << SignInFailure::pageCancelled << none << QStringLiteral("已取消登录") << false;
    QTest::newRow("page reports an error and a URL")
        << SignInFailure::pageReportsErrorAndURL << QStringLiteral("登录失败：浏览器不可用") << none << true;
    QTest::newRow("page reports nothing")
        << SignInFailure::pageReportsNothing << QStringLiteral("登录失败：未收到回调 URL") << none << true;
    QTest::newRow("provider error in the callback")
        << SignInFailure::providerError << QStringLiteral("授权失败：access_denied") << none << false;
    // The callback's iss is judged before its error: another provider's error is no text of ours.
    QTest::newRow("provider error in a callback of another issuer")
        << SignInFailure::providerErrorOfAnotherIssuer << QStringLiteral("登录失败：Issuer 不匹配: https://evil.example") << none
        << true;
    QTest::newRow("state mismatch") << SignInFailure::stateMismatch << QStringLiteral("OIDC state 校验失败，请重试") << none << false;
    QTest::newRow("callback of another issuer")
        << SignInFailure::callbackOfAnotherIssuer << QStringLiteral("登录失败：Issuer 不匹配: https://evil.example") << none
        << true;
    // The text ends after the colon, because the issuer it would quote is missing from the
    // callback.
    QTest::newRow("callback without iss, which the provider always sends")
        << SignInFailure::callbackWithoutIssWhenRequired << QStringLiteral("登录失败：Issuer 不匹配: ") << none << true;
    QTest::newRow("no id_token") << SignInFailure::noIDToken << QStringLiteral("服务端未返回 id_token") << none << false;
    QTest::newRow("wrong nonce") << SignInFailure::wrongNonce << QStringLiteral("登录失败：Nonce 校验失败") << none << true;
    QTest::newRow("ID token without sub") << SignInFailure::noSubject << QStringLiteral("登录失败：ID Token 缺少 sub") << none << true;
    QTest::newRow("token endpoint rejects")
        << SignInFailure::tokenEndpointRejects << QStringLiteral("登录失败：HTTP 400: {\"error\":\"invalid_grant\"}") << none << true;
    QTest::newRow("userinfo rejects") << SignInFailure::userinfoRejects << QStringLiteral("登录失败：HTTP 401: expired") << none << true;
    QTest::newRow("userinfo of another user")
        << SignInFailure::userinfoOfAnotherSubject << QStringLiteral("登录失败：Subject 不匹配") << none << true;
    QTest::newRow("userinfo whose sub is no string")
        << SignInFailure::userinfoSubjectNotAString << QStringLiteral("登录失败：Subject 不匹配") << none << true;
}

// Sets up an attempt that would succeed, breaks one thing according to the row, signs in, and then
// checks what has to hold after any failure.
void TestManagerSignIn::signInFailures()
{
    QFETCH(SignInFailure, failure);
    QFETCH(QString, errorText);
    QFETCH(QString, statusText);
    QFETCH(bool, logged);

    ManagerHarness h;
    OIDCAuthManager &m = h.create();
    // These three calls prepare the successful course. A case below replaces only its own step, so
    // whatever precedes that step works normally.
    h.signInPagesSucceed();
    h.tokenEndpointIssues();
    h.userinfoAnswers(R"({"sub":"user-1"})");
    switch (failure) {
    case SignInFailure::discoveryDown:
        h.network.route(OIDCConfig::discoveryURL(), httpAnswer(503, "down"));
        break;
    case SignInFailure::discoveryOfAnotherIssuer:
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(discoveryOfAnotherIssuer()));
        break;
    case SignInFailure::discoveryInClear: {
        QJsonObject doc = QJsonDocument::fromJson(discoveryDocument()).object();
        // Only the token endpoint loses its HTTPS. The whole document is refused for it, before a
        // page opens.
        doc.insert(QStringLiteral("token_endpoint"), token().toString().replace(QStringLiteral("https:"), QStringLiteral("http:")));
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(json(doc)));
        break;
    }
    case SignInFailure::randomFails:
        h.random = &failingRandom;
        break;
    case SignInFailure::pageDoesNotStart:
        h.web.startResult = false;
        break;
    case SignInFailure::pageCancelled:
        h.pagesFail(cancelled());
        break;
    case SignInFailure::pageReportsErrorAndURL:
        // The page hands over an error together with a URL that looks like a callback. The error
        // must win, and the code in the URL must not be redeemed.
        h.pagesFail(browserUnavailable(), QUrl(OIDCConfig::redirectURI + QStringLiteral("?code=c&state=s")));
        break;
    case SignInFailure::pageReportsNothing:
        // Neither an error nor a URL: the attempt has to end with a message of its own instead of
        // waiting on or using an empty callback.
        h.pagesFail(nullptr);
        break;
    // The provider's error comes first, then the state, then the issuer: these callbacks name
    // another issuer too.
    case SignInFailure::providerError:
        h.web.answer = [](WebSessionDouble *s) {
            // The state is copied from the page's URL, so the callback does belong to this attempt
            // and is not turned away for its state.
            const QString state = QUrlQuery(s->url()).queryItemValue(QStringLiteral("state"));
            s->finish(QUrl(OIDCConfig::redirectURI + QStringLiteral("?error=access_denied&code=c&state=") + state));
        };
        break;
    case SignInFailure::providerErrorOfAnotherIssuer:
        // Same error and matching state, plus a foreign iss. The expected text speaks of the
        // issuer and does not repeat access_denied.
        h.web.answer = [](WebSessionDouble *s) {
            const QString state = QUrlQuery(s->url()).queryItemValue(QStringLiteral("state"));
            s->finish(QUrl(OIDCConfig::redirectURI + QStringLiteral("?error=access_denied&code=c&iss=https://evil.example&state=") + state));
        };
        break;
    case SignInFailure::stateMismatch:
        // Both the state and the iss are wrong. The row expects the state text, so the state is
        // judged before the issuer.
        h.web.answer = [](WebSessionDouble *s) {
            s->finish(QUrl(OIDCConfig::redirectURI + QStringLiteral("?code=c&state=forged&iss=https://evil.example")));
        };
        break;
    case SignInFailure::callbackOfAnotherIssuer:
        h.web.answer = [](WebSessionDouble *s) {
            const QString state = QUrlQuery(s->url()).queryItemValue(QStringLiteral("state"));
            // The iss arrives percent-encoded here, while the expected message shows it decoded.
            s->finish(QUrl(OIDCConfig::redirectURI + QStringLiteral("?code=c&iss=https%3A%2F%2Fevil.example&state=") + state));
        };
        break;
    case SignInFailure::callbackWithoutIssWhenRequired: {
        QJsonObject doc = QJsonDocument::fromJson(discoveryDocument()).object();
        // With this member true, a callback without iss is refused. The state is right and a code
        // is present, so the missing iss is the sole cause.
        doc.insert(QStringLiteral("authorization_response_iss_parameter_supported"), true);
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(json(doc)));
        h.web.answer = [](WebSessionDouble *s) {
            const QString state = QUrlQuery(s->url()).queryItemValue(QStringLiteral("state"));
            s->finish(QUrl(OIDCConfig::redirectURI + QStringLiteral("?code=c&state=") + state));
        };
        break;
    }
    case SignInFailure::noIDToken:
        // The tokens are there, yet without an ID token nothing may be stored, not even the
        // refresh token.
        h.network.route(token(), okAnswer(R"({"access_token":"a","refresh_token":"r"})"));
        break;
    case SignInFailure::wrongNonce:
        // The token has 600 s left and differs from a good one in its nonce alone.
        h.network.route(token(), [&h](const RecordedRequest &) {
            return okAnswer(json(QJsonObject{
                                      {QStringLiteral("access_token"), QStringLiteral("a")},
                                      {QStringLiteral("id_token"), idToken(claims(QStringLiteral("other"), h.now + 600))}}));
        });
        break;
    case SignInFailure::noSubject:
        h.network.route(token(), [&h](const RecordedRequest &) {
            // The nonce of this very attempt is used, so the check gets past it and fails on the
            // missing subject.
            QJsonObject noSub = claims(h.lastNonce, h.now + 600);
            noSub.remove(QStringLiteral("sub"));
            return okAnswer(json(QJsonObject{{QStringLiteral("access_token"), QStringLiteral("a")},
                                             {QStringLiteral("id_token"), idToken(noSub)}}));
        });
        break;
    case SignInFailure::userinfoOfAnotherSubject:
        h.userinfoAnswers(R"({"sub":"user-2","name":"Mallory"})");
        break;
    case SignInFailure::userinfoSubjectNotAString:
        // A number as sub counts as a different subject; it is neither converted nor treated as
        // absent.
        h.userinfoAnswers(R"({"sub":12345,"name":"Mallory"})");
        break;
    case SignInFailure::tokenEndpointRejects:
        h.network.route(token(), httpAnswer(400, R"({"error":"invalid_grant"})"));
        break;
    case SignInFailure::userinfoRejects:
        h.network.route(userinfo(), httpAnswer(401, "expired"));
        break;
    }

    // Capturing starts just before the attempt, so the lines compared below are those of the
    // sign-in.
    LogCapture log;
    QCoro::waitFor(m.signIn());

    QCOMPARE(m.errorMessage(), errorText.isNull() ? std::nullopt : std::optional(errorText));
    QCOMPARE(m.statusMessage(), statusText.isNull() ? std::nullopt : std::optional(statusText));
    QVERIFY(!m.isBusy());
    // Whatever ends the attempt, switching busy off is the last thing it reports, after its
    // message.
    QCOMPARE(h.events.last(), QStringLiteral("busy:false"));
    QVERIFY(!m.hasActiveWebSession());
    QCOMPARE(m.session(), std::nullopt);
    QCOMPARE(h.events.count(QStringLiteral("save")), 0);
    // mid(5) cuts the five characters of the general prefix (four ideographs and a wide colon).
    // What remains is the bare reason, which the log repeats after its own English prefix.
    QCOMPARE(log.lines(), logged ? list({QStringLiteral("critical: Sign-in failed: ") + errorText.mid(5)}) : QStringList());
    // A fetched discovery document stays, whatever ended the attempt; a refused one is not kept,
    // and no page opens without a document.
    const bool noDocument = failure == SignInFailure::discoveryDown || failure == SignInFailure::discoveryOfAnotherIssuer
        || failure == SignInFailure::discoveryInClear;
    // The random, page, callback and token failures all happen after the document was accepted, so
    // it stays available for the next attempt.
    QCOMPARE(bool(m.discovery()), !noDocument);
    // The callback checks come before any token request.
    if (failure == SignInFailure::providerError || failure == SignInFailure::providerErrorOfAnotherIssuer
        || failure == SignInFailure::stateMismatch
        || failure == SignInFailure::callbackOfAnotherIssuer || failure == SignInFailure::callbackWithoutIssWhenRequired)
        QCOMPARE(h.network.count(token()), 0);
    if (noDocument)
        QCOMPARE(h.web.made.size(), 0);
}

// Signing in again while signed in must not cost the old session: the code is refused with a 400,
// and both the manager and the store keep what they had.
void TestManagerSignIn::failedSignInKeepsTheSession()
{
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    OIDCAuthManager &m = h.create();
    // A copy taken before the attempt; comparing with it also shows that the store was not
    // rewritten with something else.
    const auto before = m.session();
    h.signInPagesSucceed();
    h.network.route(token(), httpAnswer(400, "no"));
    QCoro::waitFor(m.signIn());
    QCOMPARE(m.session(), before);
    QCOMPARE(h.stored, before);
}

// Each attempt gets a route of its own just before its page opens: its URI goes into the
// authorization request and the code's redemption, and the route is closed as soon as the
// page's wait ends, whichever way, before anything else happens.
void TestManagerSignIn::eachAttemptHasItsOwnRoute_data()
{
    // The four ways a page's wait can end. Only "callback" goes on to redeem a code.
    QTest::addColumn<QString>("end");
    QTest::newRow("callback") << QStringLiteral("callback");
    QTest::newRow("cancelled") << QStringLiteral("cancelled");
    QTest::newRow("page failed") << QStringLiteral("failed");
    QTest::newRow("session did not start") << QStringLiteral("not started");
}

void TestManagerSignIn::eachAttemptHasItsOwnRoute()
{
    QFETCH(QString, end);
    ManagerHarness h;
    QList<RedirectRoute::Purpose> purposes;
    int made = 0;
    // Stands in for the opening of a loopback port. Each call counts made up, so the first attempt
    // gets port 50000 and the second 50001, and a URI reused from the first would be noticed.
    h.openRedirectRoute = [&](RedirectRoute::Purpose purpose) {
        purposes << purpose;
        h.events.append(QStringLiteral("route:open"));
        return std::make_unique<RouteDouble>(QStringLiteral("http://127.0.0.1:%1/callback").arg(50000 + made++), h.events);
    };
    OIDCAuthManager &m = h.create();
    h.tokenEndpointIssues();
    h.userinfoAnswers(QByteArrayLiteral(R"({"sub":"user-1"})"));
    if (end == QLatin1String("callback"))
        h.signInPagesSucceed();
    else if (end == QLatin1String("cancelled"))
        h.pagesFail(cancelled());
    else if (end == QLatin1String("failed"))
        h.pagesFail(browserUnavailable());
    else
        h.web.startResult = false;
    // Records the redirect_uri of each redemption among the events. That proves two things at
    // once: that it equals the URI of the same attempt's page, and that the route was closed
    // before.
    h.network.route(token(), [&](const RecordedRequest &request) {
        h.events.append(QStringLiteral("token:") + formValue(request.body, "redirect_uri"));
        return okAnswer(json({{QStringLiteral("access_token"), QStringLiteral("a")},
                              {QStringLiteral("id_token"), idToken(claims(h.lastNonce, h.now + 3600))}}));
    });

    QCoro::waitFor(m.signIn());
    // The second attempt has to ask for a route again, since the first one is closed by then.
    QCoro::waitFor(m.signIn());
    QCOMPARE(purposes, (QList<RedirectRoute::Purpose>{RedirectRoute::Purpose::signIn, RedirectRoute::Purpose::signIn}));
    QCOMPARE(h.web.made.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QString uri = QStringLiteral("http://127.0.0.1:%1/callback").arg(50000 + i);
        QCOMPARE(h.web.made[i].redirectURI, uri);
        // With a loopback route the scheme to watch for is that of the route's URI, not the app's
        // own scheme.
        QCOMPARE(h.web.made[i].callbackScheme, QStringLiteral("http"));
        QCOMPARE(QUrlQuery(h.web.made[i].url).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded), uri);
    }
    // Closed once its wait is over, before the code is redeemed; freed from the event loop.
    QStringList routeEvents;
    // Keeps only the route and token entries; the order among the manager's other events is
    // checked in signInSucceeds.
    for (const QString &event : std::as_const(h.events)) {
        if (event.startsWith(QLatin1String("route:")) || event.startsWith(QLatin1String("token:")))
            routeEvents << event;
    }
    const bool redeemed = end == QLatin1String("callback");
    QStringList expected;
    // For "callback" this gives open, closed, token with port 50000, then the same with 50001; for
    // the other endings open and closed twice.
    for (int i = 0; i < 2; ++i) {
        expected << QStringLiteral("route:open") << QStringLiteral("route:closed");
        if (redeemed)
            expected << QStringLiteral("token:http://127.0.0.1:%1/callback").arg(50000 + i);
    }
    QCOMPARE(routeEvents, expected);
    // Closing and freeing are separate: the route object goes away only when the event loop runs,
    // so this waits instead of checking at once.
    QTRY_VERIFY(!h.web.made[0].route && !h.web.made[1].route);
    QCOMPARE(bool(m.session()), redeemed);
}

// A route that cannot be had (the loopback port is taken) ends the attempt before any page
// opens, as a failed sign-in with the reason.
void TestManagerSignIn::routeThatCannotBeHad()
{
    ManagerHarness h;
    LogCapture log;
    // The return type is spelled out because the body only throws, from which the compiler would
    // deduce void.
    h.openRedirectRoute = [](RedirectRoute::Purpose) -> std::unique_ptr<RedirectRoute> {
        throw WebAuthenticationSessionError(WebAuthenticationSessionError::callbackRouteUnavailable,
                                            QStringLiteral("端口已被占用"));
    };
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.signIn());
    QCOMPARE(h.web.made.size(), 0);
    // The text carried by the exception becomes the reason, with the general sign-in prefix on
    // screen and the English one in the log.
    QCOMPARE(m.errorMessage(), std::optional(QStringLiteral("登录失败：端口已被占用")));
    QCOMPARE(log.lines(), list({QStringLiteral("critical: Sign-in failed: 端口已被占用")}));
    // The exception leaves the factory in the middle of an attempt, so busy must still be switched
    // off, or no further sign-in could be told from a running one.
    QVERIFY(!m.isBusy());
}

QTEST_GUILESS_MAIN(TestManagerSignIn)
#include "tst_manager_signin.moc"
