// SPDX-License-Identifier: MIT
#include "OIDCConfig.h"

#include "ClientSettings.h"

namespace OIDCConfig {

namespace {

/// The provider and client in force, and what follows from them.
struct ProviderInForce {
    QString issuer;
    QString clientID;
    QString scopes;
    ProviderSettings::Redirect redirect;
    // Kept at 0 unless the redirect is Loopback: values with Scheme and port 8080 give 0 here.
    int loopbackPort;
    QString endSessionURL;
    QUrl discoveryURL;
    QUrl portalURL;

    // The two endpoint addresses are derived from values.issuer, while the issuer member keeps its
    // text untouched. StrictMode does not throw on malformed text: it leaves an invalid QUrl.
    explicit ProviderInForce(const ProviderSettings::Values &values)
        : issuer(values.issuer)
        , clientID(values.clientID)
        , scopes(values.scopes)
        , redirect(values.redirect)
        , loopbackPort(values.redirect == ProviderSettings::Redirect::Loopback ? values.loopbackPort : 0)
        , endSessionURL(issuerBase(values.issuer) + QStringLiteral("/api/oidc/end-session"))
        , discoveryURL(issuerBase(values.issuer) + QStringLiteral("/.well-known/openid-configuration"), QUrl::StrictMode)
        , portalURL(values.portal, QUrl::StrictMode)
    {
    }

    // Paths are appended to the issuer without its terminating "/", as discovery does.
    static QString issuerBase(const QString &issuer)
    {
        // Takes off one slash at most, so "host/" and "host" both give
        // "host/api/oidc/end-session", without a double slash.
        return issuer.endsWith(QLatin1Char('/')) ? issuer.chopped(1) : issuer;
    }
};

// Built during static initialisation; buildProvider() can run this early because it reads none of
// the constants defined below.
ProviderInForce inForce(buildProvider());

} // namespace

// The references are bound to members of inForce, so a later useProvider() shows through them
// without rebinding.
const QString &issuer = inForce.issuer;
const QString &clientID = inForce.clientID;
const QString &scopes = inForce.scopes;
const QString appIdentifier = QStringLiteral(TARVOID_APP_IDENTIFIER);
const QString redirectURI = QStringLiteral(TARVOID_APP_IDENTIFIER "://oauth/callback");
const QString postLogoutRedirectURI = QStringLiteral(TARVOID_APP_IDENTIFIER "://oauth/logout");
const QString &endSessionURL = inForce.endSessionURL;

// A plain array joined from literals at compile time, so it is ready before any dynamic
// initialiser runs.
const char logCategoryName[] = TARVOID_APP_IDENTIFIER ".oidc";

const QUrl &discoveryURL()
{
    return inForce.discoveryURL;
}

const QUrl &portalURL()
{
    return inForce.portalURL;
}

ProviderSettings::Redirect redirect()
{
    return inForce.redirect;
}

int loopbackPort()
{
    return inForce.loopbackPort;
}

ProviderSettings::Values buildProvider()
{
    ProviderSettings::Values values;
    values.issuer = QStringLiteral(TARVOID_ISSUER);
    values.portal = QStringLiteral(TARVOID_PORTAL_URL);
    values.clientID = QStringLiteral("tarvoid-demo-ios");
    values.scopes = QStringLiteral("openid profile email groups offline_access");
    values.redirect = ProviderSettings::Redirect::Scheme;
    values.loopbackPort = 0;
    return values;
}

void useProvider(const ProviderSettings::Values &provider)
{
    // Assigns into the same object: the derived URLs and port change together with the issuer, and
    // references handed out earlier stay valid.
    inForce = ProviderInForce(provider);
}

} // namespace OIDCConfig
