// SPDX-License-Identifier: MIT
#include "WebAuthenticationSession.h"

#include <QCoreApplication>
#include <QThread>

namespace {

QString describe(WebAuthenticationSessionError::Code code)
{
    switch (code) {
    case WebAuthenticationSessionError::canceledLogin:
        return QStringLiteral("已取消浏览器中的页面");
    case WebAuthenticationSessionError::presentationContextNotProvided:
        return QStringLiteral("没有可显示浏览器会话的应用窗口");
    case WebAuthenticationSessionError::presentationContextInvalid:
        return QStringLiteral("浏览器会话已经启动过，不能再次启动");
    case WebAuthenticationSessionError::browserUnavailable:
        return QStringLiteral("无法打开系统浏览器");
    case WebAuthenticationSessionError::callbackRouteUnavailable:
        return QStringLiteral("无法接收浏览器返回本应用的回调");
    case WebAuthenticationSessionError::sessionNotStarted:
        return QStringLiteral("无法启动 ASWebAuthenticationSession");
    case WebAuthenticationSessionError::noCallbackURL:
        return QStringLiteral("未收到回调 URL");
    }
    return QStringLiteral("浏览器会话出错");
}

} // namespace

// --- errors ---------------------------------------------------------------------------------

WebAuthenticationSessionError::WebAuthenticationSessionError(Code code, const QString &description)
    : OIDCError(domain, code, description)
{
}

WebAuthenticationSessionError::WebAuthenticationSessionError(Code code)
    : WebAuthenticationSessionError(code, describe(code))
{
}

// --- the session ------------------------------------------------------------------------------

WebAuthenticationSession::WebAuthenticationSession(const QUrl &url, const QString &callbackURLScheme,
                                                   Completion completion, QObject *parent)
    : QObject(parent)
    , m_url(url)
    , m_callbackScheme(callbackURLScheme)
    , m_completion(std::move(completion))
{
}

WebAuthenticationSession::~WebAuthenticationSession() = default;

void WebAuthenticationSession::cancel()
{
    complete(std::nullopt, std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::canceledLogin)));
}

bool WebAuthenticationSession::refuseStart(WebAuthenticationSessionError::Code code)
{
    m_startError = WebAuthenticationSessionError(code);
    m_completed = true;
    return false;
}

void WebAuthenticationSession::complete(std::optional<QUrl> callbackURL, std::exception_ptr error)
{
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    if (m_completed)
        return;
    m_completed = true;
    endPresentation();
    // The completion may destroy this session; move it out first.
    Completion completion = std::move(m_completion);
    if (completion)
        completion(std::move(callbackURL), std::move(error));
}
