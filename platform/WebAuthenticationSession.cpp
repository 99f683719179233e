// SPDX-License-Identifier: MIT
#include "WebAuthenticationSession.h"

WebAuthenticationSessionError::WebAuthenticationSessionError(Code code, const QString &description)
    : m_code(code)
    , m_description(description)
    , m_utf8(description.toUtf8())
{
}

WebAuthenticationSession::WebAuthenticationSession(const QUrl &url, const QString &callbackURLScheme,
                                                   Completion completion, QObject *parent)
    : QObject(parent)
    , m_url(url)
    , m_callbackScheme(callbackURLScheme)
    , m_completion(std::move(completion))
{
}

WebAuthenticationSession::~WebAuthenticationSession() = default;

// Placeholder until the browser layer lands: no browser can be started.
bool WebAuthenticationSession::start()
{
    return false;
}

void WebAuthenticationSession::cancel()
{
    complete(std::nullopt,
             std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::canceledLogin,
                                                                   QStringLiteral("已取消"))));
}

void WebAuthenticationSession::complete(std::optional<QUrl> callbackURL, std::exception_ptr error)
{
    if (m_completed)
        return;
    m_completed = true;
    // The completion may destroy this session; move it out first.
    Completion completion = std::move(m_completion);
    if (completion)
        completion(std::move(callbackURL), std::move(error));
}
