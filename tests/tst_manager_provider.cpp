// SPDX-License-Identifier: MIT
// The manager end to end against the local provider: sign-in through a browser session double
// that follows the provider's pages headlessly, refresh, global sign-out (also without a cached
// discovery document), a replayed refresh token, a refresh token rotated by a refresh that
// failed later, and answers the provider is made to bend: an endpoint in clear, a callback of
// another issuer, a userinfo document of another user.
#include "LocalProvider.h"
#include "ManagerHarness.h" // LogCapture
#include "OIDCAuthManager.h"
#include "OIDCConfig.h"
#include "TestEnvironment.h"
#include "WebSessionDouble.h"

#include <QCoro/QCoroTask>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTest>
#include <QUrlQuery>

namespace {

QJsonObject object(const QString &json)
{
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

} // namespace

class TestManagerProvider : public QObject
{
    Q_OBJECT

    LocalProvider m_provider;
    QNetworkAccessManager m_network;
    WebSessionScript m_web;
    std::optional<AuthSession> m_stored;
    std::unique_ptr<OIDCAuthManager> m_manager;
    /// What the browser double was shown, and where the provider sent it.
    QList<std::pair<QUrl, QUrl>> m_pages;

    std::unique_ptr<OIDCAuthManager> makeManager()
    {
        OIDCAuthManager::Environment env;
        env.network = &m_network;
        storeSessionIn(env, m_stored);
        env.makeWebSession = m_web.factory();
        env.requestTimeoutMs = 10000;
        env.discoveryTimeoutMs = 10000;
        return std::make_unique<OIDCAuthManager>(std::move(env));
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void signIn();
    void refresh();
    void signOutGlobal();
    void signOutGlobalWithoutCachedDiscovery();
    void replayedRefreshTokenFails();
    void rotatedRefreshTokenOutlivesAFailedRefresh();
    void endpointInClearIsRefused();
    void callbackOfAnotherIssuerIsRefused_data();
    void callbackOfAnotherIssuerIsRefused();
    void userinfoOfAnotherUserIsRefused_data();
    void userinfoOfAnotherUserIsRefused();
};

void TestManagerProvider::initTestCase()
{
    QVERIFY2(m_provider.start(), qPrintable(m_provider.errorString()));
    // The double shows each page to the provider like a browser and returns where it ended.
    m_web.answer = [this](WebSessionDouble *session) {
        const QUrl end = m_provider.browse(session->url());
        m_pages.append({session->url(), end});
        if (end.isEmpty())
            qWarning("browse failed: %s", qPrintable(m_provider.errorString()));
        session->finish(end.isEmpty() ? std::nullopt : std::optional(end));
    };
    m_manager = makeManager();
}

void TestManagerProvider::cleanupTestCase()
{
    m_manager.reset();
    m_provider.stop();
}

void TestManagerProvider::signIn()
{
    OIDCAuthManager &m = *m_manager;
    QCoro::waitFor(m.probeServer());
    QCOMPARE(m.probeState().kind(), ServerProbeState::Case::online);
    QVERIFY(m.discovery()->endSessionEndpoint);

    const double before = wallClock();
    QCoro::waitFor(m.signIn());
    const double after = wallClock();
    QCOMPARE(m.errorMessage(), std::nullopt);
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain")));
    QVERIFY(!m.isBusy());
    QVERIFY(m.session());
    QCOMPARE(m_stored, m.session());

    // The provider came back to the redirect URI with the request's state.
    QCOMPARE(m_pages.size(), 1);
    const auto &[request, callback] = m_pages.last();
    QCOMPARE(callback.scheme(), OIDCConfig::appIdentifier);
    QCOMPARE(QUrlQuery(callback).queryItemValue(QStringLiteral("state")), QUrlQuery(request).queryItemValue(QStringLiteral("state")));

    const AuthSession s = *m.session();
    QVERIFY(s.refreshToken); // offline_access granted
    const QJsonObject userinfo = object(s.userInfoJSON);
    QCOMPARE(userinfo.value(QStringLiteral("name")).toString(), QStringLiteral("测试用户"));
    QCOMPARE(userinfo.value(QStringLiteral("preferred_username")).toString(), QStringLiteral("tester"));
    const QJsonObject claims = object(s.idTokenClaimsJSON);
    QCOMPARE(claims.value(QStringLiteral("nonce")).toString(), QUrlQuery(request).queryItemValue(QStringLiteral("nonce")));
    QVERIFY(s.idTokenClaimsJSON.contains(QStringLiteral("\"iss\": \"https:\\/\\/localhost:18443\"")));
    // The provider's access tokens live one hour.
    QVERIFY(s.expiresAt.unixSeconds() >= before + 3600 && s.expiresAt.unixSeconds() <= after + 3600);
}

void TestManagerProvider::refresh()
{
    OIDCAuthManager &m = *m_manager;
    QVERIFY(m.session());
    const AuthSession old = *m.session();
    QCoro::waitFor(m.refreshTokens());
    QCOMPARE(m.errorMessage(), std::nullopt);
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("Refresh Token 刷新成功")));
    QVERIFY(!m.isBusy());

    const AuthSession s = *m.session();
    QCOMPARE(m_stored, m.session());
    QVERIFY(s.accessToken != old.accessToken);
    QVERIFY(s.refreshToken && *s.refreshToken != *old.refreshToken); // rotated
    // The new ID token keeps the sign-in's nonce; refresh does not check it either way.
    QCOMPARE(object(s.idTokenClaimsJSON).value(QStringLiteral("nonce")), object(old.idTokenClaimsJSON).value(QStringLiteral("nonce")));
    QCOMPARE(object(s.userInfoJSON).value(QStringLiteral("email")).toString(), QStringLiteral("tester@tarvoid.test"));
}

void TestManagerProvider::signOutGlobal()
{
    OIDCAuthManager &m = *m_manager;
    QVERIFY(m.session());
    const QString idToken = m.session()->idToken;
    m_pages.clear();
    QCoro::waitFor(m.signOutGlobal());
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("已完成 Tarvo ID 全局单点登出")));
    QCOMPARE(m.errorMessage(), std::nullopt);
    QCOMPARE(m.session(), std::nullopt);
    QCOMPARE(m_stored, std::nullopt);
    QVERIFY(!m.isBusy());

    // Through the discovered end-session endpoint, back at the post-logout URI.
    QCOMPARE(m_pages.size(), 1);
    const auto &[request, end] = m_pages.last();
    QCOMPARE(request.adjusted(QUrl::RemoveQuery), *m.discovery()->endSessionEndpoint);
    QCOMPARE(QUrlQuery(request).queryItemValue(QStringLiteral("id_token_hint")), idToken);
    QCOMPARE(end.toString(QUrl::RemoveQuery), OIDCConfig::postLogoutRedirectURI);
}

void TestManagerProvider::signOutGlobalWithoutCachedDiscovery()
{
    QCoro::waitFor(m_manager->signIn());
    QVERIFY(m_manager->session());
    const QString idToken = m_manager->session()->idToken;

    // A manager started with the session while the provider was away: no probe, no document.
    const auto fresh = makeManager();
    QVERIFY(!fresh->discovery());
    m_pages.clear();
    QCoro::waitFor(fresh->signOutGlobal());
    QCOMPARE(fresh->statusMessage(), std::optional(QStringLiteral("已完成 Tarvo ID 全局单点登出")));
    QCOMPARE(fresh->errorMessage(), std::nullopt);
    QCOMPARE(m_stored, std::nullopt);

    // The document was fetched for the sign-out and kept; its endpoint, not the fixed one, was used.
    QVERIFY(fresh->discovery() && fresh->discovery()->endSessionEndpoint);
    QCOMPARE(m_pages.size(), 1);
    const auto &[request, end] = m_pages.last();
    QCOMPARE(request.adjusted(QUrl::RemoveQuery), *fresh->discovery()->endSessionEndpoint);
    QVERIFY(request.adjusted(QUrl::RemoveQuery) != QUrl(OIDCConfig::endSessionURL));
    QCOMPARE(QUrlQuery(request).queryItemValue(QStringLiteral("id_token_hint")), idToken);
    QCOMPARE(end.toString(QUrl::RemoveQuery), OIDCConfig::postLogoutRedirectURI);
}

void TestManagerProvider::replayedRefreshTokenFails()
{
    OIDCAuthManager &m = *m_manager;
    QCoro::waitFor(m.signIn());
    QVERIFY(m.session());
    const AuthSession spent = *m.session();
    QCoro::waitFor(m.refreshTokens());
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("Refresh Token 刷新成功")));

    // A second manager holding the session before that refresh: its refresh token is spent.
    m_stored = spent;
    const auto second = makeManager();
    QCoro::waitFor(second->refreshTokens());
    const QString error = second->errorMessage().value_or(QString());
    QVERIFY2(error.startsWith(QStringLiteral("刷新令牌失败：HTTP 400: ")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("invalid_grant")), qPrintable(error));
    QCOMPARE(second->session(), std::optional(spent));
    QCOMPARE(m_stored, std::optional(spent));
    QVERIFY(!second->isBusy());
}

void TestManagerProvider::rotatedRefreshTokenOutlivesAFailedRefresh()
{
    OIDCAuthManager &m = *m_manager;
    QCoro::waitFor(m.signIn());
    QVERIFY(m.session());
    const AuthSession before = *m.session();

    // The provider rotates the refresh token, then userinfo fails: the refresh fails, but the
    // session keeps the new refresh token (the old one is spent) and nothing else of the answer.
    QVERIFY2(m_provider.failOnce(m.discovery()->userinfoEndpoint.path()), qPrintable(m_provider.errorString()));
    QCoro::waitFor(m.refreshTokens());
    const QString error = m.errorMessage().value_or(QString());
    QVERIFY2(error.startsWith(QStringLiteral("刷新令牌失败：HTTP 503: ")), qPrintable(error));
    QVERIFY(m.session());
    QCOMPARE(m_stored, m.session());
    AuthSession expected = before;
    expected.refreshToken = m.session()->refreshToken;
    QCOMPARE(*m.session(), expected);
    QVERIFY(m.session()->refreshToken && *m.session()->refreshToken != *before.refreshToken);

    // The provider takes the kept refresh token.
    QCoro::waitFor(m.refreshTokens());
    QCOMPARE(m.errorMessage(), std::nullopt);
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("Refresh Token 刷新成功")));
    QVERIFY(m.session()->accessToken != before.accessToken);
}

void TestManagerProvider::endpointInClearIsRefused()
{
    const QString discoveryPath = OIDCConfig::discoveryURL().path();
    const QJsonObject inClear{{QStringLiteral("token_endpoint"), LocalProvider::url(QStringLiteral("/token"))
                                                                     .toString()
                                                                     .replace(QStringLiteral("https:"), QStringLiteral("http:"))}};
    const QString refused = QStringLiteral("端点必须使用 HTTPS: token_endpoint");
    const auto fresh = makeManager();
    LogCapture log;

    QVERIFY2(m_provider.bendOnce(discoveryPath, inClear), qPrintable(m_provider.errorString()));
    QCoro::waitFor(fresh->probeServer());
    QCOMPARE(fresh->probeState(), ServerProbeState::offline(refused));

    QVERIFY2(m_provider.bendOnce(discoveryPath, inClear), qPrintable(m_provider.errorString()));
    m_pages.clear();
    QCoro::waitFor(fresh->signIn());
    QCOMPARE(fresh->errorMessage(), std::optional(QStringLiteral("登录失败：") + refused));
    QVERIFY(m_pages.isEmpty()); // no browser
    QVERIFY(!fresh->discovery());
    QCOMPARE(log.lines(), QStringList({QStringLiteral("critical: Discovery probe failed: ") + refused,
                                       QStringLiteral("critical: Sign-in failed: ") + refused}));

    // The next document is the provider's own again.
    QCoro::waitFor(fresh->probeServer());
    QCOMPARE(fresh->probeState().kind(), ServerProbeState::Case::online);
}

void TestManagerProvider::callbackOfAnotherIssuerIsRefused_data()
{
    QTest::addColumn<QJsonValue>("iss"); // null: the callback has none
    QTest::addColumn<QString>("errorText");
    QTest::newRow("another issuer") << QJsonValue(QStringLiteral("https://evil.example"))
                                    << QStringLiteral("登录失败：Issuer 不匹配: https://evil.example");
    // The provider's discovery document says every callback carries iss.
    QTest::newRow("no iss") << QJsonValue(QJsonValue::Null) << QStringLiteral("登录失败：Issuer 不匹配: ");
}

void TestManagerProvider::callbackOfAnotherIssuerIsRefused()
{
    QFETCH(QJsonValue, iss);
    QFETCH(QString, errorText);
    OIDCAuthManager &m = *m_manager;
    QCoro::waitFor(m.probeServer());
    QVERIFY(m.discovery()->authorizationResponseIssParameterSupported);
    const auto before = m.session();
    LogCapture log;

    QVERIFY2(m_provider.bendCallbackOnce({{QStringLiteral("iss"), iss}}), qPrintable(m_provider.errorString()));
    m_pages.clear();
    QCoro::waitFor(m.signIn());
    QCOMPARE(m.errorMessage(), std::optional(errorText));
    QCOMPARE(log.lines(), QStringList({QStringLiteral("critical: Sign-in failed: ") + errorText.mid(5)}));
    QCOMPARE(m.session(), before);
    QCOMPARE(m_stored, before);
    // The provider did come back to the app, with a code of this attempt.
    QCOMPARE(m_pages.size(), 1);
    const QUrlQuery callback(m_pages.last().second);
    QVERIFY(callback.hasQueryItem(QStringLiteral("code")));
    QCOMPARE(callback.queryItemValue(QStringLiteral("state")), QUrlQuery(m_pages.last().first).queryItemValue(QStringLiteral("state")));
}

void TestManagerProvider::userinfoOfAnotherUserIsRefused_data()
{
    QTest::addColumn<bool>("refresh");
    QTest::newRow("sign-in") << false;
    QTest::newRow("refresh") << true;
}

void TestManagerProvider::userinfoOfAnotherUserIsRefused()
{
    QFETCH(bool, refresh);
    OIDCAuthManager &m = *m_manager;
    QCoro::waitFor(m.signIn());
    QVERIFY(m.session() && m.session()->refreshToken);
    const AuthSession before = *m.session();

    QVERIFY2(m_provider.bendOnce(m.discovery()->userinfoEndpoint.path(), {{QStringLiteral("sub"), QStringLiteral("someone-else")}}),
             qPrintable(m_provider.errorString()));
    if (refresh)
        QCoro::waitFor(m.refreshTokens());
    else
        QCoro::waitFor(m.signIn());
    QCOMPARE(m.errorMessage(),
             std::optional(QString::fromUtf8(refresh ? "刷新令牌失败：Subject 不匹配" : "登录失败：Subject 不匹配")));
    // Nothing of it is kept: not the tokens, not the refresh token the provider rotated.
    QCOMPARE(m.session(), std::optional(before));
    QCOMPARE(m_stored, std::optional(before));
    QVERIFY(!m.isBusy());
}

QTEST_GUILESS_MAIN(TestManagerProvider)
#include "tst_manager_provider.moc"
