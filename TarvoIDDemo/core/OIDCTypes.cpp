// SPDX-License-Identifier: MIT
#include "OIDCTypes.h"

#include "JSONReader.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringDecoder>

namespace {

// Discovery document members.
const QString memberIssuer = QStringLiteral("issuer");
// The same constants look a member up and name it in error texts, here and in
// requireHTTPSEndpoints(), so a message always quotes the name that was read.
const QString memberAuthorizationEndpoint = QStringLiteral("authorization_endpoint");
const QString memberTokenEndpoint = QStringLiteral("token_endpoint");
const QString memberUserinfoEndpoint = QStringLiteral("userinfo_endpoint");
const QString memberEndSessionEndpoint = QStringLiteral("end_session_endpoint");
const QString memberRevocationEndpoint = QStringLiteral("revocation_endpoint");
const QString memberIssParameterSupported = QStringLiteral("authorization_response_iss_parameter_supported");

// Token answer members.
const QString memberAccessToken = QStringLiteral("access_token");
const QString memberRefreshToken = QStringLiteral("refresh_token");
const QString memberIDToken = QStringLiteral("id_token");
const QString memberExpiresIn = QStringLiteral("expires_in");

// The records as the failure texts name them.
const QString recordDiscovery = QStringLiteral("发现文档");
const QString recordTokenPayload = QStringLiteral("令牌响应");

// Reads one JSON object member by member; every failure names the record and the member.
class ObjectReader
{
public:
    // Parses the whole document up front and throws if that fails, so a constructed reader always
    // holds an object and the accessors only judge single members. m_record is set before the body
    // runs because fail() puts it in the message.
    ObjectReader(const QString &record, const QByteArray &json)
        : m_record(record)
    {
        if (json.isEmpty())
            fail(QStringLiteral("响应体为空"));
        QJsonValue value;
        try {
            value = JSONReader::read(json);
        } catch (const JSONReaderError &e) {
            // Turns the parser's error into a JSONDecodingError, so that fromJSON() reports bad
            // syntax and bad members as one type.
            fail(e.errorDescription());
        }
        if (!value.isObject())
            fail(QStringLiteral("顶层不是 JSON 对象"));
        m_object = value.toObject();
    }

    // Tells missing, null and wrongly typed apart in the error text. An empty string counts as
    // present and is returned as it is.
    QString requiredString(const QString &name) const
    {
        const QJsonValue v = m_object.value(name);
        if (v.isUndefined())
            fail(QStringLiteral("缺少必需成员 \"%1\"").arg(name));
        if (v.isNull())
            fail(QStringLiteral("必需成员 \"%1\" 为 null").arg(name));
        if (!v.isString())
            fail(QStringLiteral("成员 \"%1\" 不是字符串").arg(name));
        return v.toString();
    }

    // Null counts as absent, but a value of another type throws instead of being dropped: a number
    // under "refresh_token" fails the whole decode.
    std::optional<QString> optionalString(const QString &name) const
    {
        const QJsonValue v = m_object.value(name);
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        if (!v.isString())
            fail(QStringLiteral("成员 \"%1\" 不是字符串").arg(name));
        return v.toString();
    }

    QUrl requiredURL(const QString &name) const { return url(name, requiredString(name)); }

    // Only a missing or null member gives nullopt. An empty string is present, and since an empty
    // QUrl is not valid, it throws.
    std::optional<QUrl> optionalURL(const QString &name) const
    {
        const auto text = optionalString(name);
        return text ? std::optional(url(name, *text)) : std::nullopt;
    }

    /// False when missing or null.
    bool optionalBool(const QString &name) const
    {
        const QJsonValue v = m_object.value(name);
        if (v.isUndefined() || v.isNull())
            return false;
        if (!v.isBool())
            fail(QStringLiteral("成员 \"%1\" 不是布尔值").arg(name));
        return v.toBool();
    }

    // A JSON 3600 gives 3600.0, while the string "3600" throws: text is not converted.
    std::optional<double> optionalNumber(const QString &name) const
    {
        const QJsonValue v = m_object.value(name);
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        if (!v.isDouble())
            fail(QStringLiteral("成员 \"%1\" 不是数字").arg(name));
        return v.toDouble();
    }

private:
    QUrl url(const QString &name, const QString &text) const
    {
        // StrictMode keeps QUrl from repairing malformed text. A relative reference can still be
        // valid here; the scheme and host are judged later by requireHTTPSEndpoints().
        const QUrl parsed(text, QUrl::StrictMode);
        if (!parsed.isValid())
            fail(QStringLiteral("成员 \"%1\" 不是有效的 URL").arg(name));
        return parsed;
    }

    // Being [[noreturn]], it lets the accessors go on after a check without an else: past it, the
    // value has the right type.
    [[noreturn]] void fail(const QString &what) const
    {
        // The two-argument arg() fills both places in one pass, so a "%1" inside either text is
        // not replaced in turn.
        throw JSONDecodingError(QStringLiteral("无法解码%1：%2").arg(m_record, what));
    }

    QString m_record;
    QJsonObject m_object;
};

} // namespace

JSONDecodingError::JSONDecodingError(const QString &description)
    : OIDCError(domain, missingOrInvalidMember, description)
{
}

TransportError::TransportError(QNetworkReply::NetworkError code, const QString &description, bool timedOut)
    : OIDCError(domain, code, description)
    , m_timedOut(timedOut)
{
}

OIDCDiscovery OIDCDiscovery::fromJSON(const QByteArray &json)
{
    const ObjectReader reader(recordDiscovery, json);
    // Braced initializers run in the order written, so with several bad members the error names
    // the first one listed here. The endpoints' schemes are not checked at this point; that takes
    // a separate requireHTTPSEndpoints() call.
    return OIDCDiscovery{
        .issuer = reader.requiredString(memberIssuer),
        .authorizationEndpoint = reader.requiredURL(memberAuthorizationEndpoint),
        .tokenEndpoint = reader.requiredURL(memberTokenEndpoint),
        .userinfoEndpoint = reader.requiredURL(memberUserinfoEndpoint),
        .endSessionEndpoint = reader.optionalURL(memberEndSessionEndpoint),
        .revocationEndpoint = reader.optionalURL(memberRevocationEndpoint),
        .authorizationResponseIssParameterSupported = reader.optionalBool(memberIssParameterSupported),
    };
}

void OIDCDiscovery::requireHTTPSEndpoints() const
{
    const auto require = [](const QUrl &url, const QString &member) {
        // QUrl keeps the scheme in lower case, whichever case the document used.
        if (url.scheme() != QLatin1String("https") || url.host().isEmpty())
            throw EndpointError(EndpointError::notHTTPS, QStringLiteral("端点必须使用 HTTPS: ") + member);
        // The issuer's own rule: an endpoint names a host, never an account at it.
        if (!url.userInfo().isEmpty())
            throw EndpointError(EndpointError::hasUserInfo, QStringLiteral("端点不得包含用户信息: ") + member);
    };
    require(authorizationEndpoint, memberAuthorizationEndpoint);
    require(tokenEndpoint, memberTokenEndpoint);
    require(userinfoEndpoint, memberUserinfoEndpoint);
    // An absent optional endpoint passes; one that is present must meet the same rule as the
    // required ones.
    if (endSessionEndpoint)
        require(*endSessionEndpoint, memberEndSessionEndpoint);
    if (revocationEndpoint)
        require(*revocationEndpoint, memberRevocationEndpoint);
}

TokenPayload TokenPayload::fromJSON(const QByteArray &json)
{
    const ObjectReader reader(recordTokenPayload, json);
    // Only the access token must be there. The tokens are kept as plain text; no JWT is decoded
    // here.
    return TokenPayload{
        .accessToken = reader.requiredString(memberAccessToken),
        .refreshToken = reader.optionalString(memberRefreshToken),
        .idToken = reader.optionalString(memberIDToken),
        .expiresIn = reader.optionalNumber(memberExpiresIn),
    };
}

// For example, ("a b", "1+1") and ("c", "é") give "a%20b=1%2B1&c=%C3%A9".
QByteArray percentEncodedPairs(const ParameterPairs &pairs)
{
    QByteArray encoded;
    for (const auto &[name, value] : pairs) {
        // Every pair adds at least its "=", so the buffer is empty only before the first pair,
        // even when a name and value are both empty.
        if (!encoded.isEmpty())
            encoded += '&';
        encoded += name.toUtf8().toPercentEncoding() + '=' + value.toUtf8().toPercentEncoding();
    }
    return encoded;
}

// QHash promises no order and this hash holds one value per name. A caller that needs a fixed
// order or a repeated name must build ParameterPairs itself.
QByteArray formURLEncoded(const QHash<QString, QString> &params)
{
    ParameterPairs pairs;
    pairs.reserve(params.size());
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        pairs.append({it.key(), it.value()});
    return percentEncodedPairs(pairs);
}

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of state held for a next
    // call. ConvertInitialBom keeps a leading byte order mark as U+FEFF, where the default would
    // drop it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The decoder returns a lazy proxy, and converting it to QString does the decoding. With
    // `auto` here, hasError() would be asked before any byte was read. Empty input gives an empty
    // string, not nullopt.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}
