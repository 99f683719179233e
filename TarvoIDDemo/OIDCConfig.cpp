// SPDX-License-Identifier: MIT
#include "OIDCConfig.h"

#include "ClientSettings.h"

namespace OIDCConfig {

const QString issuer = QStringLiteral(TARVOID_ISSUER);
const QString clientID = QStringLiteral("tarvoid-demo-ios");
const QString scopes = QStringLiteral("openid profile email groups offline_access");
const QString appIdentifier = QStringLiteral(TARVOID_APP_IDENTIFIER);
const QString redirectURI = QStringLiteral(TARVOID_APP_IDENTIFIER "://oauth/callback");
const QString postLogoutRedirectURI = QStringLiteral(TARVOID_APP_IDENTIFIER "://oauth/logout");
const QString endSessionURL = QStringLiteral(TARVOID_ISSUER "/api/oidc/end-session");

const char logCategoryName[] = TARVOID_APP_IDENTIFIER ".oidc";

// Function-local statics: parsed on first use, and C++ makes concurrent first uses wait
// for the one initialisation.
const QUrl &discoveryURL()
{
    static const QUrl url(QStringLiteral(TARVOID_ISSUER "/.well-known/openid-configuration"), QUrl::StrictMode);
    return url;
}

const QUrl &portalURL()
{
    static const QUrl url(QStringLiteral(TARVOID_PORTAL_URL), QUrl::StrictMode);
    return url;
}

} // namespace OIDCConfig
