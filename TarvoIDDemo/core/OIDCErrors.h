// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

/// What every error of the client has: a domain that says which part failed, a code within
/// the domain, and the description, the text the operations show to the user (what() is the
/// same text in UTF-8). Callers tell failures apart by domain and code, never by the text.
class OIDCError : public std::exception
{
public:
    const char *errorDomain() const noexcept { return m_domain; }
    int errorCode() const noexcept { return m_code; }
    QString errorDescription() const { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

protected:
    OIDCError(const char *domain, int code, const QString &description);

private:
    const char *m_domain;
    int m_code;
    QString m_description;
    QByteArray m_utf8;
};

/// An answer of the provider that is not a usable HTTP answer.
class HTTPStatusError : public OIDCError
{
public:
    static constexpr const char *domain = "HTTPStatusErrorDomain";
    enum Code {
        /// The reply is not an HTTP answer at all: "无效的 HTTP 响应".
        notHTTPResponse = 1,
        /// A status outside 200 to 299: "HTTP <status>: <body text>".
        unsuccessfulStatus = 2,
    };

    static HTTPStatusError notHTTP();
    /// `body` is the answer's text (empty when it is not UTF-8), shown whole.
    static HTTPStatusError unsuccessful(int status, const QString &body);

    Code code() const { return Code(errorCode()); }
    /// The HTTP status, for unsuccessfulStatus.
    std::optional<int> status() const { return m_status; }

private:
    HTTPStatusError(Code code, std::optional<int> status, const QString &description);

    std::optional<int> m_status;
};

/// An endpoint of the provider that cannot be used for a request.
class EndpointError : public OIDCError
{
public:
    static constexpr const char *domain = "EndpointErrorDomain";
    enum Code {
        /// The endpoint, or the request URL made from it, is not a valid URL.
        invalidURL = 1,
        /// A discovered endpoint is not an https URL with a host: "端点必须使用 HTTPS: <member>".
        notHTTPS = 2,
        /// A discovered endpoint carries user info ("https://user@host/..."), which no issuer
        /// may: "端点不得包含用户信息: <member>".
        hasUserInfo = 3,
    };

    /// `description` names the endpoint ("授权端点不是有效的 URL").
    EndpointError(Code code, const QString &description);
    Code code() const { return Code(errorCode()); }
};
