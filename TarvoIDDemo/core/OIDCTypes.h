// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCErrors.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>
#include <utility>

/// A JSON answer that does not have the members a record needs (or is not JSON at all).
class JSONDecodingError : public OIDCError
{
public:
    static constexpr const char *domain = "JSONDecodingErrorDomain";
    enum Code { missingOrInvalidMember = 1 };

    explicit JSONDecodingError(const QString &description);
};

/// A request that got no HTTP answer: refused, name resolution, TLS, time-out, reset.
/// Its description is Qt's error text.
/// Its code is Qt's network error.
class TransportError : public OIDCError
{
public:
    static constexpr const char *domain = "TransportErrorDomain";

    TransportError(QNetworkReply::NetworkError code, const QString &description, bool timedOut = false);
    QNetworkReply::NetworkError code() const { return QNetworkReply::NetworkError(errorCode()); }
    /// The transfer time-out ended the request (Qt reports it as OperationCanceledError).
    bool timedOut() const { return m_timedOut; }

private:
    bool m_timedOut;
};

/// What ensureHTTP2xx judges of an answer: its HTTP status, when it was an HTTP answer.
struct HTTPResponse {
    /// Absent when the answer was not an HTTP answer.
    std::optional<int> statusCode;
    QUrl url;
};

/// Names and values of a request URL's query or of a form body, in the order they are written.
using ParameterPairs = QList<std::pair<QString, QString>>;

/// "name=value" for each pair, joined by "&", in order: a request URL's query and a form body
/// alike. Names and values are UTF-8 with every byte except A-Z a-z 0-9 - . _ ~
/// percent-encoded, so that a parser reads back exactly the text given ("+", "&", "=", "%",
/// spaces and non-ASCII characters included; a space is %20, a "+" is %2B).
QByteArray percentEncodedPairs(const ParameterPairs &pairs);

/// The body of an application/x-www-form-urlencoded request: percentEncodedPairs() of the
/// hash's entries, in the hash's order.
QByteArray formURLEncoded(const QHash<QString, QString> &params);

/// `bytes` as UTF-8 text, kept exactly (a leading byte order mark included); absent when they
/// are not valid UTF-8.
std::optional<QString> strictUtf8(const QByteArray &bytes);

/// The part of the provider's discovery document the client keeps.
struct OIDCDiscovery {
    QString issuer;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl userinfoEndpoint;
    std::optional<QUrl> endSessionEndpoint;
    /// `revocation_endpoint` (RFC 7009): where a sign-out revokes the tokens it forgets.
    std::optional<QUrl> revocationEndpoint;
    /// `authorization_response_iss_parameter_supported` (RFC 9207): the provider puts `iss` in
    /// every authorization response, so a callback without one is refused. False when the
    /// document does not say so.
    bool authorizationResponseIssParameterSupported = false;

    /// Decodes a discovery document; throws JSONDecodingError.
    static OIDCDiscovery fromJSON(const QByteArray &json);

    /// Throws EndpointError::notHTTPS, naming the member, for the first of the authorization,
    /// token, userinfo, end-session and revocation endpoints that is not an https URL with a
    /// host: the code, the verifier and the tokens never travel in clear. EndpointError::hasUserInfo
    /// for the first that carries user info, which the issuer may not either.
    void requireHTTPSEndpoints() const;

    friend bool operator==(const OIDCDiscovery &, const OIDCDiscovery &) = default;
};

/// One answer of the token endpoint.
struct TokenPayload {
    QString accessToken;
    std::optional<QString> refreshToken;
    std::optional<QString> idToken;
    /// Seconds.
    std::optional<double> expiresIn;

    /// Decodes a token answer; throws JSONDecodingError.
    static TokenPayload fromJSON(const QByteArray &json);

    friend bool operator==(const TokenPayload &, const TokenPayload &) = default;
};

/// The outcome of the last server probe.
class ServerProbeState
{
    Q_GADGET
    /// "online", "offline" or "checking".
    Q_PROPERTY(Case kind READ kind CONSTANT)
    /// Whole milliseconds, at least 1, when online; 0 otherwise.
    Q_PROPERTY(qint64 latencyMs READ latencyMs CONSTANT)
    /// The error's description when offline; empty otherwise.
    Q_PROPERTY(QString reason READ reason CONSTANT)

public:
    enum class Case { online, offline, checking };
    Q_ENUM(Case)

    /// checking
    ServerProbeState() = default;
    static ServerProbeState online(qint64 latencyMs) { return ServerProbeState(Case::online, latencyMs, {}); }
    static ServerProbeState offline(const QString &reason) { return ServerProbeState(Case::offline, 0, reason); }
    static ServerProbeState checking() { return {}; }

    Case kind() const { return m_case; }
    qint64 latencyMs() const { return m_latencyMs; }
    QString reason() const { return m_reason; }

    /// The same case with equal payloads.
    friend bool operator==(const ServerProbeState &, const ServerProbeState &) = default;

private:
    ServerProbeState(Case c, qint64 latencyMs, QString reason)
        : m_case(c), m_latencyMs(latencyMs), m_reason(std::move(reason)) {}

    Case m_case = Case::checking;
    qint64 m_latencyMs = 0;
    QString m_reason;
};
Q_DECLARE_METATYPE(ServerProbeState)
