// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

/// Which provider the app talks to, and the rules its settings follow wherever they come
/// from: the build (cmake/ClientSettings.cmake runs these same rules through
/// cmake/ClientSettingsCheck.cpp) or the user's client.conf, read at start.
///
/// client.conf is UTF-8 text of `key = value` lines; blank lines and lines that begin with
/// "#" or ";" are skipped, and space around the key and the value is dropped. The keys are
/// `issuer`, `portal`, `client_id`, `scopes`, `redirect` and `loopback_port`, each at most
/// once; a key that is not given keeps the build's value.
///
///     # Point the app at another provider, which assigned the client its id
///     issuer = https://localhost:24593/api/oidc
///     portal = https://localhost:24593
///     client_id = 8f3c2a71-client
///     scopes = openid profile email offline_access
///     redirect = loopback
///     loopback_port = 8765
///
/// Needs QtCore only.
namespace ProviderSettings {

/// The rule that `value` breaks as an issuer, worded to follow the setting's name ("must be
/// ..."), or an empty string when it is a good one: https, a host (a DNS name or a bracketed
/// IPv6 address), an optional port from 1 to 65535, an optional path, an optional
/// terminating "/"; no user info, query or fragment.
QString issuerProblem(QStringView value);

/// The same for the web portal: https, a host and an optional port, nothing after them.
QString portalProblem(QStringView value);

/// The same for the app identifier: a lower-case reverse-domain name that is also a URL
/// scheme, such as com.example.app.
QString appIdentifierProblem(QStringView value);

/// The client identifier: 1 to 255 printable ASCII characters, no space.
QString clientIDProblem(QStringView value);

/// The scopes: scope tokens (RFC 6749 section 3.3: printable ASCII but space, '"' and '\')
/// separated by single spaces, `openid` among them, none twice.
QString scopesProblem(QStringView value);

/// The redirect route: `scheme` or `loopback`.
QString redirectProblem(QStringView value);

/// The loopback listener's fixed port: 1024 to 65535, in decimal without leading zeros.
QString loopbackPortProblem(QStringView value);

/// How the provider's pages hand the callback back to the app.
enum class Redirect {
    /// The app's own URL scheme: <app id>://oauth/callback and <app id>://oauth/logout.
    Scheme,
    /// A listener on 127.0.0.1 for the one sign-in or sign-out: http://127.0.0.1:<port>/callback
    /// and http://127.0.0.1:<port>/logout.
    Loopback,
};

/// The provider and the client registered there, as written where they were set.
struct Values {
    QString issuer;
    QString portal;
    /// Sent as `client_id`; the ID token's `aud` must name it.
    QString clientID;
    /// The authorization request's `scope`, separated by single spaces, in the order written.
    QString scopes;
    Redirect redirect = Redirect::Scheme;
    /// The loopback listener's port; 0 when the system picks one for each operation. Only
    /// other than 0 with Redirect::Loopback.
    int loopbackPort = 0;

    friend bool operator==(const Values &, const Values &) = default;
};

/// $XDG_CONFIG_HOME/<appIdentifier>/client.conf (the standard generic config folder).
QString userFilePath(const QString &appIdentifier);

struct ReadResult {
    /// `defaults` with what the file sets; meaningful only without `error`.
    Values values;
    /// Empty, or one line that names the file (and line), the key and the rule broken.
    QString error;
};

/// The longest client.conf read: a few lines; anything longer than this is not one.
inline constexpr qint64 maxFileBytes = 64 * 1024;

/// The text of a client.conf over `defaults`, `fileName` naming it in an error; a text longer
/// than maxFileBytes is refused whole. Reading the file is the platform's: it must be a file
/// only this user controls, which the app's start has checked (platform/OwnFiles.h).
ReadResult parse(const QByteArray &text, const QString &fileName, const Values &defaults);

} // namespace ProviderSettings
