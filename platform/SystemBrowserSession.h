// SPDX-License-Identifier: MIT
#pragma once

#include "WebAuthenticationSession.h"

#include <QPointer>

#include <functional>
#include <memory>

class QWindow;
class WebAuthSheet;

/// Browser-based sign-in: shows a URL in the user's browser and completes once with the
/// first URL of `callbackURLScheme` that reaches the app, or with an error.
///
/// The page opens in the system browser (an external user agent, as RFC 8252 asks of native
/// apps), so the user's passkeys, security keys and phone sign-in are there. A system browser
/// cannot be asked for a private session: prefersEphemeralWebBrowserSession is recorded but
/// has no effect, and callers pass false.
///
/// The browser's redirect to the callback scheme reaches the app through its desktop entry
/// and CallbackRoute; a running session takes a URL of its scheme (compared without regard
/// to case) of at most CallbackMessage::maxPayloadLength bytes. When several sessions run,
/// the newest takes it. A taken URL raises the presentation anchor and completes the session.
///
/// The browser does not tell the app when its tab is closed, so while the session runs a
/// modal sheet over the anchor (WebAuthSheet) offers 取消, which completes with canceledLogin,
/// as Escape does.
class SystemBrowserSession : public WebAuthenticationSession
{
    Q_OBJECT

public:
    SystemBrowserSession(const QUrl &url, const QString &callbackURLScheme, Completion completion,
                         QObject *parent = nullptr);
    ~SystemBrowserSession() override;

    bool start() override;

    /// Opens a page in the user's browser; true when the browser was started.
    using URLOpener = std::function<bool(const QUrl &url)>;
    /// Replaces how every session opens its page (tests script the browser with it); an
    /// empty opener restores the system browser (QDesktopServices). Returns the previous one.
    static URLOpener setURLOpener(URLOpener opener);

    /// Makes sessions of this class, for the manager.
    static WebAuthenticationSessionFactory factory();

protected:
    void endPresentation() override;

private:
    /// Takes `url` when this session runs and it is of the callback scheme.
    bool offerCallbackURL(const QUrl &url);
    static void deliverCallbackURL(const QUrl &url);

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
