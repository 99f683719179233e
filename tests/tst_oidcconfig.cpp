// SPDX-License-Identifier: MIT
#include "OIDCConfig.h"

#include "ClientSettings.h"

#include <QTest>

// The derived members follow the three build settings.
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
};

QTEST_GUILESS_MAIN(TestOIDCConfig)
#include "tst_oidcconfig.moc"
