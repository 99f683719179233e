// SPDX-License-Identifier: MIT
#include "WebAuthenticationSession.h"

#include <QCoreApplication>
#include <QThread>

#include <coroutine>
#include <memory>
#include <utility>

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

std::exception_ptr sessionError(WebAuthenticationSessionError::Code code)
{
    return std::make_exception_ptr(WebAuthenticationSessionError(code));
}

// What a session reported to authenticate(), and the one caller waiting for it.
struct Outcome {
    std::optional<QUrl> callbackURL;
    std::exception_ptr error;
    /// The outcome is settled; later reports are ignored.
    bool settled = false;
    /// The suspended caller, once it waits.
    std::coroutine_handle<> waiter;
};

// Suspends the caller until the outcome is settled (at once when it already is).
class OutcomeAwaiter
{
public:
    explicit OutcomeAwaiter(std::shared_ptr<Outcome> outcome)
        : m_outcome(std::move(outcome))
    {
    }

    bool await_ready() const noexcept { return m_outcome->settled; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_outcome->waiter = waiter; }
    QUrl await_resume() const
    {
        if (m_outcome->error)
            std::rethrow_exception(m_outcome->error);
        return *m_outcome->callbackURL;
    }

private:
    std::shared_ptr<Outcome> m_outcome;
};

// The completion that settles `outcome` once and resumes its caller.
WebAuthenticationSession::Completion settling(std::shared_ptr<Outcome> outcome)
{
    return [outcome](std::optional<QUrl> callbackURL, std::exception_ptr error) {
        if (outcome->settled)
            return;
        outcome->settled = true;
        if (error)
            outcome->error = error;
        else if (callbackURL)
            outcome->callbackURL = std::move(callbackURL);
        else
            outcome->error = sessionError(WebAuthenticationSessionError::noCallbackURL);
        if (const auto waiter = std::exchange(outcome->waiter, {}))
            waiter.resume();
    };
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

WebAuthenticationSession::WebAuthenticationSession(const QUrl &url, const QString &callbackURLScheme, QObject *parent)
    : QObject(parent)
    , m_url(url)
    , m_callbackScheme(callbackURLScheme)
{
}

WebAuthenticationSession::~WebAuthenticationSession() = default;

QCoro::Task<QUrl> WebAuthenticationSession::authenticate()
{
    // After the wait only the outcome is touched: the session may be gone by then.
    auto outcome = std::make_shared<Outcome>();
    setCompletion(settling(outcome));
    // A session that reported from inside a start that then failed has had its say.
    if (!start() && !outcome->settled) {
        outcome->settled = true;
        outcome->error = sessionError(WebAuthenticationSessionError::sessionNotStarted);
    }
    co_return co_await OutcomeAwaiter(outcome);
}

void WebAuthenticationSession::cancel()
{
    complete(std::nullopt, sessionError(WebAuthenticationSessionError::canceledLogin));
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
