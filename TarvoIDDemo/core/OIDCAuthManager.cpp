// SPDX-License-Identifier: MIT
#include "OIDCAuthManager.h"

#include "OIDCAuthFlow.h"
#include "OIDCConfig.h"
#include "PKCEHelper.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QVariantMap>

#include <chrono>
#include <coroutine>
#include <utility>

// The manager's one log category. It logs exactly two lines, both critical: a failed
// sign-in and a failed probe, each with the error's description.
Q_LOGGING_CATEGORY(lcOIDC, OIDCConfig::logCategoryName)

namespace {

// g++ 12 cannot compile QStringLiteral or a braced initializer list inside a coroutine
// body ("array used as initializer"); the coroutines below use these constants.
const QString signInSucceededText = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");
const QString signInCancelledText = QStringLiteral("已取消登录");
const QString signInFailedPrefix = QStringLiteral("登录失败：");
const QString missingIDTokenText = QStringLiteral("服务端未返回 id_token");
const QString missingRefreshTokenText = QStringLiteral("当前会话未包含 refresh_token");
const QString refreshSucceededText = QStringLiteral("Refresh Token 刷新成功");
const QString refreshFailedPrefix = QStringLiteral("刷新令牌失败：");
const QString subjectMismatchText = QStringLiteral("Subject 不匹配");
const QString localSignOutText = QStringLiteral("已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）");
const QString globalSignOutText = QStringLiteral("已完成 Tarvo ID 全局单点登出");
const QString globalSignOutCancelledText = QStringLiteral("已退出本地会话");
const QString globalSignOutFailedPrefix = QStringLiteral("本地会话已清除（SSO 登出响应：");
const QString globalSignOutFailedSuffix = QStringLiteral("）");
const QString sessionNotClearedText = QStringLiteral("无法从 Keychain 删除会话，下次启动时可能会恢复登录状态");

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

qint64 monotonicClockNanoseconds()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.nsecsElapsed();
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

QString describe(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

bool isCancellation(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const WebAuthenticationSessionError &error) {
        return error.code() == WebAuthenticationSessionError::canceledLogin;
    } catch (...) {
        return false;
    }
}

QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return describe(error);
    }
}

// What a web authentication session reported, and the one caller waiting for it.
struct WebAuthOutcome {
    std::optional<QUrl> callbackURL;
    std::exception_ptr error;
    /// The outcome is settled; later reports are ignored.
    bool settled = false;
    /// The suspended caller, once it waits.
    std::coroutine_handle<> waiter;
    /// The session that reports here (identity only; the manager owns it).
    const WebAuthenticationSession *session = nullptr;
};

// Suspends the caller until the outcome is settled (at once when it already is).
class WebAuthOutcomeAwaiter
{
public:
    explicit WebAuthOutcomeAwaiter(std::shared_ptr<WebAuthOutcome> outcome)
        : m_outcome(std::move(outcome))
    {
    }

    bool await_ready() const noexcept { return m_outcome->settled; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_outcome->waiter = waiter; }
    QUrl await_resume() const
    {
        if (m_outcome->error)
            std::rethrow_exception(m_outcome->error);
        return *m_outcome->callbackURL;
    }

private:
    std::shared_ptr<WebAuthOutcome> m_outcome;
};

} // namespace

class OIDCAuthManager::BusyBracket
{
public:
    explicit BusyBracket(OIDCAuthManager *manager)
        : m_manager(manager)
    {
        manager->setBusy(true);
    }
    ~BusyBracket()
    {
        if (m_manager)
            m_manager->setBusy(false);
    }
    BusyBracket(const BusyBracket &) = delete;
    BusyBracket &operator=(const BusyBracket &) = delete;

private:
    QPointer<OIDCAuthManager> m_manager;
};

// --- construction and published state -------------------------------------------------

OIDCAuthManager::OIDCAuthManager(QObject *parent)
    : OIDCAuthManager(Environment{}, parent)
{
}

OIDCAuthManager::OIDCAuthManager(Environment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
{
    if (!m_env.nowEpochSec)
        m_env.nowEpochSec = &systemEpochSeconds;
    if (!m_env.monotonicNanoseconds)
        m_env.monotonicNanoseconds = &monotonicClockNanoseconds;
    if (m_env.loadSession) {
        m_restoring = m_env.loadSession();
        restoreStoredSession();
    } else {
        m_restoreSettled = true;
        setSession(std::nullopt);
    }
}

OIDCAuthManager::~OIDCAuthManager() = default;

void OIDCAuthManager::waitForStoredSession()
{
    if (m_restoreSettled)
        return;
    m_restoring.waitForFinished();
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
    setSession(m_restoring.resultCount() > 0 ? m_restoring.result() : std::nullopt);
}

QVariant OIDCAuthManager::sessionForScreen() const
{
    if (!m_session)
        return {};
    return QVariantMap{
        {QStringLiteral("userInfoJSON"), m_session->userInfoJSON},
        {QStringLiteral("idTokenClaimsJSON"), m_session->idTokenClaimsJSON},
        {QStringLiteral("expiresAt"), m_session->expiresAt.toDateTime()},
    };
}

QVariant OIDCAuthManager::statusMessageForScreen() const
{
    return m_statusMessage ? QVariant(*m_statusMessage) : QVariant();
}

QVariant OIDCAuthManager::errorMessageForScreen() const
{
    return m_errorMessage ? QVariant(*m_errorMessage) : QVariant();
}

void OIDCAuthManager::setSession(std::optional<AuthSession> session)
{
    m_session = std::move(session);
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
        OIDCDiscovery fetched = co_await fetchDiscovery();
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
QCoro::Task<std::optional<OIDCDiscovery>> OIDCAuthManager::currentDiscovery()
{
    if (m_discovery)
        co_return std::optional<OIDCDiscovery>(m_discovery);
    QPointer<OIDCAuthManager> self(this);
    OIDCDiscovery fetched = co_await fetchDiscovery();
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

QCoro::Task<AuthSession> OIDCAuthManager::sessionFrom(TokenPayload tokens, std::optional<QString> refreshToken,
                                                      QString idToken, QString idTokenClaimsJSON,
                                                      QByteArray userInfo) const
{
    AuthSession session;
    session.accessToken = tokens.accessToken;
    session.refreshToken = std::move(refreshToken);
    session.idToken = std::move(idToken);
    session.expiresAt = OIDCAuthFlow::expiresAt(nowEpochSec(), tokens.expiresIn);
    session.idTokenClaimsJSON = std::move(idTokenClaimsJSON);
    // Nothing of the manager is read from here on.
    session.userInfoJSON = co_await OIDCAuthFlow::startRenderBody(std::move(userInfo));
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
        const std::optional<OIDCDiscovery> found = co_await currentDiscovery();
        if (!found)
            co_return; // the manager is gone
        const OIDCDiscovery discovery = *found;

        const QString codeVerifier = PKCEHelper::randomURLSafeToken(codeVerifierBytes);
        const QString state = PKCEHelper::randomURLSafeToken(stateBytes);
        const QString nonce = PKCEHelper::randomURLSafeToken(nonceBytes);
        const QString codeChallenge = PKCEHelper::computeS256Challenge(codeVerifier);
        const QUrl authorizationURL =
            OIDCAuthFlow::authorizationURL(discovery.authorizationEndpoint, state, nonce, codeChallenge);

        // Not ephemeral: the page shares the browser's cookies and so the provider's SSO.
        const QUrl callbackURL = co_await runWebAuthSession(authorizationURL, false);
        if (!self)
            co_return;
        co_await completeSignIn(callbackURL, discovery, codeVerifier, state, nonce);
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

QCoro::Task<> OIDCAuthManager::completeSignIn(QUrl callbackURL, OIDCDiscovery discovery, QString codeVerifier,
                                              QString state, QString nonce)
{
    QPointer<OIDCAuthManager> self(this);

    const OIDCAuthFlow::CallbackCheck check = OIDCAuthFlow::checkCallback(callbackURL, state);
    if (!check.code) {
        setErrorMessage(check.rejection);
        co_return;
    }

    const TokenPayload tokens = co_await exchangeCode(discovery.tokenEndpoint, *check.code, codeVerifier);
    if (!self)
        co_return;
    if (!tokens.idToken) {
        setErrorMessage(missingIDTokenText);
        co_return;
    }

    const QJsonObject claims = checkedIDTokenClaims(*tokens.idToken, nonce);

    const QByteArray userInfo = co_await fetchUserInfoData(discovery.userinfoEndpoint, tokens.accessToken);
    if (!self)
        co_return;

    AuthSession session =
        co_await sessionFrom(tokens, tokens.refreshToken, *tokens.idToken, OIDCAuthFlow::renderValue(claims), userInfo);
    if (!self)
        co_return;

    // Stored first, so the published session is always one the keychain holds. A sign-out
    // started while the save waits clears after it (the store keeps the order), and drops
    // this session once its clear is done.
    co_await m_env.saveSession(session);
    if (!self)
        co_return;
    setSession(std::move(session));
    setStatusMessage(signInSucceededText);
}

// --- web authentication session bridge --------------------------------------------------

QCoro::Task<QUrl> OIDCAuthManager::runWebAuthSession(QUrl url, bool prefersEphemeral)
{
    auto outcome = std::make_shared<WebAuthOutcome>();
    if (!m_env.makeWebSession) {
        outcome->settled = true;
        outcome->error = std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::sessionNotStarted));
        co_return co_await WebAuthOutcomeAwaiter(outcome);
    }

    // The completion holds the manager weakly and settles the outcome once. The caller is
    // resumed even when the manager is gone: every operation checks for that after a wait.
    QPointer<OIDCAuthManager> manager(this);
    auto completion = [outcome, manager](std::optional<QUrl> callbackURL, std::exception_ptr error) {
        if (outcome->settled)
            return;
        outcome->settled = true;
        // Only its own session: a report that came late must not drop a newer one.
        if (manager && manager->m_activeWebSession.get() == outcome->session)
            manager->setActiveWebSession(nullptr);
        if (error)
            outcome->error = error;
        else if (callbackURL)
            outcome->callbackURL = std::move(callbackURL);
        else
            outcome->error = std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::noCallbackURL));
        if (const auto waiter = std::exchange(outcome->waiter, {}))
            waiter.resume();
    };

    // The session may report from inside its own call stack; once released it is deleted
    // from the event loop, never underneath itself.
    std::shared_ptr<WebAuthenticationSession> session(
        m_env.makeWebSession(url, OIDCConfig::appIdentifier, std::move(completion)).release(),
        [](WebAuthenticationSession *released) { released->deleteLater(); });
    outcome->session = session.get();
    session->setPresentationContextProvider(m_env.presentationContext.get());
    session->setPrefersEphemeralWebBrowserSession(prefersEphemeral);
    setActiveWebSession(session);

    if (!session->start() && !outcome->settled) {
        outcome->settled = true;
        setActiveWebSession(nullptr);
        outcome->error = std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::sessionNotStarted));
    }
    session.reset();
    co_return co_await WebAuthOutcomeAwaiter(outcome);
}

// --- token refresh ----------------------------------------------------------------------

QCoro::Task<> OIDCAuthManager::refreshTokens()
{
    QPointer<OIDCAuthManager> self(this);
    if (!m_session || !m_session->refreshToken) {
        setErrorMessage(missingRefreshTokenText);
        co_return;
    }
    // Works on these copies from here on. A sign-out (or any other write of the session)
    // while the refresh waits makes its result void: the generation tells.
    const AuthSession current = *m_session;
    const QString refreshToken = *current.refreshToken;
    const quint64 generation = m_sessionGeneration;

    setStatusMessage(std::nullopt);
    setErrorMessage(std::nullopt);
    BusyBracket busy(this);

    // A refresh token the provider issued in place of the spent one, once the token endpoint
    // has answered: kept even when a later step fails, as the spent one is worthless.
    std::optional<QString> rotatedRefreshToken;
    std::exception_ptr failure;
    try {
        const std::optional<OIDCDiscovery> found = co_await currentDiscovery();
        if (!found)
            co_return; // the manager is gone
        const OIDCDiscovery discovery = *found;

        const TokenPayload tokens = co_await postRefreshToken(discovery.tokenEndpoint, refreshToken);
        if (!self)
            co_return;
        if (tokens.refreshToken && *tokens.refreshToken != refreshToken)
            rotatedRefreshToken = tokens.refreshToken;

        // A new ID token is checked like one of a sign-in (never the nonce) and must name the
        // same user. Without one the session keeps its ID token and claims, checked when they
        // came; their exp says nothing about the new access token.
        QString idToken = current.idToken;
        QString idTokenClaimsJSON = current.idTokenClaimsJSON;
        if (tokens.idToken) {
            const QJsonObject claims = checkedIDTokenClaims(*tokens.idToken, std::nullopt);
            if (!OIDCAuthFlow::sameSubject(claims, PKCEHelper::decodeJWTPayload(current.idToken))) {
                // An answer about another user: nothing of it is this session's, its refresh
                // token included.
                rotatedRefreshToken.reset();
                throw PKCEError::invalidClaim(subjectMismatchText);
            }
            idToken = *tokens.idToken;
            idTokenClaimsJSON = OIDCAuthFlow::renderValue(claims);
        }

        const QByteArray userInfo = co_await fetchUserInfoData(discovery.userinfoEndpoint, tokens.accessToken);
        if (!self)
            co_return;

        AuthSession refreshed = co_await sessionFrom(tokens, tokens.refreshToken.value_or(refreshToken), idToken,
                                                     idTokenClaimsJSON, userInfo);
        if (!self)
            co_return;

        // Signed out (or replaced) meanwhile, or while the save waited: bring nothing back. A
        // sign-out that started during the save clears after it.
        if (sessionSupersededSince(generation))
            co_return;
        co_await m_env.saveSession(refreshed);
        if (!self || sessionSupersededSince(generation))
            co_return;
        setSession(std::move(refreshed));
        setStatusMessage(refreshSucceededText);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!failure || !self || sessionSupersededSince(generation))
        co_return;
    if (rotatedRefreshToken) {
        AuthSession kept = current;
        kept.refreshToken = rotatedRefreshToken;
        co_await m_env.saveSession(kept);
        if (!self || sessionSupersededSince(generation))
            co_return;
        setSession(std::move(kept));
    }
    setErrorMessage(refreshFailedPrefix + describe(failure));
}

// --- sign-out ---------------------------------------------------------------------------
// A session the store could not delete is signed out for this run only, and the user is told
// so in the error banner: in place of the local sign-out's text, beside the global one's.
// Both sign-outs wait for the store's clear before they change any state; the screen stays
// live meanwhile, and no operation saves the session again while the clear waits.

QCoro::Task<bool> OIDCAuthManager::clearStoredSession()
{
    QPointer<OIDCAuthManager> self(this);
    ++m_signOutsWaiting;
    const bool cleared = co_await m_env.clearSession();
    if (self)
        --m_signOutsWaiting;
    co_return cleared;
}

QCoro::Task<> OIDCAuthManager::signOutLocal()
{
    QPointer<OIDCAuthManager> self(this);
    const bool cleared = co_await clearStoredSession();
    if (!self)
        co_return;
    setSession(std::nullopt);
    setErrorMessage(cleared ? std::nullopt : std::optional(sessionNotClearedText));
    setStatusMessage(cleared ? std::optional(localSignOutText) : std::nullopt);
}

QCoro::Task<> OIDCAuthManager::signOutGlobal()
{
    QPointer<OIDCAuthManager> self(this);
    const std::optional<AuthSession> previous = m_session;
    const bool cleared = co_await clearStoredSession();
    if (!self)
        co_return;
    setSession(std::nullopt);
    setStatusMessage(std::nullopt);
    setErrorMessage(cleared ? std::nullopt : std::optional(sessionNotClearedText));
    BusyBracket busy(this);

    std::exception_ptr failure;
    try {
        const std::optional<QString> idTokenHint =
            previous ? std::optional<QString>(previous->idToken) : std::nullopt;
        // The provider's end-session endpoint comes from its discovery document, fetched (and
        // kept) when none is cached; the fixed URL is the fallback when the fetch fails or the
        // document names no endpoint.
        std::optional<OIDCDiscovery> discovery;
        bool fetchFailed = false;
        try {
            discovery = co_await currentDiscovery();
        } catch (const std::exception &) {
            fetchFailed = true;
        }
        if (!self || (!discovery && !fetchFailed))
            co_return;
        const QUrl url = OIDCAuthFlow::endSessionURL(discovery, idTokenHint);
        co_await runWebAuthSession(url, false);
        if (!self)
            co_return;
        setStatusMessage(globalSignOutText);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    if (isCancellation(failure))
        setStatusMessage(globalSignOutCancelledText);
    else
        setStatusMessage(globalSignOutFailedPrefix + describe(failure) + globalSignOutFailedSuffix);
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
