// SPDX-License-Identifier: MIT
#include "OIDCAuthFlow.h"

#include "JSONReader.h"
#include "OIDCConfig.h"
#include "OIDCErrors.h"
#include "OffThread.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

namespace {

// Authorization request parameters (RFC 6749 section 4.1.1, RFC 7636 section 4.3, OIDC Core 3.1.2.1).
const QString paramClientID = QStringLiteral("client_id");
const QString paramRedirectURI = QStringLiteral("redirect_uri");
const QString paramResponseType = QStringLiteral("response_type");
const QString paramScope = QStringLiteral("scope");
const QString paramState = QStringLiteral("state");
const QString paramNonce = QStringLiteral("nonce");
const QString paramCodeChallenge = QStringLiteral("code_challenge");
const QString paramCodeChallengeMethod = QStringLiteral("code_challenge_method");
const QString responseTypeCode = QStringLiteral("code");
const QString challengeMethodS256 = QStringLiteral("S256");

// Authorization response parameters (RFC 6749 sections 4.1.2 and 4.1.2.1).
const QString paramCode = QStringLiteral("code");
const QString paramError = QStringLiteral("error");
const QString paramErrorDescription = QStringLiteral("error_description");
// RFC 9207 section 2.
const QString paramIssuer = QStringLiteral("iss");

// RP-initiated logout parameters (OpenID Connect RP-Initiated Logout 1.0, section 2).
const QString paramIDTokenHint = QStringLiteral("id_token_hint");
const QString paramPostLogoutRedirectURI = QStringLiteral("post_logout_redirect_uri");

// ID-token claim compared between a session's tokens (OIDC Core section 12.2).
const QString claimSubject = QStringLiteral("sub");

const QString authorizationFailedPrefix = QStringLiteral("授权失败：");
const QString stateMismatchText = QStringLiteral("OIDC state 校验失败，请重试");
const QString badAuthorizationEndpointText = QStringLiteral("授权端点不是有效的 URL");
const QString badEndSessionEndpointText = QStringLiteral("登出端点不是有效的 URL");
const QString emptyObjectText = QStringLiteral("{}");

/// Seconds an access token lives when the token answer does not say.
constexpr double defaultTokenLifetime = 3600;

// `base` with its query replaced by `pairs`, encoded as percentEncodedPairs() does.
QUrl withQuery(QUrl base, const ParameterPairs &pairs, const QString &invalidText)
{
    if (!base.isValid())
        throw EndpointError(EndpointError::invalidURL, invalidText);
    base.setQuery(QString::fromLatin1(percentEncodedPairs(pairs)), QUrl::StrictMode);
    if (!base.isValid())
        throw EndpointError(EndpointError::invalidURL, invalidText);
    return base;
}

/// One pair of a URL query as written: name and value still percent-encoded.
struct EncodedPair {
    QStringView name;
    std::optional<QStringView> value;
};

// The pairs of an encoded query, in order. Split in the encoded form, so that an encoded
// "&" or "=" stays part of its name or value.
QList<EncodedPair> encodedPairs(QStringView query)
{
    QList<EncodedPair> pairs;
    for (const QStringView piece : query.split(QLatin1Char('&'))) {
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        if (equals < 0)
            pairs.append({piece, std::nullopt});
        else
            pairs.append({piece.left(equals), piece.mid(equals + 1)});
    }
    return pairs;
}

QString percentDecoded(QStringView encoded)
{
    return QUrl::fromPercentEncoding(encoded.toLatin1());
}

// The value of the first pair named `name`, read as a form value (RFC 6749 appendix B): a
// "+" is a space, a "%2B" a plus. Absent as firstValue() would give it.
std::optional<QString> firstFormValue(const QUrl &url, const QString &name)
{
    if (!url.isValid() || !url.hasQuery())
        return std::nullopt;
    const QString query = url.query(QUrl::FullyEncoded);
    for (const EncodedPair &pair : encodedPairs(query)) {
        if (percentDecoded(pair.name) != name)
            continue;
        if (!pair.value)
            return std::nullopt;
        QString value = pair.value->toString();
        value.replace(QLatin1Char('+'), QLatin1Char(' '));
        return percentDecoded(value);
    }
    return std::nullopt;
}

} // namespace

namespace OIDCAuthFlow {

QList<QueryItem> queryItems(const QUrl &url)
{
    QList<QueryItem> items;
    if (!url.isValid() || !url.hasQuery())
        return items;
    const QString query = url.query(QUrl::FullyEncoded);
    for (const EncodedPair &pair : encodedPairs(query)) {
        items.append({percentDecoded(pair.name),
                      pair.value ? std::optional(percentDecoded(*pair.value)) : std::nullopt});
    }
    return items;
}

std::optional<QString> firstValue(const QList<QueryItem> &items, const QString &name)
{
    for (const QueryItem &item : items) {
        if (item.name == name)
            return item.value;
    }
    return std::nullopt;
}

CallbackCheck checkCallback(const QUrl &callbackURL, const QString &expectedState, const QString &expectedIssuer,
                            bool issRequired)
{
    const QList<QueryItem> items = queryItems(callbackURL);

    // Only a callback of this attempt may say anything: a forged one (any page can send the
    // browser to the redirect URI) would otherwise put its own text in the app.
    const auto state = firstValue(items, paramState);
    if (!state || *state != expectedState)
        return {std::nullopt, stateMismatchText};
    // A response that another provider issued (a mix-up) is not taken, its error neither.
    checkCallbackIssuer(callbackURL, expectedIssuer, issRequired);

    if (const auto error = firstValue(items, paramError)) {
        // The description is text for a person, which providers form-encode.
        const QString description = firstFormValue(callbackURL, paramErrorDescription).value_or(*error);
        return {std::nullopt, authorizationFailedPrefix + description};
    }

    const auto code = firstValue(items, paramCode);
    if (!code)
        return {std::nullopt, stateMismatchText};
    return {code, QString()};
}

void checkCallbackIssuer(const QUrl &callbackURL, const QString &expectedIssuer, bool issRequired)
{
    const QList<QueryItem> items = queryItems(callbackURL);
    const auto first = std::find_if(items.cbegin(), items.cend(),
                                    [](const QueryItem &item) { return item.name == paramIssuer; });
    if (first == items.cend() && !issRequired)
        return;
    const QString issuer = first == items.cend() ? QString() : first->value.value_or(QString());
    PKCEHelper::checkIssuer(issuer, expectedIssuer);
}

bool sameSubject(const QJsonObject &claims, const QJsonObject &otherClaims)
{
    return claims.value(claimSubject) == otherClaims.value(claimSubject);
}

std::optional<QString> subject(const QJsonObject &claims)
{
    const QJsonValue value = claims.value(claimSubject);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

PKCEError subjectMismatch()
{
    return PKCEError::invalidClaim(QStringLiteral("Subject 不匹配"));
}

QUrl authorizationURL(const QUrl &authorizationEndpoint, const QString &redirectURI, const QString &state,
                      const QString &nonce, const QString &codeChallenge)
{
    return withQuery(authorizationEndpoint,
                     {
                         {paramClientID, OIDCConfig::clientID},
                         {paramRedirectURI, redirectURI},
                         {paramResponseType, responseTypeCode},
                         {paramScope, OIDCConfig::scopes},
                         {paramState, state},
                         {paramNonce, nonce},
                         {paramCodeChallenge, codeChallenge},
                         {paramCodeChallengeMethod, challengeMethodS256},
                     },
                     badAuthorizationEndpointText);
}

QUrl endSessionURL(const std::optional<OIDCDiscovery> &discovery, const std::optional<QString> &idTokenHint,
                   const QString &postLogoutRedirectURI, const std::optional<QString> &state)
{
    const QUrl base = discovery && discovery->endSessionEndpoint ? *discovery->endSessionEndpoint
                                                                 : QUrl(OIDCConfig::endSessionURL, QUrl::StrictMode);
    ParameterPairs pairs;
    if (idTokenHint)
        pairs.append({paramIDTokenHint, *idTokenHint});
    pairs.append({paramPostLogoutRedirectURI, postLogoutRedirectURI});
    if (state)
        pairs.append({paramState, *state});
    return withQuery(base, pairs, badEndSessionEndpointText);
}

Timestamp expiresAt(double nowEpochSec, std::optional<double> expiresIn)
{
    return Timestamp::fromUnixSeconds(nowEpochSec + expiresIn.value_or(defaultTokenLifetime));
}

QString renderBody(const QByteArray &body)
{
    return readUserInfo(body).text;
}

UserInfoDocument readUserInfo(const QByteArray &body)
{
    QJsonValue parsed;
    try {
        parsed = JSONReader::read(body);
    } catch (const JSONReaderError &) {
        return {strictUtf8(body).value_or(emptyObjectText), std::nullopt};
    }
    if (!parsed.isObject())
        return {renderValue(parsed), std::nullopt};
    const QJsonObject object = parsed.toObject();
    return {renderValue(parsed), subject(object), object.contains(claimSubject)};
}

bool namesAnotherSubject(const UserInfoDocument &userInfo, const std::optional<QString> &idTokenSubject)
{
    return userInfo.hasSubject && (!userInfo.subject || userInfo.subject != idTokenSubject);
}

QFuture<UserInfoDocument> startReadUserInfo(QByteArray body)
{
    if (body.size() <= maxInlineRenderBytes)
        return QtFuture::makeReadyFuture(readUserInfo(body));
    return OffThread::compute([body = std::move(body)] { return readUserInfo(body); });
}

QString renderValue(const QJsonValue &value)
{
    QByteArray json;
    if (value.isObject())
        json = QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
    else if (value.isArray())
        json = QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
    else
        return emptyObjectText;

    // Qt's writer sorts the keys (a QJsonObject keeps them sorted), indents by four spaces
    // and ends the text with a line feed, which a display text does not need.
    if (json.endsWith('\n'))
        json.chop(1);
    // Outside its strings a JSON text holds only punctuation, numbers, literals and white
    // space, so every "/" of the written text belongs to a key or a string value.
    json.replace('/', QByteArrayLiteral("\\/"));
    return strictUtf8(json).value_or(emptyObjectText);
}

} // namespace OIDCAuthFlow
