// SPDX-License-Identifier: MIT
#pragma once

#include "AuthScreenModel.h"
#include "KeychainStore.h"
#include "OIDCHTTPClient.h"
#include "OIDCTypes.h"
#include "PKCEHelper.h"
#include "RedirectRoute.h"
#include "WebAuthenticationSession.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <QFuture>
#include <QJsonObject>
#include <QObject>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

/// The one state holder of the app. The screen reads its properties (AuthScreenModel) and
/// starts its five operations; every outcome is a change of the properties. Main thread only.
class OIDCAuthManager : public AuthScreenModel
{
    Q_OBJECT

public:
    /// What the manager talks to. Defaults are the production ones; tests replace them.
    struct Environment {
        /// The HTTP session, which outlives the manager; null means one of the manager's own,
        /// made and freed with it.
        QNetworkAccessManager *network = nullptr;
        /// The secure store of the session (the app's is a KeychainStore). Each call starts its
        /// operation and returns at once; the manager waits for the future without holding the
        /// event loop. The store must run the operations in the order they were started
        /// (KeychainStore does). By default none: nothing is loaded and nothing kept.
        std::function<QFuture<std::optional<AuthSession>>()> loadSession = [] {
            return QtFuture::makeReadyFuture(std::optional<AuthSession>());
        };
        /// Saves a session in place of the stored one; the future says whether it is stored,
        /// and why not. The default keeps nothing and says it did.
        std::function<QFuture<WriteOutcome>(const AuthSession &)> saveSession = [](const AuthSession &) {
            return QtFuture::makeReadyFuture(WriteOutcome{true, {}});
        };
        /// Deletes the stored session; false when it may still be there.
        std::function<QFuture<bool>()> clearSession = [] { return QtFuture::makeReadyFuture(true); };
        /// Makes the browser sign-in session (the app's open the system browser); empty means
        /// none can start.
        WebAuthenticationSessionFactory makeWebSession;
        /// Makes each sign-in's and global sign-out's way back from the browser, just before
        /// its page opens; it lives until that operation's wait ends. Empty means the app's
        /// own URL scheme (OIDCConfig::redirectURI, OIDCConfig::postLogoutRedirectURI).
        RedirectRouteFactory openRedirectRoute;
        /// The window every session's page belongs to, handed to each session.
        std::shared_ptr<WebAuthPresentationContextProviding> presentationContext;
        /// Wall clock: seconds since 1970 with fraction; empty means the system clock.
        std::function<double()> nowEpochSec;
        /// Monotonic clock: nanoseconds since an arbitrary start; empty means the system's steady clock.
        std::function<qint64()> monotonicNanoseconds;
        /// The secure random generator behind each sign-in's verifier, state and nonce; empty
        /// means the kernel's (PKCEHelper::systemRandom).
        PKCEHelper::RandomSource randomSource;
        /// Transfer (inactivity) time-out of the token and userinfo requests.
        int requestTimeoutMs = 60000;
        /// Transfer (inactivity) time-out of the discovery GET: the same 60 s as every other
        /// request, the shared session's default for a plain GET.
        int discoveryTimeoutMs = 60000;
        /// How long a global sign-out waits for the discovery document it fetches (when none is
        /// cached) before it goes on as if the fetch had failed; the screen shows the sign-in
        /// card as busy meanwhile.
        int signOutDiscoveryWaitMs = 10000;
        /// The bound of each token revocation request that follows a sign-out.
        int revocationWaitMs = 5000;
    };

    /// Starts reading the stored session; it is published when the store answers, at once
    /// when the store answers at once.
    explicit OIDCAuthManager(QObject *parent = nullptr);
    explicit OIDCAuthManager(Environment environment, QObject *parent = nullptr);
    ~OIDCAuthManager() override;

    /// Blocks until the stored session read at construction is in, then publishes it, unless
    /// it is published already. For the app's start, before its first frame: at most `bound`
    /// (without one, as long as the store takes). A read still running then (a keyring waiting
    /// for the person to answer its unlock dialog) leaves the screen to start signed out, and
    /// publishes the session when it ends, unless a sign-in or sign-out came first.
    void waitForStoredSession(std::optional<std::chrono::milliseconds> bound = std::nullopt);

    // Published state.
    const std::optional<AuthSession> &session() const { return m_session; }
    const std::optional<OIDCDiscovery> &discovery() const { return m_discovery; }
    ServerProbeState probeState() const override { return m_probeState; }
    bool isBusy() const override { return m_isBusy; }
    const std::optional<QString> &statusMessage() const override { return m_statusMessage; }
    const std::optional<QString> &errorMessage() const override { return m_errorMessage; }
    /// The session for the screen: claims, userinfo, expiry; never the raw tokens.
    AuthScreenSession screenSession() const override;
    bool hasActiveWebSession() const { return m_activeWebSession != nullptr; }
    /// Whether a sign-out's revocation of the tokens it forgot still runs.
    bool isRevokingTokens() const { return m_revocationsRunning > 0; }
    /// Resumes once no revocation runs, or after `waitMs`, whichever comes first: for quitting.
    QCoro::Task<> waitForRevocations(int waitMs);

    // The five operations. The suspending ones are tasks that may be dropped: a dropped
    // task runs to its end.
    QCoro::Task<> probeServer();
    QCoro::Task<> signIn();
    QCoro::Task<> refreshTokens();
    QCoro::Task<> signOutLocal();
    QCoro::Task<> signOutGlobal();

    // For the screen: start an operation and let it run.
    void startProbe() override;
    void startSignIn() override;
    void startRefresh() override;
    void startSignOutLocal() override;
    void startSignOutGlobal() override;

Q_SIGNALS:
    // The published properties' own signals are AuthScreenModel's.
    void discoveryChanged();
    void activeWebSessionChanged();
    /// The last running revocation has ended (emitted from the event loop).
    void revocationsEnded();

private:
    // Writers that follow the change rules: session and discovery notify on every write,
    // the others only when the value changes.
    void setSession(std::optional<AuthSession> session);
    void setDiscovery(std::optional<OIDCDiscovery> discovery);
    void setProbeState(const ServerProbeState &state);
    void setBusy(bool busy);
    void setStatusMessage(std::optional<QString> message);
    void setErrorMessage(std::optional<QString> message);
    void setActiveWebSession(std::shared_ptr<WebAuthenticationSession> session);

    /// Shows `url` in a web authentication session and resumes with the callback URL, or
    /// throws: the session's own error, or WebAuthenticationSessionError sessionNotStarted
    /// when it does not start, noCallbackURL when it completes with neither URL nor error.
    /// The session takes its callback from `route`, which must outlive the wait.
    QCoro::Task<QUrl> runWebAuthSession(QUrl url, RedirectRoute &route, bool prefersEphemeral);
    /// The way back for one operation (Environment::openRedirectRoute); throws what the
    /// factory throws.
    std::unique_ptr<RedirectRoute> openRedirectRoute(RedirectRoute::Purpose purpose) const;
    /// The second half of signIn(), once the callback has brought `code`: redeems it (with the
    /// `redirectURI` the authorization request carried), validates the ID token, fetches
    /// userinfo, then saves and publishes the session. Writes its own message for a missing ID
    /// token; throws everything else.
    QCoro::Task<> completeSignIn(QString code, OIDCDiscovery discovery, QString codeVerifier, QString nonce,
                                 QString redirectURI);
    /// The claims of a new ID token, checked as validateIDTokenClaims() checks them (the nonce
    /// only when one is given); throws what decoding and checking throw.
    QJsonObject checkedIDTokenClaims(const QString &idToken, const std::optional<QString> &nonce) const;
    /// The session a token answer and its userinfo document make: the access token and its
    /// expiry from `tokens` (the clock read at the call), the userinfo document read on a
    /// worker thread (OIDCAuthFlow::startReadUserInfo), the rest as given. Nothing when the
    /// document is about another user than `subject`, the ID token's. Resumes on the main
    /// thread; the manager may be gone by then.
    QCoro::Task<std::optional<AuthSession>> sessionFrom(TokenPayload tokens, std::optional<QString> refreshToken,
                                                        QString idToken, QString idTokenClaimsJSON,
                                                        std::optional<QString> subject, QByteArray userInfo) const;
    /// The discovery document the manager holds, else the one fetchDiscovery() brings (then
    /// published as `discovery`), within `deadlineMs` when given; throws what the fetch throws.
    /// Nothing when the manager is gone once the fetch ends.
    QCoro::Task<std::optional<OIDCDiscovery>> currentDiscovery(std::optional<int> deadlineMs = std::nullopt);
    /// Logs a failed sign-in and shows it, or shows the cancellation.
    void reportSignInFailure(std::exception_ptr failure);
    /// Logs a save that left the session unstored, with the store's reason, and shows that the
    /// session lasts for this run only.
    void reportSaveFailure(const WriteOutcome &saved);

    /// Publishes the session read at construction once it is in (see m_restoring).
    QCoro::Task<> restoreStoredSession();
    /// Publishes the stored session if it belongsToClientInForce(), else none.
    void publishStoredSession();
    /// Whether a stored session's ID token was issued by the issuer in force to the client
    /// in force (its `iss` and `aud`); its expiry is not looked at.
    static bool belongsToClientInForce(const AuthSession &session);
    /// The store's clear for a sign-out, counted in m_signOutsWaiting while it waits.
    QCoro::Task<bool> clearStoredSession();
    /// The session an operation started from (at `generation`) is no longer the one to keep:
    /// the session was written since, or a sign-out waits for the store to clear it.
    bool sessionSupersededSince(quint64 generation) const
    {
        return m_sessionGeneration != generation || m_signOutsWaiting > 0;
    }

    double nowEpochSec() const { return m_env.nowEpochSec(); }

    /// After a sign-out: revokes the refresh token, then the access token, of the session it
    /// forgot at the revocation endpoint of the document in force (cached, else fetched within
    /// the sign-out's bound). Shows nothing; logs the outcome. Started and let run.
    QCoro::Task<> revokeForgottenTokens(AuthSession forgotten);
    /// The same at `discovery`'s revocation endpoint; none there, or no document, sends nothing.
    QCoro::Task<> revokeForgottenTokensAt(AuthSession forgotten, std::optional<OIDCDiscovery> discovery);
    /// One revocation request, its answer logged.
    QCoro::Task<> revokeToken(QUrl endpoint, QString token, bool isRefreshToken);
    /// Counts a running revocation in m_revocationsRunning for its lifetime.
    class RevocationCount;

    /// Sets isBusy for its lifetime; declared before an operation's try block, so the reset
    /// comes after every message the operation writes, whichever way it ends.
    class BusyBracket;

    Environment m_env;
    /// The requests to the provider. A child, so it is freed (and its requests aborted) only
    /// in ~QObject, once the manager's weak pointers are cleared: an operation that resumes
    /// with the abort's error sees the manager gone and ends.
    OIDCHTTPClient *m_http;
    std::optional<AuthSession> m_session;
    /// Whether the store holds `session`: false after a save of it failed.
    bool m_sessionStored = true;
    std::optional<OIDCDiscovery> m_discovery;
    ServerProbeState m_probeState;
    bool m_isBusy = false;
    std::optional<QString> m_statusMessage;
    std::optional<QString> m_errorMessage;
    std::shared_ptr<WebAuthenticationSession> m_activeWebSession;
    /// Counts the writes of `session`: an operation that waited can tell whether the session
    /// it started from is still the current one.
    quint64 m_sessionGeneration = 0;
    /// Sign-outs waiting for the store's clear. The session they drop is void from the moment
    /// they start: no operation saves it again meanwhile.
    int m_signOutsWaiting = 0;
    /// Revocations under way (revokeForgottenTokens).
    int m_revocationsRunning = 0;
    /// The stored session as the store reads it at construction, and whether it has been
    /// published (or passed over, when the session was written first).
    QFuture<std::optional<AuthSession>> m_restoring;
    bool m_restoreSettled = false;
};
