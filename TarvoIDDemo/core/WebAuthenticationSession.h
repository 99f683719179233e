// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCErrors.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWindow;
class RedirectRoute;
class WebAuthenticationSession;

/// An error of the web authentication session, matched by its code.
class WebAuthenticationSessionError : public OIDCError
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
        /// The session could not be made or did not start (the manager's report of a start
        /// that returned false).
        sessionNotStarted = 6,
        /// The session completed with neither a callback URL nor an error.
        noCallbackURL = 7,
    };

    WebAuthenticationSessionError(Code code, const QString &description);
    /// The error with this layer's own description of `code`.
    explicit WebAuthenticationSessionError(Code code);

    Code code() const { return Code(errorCode()); }
};

/// Tells a session which window its sign-in page belongs to. The core only passes it on:
/// the desktop's sessions (platform/SystemBrowserSession) are the ones that ask it.
class WebAuthPresentationContextProviding
{
public:
    virtual ~WebAuthPresentationContextProviding() = default;
    /// The window to present over; called on the main thread before the page is shown.
    virtual QWindow *presentationAnchor(WebAuthenticationSession *session) = 0;
};

/// Browser-based sign-in as the manager sees it: shows a URL and completes once with the
/// first URL of `callbackURLScheme` that reaches the app, or with an error. The desktop's
/// implementation is SystemBrowserSession; tests run doubles.
///
/// An implementation provides start(), and calls complete() once the page has brought the
/// callback URL, failed, or been cancelled; the first call counts, later ones do nothing.
class WebAuthenticationSession : public QObject
{
    Q_OBJECT

public:
    /// Called once, on the main thread: with the callback URL, or with an error (passed as
    /// an exception_ptr so that any error type reaches the caller unchanged). A completion
    /// may carry both or neither; the caller decides what that means.
    using Completion = std::function<void(std::optional<QUrl> callbackURL, std::exception_ptr error)>;

    WebAuthenticationSession(const QUrl &url, const QString &callbackURLScheme, QObject *parent = nullptr);
    ~WebAuthenticationSession() override;

    /// Starts the session and waits for its completion, without blocking the main thread.
    /// Resumes with the callback URL; throws the session's own error, unchanged (also when a
    /// URL came with it), WebAuthenticationSessionError sessionNotStarted when start() returns
    /// false, and noCallbackURL when the completion brings neither URL nor error. The caller
    /// is resumed exactly once: a report after that, or after a refused start, has no effect.
    /// A session destroyed while it runs never resumes its caller. Takes the completion's place.
    QCoro::Task<QUrl> authenticate();

    /// What the completion calls, for a caller that starts the session itself.
    void setCompletion(Completion completion) { m_completion = std::move(completion); }

    void setPresentationContextProvider(WebAuthPresentationContextProviding *provider) { m_contextProvider = provider; }
    WebAuthPresentationContextProviding *presentationContextProvider() const { return m_contextProvider; }

    void setPrefersEphemeralWebBrowserSession(bool prefers) { m_prefersEphemeral = prefers; }
    bool prefersEphemeralWebBrowserSession() const { return m_prefersEphemeral; }

    QUrl url() const { return m_url; }
    QString callbackURLScheme() const { return m_callbackScheme; }

    /// Opens the page. True when it is being shown; false when it cannot be (then no
    /// completion follows, and startError() says why).
    virtual bool start() = 0;

public Q_SLOTS:
    /// Ends a running session with canceledLogin.
    virtual void cancel();

public:
    /// Why the last start() returned false.
    std::optional<WebAuthenticationSessionError> startError() const { return m_startError; }

protected:
    /// Calls the completion the first time; later calls do nothing.
    void complete(std::optional<QUrl> callbackURL, std::exception_ptr error);
    bool isCompleted() const { return m_completed; }
    /// The completion as it is set (authenticate() sets its own), for a double that reports
    /// to it past this session's once-only rule.
    const Completion &completion() const { return m_completion; }
    /// Records why start() fails and ends the session: later reports have no effect.
    bool refuseStart(WebAuthenticationSessionError::Code code);
    /// Records why start() fails, leaving the session as it is.
    void setStartError(WebAuthenticationSessionError error) { m_startError = std::move(error); }
    /// Called once the session completes, before the completion runs: takes down what
    /// start() put up.
    virtual void endPresentation() {}

private:
    QUrl m_url;
    QString m_callbackScheme;
    Completion m_completion;
    WebAuthPresentationContextProviding *m_contextProvider = nullptr;
    bool m_prefersEphemeral = false;
    /// Completed, or ended by a refused start: no report counts any more.
    bool m_completed = false;
    std::optional<WebAuthenticationSessionError> m_startError;
};

/// Makes the session the manager runs for `url`, taking its callback from `route` (which
/// outlives the session's wait; its callbackURLScheme() is the session's); tests hand the
/// manager a factory of doubles.
using WebAuthenticationSessionFactory =
    std::function<std::unique_ptr<WebAuthenticationSession>(const QUrl &url, RedirectRoute &route)>;
