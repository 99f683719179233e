// SPDX-License-Identifier: MIT
#include "OIDCErrors.h"

// Keeps the UTF-8 bytes as a member because what() returns a pointer into them. `domain` is stored
// as a bare pointer, so it must outlive the error, as a string literal does.
OIDCError::OIDCError(const char *domain, int code, const QString &description)
    : m_domain(domain)
    , m_code(code)
    , m_description(description)
    , m_utf8(description.toUtf8())
{
}

HTTPStatusError::HTTPStatusError(Code code, std::optional<int> status, const QString &description)
    : OIDCError(domain, code, description)
    , m_status(status)
{
}

HTTPStatusError HTTPStatusError::notHTTP()
{
    return HTTPStatusError(notHTTPResponse, std::nullopt, QStringLiteral("无效的 HTTP 响应"));
}

HTTPStatusError HTTPStatusError::unsuccessful(int status, const QString &body)
{
    // Status 404 with body "gone" reads "HTTP 404: gone"; an empty body leaves nothing after the
    // colon and space.
    return HTTPStatusError(unsuccessfulStatus, status, QStringLiteral("HTTP ") + QString::number(status) + QStringLiteral(": ") + body);
}

EndpointError::EndpointError(Code code, const QString &description)
    : OIDCError(domain, code, description)
{
}
