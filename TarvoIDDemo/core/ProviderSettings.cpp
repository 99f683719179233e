// SPDX-License-Identifier: MIT
#include "ProviderSettings.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <array>
#include <optional>

namespace ProviderSettings {

namespace {

// These rule texts double as return values of the check functions: an empty string means the value
// passed, so a rule must never be empty. parse() puts the key and a space before the text, which
// is why each begins with "must".
const QString issuerRule = QStringLiteral(
    "must be an https URL with a host, an optional port and an optional path, without user info, "
    "query or fragment, for example https://id.example.com or https://id.example.com/realms/demo");
const QString portalRule = QStringLiteral(
    "must be an https URL with a host and an optional port, without a path, user info, query or "
    "fragment, for example https://portal.example.com");
const QString appIdentifierRule = QStringLiteral(
    "must be a lower-case reverse-domain identifier such as com.example.app");
const QString clientIDRule = QStringLiteral(
    "must be the identifier the provider assigned: 1 to 255 printable ASCII characters without spaces");
const QString scopesRule = QStringLiteral(
    "must be scope names of printable ASCII characters (no \" or \\) separated by single spaces, "
    "for example openid profile email");
const QString scopesOpenIDRule = QStringLiteral("must include openid");
const QString redirectRule = QStringLiteral("must be scheme or loopback");
const QString loopbackPortRule = QStringLiteral("must be a port number from 1024 to 65535");

const QString keyList = QStringLiteral("(the keys are issuer, portal, client_id, scopes, redirect and loopback_port)");

// RFC 6749 section 3.3: scope-token = 1*( %x21 / %x23-5B / %x5D-7E )
bool isScopeCharacter(QChar c)
{
    // This looks at one UTF-16 unit at a time; both halves of a surrogate pair lie far above 0x7E,
    // so characters outside the basic plane are refused too.
    const char16_t u = c.unicode();
    return u >= 0x21 && u <= 0x7E && u != u'"' && u != u'\\';
}

// The authority: a DNS name (labels of letters, digits and inner hyphens) or a bracketed IPv6
// address, then an optional port. User info has no place in it.
const QRegularExpression &authorityPattern()
{
    // Group 1 holds the port digits and is captured only when a colon is there: "localhost:24593"
    // gives 24593, while "localhost:" does not match at all. Five digits at most keep the later
    // toInt() from overflowing.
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
    // The outer repetition also accepts an empty path, a closing "/" and empty segments. A "%"
    // passes only with two hex digits after it, so "/a%2" fails.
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
    while (authorityEnd < rest.size() && !QStringView(u"/?#").contains(rest.at(authorityEnd)))
        ++authorityEnd;
    const QString authority = rest.left(authorityEnd).toString();
    const QString path = rest.mid(authorityEnd).toString();

    const QRegularExpressionMatch match = authorityPattern().match(authority);
    if (!match.hasMatch())
        return false;
    // The pattern alone would let 0 and 70000 through, so the range is checked here.
    if (match.hasCaptured(1)) {
        const int port = match.captured(1).toInt();
        if (port < 1 || port > 65535)
            return false;
    }
    // Without pathAllowed even a lone "/" is refused, so a portal must end right after its host or
    // port.
    if (!path.isEmpty() && (!pathAllowed || !pathPattern().match(path).hasMatch()))
        return false;
    // Whatever passes must also be a URL to Qt, which fetches it.
    return QUrl(value.toString(), QUrl::StrictMode).isValid();
}

/// One `key = value` line read from client.conf.
struct Setting {
    QString key;
    QString value;
    // Counted from 1; kept so that a later error can point back to this line.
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
    // At least one dot is needed and each label must begin with a letter: "com.example.app"
    // passes, "example" and "com.1app" do not.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z][a-z0-9-]*(?:\\.[a-z][a-z0-9-]*)+")));
    return pattern.match(value).hasMatch() ? QString() : appIdentifierRule;
}

QString clientIDProblem(QStringView value)
{
    if (value.isEmpty() || value.size() > 255)
        return clientIDRule;
    for (const QChar c : value) {
        if (c.unicode() < 0x21 || c.unicode() > 0x7E)
            return clientIDRule;
    }
    return {};
}

QString scopesProblem(QStringView value)
{
    // split() keeps empty parts, so an empty value, a leading or trailing space, or a double space
    // leaves an empty token, which the loop refuses: "openid  email" becomes "openid", "",
    // "email".
    const QList<QStringView> tokens = value.split(QLatin1Char(' '));
    for (const QStringView token : tokens) {
        if (token.isEmpty() || !std::all_of(token.begin(), token.end(), isScopeCharacter))
            return scopesRule;
    }
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        // indexOf() returns the first equal token, so a repeat finds an earlier position than its
        // own: in "openid email openid" the token at 2 is found at 0.
        if (tokens.indexOf(tokens.at(i)) != i)
            return QStringLiteral("must name each scope once (") + tokens.at(i).toString()
                + QStringLiteral(" is there twice)");
    }
    // Whole tokens are compared, case-sensitively; "openid2" or "OpenID" does not satisfy this.
    if (!tokens.contains(QStringView(u"openid")))
        return scopesOpenIDRule;
    return {};
}

QString redirectProblem(QStringView value)
{
    return value == QLatin1String("scheme") || value == QLatin1String("loopback") ? QString() : redirectRule;
}

QString loopbackPortProblem(QStringView value)
{
    // The pattern keeps out forms a number conversion might accept, such as a sign or leading
    // zeros. It still admits 1000 to 99999, so both bounds are tested afterwards.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[1-9][0-9]{3,4}")));
    if (!pattern.match(value).hasMatch())
        return loopbackPortRule;
    const int port = value.toInt();
    return port >= 1024 && port <= 65535 ? QString() : loopbackPortRule;
}

QString userFilePath(const QString &appIdentifier)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
        + appIdentifier + QStringLiteral("/client.conf");
}

// Works in two phases: the lines are checked and collected in `keys`, then copied over the
// defaults. The first problem ends the reading, and as nothing has been copied by then, the values
// returned with an error are still the defaults.
ReadResult parse(const QByteArray &text, const QString &fileName, const Values &defaults)
{
    ReadResult result{defaults, {}};
    // Bytes are counted before decoding; a text of exactly 65536 bytes is still read.
    if (text.size() > maxFileBytes)
        return {defaults, fileName + QStringLiteral(": is longer than 64 KiB, which no client.conf is")};

    // Each key with its rule, and the line that set it.
    struct Key {
        QLatin1String name;
        QString (*problem)(QStringView);
        // Empty until a line sets the key, which is how a repeat and an absent key are told apart.
        std::optional<Setting> setting;
    };
    std::array<Key, 6> keys{{
        {QLatin1String("issuer"), &issuerProblem, {}},
        {QLatin1String("portal"), &portalProblem, {}},
        {QLatin1String("client_id"), &clientIDProblem, {}},
        {QLatin1String("scopes"), &scopesProblem, {}},
        {QLatin1String("redirect"), &redirectProblem, {}},
        {QLatin1String("loopback_port"), &loopbackPortProblem, {}},
    }};
    // The names bind by position, so their order must match the array above; all elements have one
    // type, and the compiler would not notice a swap. They are references, so they see what the
    // loop stores.
    auto &[issuer, portal, clientID, scopes, redirect, loopbackPort] = keys;

    QString content = QString::fromUtf8(text);
    // A byte order mark left here would become part of the first line, making its key unknown or
    // hiding its "#"; trimmed() does not remove it.
    if (content.startsWith(QChar(0xFEFF)))
        content.remove(0, 1);
    const QStringList lines = content.split(QLatin1Char('\n'));
    for (int index = 0; index < lines.size(); ++index) {
        const int lineNumber = index + 1;
        // Trimming also drops the "\r" of Windows line ends. Skipped lines still count towards the
        // line number.
        const QString line = lines.at(index).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            result.error = locationOf(fileName, lineNumber) + QStringLiteral(": not a \"key = value\" line ") + keyList;
            return result;
        }
        // Only the first "=" separates, so a value may contain more of them. A "#" further along
        // the line belongs to the value, as comments are recognised only at the start.
        Setting setting{line.left(equals).trimmed(), line.mid(equals + 1).trimmed(), lineNumber};

        const auto key = std::find_if(keys.begin(), keys.end(),
                                      [&setting](const Key &candidate) { return setting.key == candidate.name; });
        if (key == keys.end()) {
            result.error = locationOf(fileName, lineNumber) + QStringLiteral(": unknown key \"") + setting.key
                + QStringLiteral("\" ") + keyList;
            return result;
        }
        // Tested before the value's rule, so a second line for a key is reported as a repeat even
        // when its value is the same or invalid.
        if (key->setting) {
            result.error = locationOf(fileName, lineNumber) + QStringLiteral(": ") + setting.key
                + QStringLiteral(" is set twice (first on line ") + QString::number(key->setting->line)
                + QStringLiteral(")");
            return result;
        }
        // An empty value breaks each of the six rules, so "portal =" is an error and not a way
        // back to the default; leaving the line out is.
        const QString problem = key->problem(setting.value);
        if (!problem.isEmpty()) {
            result.error = locationOf(fileName, lineNumber) + QStringLiteral(": ") + setting.key
                + QLatin1Char(' ') + problem + QStringLiteral(" (got \"") + setting.value + QStringLiteral("\")");
            return result;
        }
        // Stored only after its rule has passed, so the code below uses these values without
        // checking them again.
        key->setting = setting;
    }

    // A fixed port means something only to the loopback listener.
    if (loopbackPort.setting && !(redirect.setting && redirect.setting->value == QLatin1String("loopback"))) {
        result.error = locationOf(fileName, loopbackPort.setting->line)
            + QStringLiteral(": loopback_port is only allowed with redirect = loopback");
        return result;
    }

    // No error can arise from here on; a key the file did not set keeps its default.
    if (issuer.setting)
        result.values.issuer = issuer.setting->value;
    if (portal.setting)
        result.values.portal = portal.setting->value;
    if (clientID.setting)
        result.values.clientID = clientID.setting->value;
    if (scopes.setting)
        result.values.scopes = scopes.setting->value;
    // redirectProblem() let only two words through, so anything other than "loopback" is "scheme".
    if (redirect.setting)
        result.values.redirect = redirect.setting->value == QLatin1String("loopback") ? Redirect::Loopback : Redirect::Scheme;
    if (loopbackPort.setting)
        result.values.loopbackPort = loopbackPort.setting->value.toInt();
    return result;
}

} // namespace ProviderSettings
