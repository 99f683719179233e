// SPDX-License-Identifier: MIT
#include "SystemBrowserSession.h"

#include "CallbackMessage.h"
#include "CallbackRoute.h"
#include "WebAuthSheet.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QList>
#include <QThread>

namespace {

// A function-local static is built on first use, so the opener exists even when another static
// initializer asks for it. The reference lets setURLOpener() replace the stored value in place.
SystemBrowserSession::URLOpener &urlOpener()
{
    static SystemBrowserSession::URLOpener opener;
    return opener;
}

bool openInBrowser(const QUrl &url)
{
    const auto &opener = urlOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

/// Running sessions, oldest first. Main thread only.
QList<SystemBrowserSession *> &runningSessions()
{
    static QList<SystemBrowserSession *> sessions;
    return sessions;
}

} // namespace

// --- the session ------------------------------------------------------------------------------

SystemBrowserSession::SystemBrowserSession(const QUrl &url, const QString &callbackURLScheme, Completion completion,
                                           QObject *parent)
    : WebAuthenticationSession(url, callbackURLScheme, std::move(completion), parent)
{
}

SystemBrowserSession::~SystemBrowserSession()
{
    // The running list holds raw pointers, so the session must leave it before its memory goes;
    // otherwise the next callback URL would be offered to a destroyed object.
    endPresentation();
}

SystemBrowserSession::URLOpener SystemBrowserSession::setURLOpener(URLOpener opener)
{
    return std::exchange(urlOpener(), std::move(opener));
}

bool SystemBrowserSession::start()
{
    if (m_started || isCompleted()) {
        // The session that runs (or ended) stays as it is.
        setStartError(WebAuthenticationSessionError(WebAuthenticationSessionError::presentationContextInvalid));
        return false;
    }
    // Set ahead of the checks below, so a refused start uses the session up too: a second start()
    // ends in presentationContextInvalid, and a retry needs a new session.
    m_started = true;

    QWindow *anchor = presentationContextProvider() ? presentationContextProvider()->presentationAnchor(this) : nullptr;
    if (!anchor)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    CallbackRoute *route = CallbackRoute::active();
    if (!route)
        return refuseStart(WebAuthenticationSessionError::callbackRouteUnavailable);
    // Held in a local until the browser has opened, so an early return destroys the sheet and
    // leaves m_sheet empty.
    std::unique_ptr<WebAuthSheet> sheet = WebAuthSheet::create(anchor);
    if (!sheet)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    // Opened only once the anchor, route and sheet exist, so no page appears whose result could
    // not come back.
    if (!openInBrowser(url()))
        return refuseStart(WebAuthenticationSessionError::browserUnavailable);

    // One connection per route, shared by all sessions: each URL goes to one session.
    static QPointer<CallbackRoute> connectedRoute;
    // The QPointer turns null when its route is destroyed, so a later route is connected even if
    // it reuses the address. Connecting the same route twice would deliver each URL twice.
    if (connectedRoute != route) {
        connectedRoute = route;
        connect(route, &CallbackRoute::callbackReceived, route, &SystemBrowserSession::deliverCallbackURL);
    }
    runningSessions().append(this);

    // Cancelling runs from the event loop: the completion may destroy this session and
    // with it the sheet, which must not happen inside the sheet's own event handling.
    connect(sheet.get(), &WebAuthSheet::cancelRequested, this, &SystemBrowserSession::cancel, Qt::QueuedConnection);
    m_anchor = anchor;
    m_sheet = std::move(sheet);
    m_sheet->show();
    return true;
}

void SystemBrowserSession::deliverCallbackURL(const QUrl &url)
{
    // The newest session is the page the user saw last.
    const QList<SystemBrowserSession *> sessions = runningSessions();
    // Walks a copy, because a completion may destroy sessions and so change the running list. With
    // A started before B, B is asked first and A only if B declines.
    for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
        if ((*it)->offerCallbackURL(url))
            return;
    }
}

bool SystemBrowserSession::offerCallbackURL(const QUrl &url)
{
    if (isCompleted() || !runningSessions().contains(this))
        return false;
    // QUrl lower-cases its scheme while the session keeps the caller's spelling, so "MyApp" still
    // has to match "myapp:/done".
    if (url.scheme().compare(callbackURLScheme(), Qt::CaseInsensitive) != 0)
        return false;
    // The limit counts percent-encoded bytes: "é" in a path becomes %C3%A9 and counts as six. A
    // URL of exactly the maximum length is accepted.
    if (url.toEncoded().size() > CallbackMessage::maxPayloadLength)
        return false;
    // Comes before complete(), whose completion may destroy this session; no member may be touched
    // after that call.
    CallbackRoute::bringToFront(m_anchor);
    complete(url, nullptr);
    return true;
}

// Can be repeated: removing an absent entry and resetting an empty pointer do nothing, so the
// destructor may call it after the session has ended.
void SystemBrowserSession::endPresentation()
{
    runningSessions().removeAll(this);
    m_sheet.reset();
}

WebAuthenticationSessionFactory SystemBrowserSession::factory()
{
    return [](const QUrl &url, const QString &scheme, Completion done) {
        return std::make_unique<SystemBrowserSession>(url, scheme, std::move(done));
    };
}

// --- the window -------------------------------------------------------------------------------

WebAuthContextProvider::~WebAuthContextProvider() = default;

QWindow *WebAuthContextProvider::presentationAnchor(WebAuthenticationSession *)
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        if (window->isActive())
            return window;
    }
    if (!windows.isEmpty())
        return windows.first();
    // Created once and kept, so repeated calls get the same window. The provider owns it, and the
    // returned pointer dies with the provider.
    if (!m_fallback)
        m_fallback = std::make_unique<QWindow>();
    return m_fallback.get();
}
