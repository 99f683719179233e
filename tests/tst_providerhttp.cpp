// SPDX-License-Identifier: MIT
// The HTTP side against the local provider, a real OpenID provider on loopback: discovery,
// the code exchange, userinfo, the refresh grant, its error answers, form encoding and
// connection reuse.
#include "LocalProvider.h"
#include "OIDCHTTPClient.h"
#include "OIDCConfig.h"
#include "PKCEHelper.h"
#include "TaskOutcome.h"
#include "TestEnvironment.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

namespace {

// The body of an answer to a form POST, fetched past the client with a session of its own.
QByteArray postRaw(const QUrl &url, const QByteArray &body, int *status)
{
    // A manager of its own shares no connections or cookies with the client under test.
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // Ten seconds without any data abort the request. An aborted reply still emits finished, so
    // the event loop below ends even if the server goes silent.
    request.setTransferTimeout(10000);
    // The manager is the reply's parent. Being declared later, the reply is destroyed first and
    // leaves its parent, so it is not deleted twice.
    std::unique_ptr<QNetworkReply> reply(network.post(request, body));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Bodies of 4xx answers can be read like any other, which invalidGrantText() needs. If no HTTP
    // answer came at all, the status attribute is unset and *status is 0.
    return reply->readAll();
}

} // namespace

// The tests share one provider, one client and one discovery document, all set up in
// initTestCase(). Codes and refresh tokens are spent by use, so a test that needs them gets its
// own from authorize() or signIn() and does not depend on the order of the tests. Client calls go
// through waitForOutcome(), which turns a result or an error into a value to compare.
class TestProviderHTTP : public QObject
{
    Q_OBJECT

    LocalProvider m_provider;
    // Held by pointer because it is created only once the provider runs and is dropped before the
    // provider stops.
    std::unique_ptr<OIDCHTTPClient> m_http;
    // Filled once by initTestCase(); the tests take their endpoint URLs from it.
    OIDCDiscovery m_discovery;

    // A fresh sign-in's token answer.
    std::optional<TokenPayload> signIn(LocalProvider::Authorization *authorization = nullptr)
    {
        // QVERIFY returns without a value, so it cannot be used in a function that returns one.
        // Failures here are logged and reported as nullopt, and the caller has to check for that.
        const auto signedIn = m_provider.authorize();
        if (!signedIn) {
            qWarning("sign-in failed: %s", qPrintable(m_provider.errorString()));
            return std::nullopt;
        }
        // The verifier must be the one that belongs to this code, and the redirect URI is the
        // configured one; wrongVerifierIsRefused() shows what a different verifier leads to.
        const auto outcome =
            waitForOutcome(m_http->exchangeCode(m_discovery.tokenEndpoint, signedIn->code, signedIn->codeVerifier, OIDCConfig::redirectURI));
        if (!outcome.ok()) {
            qWarning("code exchange failed: %s", qPrintable(outcome.description));
            return std::nullopt;
        }
        // Written only after the exchange has succeeded. It gives the caller the nonce, and the
        // spent code and verifier for a replay.
        if (authorization)
            *authorization = *signedIn;
        return outcome.value;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The provider comes first, since the discovery request below is already answered by it.
        QVERIFY2(m_provider.start(), qPrintable(m_provider.errorString()));
        m_http = std::make_unique<OIDCHTTPClient>(nullptr, testTimeouts());
        const auto outcome = waitForOutcome(m_http->fetchDiscovery());
        QVERIFY2(outcome.ok(), qPrintable(outcome.description));
        // Dereferenced only after ok() was checked: QVERIFY2 leaves the function on failure.
        m_discovery = *outcome.value;
    }

    void cleanupTestCase()
    {
        // The client goes before the provider, so it is not left holding connections to a stopped
        // server.
        m_http.reset();
        m_provider.stop();
    }

    void discovery()
    {
        QCOMPARE(m_discovery.issuer, OIDCConfig::issuer);
        // A missing end-session endpoint becomes an empty URL, which fails the prefix check below.
        for (const QUrl &endpoint : {m_discovery.authorizationEndpoint, m_discovery.tokenEndpoint,
                                     m_discovery.userinfoEndpoint, m_discovery.endSessionEndpoint.value_or(QUrl())}) {
            QVERIFY2(endpoint.toString().startsWith(OIDCConfig::issuer + QLatin1Char('/')),
                     qPrintable(endpoint.toString()));
        }
        QVERIFY(m_discovery.endSessionEndpoint.has_value());
    }

    void codeExchangeAndUserinfo()
    {
        LocalProvider::Authorization authorization;
        const auto tokens = signIn(&authorization);
        QVERIFY(tokens);
        QVERIFY(!tokens->accessToken.isEmpty());
        // The optional is tested before it is dereferenced; && evaluates the left side first.
        QVERIFY(tokens->refreshToken && !tokens->refreshToken->isEmpty());
        QVERIFY(tokens->idToken);
        QVERIFY(tokens->expiresIn && *tokens->expiresIn > 0);

        // This only decodes the payload. The claims are compared one by one below, without
        // validateIDTokenClaims().
        const QJsonObject claims = PKCEHelper::decodeJWTPayload(*tokens->idToken);
        QCOMPARE(claims.value(QStringLiteral("iss")).toString(), OIDCConfig::issuer);
        // toString() gives an empty string for an array, so this also expects the audience as a
        // single string.
        QCOMPARE(claims.value(QStringLiteral("aud")).toString(), OIDCConfig::clientID);
        // The nonce went out with the authorization request and has to come back in the ID token,
        // which ties the token to this sign-in.
        QCOMPARE(claims.value(QStringLiteral("nonce")).toString(), authorization.nonce);

        // The client hands over the raw bytes of the answer, so the test parses them itself.
        const auto userinfo = waitForOutcome(m_http->fetchUserInfoData(m_discovery.userinfoEndpoint, tokens->accessToken));
        QVERIFY2(userinfo.ok(), qPrintable(userinfo.description));
        const QJsonObject document = QJsonDocument::fromJson(*userinfo.value).object();
        // Userinfo has to describe the same subject as the ID token.
        QCOMPARE(document.value(QStringLiteral("sub")).toString(), claims.value(QStringLiteral("sub")).toString());
        QCOMPARE(document.value(QStringLiteral("name")).toString(), QStringLiteral("测试用户"));
        QCOMPARE(document.value(QStringLiteral("email")).toString(), QStringLiteral("tester@tarvoid.test"));

        // The code is spent: a second exchange is refused.
        const auto replay = waitForOutcome(
            m_http->exchangeCode(m_discovery.tokenEndpoint, authorization.code, authorization.codeVerifier, OIDCConfig::redirectURI));
        QCOMPARE(replay.kind, TaskOutcome<TokenPayload>::Kind::httpStatusError);
        QVERIFY2(replay.description.startsWith(QStringLiteral("HTTP 400: ")), qPrintable(replay.description));
        QVERIFY2(replay.description.contains(QStringLiteral("invalid_grant")), qPrintable(replay.description));
    }

    void wrongVerifierIsRefused()
    {
        const auto authorization = m_provider.authorize();
        QVERIFY2(authorization, qPrintable(m_provider.errorString()));
        // The code is fresh and the random verifier is well formed at 64 characters, so what is
        // wrong with the request is that the verifier does not match the code's challenge.
        const auto outcome = waitForOutcome(m_http->exchangeCode(
            m_discovery.tokenEndpoint, authorization->code, PKCEHelper::randomURLSafeToken(48), OIDCConfig::redirectURI));
        QCOMPARE(outcome.kind, TaskOutcome<TokenPayload>::Kind::httpStatusError);
        QVERIFY2(outcome.description.startsWith(QStringLiteral("HTTP 400: ")), qPrintable(outcome.description));
    }

    void refreshRotates()
    {
        // A sign-in of its own, because the refresh token is used up below.
        const auto tokens = signIn();
        QVERIFY(tokens && tokens->refreshToken);

        const auto refreshed = waitForOutcome(m_http->postRefreshToken(m_discovery.tokenEndpoint, *tokens->refreshToken));
        QVERIFY2(refreshed.ok(), qPrintable(refreshed.description));
        QVERIFY(refreshed.value->refreshToken);
        // A refresh has to replace both tokens. Getting the old refresh token back would mean that
        // no rotation took place.
        QVERIFY(*refreshed.value->refreshToken != *tokens->refreshToken);
        QVERIFY(refreshed.value->accessToken != tokens->accessToken);
        QVERIFY(refreshed.value->idToken);
        // Shows that the new access token works, not merely that it differs from the old one.
        const auto userinfo =
            waitForOutcome(m_http->fetchUserInfoData(m_discovery.userinfoEndpoint, refreshed.value->accessToken));
        QVERIFY2(userinfo.ok(), qPrintable(userinfo.description));

        // The old refresh token was rotated away.
        const auto replay = waitForOutcome(m_http->postRefreshToken(m_discovery.tokenEndpoint, *tokens->refreshToken));
        QCOMPARE(replay.kind, TaskOutcome<TokenPayload>::Kind::httpStatusError);
        QVERIFY2(replay.description.startsWith(QStringLiteral("HTTP 400: ")), qPrintable(replay.description));
        QVERIFY2(replay.description.contains(QStringLiteral("invalid_grant")), qPrintable(replay.description));
    }

    // The error text is "HTTP 400: " and the provider's body exactly as it came.
    void invalidGrantText()
    {
        // Sent as the refresh token in both requests below. The provider never issued it, so the
        // grant is refused.
        const QString unknownCode = QStringLiteral("no-such-code");
        QHash<QString, QString> params;
        params.insert(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
        params.insert(QStringLiteral("refresh_token"), unknownCode);
        params.insert(QStringLiteral("client_id"), OIDCConfig::clientID);
        int status = 0;
        // Fetches the provider's own answer without the client, as the reference for the client's
        // error text.
        const QByteArray body = postRaw(m_discovery.tokenEndpoint, formURLEncoded(params), &status);
        QCOMPARE(status, 400);
        // Makes sure that the reference is the expected refusal and not some other 400 answer.
        QVERIFY2(body.contains("\"error\":\"invalid_grant\""), body.constData());

        const auto outcome = waitForOutcome(m_http->postRefreshToken(m_discovery.tokenEndpoint, unknownCode));
        QCOMPARE(outcome.kind, TaskOutcome<TokenPayload>::Kind::httpStatusError);
        QCOMPARE(outcome.httpCode, HTTPStatusError::unsuccessfulStatus);
        QCOMPARE(outcome.httpStatus, std::optional(400));
        // Relies on the provider answering the same bad token with the same bytes both times.
        // Trimming or reformatting the body in the client would break the match.
        QCOMPARE(outcome.description, QStringLiteral("HTTP 400: ") + QString::fromUtf8(body));
    }

    void userinfoWithABadToken()
    {
        const auto outcome = waitForOutcome(m_http->fetchUserInfoData(m_discovery.userinfoEndpoint,
                                                                         QStringLiteral("not-a-token")));
        // A bad access token gives 401, unlike the token endpoint's 400 for a bad grant.
        QCOMPARE(outcome.kind, TaskOutcome<QByteArray>::Kind::httpStatusError);
        QVERIFY2(outcome.description.startsWith(QStringLiteral("HTTP 401: ")), qPrintable(outcome.description));
    }

    // The provider's form parser (the token endpoint's) reads every value back unchanged.
    void formEncodingRoundTrip()
    {
        // In a form a bare "+" means a space, so "a+b" would come back as "a b" if it were not
        // escaped. An unescaped "%25" would shrink to "%". Names go through the same encoding,
        // hence the "&" and "=" in one of them. The key symbol lies outside the 16-bit range: two
        // QChars but one four-byte UTF-8 sequence.
        const QList<std::pair<QString, QString>> pairs{
            {QStringLiteral("plus"), QStringLiteral("a+b")},
            {QStringLiteral("amp&eq="), QStringLiteral("x&y=z")},
            {QStringLiteral("percent"), QStringLiteral("100%25%zz%")},
            {QStringLiteral("spaces"), QStringLiteral(" two  spaces ")},
            {QStringLiteral("non-ASCII"), QStringLiteral("测试-é-🔑")},
            {QStringLiteral("others"), QStringLiteral("!$'()*,;:@/?#[]\"\\<>{}|^`~\r\n\t")},
            {QStringLiteral("empty"), QString()},
        };
        // The names are all different, so the hash keeps every pair.
        QHash<QString, QString> params;
        for (const auto &[name, value] : pairs)
            params.insert(name, value);

        int status = 0;
        const QByteArray answer = postRaw(LocalProvider::url(QStringLiteral("/test/echo-form")), formURLEncoded(params),
                                          &status);
        QCOMPARE(status, 200);
        QList<std::pair<QString, QString>> echoed;
        // Each entry is a two-element array of name and value.
        for (const QJsonValue &pair : QJsonDocument::fromJson(answer).object().value(QStringLiteral("pairs")).toArray())
            echoed.append({pair.toArray().at(0).toString(), pair.toArray().at(1).toString()});
        // QHash has no fixed order, so the pairs may be sent in any. Sorting both lists leaves
        // only the content to compare, and a lost or extra pair still fails.
        std::sort(echoed.begin(), echoed.end());
        QList<std::pair<QString, QString>> expected = pairs;
        std::sort(expected.begin(), expected.end());
        QCOMPARE(echoed, expected);
    }

    // The requests of one sign-in (discovery, code exchange, userinfo) share one TLS
    // connection. The client gets an HTTP session of its own here, fresh as at the app's
    // start; it is the same kind of session as the manager's own.
    void oneTLSConnectionPerSignIn()
    {
        // The sign-in at the provider happens before the counters are reset, so its requests are
        // not counted.
        const auto authorization = m_provider.authorize();
        QVERIFY2(authorization, qPrintable(m_provider.errorString()));
        // Declared before the client that is given its address, so it outlives the client.
        QNetworkAccessManager network;
        OIDCHTTPClient http(&network, testTimeouts());
        // From here on, only the three client calls and the final stats request should be counted.
        QVERIFY(m_provider.resetStats());

        const auto discovery = waitForOutcome(http.fetchDiscovery());
        QVERIFY2(discovery.ok(), qPrintable(discovery.description));
        const auto tokens = waitForOutcome(
            http.exchangeCode(discovery.value->tokenEndpoint, authorization->code, authorization->codeVerifier, OIDCConfig::redirectURI));
        QVERIFY2(tokens.ok(), qPrintable(tokens.description));
        const auto userinfo =
            waitForOutcome(http.fetchUserInfoData(discovery.value->userinfoEndpoint, tokens.value->accessToken));
        QVERIFY2(userinfo.ok(), qPrintable(userinfo.description));

        // The stats request goes over the helper's own connection, opened before the reset.
        const QJsonObject stats = m_provider.stats();
        qInfo("one sign-in: %s", QJsonDocument(stats).toJson(QJsonDocument::Compact).constData());
        // Three requests come from the client, and the fourth is the stats request itself. That
        // one uses a connection that was already open, so it adds no handshake or TCP connection
        // to the counts below.
        QCOMPARE(stats.value(QStringLiteral("requests")).toInt(), 4);
        QCOMPARE(stats.value(QStringLiteral("tlsHandshakes")).toInt(), 1);
        QCOMPARE(stats.value(QStringLiteral("tcpConnections")).toInt(), 1);
    }
};

QTEST_MAIN(TestProviderHTTP)
#include "tst_providerhttp.moc"
