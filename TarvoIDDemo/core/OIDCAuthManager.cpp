// SPDX-License-Identifier: MIT
#include "OIDCAuthManager.h"
#include "OIDCAuthManagerInternal.h"

#include "OIDCAuthFlow.h"
#include "OIDCConfig.h"
#include "PKCEHelper.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QScopeGuard>
#include <QThread>

#include <chrono>
#include <utility>

using namespace OIDCAuthManagerInternal;

// The manager's one log category. It logs a failed sign-in and a failed probe as critical
// lines, each with the error's description, a save of the session that the store refused,
// with its reason (critical too), and the outcome of each sign-out's token revocation
// (OIDCAuthManagerRevocation.cpp).
Q_LOGGING_CATEGORY(lcOIDC, OIDCConfig::logCategoryName)

namespace {

// g++ 12 cannot compile QStringLiteral or a braced initializer list inside a coroutine
// body ("array used as initializer"); the coroutines below use these constants.
const QString signInSucceededText = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");
const QString signInCancelledText = QStringLiteral("已取消登录");
const QString signInFailedPrefix = QStringLiteral("登录失败：");
const QString missingIDTokenText = QStringLiteral("服务端未返回 id_token");
const QString notSavedText = QStringLiteral("无法将会话保存至 Keychain，仅在本次运行中保持登录，下次启动时需要重新登录");

// Random bytes behind each value of an authorization request (RFC 7636 section 4.1 asks
// for at least 32 bytes of verifier entropy).
constexpr int codeVerifierBytes = 48;
constexpr int stateBytes = 24;
constexpr int nonceBytes = 24;

double systemEpochSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The system's monotonic clock (CLOCK_MONOTONIC, what QElapsedTimer reads), since its own
// start: only differences of it are used, so nothing needs to remember a first reading.
qint64 monotonicClockNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Writes `value` into `field` when it differs; true when it did.
template<typename T>
bool assignIfChanged(T &field, T value)
{
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

// Whole milliseconds of a duration, rounded down, and never less than 1.
qint64 latencyMilliseconds(qint64 startNs, qint64 endNs)
{
    const qint64 ms = (endNs - startNs) / 1'000'000;
    return ms >= 2 ? ms : 1;
}


} // namespace

// --- construction and published state -------------------------------------------------

OIDCAuthManager::OIDCAuthManager(QObject *parent)
    : OIDCAuthManager(Environment{}, parent)
{
}

OIDCAuthManager::OIDCAuthManager(Environment environment, QObject *parent)
    : AuthScreenModel(parent)
    , m_env(std::move(environment))
    , m_http(new OIDCHTTPClient(m_env.network, {m_env.requestTimeoutMs, m_env.discoveryTimeoutMs}, this))
{
    if (!m_env.nowEpochSec)
        m_env.nowEpochSec = &systemEpochSeconds;
    if (!m_env.monotonicNanoseconds)
        m_env.monotonicNanoseconds = &monotonicClockNanoseconds;
    if (!m_env.randomSource)
        m_env.randomSource = &PKCEHelper::systemRandom;
    if (m_env.loadSession) {
        m_restoring = m_env.loadSession();
        restoreStoredSession();
    } else {
        m_restoreSettled = true;
        setSession(std::nullopt);
    }
}

OIDCAuthManager::~OIDCAuthManager() = default;

void OIDCAuthManager::waitForStoredSession(std::optional<std::chrono::milliseconds> bound)
{
    if (m_restoreSettled)
        return;
    if (bound) {
        // QFuture has no bounded wait; the read normally ends within milliseconds.
        const QDeadlineTimer deadline(*bound);
        while (!m_restoring.isFinished()) {
            if (deadline.hasExpired())
                return; // restoreStoredSession() publishes it when it ends
            QThread::usleep(200);
        }
    } else {
        m_restoring.waitForFinished();
    }
    publishStoredSession();
}

QCoro::Task<> OIDCAuthManager::restoreStoredSession()
{
    QPointer<OIDCAuthManager> self(this);
    QFuture<std::optional<AuthSession>> restoring = m_restoring;
    co_await restoring;
    if (self)
        publishStoredSession();
}

void OIDCAuthManager::publishStoredSession()
{
    if (std::exchange(m_restoreSettled, true))
        return;
    // A sign-in, refresh or sign-out that came first has the last word.
    if (sessionSupersededSince(0))
        return;
    std::optional<AuthSession> stored = m_restoring.resultCount() > 0 ? m_restoring.result() : std::nullopt;
    if (stored && !belongsToClientInForce(*stored))
        stored.reset();
    setSession(std::move(stored));
}

// The stored item outlives a change of client.conf. A session that another issuer or client
// signed in is not this client's: its refresh token would go to the wrong token endpoint and
// its ID token to the wrong end-session endpoint. It is passed over, not cleared, so that
// switching back finds it; the next sign-in replaces it. The ID token decides, not the stored
// claims text: the token is what would be sent, and the text is only a rendering for the screen.
bool OIDCAuthManager::belongsToClientInForce(const AuthSession &session)
{
    try {
        return PKCEHelper::issuedTo(PKCEHelper::decodeJWTPayload(session.idToken), OIDCConfig::issuer,
                                    OIDCConfig::clientID);
    } catch (const std::exception &) {
        // An ID token that cannot be read names no issuer and no client.
        return false;
    }
}

AuthScreenSession OIDCAuthManager::screenSession() const
{
    if (!m_session)
        return {};
    return AuthScreenSession(m_session->userInfoJSON, m_session->idTokenClaimsJSON, m_session->expiresAt.toDateTime(),
                             m_sessionStored);
}

void OIDCAuthManager::setSession(std::optional<AuthSession> session)
{
    m_session = std::move(session);
    m_sessionStored = true;
    ++m_sessionGeneration;
    Q_EMIT sessionChanged();
}

void OIDCAuthManager::setDiscovery(std::optional<OIDCDiscovery> discovery)
{
    m_discovery = std::move(discovery);
    Q_EMIT discoveryChanged();
}

void OIDCAuthManager::setProbeState(const ServerProbeState &state)
{
    if (assignIfChanged(m_probeState, state))
        Q_EMIT probeStateChanged();
}

void OIDCAuthManager::setBusy(bool busy)
{
    if (assignIfChanged(m_isBusy, busy))
        Q_EMIT isBusyChanged();
}

void OIDCAuthManager::setStatusMessage(std::optional<QString> message)
{
    if (assignIfChanged(m_statusMessage, std::move(message)))
        Q_EMIT statusMessageChanged();
}

void OIDCAuthManager::setErrorMessage(std::optional<QString> message)
{
    if (assignIfChanged(m_errorMessage, std::move(message)))
        Q_EMIT errorMessageChanged();
}

void OIDCAuthManager::setActiveWebSession(std::shared_ptr<WebAuthenticationSession> session)
{
    if (assignIfChanged(m_activeWebSession, std::move(session)))
        Q_EMIT activeWebSessionChanged();
}

// --- server probe ---------------------------------------------------------------------

QCoro::Task<> OIDCAuthManager::probeServer()
{
    QPointer<OIDCAuthManager> self(this);
    setProbeState(ServerProbeState::checking());
    const qint64 start = m_env.monotonicNanoseconds();
    try {
        OIDCDiscovery fetched = co_await m_http->fetchDiscovery();
        if (!self)
            co_return;
        // The measured time covers the request, the status check, the decoding and the store.
        setDiscovery(std::move(fetched));
        const qint64 end = m_env.monotonicNanoseconds();
        setProbeState(ServerProbeState::online(latencyMilliseconds(start, end)));
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        const QString description = describe(error);
        qCCritical(lcOIDC, "Discovery probe failed: %s", qUtf8Printable(description));
        setProbeState(ServerProbeState::offline(description));
    }
}

// --- the discovery document ---------------------------------------------------------------

// A copy, never a reference into m_discovery: a probe may replace the document while the
// caller waits, and the manager may be gone when the fetch ends. The copy is made here, as a
// temporary: QCoro's Task takes a co_returned non-const lvalue by a forwarding reference and
// moves from it, so `co_return m_discovery;` would empty the member it returns.
QCoro::Task<std::optional<OIDCDiscovery>> OIDCAuthManager::currentDiscovery(std::optional<int> deadlineMs)
{
    if (m_discovery)
        co_return std::optional<OIDCDiscovery>(m_discovery);
    QPointer<OIDCAuthManager> self(this);
    OIDCDiscovery fetched = co_await m_http->fetchDiscovery(deadlineMs);
    if (!self)
        co_return std::nullopt;
    // Kept even when a later step fails or the user cancels.
    setDiscovery(fetched);
    co_return fetched;
}

// --- the ID token and the session ---------------------------------------------------------

QJsonObject OIDCAuthManager::checkedIDTokenClaims(const QString &idToken, const std::optional<QString> &nonce) const
{
    const QJsonObject claims = PKCEHelper::decodeJWTPayload(idToken);
    PKCEHelper::validateIDTokenClaims(claims, OIDCConfig::issuer, OIDCConfig::clientID, nonce, nowEpochSec());
    return claims;
}

QCoro::Task<std::optional<AuthSession>> OIDCAuthManager::sessionFrom(TokenPayload tokens,
                                                                     std::optional<QString> refreshToken,
                                                                     QString idToken, QString idTokenClaimsJSON,
                                                                     std::optional<QString> subject,
                                                                     QByteArray userInfo) const
{
    AuthSession session;
    session.accessToken = tokens.accessToken;
    session.refreshToken = std::move(refreshToken);
    session.idToken = std::move(idToken);
    session.expiresAt = OIDCAuthFlow::expiresAt(nowEpochSec(), tokens.expiresIn);
    session.idTokenClaimsJSON = std::move(idTokenClaimsJSON);
    // Nothing of the manager is read from here on.
    const OIDCAuthFlow::UserInfoDocument document = co_await OIDCAuthFlow::startReadUserInfo(std::move(userInfo));
    if (OIDCAuthFlow::namesAnotherSubject(document, subject))
        co_return std::nullopt;
    session.userInfoJSON = document.text;
    co_return session;
}

// --- sign-in ----------------------------------------------------------------------------

QCoro::Task<> OIDCAuthManager::signIn()
{
    QPointer<OIDCAuthManager> self(this);
    setStatusMessage(std::nullopt);
    setErrorMessage(std::nullopt);
    BusyBracket busy(this);

    std::exception_ptr failure;
    try {
        const std::optional<OIDCDiscovery> discovery = co_await currentDiscovery();
        if (!discovery)
            co_return; // the manager is gone

        const QString codeVerifier = PKCEHelper::randomURLSafeToken(codeVerifierBytes, m_env.randomSource);
        const QString state = PKCEHelper::randomURLSafeToken(stateBytes, m_env.randomSource);
        const QString nonce = PKCEHelper::randomURLSafeToken(nonceBytes, m_env.randomSource);
        const QString codeChallenge = PKCEHelper::computeS256Challenge(codeVerifier);
        // The way back is readied just before the page opens, and ends with the wait.
        HeldRedirectRoute route(openRedirectRoute(RedirectRoute::Purpose::signIn).release());
        const QString redirectURI = route->redirectURI();
        const QUrl authorizationURL =
            OIDCAuthFlow::authorizationURL(discovery->authorizationEndpoint, redirectURI, state, nonce, codeChallenge);

        // Not ephemeral: the page shares the browser's cookies and so the provider's SSO.
        const QUrl callbackURL = co_await runWebAuthSession(authorizationURL, *route, false);
        // Judged before the route goes, so that a route that answers the browser can say
        // whether the sign-in goes on: refused unless the check lets the callback through (it
        // throws for a callback of another issuer).
        route->setCallbackRefused(true);
        const OIDCAuthFlow::CallbackCheck check = OIDCAuthFlow::checkCallback(
            callbackURL, state, OIDCConfig::issuer, discovery->authorizationResponseIssParameterSupported);
        route->setCallbackRefused(!check.code);
        route.reset();
        if (!self)
            co_return;
        if (!check.code) {
            setErrorMessage(check.rejection);
            co_return;
        }
        co_await completeSignIn(*check.code, *discovery, codeVerifier, nonce, redirectURI);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (failure && self)
        reportSignInFailure(failure);
}

void OIDCAuthManager::reportSignInFailure(std::exception_ptr failure)
{
    if (isCancellation(failure)) {
        setStatusMessage(signInCancelledText);
        return;
    }
    const QString description = describe(failure);
    qCCritical(lcOIDC, "Sign-in failed: %s", qUtf8Printable(description));
    setErrorMessage(signInFailedPrefix + description);
}

QCoro::Task<> OIDCAuthManager::completeSignIn(QString code, OIDCDiscovery discovery, QString codeVerifier, QString nonce,
                                              QString redirectURI)
{
    QPointer<OIDCAuthManager> self(this);

    const TokenPayload tokens = co_await m_http->exchangeCode(discovery.tokenEndpoint, code, codeVerifier, redirectURI);
    if (!self)
        co_return;
    if (!tokens.idToken) {
        setErrorMessage(missingIDTokenText);
        co_return;
    }

    const QJsonObject claims = checkedIDTokenClaims(*tokens.idToken, nonce);

    const QByteArray userInfo = co_await m_http->fetchUserInfoData(discovery.userinfoEndpoint, tokens.accessToken);
    if (!self)
        co_return;

    std::optional<AuthSession> assembled = co_await sessionFrom(
        tokens, tokens.refreshToken, *tokens.idToken, OIDCAuthFlow::renderValue(claims), OIDCAuthFlow::subject(claims),
        userInfo);
    if (!self)
        co_return;
    if (!assembled)
        throw OIDCAuthFlow::subjectMismatch();
    AuthSession session = std::move(*assembled);

    // Stored first, so the published session is always one the keychain holds. A sign-out
    // started while the save waits clears after it (the store keeps the order), and drops
    // this session once its clear is done.
    const WriteOutcome saved = co_await m_env.saveSession(session);
    if (!self)
        co_return;
    setSession(std::move(session));
    if (saved.stored)
        setStatusMessage(signInSucceededText);
    else
        reportSaveFailure(saved);
}

void OIDCAuthManager::reportSaveFailure(const WriteOutcome &saved)
{
    qCCritical(lcOIDC, "Saving the session failed: %s", qUtf8Printable(saved.failure));
    if (m_session && m_sessionStored) {
        m_sessionStored = false;
        Q_EMIT sessionChanged();
    }
    setErrorMessage(notSavedText);
}

// --- web authentication session bridge --------------------------------------------------

std::unique_ptr<RedirectRoute> OIDCAuthManager::openRedirectRoute(RedirectRoute::Purpose purpose) const
{
    if (m_env.openRedirectRoute) {
        std::unique_ptr<RedirectRoute> route = m_env.openRedirectRoute(purpose);
        if (!route)
            throw WebAuthenticationSessionError(WebAuthenticationSessionError::callbackRouteUnavailable);
        return route;
    }
    return std::make_unique<RedirectRoute>(purpose == RedirectRoute::Purpose::signIn ? OIDCConfig::redirectURI
                                                                                      : OIDCConfig::postLogoutRedirectURI);
}

QCoro::Task<QUrl> OIDCAuthManager::runWebAuthSession(QUrl url, RedirectRoute &route, bool prefersEphemeral)
{
    if (!m_env.makeWebSession)
        throw WebAuthenticationSessionError(WebAuthenticationSessionError::sessionNotStarted);
    // The session may report from inside its own call stack; once released it is deleted
    // from the event loop, never underneath itself. While it runs, activeWebSession alone
    // holds it.
    std::shared_ptr<WebAuthenticationSession> session(
        m_env.makeWebSession(url, route).release(),
        [](WebAuthenticationSession *released) { released->deleteLater(); });
    session->setPresentationContextProvider(m_env.presentationContext.get());
    session->setPrefersEphemeralWebBrowserSession(prefersEphemeral);
    setActiveWebSession(session);
    // Cleared before the caller resumes, whichever way the session ends, and only while it is
    // this one: a report that came late must not drop a newer one. The caller is resumed even
    // when the manager is gone; every operation checks for that after a wait.
    const auto clearActive = qScopeGuard([self = QPointer<OIDCAuthManager>(this), own = session.get()] {
        if (self && self->m_activeWebSession.get() == own)
            self->setActiveWebSession(nullptr);
    });
    QCoro::Task<QUrl> running = session->authenticate();
    session.reset();
    co_return co_await std::move(running);
}

// --- for the screen ---------------------------------------------------------------------

void OIDCAuthManager::startProbe()
{
    probeServer();
}

void OIDCAuthManager::startSignIn()
{
    signIn();
}

void OIDCAuthManager::startRefresh()
{
    refreshTokens();
}

void OIDCAuthManager::startSignOutLocal()
{
    signOutLocal();
}

void OIDCAuthManager::startSignOutGlobal()
{
    signOutGlobal();
}
