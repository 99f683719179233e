// SPDX-License-Identifier: MIT
#pragma once

#include "ProviderSettings.h"

#include <QString>
#include <QUrl>

/// The configuration of the one public OpenID Connect client this app is. The issuer, the
/// app identifier and the portal are build settings (see cmake/ClientSettings.cmake); the
/// issuer, the portal, the client identifier, the scopes and the redirect route can be
/// replaced once at start (useProvider(), from the user's client.conf). Everything else
/// follows from them.
namespace OIDCConfig {

/// Issuer as configured, a terminating "/" included; equal, character for character, to the
/// `iss` of the provider's ID tokens.
extern const QString &issuer;
/// Public client identifier in force, sent as `client_id`; there is no client secret. The ID
/// token's `aud` must name it.
extern const QString &clientID;
/// The scopes of the authorization request in force, separated by single spaces.
extern const QString &scopes;
/// Reverse-domain app identifier: the redirect URIs' scheme, the secret store's
/// service name and the log category's prefix.
extern const QString appIdentifier;
/// appIdentifier + "://oauth/callback", the sign-in redirect of the scheme route.
extern const QString redirectURI;
/// appIdentifier + "://oauth/logout", the post-logout redirect of the scheme route.
extern const QString postLogoutRedirectURI;
/// The redirect route in force: the app's scheme (redirectURI, postLogoutRedirectURI) or a
/// listener on 127.0.0.1.
ProviderSettings::Redirect redirect();
/// The loopback listener's port in force; 0 when the system picks one for each sign-in and
/// sign-out. Always 0 with the scheme route.
int loopbackPort();
/// Fallback end-session endpoint when the discovery document names none: the issuer without
/// its terminating "/" + "/api/oidc/end-session".
extern const QString &endSessionURL;

/// The issuer without its terminating "/" + "/.well-known/openid-configuration", parsed once.
const QUrl &discoveryURL();
/// The provider's web demo portal, parsed once.
const QUrl &portalURL();

/// The name of the log category, appIdentifier + ".oidc", as a literal for Q_LOGGING_CATEGORY.
extern const char logCategoryName[];

/// The provider and client this build was configured with: the build's issuer and portal, the
/// client "tarvoid-demo-ios", the scopes "openid profile email groups offline_access" and the
/// scheme route.
ProviderSettings::Values buildProvider();
/// Puts another provider and client in force, values that ProviderSettings' rules accept.
/// Called at start before anything reads the configuration; nothing changes it while the app
/// runs.
void useProvider(const ProviderSettings::Values &provider);

} // namespace OIDCConfig
