// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

/// The way back from the browser to the app for one sign-in or one global sign-out: the URI
/// the provider redirects to at the end of its page, and the callback URLs that arrive by it.
///
/// A route is made for one operation and lives as long as that operation waits for its
/// page; whatever receives the callbacks for it (a loopback listener) does so exactly that
/// long. The operation gives the provider redirectURI() and hands the route to its browser
/// session, which takes the first callback URL the route offers it. The operation never asks
/// which kind of route it was given.
///
/// The app's own URL scheme is a plain RedirectRoute: its callbacks reach the app through the
/// desktop and are handed to the running session by the platform, so nothing is offered here.
class RedirectRoute : public QObject
{
    Q_OBJECT

public:
    /// Which operation a route is for: each has its own URI.
    enum class Purpose {
        /// The authorization request's and the code redemption's `redirect_uri`.
        signIn,
        /// The end-session request's `post_logout_redirect_uri`.
        signOut,
    };

    /// Takes a callback URL that came back by this route; true when it was taken (the first
    /// taken URL ends the operation's wait).
    using CallbackTaker = std::function<bool(const QUrl &callbackURL)>;

    RedirectRoute(QString redirectURI, QObject *parent = nullptr);
    ~RedirectRoute() override;

    /// The URI the provider sends the browser back to.
    QString redirectURI() const { return m_redirectURI; }
    /// The scheme of redirectURI(), the scheme of every callback URL of this route.
    QString callbackURLScheme() const;

    /// Stops receiving callbacks: the operation's wait has ended (its URL came, the user
    /// cancelled, or it failed). A route that receives nothing itself has nothing to stop.
    virtual void close() {}

    /// Who takes the URLs this route receives: the operation's browser session while it runs,
    /// empty when none does.
    void setCallbackTaker(CallbackTaker taker) { m_taker = std::move(taker); }

    /// Whether a global sign-out by this route must bind the callback to its request with a
    /// `state` of its own (requireState()): true for a route that receives its callbacks
    /// itself, where anyone who reaches it could end the wait. The app's own scheme reaches only
    /// the person's processes, and its end-session request stays as it is.
    virtual bool needsSignOutState() const { return false; }
    /// From now on a received URL is offered to the taker only when its first `state` is
    /// exactly `state`; any other is refused as one the taker did not take (the wait goes on).
    void requireState(QString state) { m_requiredState = std::move(state); }
    /// How the operation judged the callback URL that ended its wait: refused when the
    /// callback ended the attempt with an error (another state, another issuer, the provider's
    /// error). The taker's call ends the wait and resumes the operation, which judges the URL
    /// before its first wait after it: so a route that answers the browser (a loopback
    /// listener) reads callbackRefused() as soon as its URL has been taken. An operation that
    /// judges nothing (a sign-out) leaves it false.
    void setCallbackRefused(bool refused) { m_callbackRefused = refused; }
    bool callbackRefused() const { return m_callbackRefused; }

protected:
    /// Offers a URL this route received to its taker; false when there is none or it refused
    /// the URL. The taker may end the operation and with it destroy this route.
    bool offerCallbackURL(const QUrl &callbackURL);
    void setRedirectURI(QString redirectURI) { m_redirectURI = std::move(redirectURI); }

private:
    QString m_redirectURI;
    CallbackTaker m_taker;
    std::optional<QString> m_requiredState;
    bool m_callbackRefused = false;
};

/// Makes the route for one operation. Throws WebAuthenticationSessionError
/// callbackRouteUnavailable (with the reason in its description) when there can be none.
using RedirectRouteFactory = std::function<std::unique_ptr<RedirectRoute>(RedirectRoute::Purpose purpose)>;
