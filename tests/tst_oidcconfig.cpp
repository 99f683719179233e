// SPDX-License-Identifier: MIT
#include "OIDCConfig.h"

#include "ClientSettings.h"

#include <QScopeGuard>
#include <QTest>

// The derived members follow the three build settings, and the provider put in force at start.
class TestOIDCConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void derivedMembers()
    {
        const QString issuer = QStringLiteral(TARVOID_ISSUER);
        const QString app = QStringLiteral(TARVOID_APP_IDENTIFIER);
        QCOMPARE(OIDCConfig::issuer, issuer);
        QCOMPARE(OIDCConfig::appIdentifier, app);
        QCOMPARE(OIDCConfig::clientID, QStringLiteral("tarvoid-demo-ios"));
        QCOMPARE(OIDCConfig::scopes, QStringLiteral("openid profile email groups offline_access"));
        QCOMPARE(OIDCConfig::redirectURI, app + QStringLiteral("://oauth/callback"));
        QCOMPARE(OIDCConfig::postLogoutRedirectURI, app + QStringLiteral("://oauth/logout"));
        QCOMPARE(OIDCConfig::endSessionURL, issuer + QStringLiteral("/api/oidc/end-session"));
        QCOMPARE(OIDCConfig::discoveryURL().toString(), issuer + QStringLiteral("/.well-known/openid-configuration"));
        QCOMPARE(OIDCConfig::portalURL().toString(), QStringLiteral(TARVOID_PORTAL_URL));
        QCOMPARE(QByteArray(OIDCConfig::logCategoryName), QByteArray(TARVOID_APP_IDENTIFIER ".oidc"));
    }

    void urlsAreValidAndAbsolute()
    {
        for (const QUrl &url : {OIDCConfig::discoveryURL(), OIDCConfig::portalURL()}) {
            QVERIFY(url.isValid());
            QCOMPARE(url.scheme(), QStringLiteral("https"));
            QVERIFY(!url.host().isEmpty());
        }
        // The redirect URIs parse with the app identifier as their scheme.
        const QUrl redirect(OIDCConfig::redirectURI, QUrl::StrictMode);
        QVERIFY(redirect.isValid());
        QCOMPARE(redirect.scheme(), OIDCConfig::appIdentifier);
        QCOMPARE(redirect.toString(), OIDCConfig::redirectURI);
    }

    // One parse, shared by every caller.
    void urlsParsedOnce()
    {
        QCOMPARE(&OIDCConfig::discoveryURL(), &OIDCConfig::discoveryURL());
        QCOMPARE(&OIDCConfig::portalURL(), &OIDCConfig::portalURL());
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
        const QUrl *discoveryAddress = &OIDCConfig::discoveryURL();
        OIDCConfig::useProvider({issuer, QStringLiteral("https://portal.example.com:8444")});

        QCOMPARE(OIDCConfig::issuer, issuer);
        QCOMPARE(OIDCConfig::discoveryURL().toString(QUrl::FullyEncoded), discovery);
        QCOMPARE(OIDCConfig::endSessionURL, endSession);
        QCOMPARE(OIDCConfig::portalURL().toString(), QStringLiteral("https://portal.example.com:8444"));
        QCOMPARE(&OIDCConfig::discoveryURL(), discoveryAddress);
        // What the app identifier fixes does not move with the provider.
        QCOMPARE(OIDCConfig::redirectURI, QStringLiteral(TARVOID_APP_IDENTIFIER "://oauth/callback"));
        QCOMPARE(OIDCConfig::clientID, QStringLiteral("tarvoid-demo-ios"));
    }
};

QTEST_GUILESS_MAIN(TestOIDCConfig)
#include "tst_oidcconfig.moc"
