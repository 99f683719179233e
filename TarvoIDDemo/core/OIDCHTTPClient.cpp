// SPDX-License-Identifier: MIT
#include "OIDCHTTPClient.h"

#include "JSONReader.h"
#include "OIDCConfig.h"
#include "OIDCErrors.h"
#include "PKCEHelper.h"

#include <QCoro/QCoroNetworkReply>

#include <QCoreApplication>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace {

// Form parameter names of the token requests.
const QString paramGrantType = QStringLiteral("grant_type");
const QString paramCode = QStringLiteral("code");
const QString paramRedirectURI = QStringLiteral("redirect_uri");
const QString paramClientID = QStringLiteral("client_id");
const QString paramCodeVerifier = QStringLiteral("code_verifier");
const QString paramRefreshToken = QStringLiteral("refresh_token");
const QString grantAuthorizationCode = QStringLiteral("authorization_code");
const QString grantRefreshToken = QStringLiteral("refresh_token");
// Form parameter names of a revocation request, and the member of an OAuth error answer.
const QString paramToken = QStringLiteral("token");
const QString paramTokenTypeHint = QStringLiteral("token_type_hint");
const QString memberError = QStringLiteral("error");

// g++ 12 cannot compile an array initialiser inside a coroutine body ("array used as
// initializer"): QStringLiteral, QByteArrayLiteral and braced initializer lists. The
// coroutines use these constants and plain functions instead.
const QByteArray verbGET = QByteArrayLiteral("GET");
const QByteArray verbPOST = QByteArrayLiteral("POST");

// Our HTTP session asks for uncompressed answers. Qt 6.4 drops Content-Length when it
// decompresses and accepts a compressed body that stops short; uncompressed, a body that
// stops short of its Content-Length can always be told (see bodyIsShort).
//
// It speaks HTTP/1.1 only. With HTTP/2 allowed, Qt 6.4 connects an https host that resolves to
// both ::1 and 127.0.0.1 (localhost on a Debian machine) over one channel of either protocol,
// and then drops that channel's errors: a connection closed or reset in the middle of the body
// is reported by nothing but the transfer time-out. Over HTTP/1.1 it reports "Connection
// closed" at once, over IPv6 as over IPv4.
QNetworkRequest baseRequest(const QUrl &url, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    return request;
}

QNetworkRequest formRequest(const QUrl &url, int timeoutMs)
{
    QNetworkRequest request = baseRequest(url, timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    return request;
}

QNetworkRequest bearerRequest(const QUrl &url, const QString &accessToken, int timeoutMs)
{
    QNetworkRequest request = baseRequest(url, timeoutMs);
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + accessToken.toUtf8());
    return request;
}

QString timeSpan(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

QString timeoutText(int timeoutMs)
{
    return QStringLiteral("Request timed out: no data for %1").arg(timeSpan(timeoutMs));
}

// Set on a reply that abortAll() ends.
const char *const abortedProperty = "tarvoidAborted";
// Set on a reply that its deadline ends; holds the deadline in milliseconds.
const char *const deadlineProperty = "tarvoidDeadlineMs";

TransportError transportError(const QNetworkReply &reply, int timeoutMs)
{
    // Qt reports the transfer time-out as OperationCanceledError, the code of abort(); only
    // abortAll() and a request's deadline abort a request, and they mark the reply first, so
    // any other cancelled one was ended by the time-out. Qt's own text for that, "Operation
    // canceled", would not tell the user what happened.
    if (reply.error() == QNetworkReply::OperationCanceledError) {
        if (const QVariant deadline = reply.property(deadlineProperty); deadline.isValid()) {
            return TransportError(reply.error(),
                                  QStringLiteral("Request timed out: no answer within %1").arg(timeSpan(deadline.toInt())),
                                  true);
        }
        if (!reply.property(abortedProperty).toBool())
            return TransportError(reply.error(), timeoutText(timeoutMs), true);
    }
    return TransportError(reply.error(), reply.errorString());
}

// Whether an answer with this HTTP status came in full: no error, or only the error Qt derives
// from the status itself (4xx and 5xx answers), which ensureHTTP2xx judges. Any other
// error (time-out, connection closed or reset in the body, redirect or decoding failures)
// means the transfer failed.
bool transferSucceeded(QNetworkReply::NetworkError error, int status)
{
    if (error == QNetworkReply::NoError)
        return true;
    if (status < 400)
        return false;
    switch (error) {
    case QNetworkReply::ProtocolInvalidOperationError: // 400, 418
    case QNetworkReply::ProxyAuthenticationRequiredError: // 407
        return true;
    default:
        return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
            || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    }
}

// Qt 6.4 sometimes finishes an HTTP/1.1 answer without an error when the connection closes
// or is reset in the middle of its body (which of its handlers sees the close first decides).
// A body that is not as long as its Content-Length did not arrive whole.
bool bodyIsShort(const QNetworkReply &reply, int status, qsizetype received)
{
    if (status < 200 || status == 204 || status == 304)
        return false; // these answers have no body, whatever their headers say
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() && length.toLongLong() != received;
}

// The `error` member of an OAuth error answer (RFC 6749 section 5.2), when the body is a JSON
// object that has one made of the characters an error code may hold: the value goes into the
// log, so nothing else of the body does.
std::optional<QString> oauthErrorCode(const QByteArray &body)
{
    QJsonValue value;
    try {
        value = JSONReader::read(body);
    } catch (const JSONReaderError &) {
        return std::nullopt;
    }
    const QJsonValue error = value.toObject().value(memberError);
    if (!error.isString())
        return std::nullopt;
    const QString code = error.toString();
    constexpr qsizetype longestCode = 64;
    if (code.isEmpty() || code.size() > longestCode)
        return std::nullopt;
    for (const QChar c : code) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == u'"' || c == u'\\')
            return std::nullopt;
    }
    return code;
}

// The body of a public client's revocation request.
QByteArray revocationForm(const QString &token, const QString &tokenTypeHint)
{
    return percentEncodedPairs({
        {paramToken, token},
        {paramTokenTypeHint, tokenTypeHint},
        {paramClientID, OIDCConfig::clientID},
    });
}

} // namespace

OIDCHTTPClient::OIDCHTTPClient(QNetworkAccessManager *network, Timeouts timeouts, QObject *parent)
    : QObject(parent)
    , m_ownNetwork(network ? nullptr : std::make_unique<QNetworkAccessManager>())
    , m_network(network ? network : m_ownNetwork.get())
    , m_timeouts(timeouts)
{
}

OIDCHTTPClient::~OIDCHTTPClient()
{
    abortAll();
}

void OIDCHTTPClient::abortAll()
{
    // abort() finishes the reply at once, and its caller resumes inside it; one that sends
    // again from there is aborted in the next round.
    while (!m_inFlight.isEmpty()) {
        for (const QPointer<QNetworkReply> &reply : std::exchange(m_inFlight, {})) {
            if (!reply || reply->isFinished())
                continue;
            reply->setProperty(abortedProperty, true);
            reply->abort();
        }
    }
}

namespace {
struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};
} // namespace

QCoro::Task<std::pair<HTTPResponse, QByteArray>> OIDCHTTPClient::send(QNetworkRequest request, QByteArray verb,
                                                                      QByteArray body, std::optional<int> deadlineMs)
{
    // get() and post() rather than custom verbs: Qt gives a custom "GET" a Content-Length: 0
    // header, and follows redirects of custom verbs by other rules.
    // The coroutine resumes inside the reply's finished() signal, so the reply is released
    // with deleteLater(): deleting it there directly is a use after free in Qt.
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(verb == verbGET    ? m_network->get(request)
                                         : verb == verbPOST ? m_network->post(request, body)
                                                            : m_network->sendCustomRequest(request, verb, body));
    m_inFlight.removeIf([](const QPointer<QNetworkReply> &sent) { return !sent || sent->isFinished(); });
    m_inFlight.append(reply.get());
    if (deadlineMs) {
        // The reply is the timer's context: once it is gone the timer is too.
        QNetworkReply *const timed = reply.get();
        const int ms = *deadlineMs;
        QTimer::singleShot(ms, timed, [timed, ms] {
            if (timed->isFinished())
                return;
            timed->setProperty(deadlineProperty, ms);
            timed->abort();
        });
    }
    co_await reply.get();
    // From here on nothing of the client is used: it may be gone (its abortAll() resumed us).

    HTTPResponse response;
    response.url = reply->url();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP answer: a transfer that failed before the status line, or a URL whose
        // scheme is not HTTP (which ensureHTTP2xx refuses).
        if (reply->error() != QNetworkReply::NoError)
            throw transportError(*reply, request.transferTimeout());
        co_return std::pair{response, reply->readAll()};
    }

    response.statusCode = status.toInt();
    if (!transferSucceeded(reply->error(), *response.statusCode))
        throw transportError(*reply, request.transferTimeout());
    QByteArray data = reply->readAll();
    if (bodyIsShort(*reply, *response.statusCode, data.size())) {
        // The text Qt gives the same fault when it notices it itself.
        throw TransportError(QNetworkReply::RemoteHostClosedError,
                             QCoreApplication::translate("QHttp", "Connection closed"));
    }
    co_return std::pair{response, data};
}

void OIDCHTTPClient::ensureHTTP2xx(const HTTPResponse &response, const QByteArray &data)
{
    if (!response.statusCode)
        throw HTTPStatusError::notHTTP();
    const int code = *response.statusCode;
    if (code >= 200 && code <= 299)
        return;
    throw HTTPStatusError::unsuccessful(code, strictUtf8(data).value_or(QString()));
}

QCoro::Task<TokenPayload> OIDCHTTPClient::postForm(QUrl url, QHash<QString, QString> params)
{
    const auto [response, data] = co_await send(formRequest(url, m_timeouts.requestMs), verbPOST, formURLEncoded(params));
    ensureHTTP2xx(response, data);
    co_return TokenPayload::fromJSON(data);
}

QCoro::Task<TokenPayload> OIDCHTTPClient::exchangeCode(const QUrl &tokenEndpoint, const QString &code,
                                                        const QString &codeVerifier, const QString &redirectURI)
{
    return postForm(tokenEndpoint, {
                                       {paramGrantType, grantAuthorizationCode},
                                       {paramCode, code},
                                       {paramRedirectURI, redirectURI},
                                       {paramClientID, OIDCConfig::clientID},
                                       {paramCodeVerifier, codeVerifier},
                                   });
}

QCoro::Task<TokenPayload> OIDCHTTPClient::postRefreshToken(const QUrl &tokenEndpoint, const QString &refreshToken)
{
    return postForm(tokenEndpoint, {
                                       {paramGrantType, grantRefreshToken},
                                       {paramRefreshToken, refreshToken},
                                       {paramClientID, OIDCConfig::clientID},
                                   });
}

QCoro::Task<QByteArray> OIDCHTTPClient::fetchUserInfoData(QUrl userinfoEndpoint, QString accessToken)
{
    const auto [response, data] =
        co_await send(bearerRequest(userinfoEndpoint, accessToken, m_timeouts.requestMs), verbGET);
    ensureHTTP2xx(response, data);
    co_return data;
}

QCoro::Task<OIDCDiscovery> OIDCHTTPClient::fetchDiscovery(std::optional<int> deadlineMs)
{
    const auto [response, data] =
        co_await send(baseRequest(OIDCConfig::discoveryURL(), m_timeouts.discoveryMs), verbGET, QByteArray(), deadlineMs);
    ensureHTTP2xx(response, data);
    OIDCDiscovery discovery = OIDCDiscovery::fromJSON(data);
    // A document that names another issuer describes another provider (or was planted), and
    // one with an endpoint in clear would send the code, the verifier and the tokens readable
    // to anyone on the way: none of its endpoints is used, and no caller gets to store it.
    PKCEHelper::checkIssuer(discovery.issuer, OIDCConfig::issuer);
    discovery.requireHTTPSEndpoints();
    co_return discovery;
}

QCoro::Task<OIDCHTTPClient::RevocationAnswer> OIDCHTTPClient::revokeToken(QUrl revocationEndpoint, QString token,
                                                                         QString tokenTypeHint, int deadlineMs)
{
    const auto [response, data] = co_await send(formRequest(revocationEndpoint, m_timeouts.requestMs), verbPOST,
                                                revocationForm(token, tokenTypeHint), deadlineMs);
    if (!response.statusCode)
        throw HTTPStatusError::notHTTP();
    RevocationAnswer answer;
    answer.status = *response.statusCode;
    if (answer.status != 200)
        answer.error = oauthErrorCode(data);
    co_return answer;
}
