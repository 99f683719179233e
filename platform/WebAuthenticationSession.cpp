// SPDX-License-Identifier: MIT
#include "WebAuthenticationSession.h"

#include "CallbackRoute.h"
#include "WebAuthSheet.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QList>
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
    }
    return QStringLiteral("浏览器会话出错");
}

WebAuthenticationSession::URLOpener &urlOpener()
{
    static WebAuthenticationSession::URLOpener opener;
    return opener;
}

bool openInBrowser(const QUrl &url)
{
    const auto &opener = urlOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

/// Running sessions, oldest first. Main thread only.
QList<WebAuthenticationSession *> &runningSessions()
{
    static QList<WebAuthenticationSession *> sessions;
    return sessions;
}

} // namespace

// --- errors ---------------------------------------------------------------------------------

WebAuthenticationSessionError::WebAuthenticationSessionError(Code code, const QString &description)
    : m_code(code)
    , m_description(description)
    , m_utf8(description.toUtf8())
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

// Destroying a running session calls no completion. It leaves the running list, so no later URL is
// offered to a dead pointer.
WebAuthenticationSession::~WebAuthenticationSession()
{
    endPresentation();
}

WebAuthenticationSession::URLOpener WebAuthenticationSession::setURLOpener(URLOpener opener)
{
    return std::exchange(urlOpener(), std::move(opener));
}

bool WebAuthenticationSession::start()
{
    // A session gets one start: a refused start and a cancel() before the start both set
    // m_completed, so they lead here too.
    if (m_started || m_completed) {
        // The session that runs (or ended) stays as it is.
        m_startError = WebAuthenticationSessionError(WebAuthenticationSessionError::presentationContextInvalid);
        return false;
    }
    m_started = true;

    // The browser is opened last, because an opened page cannot be taken back: by then the anchor,
    // the callback route and the sheet are at hand.
    QWindow *anchor = m_contextProvider ? m_contextProvider->presentationAnchor(this) : nullptr;
    if (!anchor)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    CallbackRoute *route = CallbackRoute::active();
    if (!route)
        return refuseStart(WebAuthenticationSessionError::callbackRouteUnavailable);
    std::unique_ptr<WebAuthSheet> sheet = WebAuthSheet::create(anchor);
    if (!sheet)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    // If this fails, the local unique_ptr destroys the unshown sheet, and the session has not yet
    // joined the running list, so nothing needs undoing.
    if (!openInBrowser(m_url))
        return refuseStart(WebAuthenticationSessionError::browserUnavailable);

    // One connection per route, shared by all sessions: each URL goes to one session.
    static QPointer<CallbackRoute> connectedRoute;
    // The QPointer turns null when its route is destroyed, so a new route is connected even at the
    // same address. Connecting on every start would deliver one URL several times.
    if (connectedRoute != route) {
        connectedRoute = route;
        connect(route, &CallbackRoute::callbackReceived, route, &WebAuthenticationSession::deliverCallbackURL);
    }
    runningSessions().append(this);

    // Cancelling runs from the event loop: the completion may destroy this session and
    // with it the sheet, which must not happen inside the sheet's own event handling.
    connect(sheet.get(), &WebAuthSheet::cancelRequested, this, &WebAuthenticationSession::cancel, Qt::QueuedConnection);
    m_anchor = anchor;
    m_sheet = std::move(sheet);
    m_sheet->show();
    return true;
}

// Also works before start(): the completion gets canceledLogin and a later start() is refused.
// Once the session has completed, it does nothing.
void WebAuthenticationSession::cancel()
{
    complete(std::nullopt, std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::canceledLogin)));
}

// Returns false so that start() can pass it straight on. The reason goes to startError() only; the
// completion is not called.
bool WebAuthenticationSession::refuseStart(WebAuthenticationSessionError::Code code)
{
    m_startError = WebAuthenticationSessionError(code);
    // A refused start ends the session: later reports have no effect.
    m_completed = true;
    return false;
}

void WebAuthenticationSession::deliverCallbackURL(const QUrl &url)
{
    // The newest session is the page the user saw last.
    const QList<WebAuthenticationSession *> sessions = runningSessions();
    // Goes over a copy, since a session that takes the URL removes itself from the live list. A
    // URL that no session takes is dropped.
    for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
        if ((*it)->offerCallbackURL(url))
            return;
    }
}

bool WebAuthenticationSession::offerCallbackURL(const QUrl &url)
{
    if (m_completed || !runningSessions().contains(this))
        return false;
    if (url.scheme().compare(m_callbackScheme, Qt::CaseInsensitive) != 0)
        return false;
    // Measures the percent-encoded form: an "é" in the path counts as %C3%A9, six bytes. A URL of
    // exactly the limit is taken.
    if (url.toEncoded().size() > CallbackRoute::maxPayloadLength)
        return false;
    // Must come before complete(), whose completion may destroy this session and m_anchor with it.
    // No member is touched after that call.
    CallbackRoute::bringToFront(m_anchor);
    complete(url, nullptr);
    return true;
}

void WebAuthenticationSession::endPresentation()
{
    // Both steps do nothing when repeated or when the session never ran, so complete() and the
    // destructor can each call this.
    runningSessions().removeAll(this);
    m_sheet.reset();
}

void WebAuthenticationSession::complete(std::optional<QUrl> callbackURL, std::exception_ptr error)
{
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    if (m_completed)
        return;
    // Set before the sheet goes and the completion runs, so a cancel() or a callback URL arriving
    // from inside them finds the session ended.
    m_completed = true;
    endPresentation();
    // The completion may destroy this session; move it out first.
    Completion completion = std::move(m_completion);
    // Calling an empty std::function would throw, so a session without a completion just ends.
    if (completion)
        completion(std::move(callbackURL), std::move(error));
}
