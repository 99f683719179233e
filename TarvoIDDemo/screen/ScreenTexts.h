// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCTypes.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

/// The screen's texts and the time format: what the one screen shows is computed here (the
/// layout lives in ContentView.qml and its cards). Each is a pure function of its arguments
/// and the client configuration in force (OIDCConfig), so the texts can be checked, and
/// fuzzed, without a window. Qt Core only.
namespace ContentView {

/// Who is signed in, read from the userinfo document.
struct Summary {
    QString title;
    QString subtitle;

    friend bool operator==(const Summary &, const Summary &) = default;
};

/// The session card's title and subtitle from the userinfo document's JSON text. Never
/// fails: text that is not a JSON object gives "已登录用户" and "-".
Summary parseSummary(const QString &userInfoJSON);

/// The probe badge's text: "在线 · 12ms", "离线" or "探测中...".
QString probeBadgeText(const ServerProbeState &state);

/// The time-of-day format of `locale`: its short time format with seconds added after the
/// minutes, in the separator the format already uses between hours and minutes.
QString timeOfDayFormat(const QLocale &locale);

/// "Token 有效期至: " and the time of day of `expiresAt` in the local time zone.
QString expiryLine(const QDateTime &expiresAt, const QLocale &locale = QLocale::system());

/// The header subtitle: the issuer without its scheme, then " · OIDC + PKCE (S256)".
QString headerSubtitle();

/// The sign-in card's paragraph, with the issuer between its two fixed pieces.
QString signInDescription();

/// The portal button's text, with the portal's host name in parentheses.
QString portalButtonText();

/// The configuration card's body: four lines, every value starting in the 15th column.
QString configurationText();

/// The icon font's character for a symbol name ("key.fill", "arrow.clockwise", ...), or an
/// empty string for a name the screen does not use.
QString symbol(const QString &name);

/// The symbol names the screen uses, in a fixed order.
QStringList symbolNames();

} // namespace ContentView
