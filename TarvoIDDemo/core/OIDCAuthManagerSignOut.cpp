// SPDX-License-Identifier: MIT
// The manager's sign-outs: local (the stored session only) and global (at the provider too).
#include "OIDCAuthManager.h"
#include "OIDCAuthManagerInternal.h"

#include "OIDCAuthFlow.h"

#include <QPointer>

using namespace OIDCAuthManagerInternal;

namespace {

// g++ 12 cannot compile QStringLiteral inside a coroutine body; see OIDCAuthManager.cpp.
const QString localSignOutText = QStringLiteral("已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）");
const QString globalSignOutText = QStringLiteral("已完成 Tarvo ID 全局单点登出");
// Also the outcome when the provider offers no logout.
const QString globalSignOutCancelledText = QStringLiteral("已退出本地会话");
const QString globalSignOutFailedPrefix = QStringLiteral("本地会话已清除（SSO 登出响应：");
const QString globalSignOutFailedSuffix = QStringLiteral("）");
// As many random bytes as the sign-in's state.
constexpr int signOutStateBytes = 24;
const QString sessionNotClearedText = QStringLiteral("无法从 Keychain 删除会话，下次启动时可能会恢复登录状态");

} // namespace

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
    const std::optional<AuthSession> previous = m_session;
    const bool cleared = co_await clearStoredSession();
    if (!self)
        co_return;
    setSession(std::nullopt);
    setErrorMessage(cleared ? std::nullopt : std::optional(sessionNotClearedText));
    setStatusMessage(cleared ? std::optional(localSignOutText) : std::nullopt);
    // The provider is told once the device is signed out, and the sign-out does not wait for it.
    if (previous)
        revokeForgottenTokens(*previous);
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
        // kept) when none is cached, within a bound of its own: the sign-in card shows the
        // sign-out as busy until it goes on. The fixed URL is the fallback only when no
        // document can be had: the fetch failed in the network or at HTTP. A document that
        // came and was refused (an endpoint in clear, another issuer, unreadable) says
        // nothing trustworthy about where to send the ID token, and a document without an
        // endpoint says the provider offers no logout: then nothing is sent anywhere.
        std::optional<OIDCDiscovery> discovery;
        bool fetchFailed = false;
        bool documentRefused = false;
        try {
            discovery = co_await currentDiscovery(m_env.signOutDiscoveryWaitMs);
        } catch (const TransportError &) {
            fetchFailed = true;
        } catch (const HTTPStatusError &) {
            fetchFailed = true;
        } catch (const std::exception &) {
            documentRefused = true;
        }
        if (!self || (!discovery && !fetchFailed && !documentRefused))
            co_return;
        // Beside the end-session page, which does not wait for it.
        if (previous)
            revokeForgottenTokensAt(*previous, discovery);
        if (documentRefused || (discovery && !discovery->endSessionEndpoint)) {
            setStatusMessage(globalSignOutCancelledText);
            co_return;
        }
        HeldRedirectRoute route(openRedirectRoute(RedirectRoute::Purpose::signOut).release());
        // RP-Initiated Logout 1.0 section 2: only the provider's answer to this request, which
        // carries its state back, ends a wait that anyone could otherwise end.
        std::optional<QString> state;
        if (route->needsSignOutState()) {
            state = PKCEHelper::randomURLSafeToken(signOutStateBytes, m_env.randomSource);
            route->requireState(*state);
        }
        const QUrl url = OIDCAuthFlow::endSessionURL(discovery, idTokenHint, route->redirectURI(), state);
        co_await runWebAuthSession(url, *route, false);
        route.reset();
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
