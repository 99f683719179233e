// SPDX-License-Identifier: MIT
#include "ProviderSettings.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace ProviderSettings {

namespace {

// These rule texts double as the result of the checks: a non-empty string means the value was
// refused. They start with "must be" because parse() puts the key and a space in front, as in
// "issuer must be an https URL ...".
const QString issuerRule = QStringLiteral(
    "must be an https URL with a host, an optional port and an optional path, without user info, "
    "query or fragment, for example https://id.example.com or https://id.example.com/realms/demo");
const QString portalRule = QStringLiteral(
    "must be an https URL with a host and an optional port, without a path, user info, query or "
    "fragment, for example https://portal.example.com");
const QString appIdentifierRule = QStringLiteral(
    "must be a lower-case reverse-domain identifier such as com.example.app");

// The authority: a DNS name (labels of letters, digits and inner hyphens) or a bracketed IPv6
// address, then an optional port. User info has no place in it.
const QRegularExpression &authorityPattern()
{
    // Group 1, the port digits, is the only capturing group, and isHTTPSURL() reads it by that
    // number, so any group added here has to be non-capturing. The anchoring makes the whole
    // authority match; without it a good prefix or suffix would be enough.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*"
        "|\\[[0-9A-Fa-f:.]+\\])"
        "(?::([0-9]{1,5}))?")));
    return pattern;
}

// A path of RFC 3986 segments: unreserved and sub-delimiter characters, ":", "@" and
// percent-encoded octets, each segment after a "/". "?" and "#" are not among them.
const QRegularExpression &pathPattern()
{
    // The repetition also matches no segment, empty segments and a final "/", so "/realms/demo/"
    // passes.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "(?:/(?:[A-Za-z0-9._~!$&'()*+,;=:@-]|%[0-9A-Fa-f]{2})*)*")));
    return pattern;
}

// An https URL whose authority and path have the forms above; a path only when allowed.
bool isHTTPSURL(QStringView value, bool pathAllowed)
{
    const QLatin1String scheme("https://");
    if (!value.startsWith(scheme))
        return false;
    const QStringView rest = value.mid(scheme.size());
    qsizetype authorityEnd = 0;
    // The authority runs to the first "/", "?" or "#", or to the end.
    // "id.example.com:8443/realms/demo" splits into "id.example.com:8443" and "/realms/demo"; in
    // "id.example.com?x=1" the query lands in `path` and is refused there.
    while (authorityEnd < rest.size() && !QStringView(u"/?#").contains(rest.at(authorityEnd)))
        ++authorityEnd;
    const QString authority = rest.left(authorityEnd).toString();
    const QString path = rest.mid(authorityEnd).toString();

    const QRegularExpressionMatch match = authorityPattern().match(authority);
    if (!match.hasMatch())
        return false;
    // The pattern limits the port only to five digits, which always fit an int; the range is
    // checked here, so 0 and 99999 are refused.
    if (match.hasCaptured(1)) {
        const int port = match.captured(1).toInt();
        if (port < 1 || port > 65535)
            return false;
    }
    if (!path.isEmpty() && (!pathAllowed || !pathPattern().match(path).hasMatch()))
        return false;
    // Whatever passes must also be a URL to Qt, which fetches it.
    return QUrl(value.toString(), QUrl::StrictMode).isValid();
}

/// One `key = value` line read from client.conf.
struct Setting {
    QString key;
    QString value;
    // Counted from 1; a repeated key's error points back to it.
    int line = 0;
};

QString locationOf(const QString &fileName, int line)
{
    return fileName + QLatin1Char(':') + QString::number(line);
}

} // namespace

QString issuerProblem(QStringView value)
{
    return isHTTPSURL(value, true) ? QString() : issuerRule;
}

QString portalProblem(QStringView value)
{
    return isHTTPSURL(value, false) ? QString() : portalRule;
}

QString appIdentifierProblem(QStringView value)
{
    // At least one dot is required and each label starts with a letter, so "example" and
    // "com.2app" are both refused.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z][a-z0-9-]*(?:\\.[a-z][a-z0-9-]*)+")));
    return pattern.match(value).hasMatch() ? QString() : appIdentifierRule;
}

QString userFilePath(const QString &appIdentifier)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
        + appIdentifier + QStringLiteral("/client.conf");
}

ReadResult readFile(const QString &path, const Values &defaults)
{
    if (!QFileInfo::exists(path))
        return {defaults, {}};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {defaults, path + QStringLiteral(": cannot be read: ") + file.errorString()};
    // A client.conf is a few lines; anything longer than this is not one.
    constexpr qint64 maxBytes = 64 * 1024;
    // Asking for one byte past the limit tells a file of exactly 65536 bytes, which is accepted,
    // from a longer one, without reading the rest.
    const QByteArray text = file.read(maxBytes + 1);
    if (text.size() > maxBytes)
        return {defaults, path + QStringLiteral(": is longer than 64 KiB, which no client.conf is")};
    return parse(text, path, defaults);
}

ReadResult parse(const QByteArray &text, const QString &fileName, const Values &defaults)
{
    // The values stay at `defaults` until every line has passed, so an early return never carries
    // half of a file.
    ReadResult result{defaults, {}};
    std::optional<Setting> issuer;
    std::optional<Setting> portal;

    QString content = QString::fromUtf8(text);
    // trimmed() does not drop a byte order mark; left in place, it would become part of the first
    // key and make it unknown.
    if (content.startsWith(QChar(0xFEFF)))
        content.remove(0, 1);
    const QStringList lines = content.split(QLatin1Char('\n'));
    for (int index = 0; index < lines.size(); ++index) {
        const int lineNumber = index + 1;
        // Trimming also removes the "\r" of CRLF files.
        const QString line = lines.at(index).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        // Only the first "=" splits the line, so a value may contain more of them.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            result.error = locationOf(fileName, lineNumber)
                + QStringLiteral(": not a \"key = value\" line (the keys are issuer and portal)");
            return result;
        }
        Setting setting{line.left(equals).trimmed(), line.mid(equals + 1).trimmed(), lineNumber};

        // The slot selects the variable to fill and, further down, which rule applies.
        std::optional<Setting> *slot = nullptr;
        if (setting.key == QLatin1String("issuer"))
            slot = &issuer;
        else if (setting.key == QLatin1String("portal"))
            slot = &portal;
        if (!slot) {
            result.error = locationOf(fileName, lineNumber) + QStringLiteral(": unknown key \"") + setting.key
                + QStringLiteral("\" (the keys are issuer and portal)");
            return result;
        }
        // A repeated key is an error even when both values are equal.
        if (*slot) {
            result.error = locationOf(fileName, lineNumber) + QStringLiteral(": ") + setting.key
                + QStringLiteral(" is set twice (first on line ") + QString::number((*slot)->line)
                + QStringLiteral(")");
            return result;
        }
        const QString problem = slot == &issuer ? issuerProblem(setting.value) : portalProblem(setting.value);
        if (!problem.isEmpty()) {
            result.error = locationOf(fileName, lineNumber) + QStringLiteral(": ") + setting.key
                + QLatin1Char(' ') + problem + QStringLiteral(" (got \"") + setting.value + QStringLiteral("\")");
            return result;
        }
        *slot = setting;
    }

    if (issuer)
        result.values.issuer = issuer->value;
    if (portal)
        result.values.portal = portal->value;
    return result;
}

} // namespace ProviderSettings
