// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWindow;
class WebAuthSheet;
class WebAuthenticationSession;

/// An error of the web authentication session, matched by its code.
class WebAuthenticationSessionError : public std::exception
{
public:
    static constexpr const char *domain = "WebAuthenticationSessionErrorDomain";
    enum Code {
        /// The user cancelled the sign-in page.
        canceledLogin = 1,
        /// No window to present over.
        presentationContextNotProvided = 2,
        /// The session was started twice, or after it ended.
        presentationContextInvalid = 3,
        /// The browser could not be started.
        browserUnavailable = 4,
        /// The callback route of this app could not be set up.
        callbackRouteUnavailable = 5,
    };

    WebAuthenticationSessionError(Code code, const QString &description);
    /// The error with this layer's own description of `code`.
    explicit WebAuthenticationSessionError(Code code);

    Code code() const { return m_code; }
    QString errorDescription() const { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    Code m_code;
    QString m_description;
    QByteArray m_utf8;
};

/// Tells a session which window its sign-in page belongs to.
class WebAuthPresentationContextProviding
{
public:
    virtual ~WebAuthPresentationContextProviding() = default;
    /// The window to present over; called on the main thread before the page is shown.
    virtual QWindow *presentationAnchor(WebAuthenticationSession *session) = 0;
};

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
/// to case) of at most CallbackRoute::maxPayloadLength bytes. When several sessions run,
/// the newest takes it. A taken URL raises the presentation anchor and completes the session.
///
/// The browser does not tell the app when its tab is closed, so while the session runs a
/// modal sheet over the anchor (WebAuthSheet) offers 取消, which completes with canceledLogin,
/// as Escape does.
class WebAuthenticationSession : public QObject
{
    Q_OBJECT

public:
    /// Called once, on the main thread: with the callback URL, or with an error (passed as
    /// an exception_ptr so that any error type reaches the caller unchanged). A completion
    /// may carry both or neither; the caller decides what that means.
    using Completion = std::function<void(std::optional<QUrl> callbackURL, std::exception_ptr error)>;

    WebAuthenticationSession(const QUrl &url, const QString &callbackURLScheme, Completion completion,
                             QObject *parent = nullptr);
    ~WebAuthenticationSession() override;

    void setPresentationContextProvider(WebAuthPresentationContextProviding *provider) { m_contextProvider = provider; }
    WebAuthPresentationContextProviding *presentationContextProvider() const { return m_contextProvider; }

    void setPrefersEphemeralWebBrowserSession(bool prefers) { m_prefersEphemeral = prefers; }
    bool prefersEphemeralWebBrowserSession() const { return m_prefersEphemeral; }

    QUrl url() const { return m_url; }
    QString callbackURLScheme() const { return m_callbackScheme; }

    /// Opens the page. True when it is being shown; false when it cannot be (then no
    /// completion follows, and startError() says why).
    virtual bool start();

public Q_SLOTS:
    /// Ends a running session with canceledLogin.
    virtual void cancel();

public:
    /// Why the last start() returned false.
    std::optional<WebAuthenticationSessionError> startError() const { return m_startError; }

    /// Opens a page in the user's browser; true when the browser was started.
    using URLOpener = std::function<bool(const QUrl &url)>;
    /// Replaces how every session opens its page (tests script the browser with it); an
    /// empty opener restores the system browser (QDesktopServices). Returns the previous one.
    static URLOpener setURLOpener(URLOpener opener);

protected:
    /// Calls the completion the first time; later calls do nothing.
    void complete(std::optional<QUrl> callbackURL, std::exception_ptr error);
    bool isCompleted() const { return m_completed; }

private:
    bool refuseStart(WebAuthenticationSessionError::Code code);
    /// Takes `url` when this session runs and it is of the callback scheme.
    bool offerCallbackURL(const QUrl &url);
    static void deliverCallbackURL(const QUrl &url);
    /// Leaves the list of running sessions and takes the sheet down.
    void endPresentation();

    QUrl m_url;
    QString m_callbackScheme;
    Completion m_completion;
    WebAuthPresentationContextProviding *m_contextProvider = nullptr;
    bool m_prefersEphemeral = false;
    bool m_started = false;
    /// Completed, or ended by a refused start: no report counts any more.
    bool m_completed = false;
    std::optional<WebAuthenticationSessionError> m_startError;
    QPointer<QWindow> m_anchor;
    std::unique_ptr<WebAuthSheet> m_sheet;
};

/// Makes the session the manager runs; tests hand the manager a factory of doubles.
using WebAuthenticationSessionFactory = std::function<std::unique_ptr<WebAuthenticationSession>(
    const QUrl &url, const QString &callbackURLScheme, WebAuthenticationSession::Completion completion)>;
