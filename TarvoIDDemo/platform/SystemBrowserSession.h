// SPDX-License-Identifier: MIT
#pragma once

#include "RedirectRoute.h"
#include "WebAuthenticationSession.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class CallbackRoute;
class QQmlEngine;
class QWindow;
class SystemBrowserSession;
class WebAuthSheet;

/// What the desktop's browser sessions share: the callback route their URLs come back by,
/// how a page is opened, and which sessions run. The app makes one with its route and hands
/// its factory to the manager; each session keeps a guarded pointer to it, and without it (or
/// without a listening route) refuses to start.
class SystemBrowser : public QObject
{
    Q_OBJECT

public:
    /// Opens a page in the user's browser; true when the browser was started.
    using URLOpener = std::function<bool(const QUrl &url)>;

    /// Sessions whose callbacks come from `route` (not owned) while it listens. An empty
    /// `openURL` opens pages in the system browser (QDesktopServices); tests and benchmarks
    /// hand in a browser of their own.
    explicit SystemBrowser(CallbackRoute *route, URLOpener openURL = {}, QObject *parent = nullptr);
    ~SystemBrowser() override;

    /// A session of this browser, not started, taking its callback from `route` (not owned;
    /// null for one of the app's scheme with no route of its own).
    std::unique_ptr<SystemBrowserSession> makeSession(const QUrl &url, const QString &callbackURLScheme,
                                                      RedirectRoute *route = nullptr);
    /// Makes sessions of `browser`, for the manager; the factory keeps the browser.
    static WebAuthenticationSessionFactory factory(std::shared_ptr<SystemBrowser> browser);

private:
    friend class SystemBrowserSession;

    /// The route while it listens, else null.
    CallbackRoute *listeningRoute() const;
    bool open(const QUrl &url) const;
    /// Where sheets over an anchor without a QML engine of its own run, made when first needed.
    QQmlEngine *sheetEngine();
    /// Hands a URL of the route to the newest running session that takes it.
    void deliverCallbackURL(const QUrl &url);

    QPointer<CallbackRoute> m_route;
    URLOpener m_openURL;
    /// Running sessions, oldest first.
    QList<SystemBrowserSession *> m_running;
    QPointer<QQmlEngine> m_sheetEngine;
};

/// Browser-based sign-in: shows a URL in the user's browser and completes once with the
/// first URL of `callbackURLScheme` that reaches the app, or with an error.
///
/// The page opens in the system browser (an external user agent, as RFC 8252 asks of native
/// apps), so the user's passkeys, security keys and phone sign-in are there. A system browser
/// cannot be asked for a private session: prefersEphemeralWebBrowserSession is recorded but
/// has no effect, and callers pass false.
///
/// The browser's redirect to the app's own scheme reaches the app through its desktop entry
/// and the SystemBrowser's CallbackRoute; a running session takes a URL of its scheme
/// (compared without regard to case) of at most CallbackMessage::maxPayloadLength bytes. When
/// several sessions of one SystemBrowser run, the newest takes it. A redirect to an http URL
/// (a loopback listener's) never comes that way, since the desktop hands those to the
/// browser: a session of such a scheme takes only what its RedirectRoute offers it. A taken
/// URL raises the presentation anchor and completes the session.
///
/// The browser does not tell the app when its tab is closed, so while the session runs a
/// modal sheet over the anchor (WebAuthSheet) offers 取消, which completes with canceledLogin,
/// as Escape does.
class SystemBrowserSession : public WebAuthenticationSession
{
    Q_OBJECT

public:
    SystemBrowserSession(SystemBrowser *browser, const QUrl &url, const QString &callbackURLScheme,
                         RedirectRoute *route = nullptr, QObject *parent = nullptr);
    ~SystemBrowserSession() override;

    bool start() override;

protected:
    void endPresentation() override;

private:
    friend class SystemBrowser;

    /// Takes `url` from the app's callback socket when this session runs, comes back by the
    /// app's scheme and `url` is of the callback scheme.
    bool offerCallbackURL(const QUrl &url);
    /// Takes `url` when this session runs and it is of the callback scheme.
    bool takeCallbackURL(const QUrl &url);
    /// Whether this session's callback comes back through the desktop's handler of the app's
    /// scheme (every scheme but http and https), not from its route itself.
    bool comesBackByAppScheme() const;

    QPointer<SystemBrowser> m_browser;
    QPointer<RedirectRoute> m_route;
    bool m_started = false;
    QPointer<QWindow> m_anchor;
    std::unique_ptr<WebAuthSheet> m_sheet;
};

/// Picks the window a sign-in page belongs to: the active window, else the first
/// top-level window, else a new one.
class WebAuthContextProvider : public WebAuthPresentationContextProviding
{
public:
    ~WebAuthContextProvider() override;
    QWindow *presentationAnchor(WebAuthenticationSession *session) override;

private:
    std::unique_ptr<QWindow> m_fallback;
};
