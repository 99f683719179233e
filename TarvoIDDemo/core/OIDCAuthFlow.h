// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCTypes.h"
#include "PKCEHelper.h"
#include "Timestamp.h"

#include <QFuture>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

/// The stateless pieces of the sign-in, refresh and sign-out flows: the request URLs the
/// browser is sent to, the reading of the authorization callback, the expiry rule and the
/// display texts of a session. Pure functions of their arguments (startReadUserInfo runs one on
/// another thread).
namespace OIDCAuthFlow {

/// One `name=value` pair of a URL query, percent-decoded. A pair written without "="
/// has no value; "name=" has the empty value.
struct QueryItem {
    QString name;
    std::optional<QString> value;

    friend bool operator==(const QueryItem &, const QueryItem &) = default;
};

/// The query of `url` as pairs, in order. A "+" stays a "+" (this is a URL query, not a
/// form body). An invalid URL, or one without a query, gives no pairs.
QList<QueryItem> queryItems(const QUrl &url);

/// The value of the first pair named exactly `name`; absent when there is no such pair or
/// the first one has no value.
std::optional<QString> firstValue(const QList<QueryItem> &items, const QString &name);

/// What the authorization callback allows: the code to redeem, or the text to show.
struct CallbackCheck {
    /// The authorization code (possibly empty) when the callback belongs to this attempt.
    std::optional<QString> code;
    /// Otherwise the error message: the state mismatch or the provider's error.
    QString rejection;
};

/// Judges a callback URL for the attempt whose `state` is `expectedState`, in the order of
/// RFC 6749 section 4.1.2.1 and RFC 9207 section 2.4: first its `state` (a missing or
/// different one is the state mismatch, whatever else the callback carries, an `error`
/// included), then its `iss` as checkCallbackIssuer() judges it (throwing), then the
/// provider's `error`, then a missing `code` (the state mismatch). The provider's
/// `error_description` is read as a form value ("+" stands for a space); every other value as
/// queryItems reads it.
CallbackCheck checkCallback(const QUrl &callbackURL, const QString &expectedState, const QString &expectedIssuer,
                            bool issRequired);

/// Judges the callback's `iss` (RFC 9207): when the callback carries `iss` (the first one
/// counts; written without "=" it is the empty text), or when `issRequired` (the discovery
/// document says the provider always sends it), it must be exactly `expectedIssuer`. Throws
/// PKCEError::invalidClaim "Issuer 不匹配: " + the callback's `iss` (nothing after the space
/// when it has none).
void checkCallbackIssuer(const QUrl &callbackURL, const QString &expectedIssuer, bool issRequired);

/// Whether two ID tokens' claims name the same user: equal `sub` claims (a refreshed ID token
/// must name the user of the one it replaces).
bool sameSubject(const QJsonObject &claims, const QJsonObject &otherClaims);

/// The `sub` claim, when it is a string.
std::optional<QString> subject(const QJsonObject &claims);

/// The error of an answer about another user than the session's: PKCEError::invalidClaim
/// "Subject 不匹配".
PKCEError subjectMismatch();

/// The authorization request: `authorizationEndpoint` with its query replaced by client_id,
/// redirect_uri, response_type, scope, state, nonce, code_challenge, code_challenge_method;
/// `redirectURI` is the attempt's (RedirectRoute::redirectURI()).
/// Throws EndpointError::invalidURL when the endpoint cannot carry a query.
QUrl authorizationURL(const QUrl &authorizationEndpoint, const QString &redirectURI, const QString &state,
                      const QString &nonce, const QString &codeChallenge);

/// The end-session request: the discovered end_session_endpoint, else the configured one,
/// with its query replaced by id_token_hint (when given) and post_logout_redirect_uri (the
/// sign-out's own, RedirectRoute::redirectURI()), then `state` when given.
/// Throws EndpointError::invalidURL when that URL cannot carry a query.
QUrl endSessionURL(const std::optional<OIDCDiscovery> &discovery, const std::optional<QString> &idTokenHint,
                   const QString &postLogoutRedirectURI, const std::optional<QString> &state = std::nullopt);

/// The access token's expiry: `nowEpochSec` plus `expiresIn`, or plus one hour without it.
Timestamp expiresAt(double nowEpochSec, std::optional<double> expiresIn);

/// The userinfo body as display text: a JSON object or array is rendered as renderValue
/// does; anything else is kept as its UTF-8 text, or "{}" when it is not UTF-8.
QString renderBody(const QByteArray &body);

/// A userinfo body as the session takes it, read once.
struct UserInfoDocument {
    /// renderBody()'s text.
    QString text;
    /// The user it is about: its `sub` when the body is a JSON object whose `sub` is a string.
    std::optional<QString> subject;
    /// The body is a JSON object with a `sub` member, of whatever type.
    bool hasSubject = false;
};

UserInfoDocument readUserInfo(const QByteArray &body);

/// Whether a userinfo document is about another user than the ID token's `idTokenSubject`
/// (OIDC Core section 5.3.2): it has a `sub` member, and that is not the same string (a number,
/// null or an array names no one the ID token names). A document without `sub` (no member, not
/// a JSON object, not JSON) is about nobody else.
bool namesAnotherSubject(const UserInfoDocument &userInfo, const std::optional<QString> &idTokenSubject);

/// Up to how many bytes a body is read on the caller's thread by startReadUserInfo(): less
/// than a millisecond's work, which a trip to another thread would only delay.
constexpr qsizetype maxInlineRenderBytes = 16 * 1024;

/// readUserInfo() on a worker thread: a large document takes long enough to read and write that
/// the screen would miss frames meanwhile. For a body of up to maxInlineRenderBytes it is read
/// at once and the future is finished already.
QFuture<UserInfoDocument> startReadUserInfo(QByteArray body);

/// A JSON object or array as pretty-printed JSON with sorted keys and every "/" written as
/// "\/"; "{}" for any other value.
QString renderValue(const QJsonValue &value);

} // namespace OIDCAuthFlow
