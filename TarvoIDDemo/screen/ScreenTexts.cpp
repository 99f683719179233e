// SPDX-License-Identifier: MIT
#include "ScreenTexts.h"

#include "OIDCConfig.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <utility>

namespace ContentView {

namespace {

// The screen's symbols, named as the system's symbol set names them, and their characters
// in the Material Design Icons font (Debian's fonts-materialdesignicons-webfont).
constexpr std::array<std::pair<const char *, char16_t>, 7> symbolTable{{
    {"key.fill", 0xF306},                           // key
    {"faceid", 0xF643},                             // face
    {"safari", 0xF18C},                             // compass-outline
    {"arrow.clockwise", 0xF450},                    // refresh
    {"checkmark.shield.fill", 0xF565},              // verified
    {"arrow.triangle.2.circlepath", 0xF4E6},        // sync
    {"rectangle.portrait.and.arrow.right", 0xF343}, // logout
}};

/// The issuer as configured, without "https://".
QString issuerWithoutScheme()
{
    const QString &issuer = OIDCConfig::issuer;
    const qsizetype separator = issuer.indexOf(QLatin1String("://"));
    return separator < 0 ? issuer : issuer.mid(separator + 3);
}

/// One piece of a QLocale time format: a run of one unquoted letter, or literal text
/// (kept as written, quotes included).
struct FormatPiece {
    QChar letter; // null for literal text
    QString raw;
};

QList<FormatPiece> splitTimeFormat(const QString &format)
{
    QList<FormatPiece> pieces;
    auto appendLiteral = [&pieces](const QString &raw) {
        if (!pieces.isEmpty() && pieces.last().letter.isNull())
            pieces.last().raw += raw;
        else
            pieces.append({QChar(), raw});
    };
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('\'')) {
            // A quoted literal runs to the next lone quote; '' inside it is a quote.
            qsizetype end = i + 1;
            while (end < format.size()) {
                if (format.at(end) == QLatin1Char('\'')) {
                    if (end + 1 < format.size() && format.at(end + 1) == QLatin1Char('\'')) {
                        end += 2;
                        continue;
                    }
                    break;
                }
                ++end;
            }
            end = qMin(end + 1, format.size());
            appendLiteral(format.mid(i, end - i));
            i = end;
        } else if (c.isLetter()) {
            qsizetype end = i;
            while (end < format.size() && format.at(end) == c)
                ++end;
            pieces.append({c, format.mid(i, end - i)});
            i = end;
        } else {
            appendLiteral(QString(c));
            ++i;
        }
    }
    return pieces;
}

} // namespace

Summary parseSummary(const QString &userInfoJSON)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(userInfoJSON.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {QStringLiteral("已登录用户"), QStringLiteral("-")};

    const QJsonObject info = document.object();
    // Members that are not strings count as absent.
    auto string = [&info](const char *key) -> std::optional<QString> {
        const QJsonValue value = info.value(QLatin1String(key));
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    };
    const std::optional<QString> name = string("name");
    const std::optional<QString> preferredUsername = string("preferred_username");
    const std::optional<QString> sub = string("sub");
    const std::optional<QString> email = string("email");

    QString title;
    if (name && !name->isEmpty())
        title = *name;
    else if (preferredUsername)
        title = *preferredUsername; // even when empty
    else if (sub)
        title = *sub;
    else
        title = QStringLiteral("Tarvo ID 用户");

    const QString subtitle = QStringLiteral("用户名: ") + preferredUsername.value_or(QStringLiteral("-"))
        + QStringLiteral(" · 邮箱: ") + email.value_or(QStringLiteral("未设置邮箱"));
    return {title, subtitle};
}

QString probeBadgeText(const ServerProbeState &state)
{
    switch (state.kind()) {
    case ServerProbeState::Case::online:
        return QStringLiteral("在线 · ") + QString::number(state.latencyMs()) + QStringLiteral("ms");
    case ServerProbeState::Case::offline:
        return QStringLiteral("离线");
    case ServerProbeState::Case::checking:
        break;
    }
    return QStringLiteral("探测中...");
}

QString timeOfDayFormat(const QLocale &locale)
{
    QList<FormatPiece> pieces = splitTimeFormat(locale.timeFormat(QLocale::ShortFormat));

    // Qt 6.4 copies the day period "B" of some locales (zh_TW: "Bh:mm") without knowing it;
    // the AM/PM marker is the nearest it can show.
    for (FormatPiece &piece : pieces) {
        if (piece.letter == QLatin1Char('B'))
            piece = {QLatin1Char('A'), QStringLiteral("AP")};
    }

    auto joined = [&pieces] {
        QString format;
        for (const FormatPiece &piece : pieces)
            format += piece.raw;
        return format;
    };
    auto indexOf = [&pieces](auto matches, qsizetype from = 0) -> qsizetype {
        for (qsizetype i = from; i < pieces.size(); ++i) {
            if (matches(pieces.at(i).letter))
                return i;
        }
        return -1;
    };

    if (indexOf([](QChar c) { return c == QLatin1Char('s'); }) >= 0)
        return joined();
    const qsizetype hour = indexOf([](QChar c) { return c == QLatin1Char('h') || c == QLatin1Char('H'); });
    const qsizetype minute = indexOf([](QChar c) { return c == QLatin1Char('m'); }, hour < 0 ? 0 : hour);
    if (minute < 0)
        return QStringLiteral("HH:mm:ss");

    // The seconds follow the minutes as the minutes follow the hours: "H.mm" gives
    // "H.mm.ss". A separator with letters or quotes in it ("HH 'h' mm") gives ":".
    QString separator = QStringLiteral(":");
    if (hour >= 0 && minute == hour + 2) {
        const QString between = pieces.at(hour + 1).raw;
        if (between.size() == 1 && !between.at(0).isLetterOrNumber() && between != QLatin1String("'"))
            separator = between;
    }
    pieces.insert(minute + 1, {QChar(), separator});
    pieces.insert(minute + 2, {QLatin1Char('s'), QStringLiteral("ss")});
    return joined();
}

QString expiryLine(const QDateTime &expiresAt, const QLocale &locale)
{
    const QTime time = expiresAt.toLocalTime().time();
    return QStringLiteral("Token 有效期至: ") + locale.toString(time, timeOfDayFormat(locale));
}

QString headerSubtitle()
{
    return issuerWithoutScheme() + QStringLiteral(" · OIDC + PKCE (S256)");
}

QString signInDescription()
{
    return QStringLiteral("使用苹果官方 ASWebAuthenticationSession 调起 ") + OIDCConfig::issuer
        + QStringLiteral(" 登录页，支持 Face ID / 锁屏密码验证 Passkey 并安全回调回到 App。");
}

QString portalButtonText()
{
    return QStringLiteral("打开 Web 体验站 (") + OIDCConfig::portalURL().host() + QStringLiteral(")");
}

namespace {

// The sign-in redirect of the route in force; a loopback port the system picks for each
// sign-in shows as "*".
QString redirectURIInForce()
{
    if (OIDCConfig::redirect() == ProviderSettings::Redirect::Scheme)
        return OIDCConfig::redirectURI;
    const int port = OIDCConfig::loopbackPort();
    return QStringLiteral("http://127.0.0.1:") + (port > 0 ? QString::number(port) : QStringLiteral("*"))
        + QStringLiteral("/callback");
}

} // namespace

QString configurationText()
{
    return QStringLiteral("Issuer:       ") + OIDCConfig::issuer
        + QStringLiteral("\nClient ID:    ") + OIDCConfig::clientID
        + QStringLiteral(" (Public + PKCE S256)\nRedirect URI: ") + redirectURIInForce()
        + QStringLiteral("\nWeb Portal:   ") + OIDCConfig::portalURL().toString();
}

QString symbol(const QString &name)
{
    for (const auto &[symbolName, character] : symbolTable) {
        if (name == QLatin1String(symbolName))
            return QString(QChar(character));
    }
    return {};
}

QStringList symbolNames()
{
    QStringList names;
    for (const auto &entry : symbolTable)
        names.append(QLatin1String(entry.first));
    return names;
}

} // namespace ContentView
