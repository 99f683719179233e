// SPDX-License-Identifier: MIT
// The manager's HTTP side towards the provider: discovery, token and userinfo endpoints.
#include "OIDCAuthManager.h"

#include "OIDCConfig.h"
#include "PKCEHelper.h"

#include <QCoro/QCoroNetworkReply>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>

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

// g++ 12 cannot compile an array initialiser inside a coroutine body ("array used as
// initializer"): QStringLiteral, QByteArrayLiteral and braced initializer lists. The
// coroutines use these constants and plain functions instead.
const QByteArray verbGET = QByteArrayLiteral("GET");
const QByteArray verbPOST = QByteArrayLiteral("POST");

QNetworkRequest formRequest(const QUrl &url, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    return request;
}

QNetworkRequest bearerRequest(const QUrl &url, const QString &accessToken, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + accessToken.toUtf8());
    return request;
}

TransportError transportError(const QNetworkReply &reply, int timeoutMs)
{
    // Nothing here aborts a request, so a cancelled one was ended by the transfer time-out.
    if (reply.error() == QNetworkReply::OperationCanceledError)
        return TransportError(reply.error(), QStringLiteral("Request timed out: no data for %1 ms").arg(timeoutMs), true);
    return TransportError(reply.error(), reply.errorString());
}

// application/x-www-form-urlencoded: every byte of the UTF-8 text except the unreserved
// characters (A-Z a-z 0-9 - . _ ~) is percent-encoded, so "+", "&", "=", "%" and spaces
// reach the provider's form parser unchanged.
QByteArray formEncode(const QHash<QString, QString> &params)
{
    QByteArray body;
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        if (!body.isEmpty())
            body += '&';
        body += it.key().toUtf8().toPercentEncoding() + '=' + it.value().toUtf8().toPercentEncoding();
    }
    return body;
}

// The body as UTF-8 text, whole (a leading byte order mark included); bytes that are not
// valid UTF-8 give the empty text.
QString strictUtf8(const QByteArray &data)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(data);
    return decoder.hasError() ? QString() : text;
}

} // namespace

QNetworkAccessManager *OIDCAuthManager::sharedNetworkAccessManager()
{
    // Lives as long as the process, on the main thread, like the platform's shared session.
    static QNetworkAccessManager *shared = new QNetworkAccessManager;
    return shared;
}

QNetworkAccessManager *OIDCAuthManager::network() const
{
    return m_env.network ? m_env.network : sharedNetworkAccessManager();
}

QCoro::Task<std::pair<HTTPResponse, QByteArray>> OIDCAuthManager::send(QNetworkRequest request, QByteArray verb,
                                                                       QByteArray body)
{
    std::unique_ptr<QNetworkReply> reply(network()->sendCustomRequest(request, verb, body));
    co_await reply.get();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            throw transportError(*reply, request.transferTimeout());
    } else if (reply->error() != QNetworkReply::NoError && reply->error() > QNetworkReply::UnknownProxyError
               && reply->error() < QNetworkReply::ContentAccessDenied) {
        // A connection lost after the status line: the answer is incomplete.
        throw transportError(*reply, request.transferTimeout());
    }

    HTTPResponse response;
    if (status.isValid())
        response.statusCode = status.toInt();
    response.url = reply->url();
    co_return std::pair{response, reply->readAll()};
}

void OIDCAuthManager::ensureHTTP2xx(const HTTPResponse &response, const QByteArray &data)
{
    if (!response.statusCode)
        throw PKCEError::invalidClaim(QStringLiteral("无效的 HTTP 响应"));
    const int code = *response.statusCode;
    if (code >= 200 && code <= 299)
        return;
    throw PKCEError::invalidClaim(QStringLiteral("HTTP ") + QString::number(code) + QStringLiteral(": ")
                                  + strictUtf8(data));
}

QCoro::Task<TokenPayload> OIDCAuthManager::postForm(QUrl url, QHash<QString, QString> params)
{
    const auto [response, data] = co_await send(formRequest(url, m_env.requestTimeoutMs), verbPOST, formEncode(params));
    ensureHTTP2xx(response, data);
    co_return TokenPayload::fromJSON(data);
}

QCoro::Task<TokenPayload> OIDCAuthManager::exchangeCode(const QUrl &tokenEndpoint, const QString &code,
                                                        const QString &codeVerifier)
{
    return postForm(tokenEndpoint, {
                                       {paramGrantType, grantAuthorizationCode},
                                       {paramCode, code},
                                       {paramRedirectURI, OIDCConfig::redirectURI},
                                       {paramClientID, OIDCConfig::clientID},
                                       {paramCodeVerifier, codeVerifier},
                                   });
}

QCoro::Task<TokenPayload> OIDCAuthManager::postRefreshToken(const QUrl &tokenEndpoint, const QString &refreshToken)
{
    return postForm(tokenEndpoint, {
                                       {paramGrantType, grantRefreshToken},
                                       {paramRefreshToken, refreshToken},
                                       {paramClientID, OIDCConfig::clientID},
                                   });
}

QCoro::Task<QByteArray> OIDCAuthManager::fetchUserInfoData(QUrl userinfoEndpoint, QString accessToken)
{
    const auto [response, data] =
        co_await send(bearerRequest(userinfoEndpoint, accessToken, m_env.requestTimeoutMs), verbGET);
    ensureHTTP2xx(response, data);
    co_return data;
}

QCoro::Task<OIDCDiscovery> OIDCAuthManager::fetchDiscovery()
{
    QNetworkRequest request(OIDCConfig::discoveryURL());
    request.setTransferTimeout(m_env.discoveryTimeoutMs);
    const auto [response, data] = co_await send(request, verbGET);
    ensureHTTP2xx(response, data);
    co_return OIDCDiscovery::fromJSON(data);
}
