// SPDX-License-Identifier: MIT
#include "OIDCConfig.h"

#include "ClientSettings.h"

#include <QScopeGuard>
#include <QTest>

// The build settings in force, the redirect URIs the desktop hands back to this app, and the
// addresses that follow from the provider put in force at start.
class TestOIDCConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The issuer, app identifier and portal configure was given are the ones in force, and the
    // provider's addresses made from them are absolute https URLs.
    void buildSettingsInForce()
    {
        QCOMPARE(OIDCConfig::issuer, QStringLiteral(TARVOID_ISSUER));
        QCOMPARE(OIDCConfig::appIdentifier, QStringLiteral(TARVOID_APP_IDENTIFIER));
        QCOMPARE(OIDCConfig::portalURL().toString(), QStringLiteral(TARVOID_PORTAL_URL));
        const ProviderSettings::Values build = OIDCConfig::buildProvider();
        QCOMPARE(build.issuer, QStringLiteral(TARVOID_ISSUER));
        QCOMPARE(build.portal, QStringLiteral(TARVOID_PORTAL_URL));

        for (const QUrl &url : {OIDCConfig::discoveryURL(), OIDCConfig::portalURL()}) {
            QVERIFY(url.isValid());
            QCOMPARE(url.scheme(), QStringLiteral("https"));
            QVERIFY(!url.host().isEmpty());
        }
    }

    // Both redirect URIs are URLs of the app's own scheme, the one its desktop entry claims.
    void redirectURIs_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("path");
        QTest::newRow("sign-in callback") << OIDCConfig::redirectURI << QStringLiteral("/callback");
        QTest::newRow("post-logout") << OIDCConfig::postLogoutRedirectURI << QStringLiteral("/logout");
    }

    void redirectURIs()
    {
        QFETCH(QString, uri);
        QFETCH(QString, path);
        const QUrl url(uri, QUrl::StrictMode);
        QVERIFY(url.isValid());
        QCOMPARE(url.scheme(), QStringLiteral(TARVOID_APP_IDENTIFIER));
        QCOMPARE(url.host(), QStringLiteral("oauth"));
        QCOMPARE(url.path(), path);
        QVERIFY(!url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty() && url.port() == -1);
        QCOMPARE(url.toString(), uri); // sent to the provider as written
    }

    // Paths are appended to the issuer without its terminating "/"; the issuer itself, which
    // ID tokens are checked against, keeps it.
    void providerInForce_data()
    {
        QTest::addColumn<QString>("issuer");
        QTest::addColumn<QString>("discovery");
        QTest::addColumn<QString>("endSession");

        QTest::newRow("origin") << QStringLiteral("https://id.example.com")
                                << QStringLiteral("https://id.example.com/.well-known/openid-configuration")
                                << QStringLiteral("https://id.example.com/api/oidc/end-session");
        QTest::newRow("origin and /") << QStringLiteral("https://id.example.com/")
                                      << QStringLiteral("https://id.example.com/.well-known/openid-configuration")
                                      << QStringLiteral("https://id.example.com/api/oidc/end-session");
        QTest::newRow("path") << QStringLiteral("https://localhost:24593/api/oidc")
                              << QStringLiteral("https://localhost:24593/api/oidc/.well-known/openid-configuration")
                              << QStringLiteral("https://localhost:24593/api/oidc/api/oidc/end-session");
        QTest::newRow("path and /") << QStringLiteral("https://id.example.com/realms/demo/")
                                    << QStringLiteral("https://id.example.com/realms/demo/.well-known/openid-configuration")
                                    << QStringLiteral("https://id.example.com/realms/demo/api/oidc/end-session");
    }

    void providerInForce()
    {
        QFETCH(QString, issuer);
        QFETCH(QString, discovery);
        QFETCH(QString, endSession);

        const ProviderSettings::Values build = OIDCConfig::buildProvider();
        const auto restore = qScopeGuard([&build] { OIDCConfig::useProvider(build); });
        const QString redirectURI = OIDCConfig::redirectURI;
        ProviderSettings::Values provider = build;
        provider.issuer = issuer;
        provider.portal = QStringLiteral("https://portal.example.com:8444");
        OIDCConfig::useProvider(provider);

        QCOMPARE(OIDCConfig::issuer, issuer);
        QCOMPARE(OIDCConfig::discoveryURL().toString(QUrl::FullyEncoded), discovery);
        QCOMPARE(OIDCConfig::endSessionURL, endSession);
        QCOMPARE(OIDCConfig::portalURL().toString(), QStringLiteral("https://portal.example.com:8444"));
        // What the app identifier fixes does not move with the provider.
        QCOMPARE(OIDCConfig::redirectURI, redirectURI);
        QCOMPARE(OIDCConfig::clientID, QStringLiteral("tarvoid-demo-ios"));
    }

    // Without a client.conf the client is the one the build names; with one, its client id,
    // scopes and redirect route are in force as written.
    void clientInForce()
    {
        QCOMPARE(OIDCConfig::clientID, QStringLiteral("tarvoid-demo-ios"));
        QCOMPARE(OIDCConfig::scopes, QStringLiteral("openid profile email groups offline_access"));
        QCOMPARE(OIDCConfig::redirect(), ProviderSettings::Redirect::Scheme);
        QCOMPARE(OIDCConfig::loopbackPort(), 0);

        const ProviderSettings::Values build = OIDCConfig::buildProvider();
        const auto restore = qScopeGuard([&build] { OIDCConfig::useProvider(build); });
        ProviderSettings::Values provider = build;
        provider.clientID = QStringLiteral("8f3c2a71-client");
        provider.scopes = QStringLiteral("email openid");
        provider.redirect = ProviderSettings::Redirect::Loopback;
        provider.loopbackPort = 8765;
        OIDCConfig::useProvider(provider);
        QCOMPARE(OIDCConfig::clientID, QStringLiteral("8f3c2a71-client"));
        QCOMPARE(OIDCConfig::scopes, QStringLiteral("email openid"));
        QCOMPARE(OIDCConfig::redirect(), ProviderSettings::Redirect::Loopback);
        QCOMPARE(OIDCConfig::loopbackPort(), 8765);
        QCOMPARE(OIDCConfig::issuer, build.issuer);

        // A port means nothing to the scheme route.
        provider.redirect = ProviderSettings::Redirect::Scheme;
        OIDCConfig::useProvider(provider);
        QCOMPARE(OIDCConfig::loopbackPort(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOIDCConfig)
#include "tst_oidcconfig.moc"
