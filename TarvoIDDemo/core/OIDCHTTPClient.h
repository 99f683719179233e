// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCTypes.h"

#include <QCoro/QCoroTask>

#include <QHash>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

/// The client's requests to the provider: the discovery document, the token endpoint, the
/// userinfo endpoint and the revocation endpoint, over one HTTP session. A request resumes its caller on the main thread
/// with the decoded answer, or throws: TransportError when no whole answer came,
/// HTTPStatusError when it is not an HTTP answer with a 2xx status, JSONDecodingError when
/// its document does not decode. Main thread only.
///
/// Freeing the client aborts its requests still in flight: each caller resumes with a
/// TransportError (Qt's "Operation canceled") and ends, so no caller waits forever.
class OIDCHTTPClient : public QObject
{
public:
    /// Transfer (inactivity) time-outs, in milliseconds.
    struct Timeouts {
        /// The token and userinfo requests.
        int requestMs = 60000;
        /// The discovery GET: the same 60 s as every other request.
        int discoveryMs = 60000;
    };

    /// Sends over `network`, which outlives the client; when it is null, over a session of the
    /// client's own, made with it and freed with it (its network thread stopped with it).
    explicit OIDCHTTPClient(QNetworkAccessManager *network, Timeouts timeouts, QObject *parent = nullptr);
    ~OIDCHTTPClient() override;

    /// Throws HTTPStatusError unless `response` is an HTTP answer with a 2xx status.
    static void ensureHTTP2xx(const HTTPResponse &response, const QByteArray &data);

    // Coroutines take their arguments by value: a reference would dangle once the caller's
    // temporaries are gone.
    QCoro::Task<TokenPayload> postForm(QUrl url, QHash<QString, QString> params);
    /// Redeems `code`; `redirectURI` must be the one its authorization request carried.
    QCoro::Task<TokenPayload> exchangeCode(const QUrl &tokenEndpoint, const QString &code, const QString &codeVerifier,
                                           const QString &redirectURI);
    QCoro::Task<TokenPayload> postRefreshToken(const QUrl &tokenEndpoint, const QString &refreshToken);
    QCoro::Task<QByteArray> fetchUserInfoData(QUrl userinfoEndpoint, QString accessToken);
    /// GETs and decodes the discovery document; throws on a transport or HTTP failure, an
    /// undecodable document, a document whose `issuer` is not exactly OIDCConfig::issuer, and
    /// one that names an endpoint that is not https (OIDCDiscovery::requireHTTPSEndpoints).
    /// With `deadlineMs` the whole request ends after that long, answered or not, with a
    /// TransportError that says it timed out.
    QCoro::Task<OIDCDiscovery> fetchDiscovery(std::optional<int> deadlineMs = std::nullopt);

    /// What a revocation endpoint answered: its HTTP status and the OAuth `error` of its body,
    /// when the body is a JSON object with one.
    struct RevocationAnswer {
        int status = 0;
        std::optional<QString> error;
    };
    /// Asks `revocationEndpoint` to revoke `token` (RFC 7009 section 2.1) as a public client:
    /// a form with `token`, `token_type_hint` and `client_id`, and no Authorization header. The
    /// whole request ends after `deadlineMs`, answered or not. Resumes with any HTTP answer;
    /// throws TransportError when none came, HTTPStatusError when it is not HTTP.
    QCoro::Task<RevocationAnswer> revokeToken(QUrl revocationEndpoint, QString token, QString tokenTypeHint,
                                              int deadlineMs);

    /// Ends every request of this client still in flight, as freeing the client does.
    void abortAll();

private:
    /// Sends a request and waits for the whole answer, for at most `deadlineMs` when given;
    /// throws TransportError.
    QCoro::Task<std::pair<HTTPResponse, QByteArray>> send(QNetworkRequest request, QByteArray verb, QByteArray body = {},
                                                         std::optional<int> deadlineMs = std::nullopt);

    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    QNetworkAccessManager *m_network;
    Timeouts m_timeouts;
    /// The replies sent and perhaps not finished yet (finished and freed ones are dropped
    /// as new requests go out).
    QList<QPointer<QNetworkReply>> m_inFlight;
};
