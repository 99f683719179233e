// SPDX-License-Identifier: MIT
#include "OIDCConfig.h"

#include "ClientSettings.h"

namespace OIDCConfig {

namespace {

/// What follows from the issuer and the portal in force.
struct ProviderInForce {
    QString issuer;
    QString endSessionURL;
    QUrl discoveryURL;
    QUrl portalURL;

    // `issuer` keeps its terminating "/", while the derived addresses start from the trimmed base:
    // "x/" gives "x/api/oidc/end-session", not "x//api/oidc/end-session". StrictMode turns a
    // malformed value into an invalid QUrl instead of repairing it.
    explicit ProviderInForce(const ProviderSettings::Values &values)
        : issuer(values.issuer)
        , endSessionURL(issuerBase(values.issuer) + QStringLiteral("/api/oidc/end-session"))
        , discoveryURL(issuerBase(values.issuer) + QStringLiteral("/.well-known/openid-configuration"), QUrl::StrictMode)
        , portalURL(values.portal, QUrl::StrictMode)
    {
    }

    // Paths are appended to the issuer without its terminating "/", as discovery does.
    static QString issuerBase(const QString &issuer)
    {
        return issuer.endsWith(QLatin1Char('/')) ? issuer.chopped(1) : issuer;
    }
};

// Holds the build's values until useProvider() replaces them. buildProvider() reads only literals,
// so it can run here, before the strings below are initialized.
ProviderInForce inForce(buildProvider());

} // namespace

const QString &issuer = inForce.issuer;
const QString clientID = QStringLiteral("tarvoid-demo-ios");
const QString scopes = QStringLiteral("openid profile email groups offline_access");
const QString appIdentifier = QStringLiteral(TARVOID_APP_IDENTIFIER);
const QString redirectURI = QStringLiteral(TARVOID_APP_IDENTIFIER "://oauth/callback");
const QString postLogoutRedirectURI = QStringLiteral(TARVOID_APP_IDENTIFIER "://oauth/logout");
const QString &endSessionURL = inForce.endSessionURL;

const char logCategoryName[] = TARVOID_APP_IDENTIFIER ".oidc";

const QUrl &discoveryURL()
{
    return inForce.discoveryURL;
}

const QUrl &portalURL()
{
    return inForce.portalURL;
}

ProviderSettings::Values buildProvider()
{
    return {QStringLiteral(TARVOID_ISSUER), QStringLiteral(TARVOID_PORTAL_URL)};
}

void useProvider(const ProviderSettings::Values &provider)
{
    // Assigns into the existing object, so `issuer`, `endSessionURL` and the references returned
    // by discoveryURL() and portalURL() stay bound and show the new values. A copy taken earlier
    // keeps the old ones.
    inForce = ProviderInForce(provider);
}

} // namespace OIDCConfig
