// SPDX-License-Identifier: MIT
#include "SystemBrowserSession.h"

#include "CallbackMessage.h"
#include "CallbackRoute.h"
#include "WebAuthSheet.h"
#include "WindowActivation.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlEngine>

// --- what the sessions share ------------------------------------------------------------------

SystemBrowser::SystemBrowser(CallbackRoute *route, URLOpener openURL, QObject *parent)
    : QObject(parent)
    , m_route(route)
    , m_openURL(std::move(openURL))
{
    // One connection for all sessions: each URL goes to one session.
    if (route)
        connect(route, &CallbackRoute::callbackReceived, this, &SystemBrowser::deliverCallbackURL);
}

// Sessions that outlive the browser run on without it (their pointer to it is guarded) and
// take no more URLs.
SystemBrowser::~SystemBrowser() = default;

std::unique_ptr<SystemBrowserSession> SystemBrowser::makeSession(const QUrl &url, const QString &callbackURLScheme,
                                                                 RedirectRoute *route)
{
    return std::make_unique<SystemBrowserSession>(this, url, callbackURLScheme, route);
}

WebAuthenticationSessionFactory SystemBrowser::factory(std::shared_ptr<SystemBrowser> browser)
{
    return [browser](const QUrl &url, RedirectRoute &route) -> std::unique_ptr<WebAuthenticationSession> {
        return browser->makeSession(url, route.callbackURLScheme(), &route);
    };
}

CallbackRoute *SystemBrowser::listeningRoute() const
{
    return m_route && m_route->isListening() ? m_route.data() : nullptr;
}

bool SystemBrowser::open(const QUrl &url) const
{
    return m_openURL ? m_openURL(url) : QDesktopServices::openUrl(url);
}

QQmlEngine *SystemBrowser::sheetEngine()
{
    // It goes with this browser, and with it the sheet windows it owns, while the
    // application object still exists: a window cannot be destroyed after it.
    if (!m_sheetEngine)
        m_sheetEngine = new QQmlEngine(this);
    return m_sheetEngine;
}

void SystemBrowser::deliverCallbackURL(const QUrl &url)
{
    // The newest session is the page the user saw last.
    const QList<SystemBrowserSession *> sessions = m_running;
    for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
        if ((*it)->offerCallbackURL(url)) {
            if (m_route)
                m_route->markCallbackTaken();
            return;
        }
    }
}

// --- the session ------------------------------------------------------------------------------

SystemBrowserSession::SystemBrowserSession(SystemBrowser *browser, const QUrl &url, const QString &callbackURLScheme,
                                           RedirectRoute *route, QObject *parent)
    : WebAuthenticationSession(url, callbackURLScheme, parent)
    , m_browser(browser)
    , m_route(route)
{
}

bool SystemBrowserSession::comesBackByAppScheme() const
{
    return callbackURLScheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0
        && callbackURLScheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
}

SystemBrowserSession::~SystemBrowserSession()
{
    endPresentation();
}

bool SystemBrowserSession::start()
{
    if (m_started || isCompleted()) {
        // The session that runs (or ended) stays as it is.
        setStartError(WebAuthenticationSessionError(WebAuthenticationSessionError::presentationContextInvalid));
        return false;
    }
    m_started = true;

    QWindow *anchor = presentationContextProvider() ? presentationContextProvider()->presentationAnchor(this) : nullptr;
    if (!anchor)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    if (!m_browser || (comesBackByAppScheme() ? !m_browser->listeningRoute() : !m_route))
        return refuseStart(WebAuthenticationSessionError::callbackRouteUnavailable);
    SystemBrowser *browser = m_browser;
    std::unique_ptr<WebAuthSheet> sheet = WebAuthSheet::create(anchor, [browser] { return browser->sheetEngine(); });
    if (!sheet)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    if (!m_browser->open(url()))
        return refuseStart(WebAuthenticationSessionError::browserUnavailable);
    m_browser->m_running.append(this);
    if (m_route)
        m_route->setCallbackTaker([this](const QUrl &callbackURL) { return takeCallbackURL(callbackURL); });

    // Cancelling runs from the event loop: the completion may destroy this session and
    // with it the sheet, which must not happen inside the sheet's own event handling.
    connect(sheet.get(), &WebAuthSheet::cancelRequested, this, &SystemBrowserSession::cancel, Qt::QueuedConnection);
    m_anchor = anchor;
    m_sheet = std::move(sheet);
    m_sheet->show();
    return true;
}

bool SystemBrowserSession::offerCallbackURL(const QUrl &url)
{
    return comesBackByAppScheme() && takeCallbackURL(url);
}

bool SystemBrowserSession::takeCallbackURL(const QUrl &url)
{
    if (isCompleted() || !m_browser || !m_browser->m_running.contains(this))
        return false;
    if (url.scheme().compare(callbackURLScheme(), Qt::CaseInsensitive) != 0)
        return false;
    if (url.toEncoded().size() > CallbackMessage::maxPayloadLength)
        return false;
    // By the app's scheme the route holds the launcher's activation token; a loopback
    // redirect comes from the browser itself, with none.
    if (m_browser && m_browser->m_route)
        m_browser->m_route->bringToFront(m_anchor);
    else
        WindowActivation::activate(m_anchor, {});
    complete(url, nullptr);
    return true;
}

void SystemBrowserSession::endPresentation()
{
    if (m_route)
        m_route->setCallbackTaker({});
    if (m_browser)
        m_browser->m_running.removeAll(this);
    m_sheet.reset();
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
    if (!m_fallback)
        m_fallback = std::make_unique<QWindow>();
    return m_fallback.get();
}
