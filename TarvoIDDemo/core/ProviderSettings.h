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
/// `issuer` and `portal`, each at most once; a key that is not given keeps the build's value.
///
///     # Point the app at another provider
///     issuer = https://localhost:24593/api/oidc
///     portal = https://localhost:24593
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

/// The issuer and the portal, as written where they were set.
struct Values {
    QString issuer;
    QString portal;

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

/// Reads client.conf at `path` over `defaults`. A missing file gives `defaults`; a file that
/// exists must be readable and wholly correct.
ReadResult readFile(const QString &path, const Values &defaults);

/// The text of a client.conf, `fileName` naming it in an error.
ReadResult parse(const QByteArray &text, const QString &fileName, const Values &defaults);

} // namespace ProviderSettings
