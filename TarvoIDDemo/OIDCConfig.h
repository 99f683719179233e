// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QUrl>

/// The fixed configuration of the one public OpenID Connect client this app is.
/// The issuer, the app identifier and the portal are build settings (see
/// cmake/ClientSettings.cmake); everything else follows from them.
namespace OIDCConfig {

/// Issuer base URL; equal, character for character, to the `iss` of the provider's ID tokens.
extern const QString issuer;
/// Public client identifier, sent as `client_id`; there is no client secret.
extern const QString clientID;
/// The scopes of the authorization request, separated by single spaces.
extern const QString scopes;
/// Reverse-domain app identifier: the redirect URIs' scheme, the secret store's
/// service name and the log category's prefix.
extern const QString appIdentifier;
/// appIdentifier + "://oauth/callback"
extern const QString redirectURI;
/// appIdentifier + "://oauth/logout"
extern const QString postLogoutRedirectURI;
/// Fallback end-session endpoint when the discovery document names none.
extern const QString endSessionURL;

/// issuer + "/.well-known/openid-configuration", parsed once.
const QUrl &discoveryURL();
/// The provider's web demo portal, parsed once.
const QUrl &portalURL();

/// The name of the log category, appIdentifier + ".oidc", as a literal for Q_LOGGING_CATEGORY.
extern const char logCategoryName[];

} // namespace OIDCConfig
