// SPDX-License-Identifier: MIT
// The manager's revocation of the tokens a sign-out forgets (RFC 7009).
#include "OIDCAuthManager.h"
#include "OIDCAuthManagerInternal.h"

#include <QCoro/QCoroTimer>

#include <QPointer>
#include <QTimer>

using namespace OIDCAuthManagerInternal;

// The device is signed out before any of this starts, whatever the provider answers: nothing
// here writes a published property. Each outcome is one line of the manager's log; a failure
// is a warning, since the tokens may still work at the provider until they expire.

class OIDCAuthManager::RevocationCount
{
public:
    explicit RevocationCount(OIDCAuthManager *manager)
        : m_manager(manager)
    {
        ++manager->m_revocationsRunning;
    }
    ~RevocationCount()
    {
        if (!m_manager || --m_manager->m_revocationsRunning > 0)
            return;
        // From the event loop, not from inside the ending coroutine, and only when no other
        // revocation has started meanwhile.
        QMetaObject::invokeMethod(
            m_manager,
            [manager = m_manager] {
                if (manager && manager->m_revocationsRunning == 0)
                    Q_EMIT manager->revocationsEnded();
            },
            Qt::QueuedConnection);
    }
    RevocationCount(const RevocationCount &) = delete;
    RevocationCount &operator=(const RevocationCount &) = delete;

private:
    QPointer<OIDCAuthManager> m_manager;
};

namespace {

// g++ 12 cannot compile QStringLiteral inside a coroutine body; see OIDCAuthManager.cpp.
const QString hintRefreshToken = QStringLiteral("refresh_token");
const QString hintAccessToken = QStringLiteral("access_token");
const QString unsupportedTokenType = QStringLiteral("unsupported_token_type");

constexpr int statusRevoked = 200;
constexpr int statusBadRequest = 400;

const char *tokenName(bool isRefreshToken)
{
    return isRefreshToken ? "refresh token" : "access token";
}

} // namespace

QCoro::Task<> OIDCAuthManager::waitForRevocations(int waitMs)
{
    if (m_revocationsRunning == 0)
        co_return;
    // The bound's timer, started again at once when the last revocation ends. (Awaiting the
    // signal itself with a time-out is what clang 14 cannot compile with UBSan, in the fuzz build.)
    QTimer bound;
    bound.setSingleShot(true);
    connect(this, &OIDCAuthManager::revocationsEnded, &bound, [&bound] { bound.start(0); });
    bound.start(waitMs);
    co_await bound;
}

QCoro::Task<> OIDCAuthManager::revokeForgottenTokens(AuthSession forgotten)
{
    QPointer<OIDCAuthManager> self(this);
    const RevocationCount counted(this);
    std::optional<OIDCDiscovery> discovery;
    try {
        discovery = co_await currentDiscovery(m_env.signOutDiscoveryWaitMs);
    } catch (const std::exception &) {
        // No document to be had: revokeForgottenTokensAt says so.
    }
    if (!self)
        co_return;
    co_await revokeForgottenTokensAt(std::move(forgotten), std::move(discovery));
}

QCoro::Task<> OIDCAuthManager::revokeForgottenTokensAt(AuthSession forgotten, std::optional<OIDCDiscovery> discovery)
{
    QPointer<OIDCAuthManager> self(this);
    const RevocationCount counted(this);
    if (!discovery) {
        qCInfo(lcOIDC, "Token revocation: no discovery document, nothing sent");
        co_return;
    }
    if (!discovery->revocationEndpoint) {
        qCInfo(lcOIDC, "Token revocation: the provider names no revocation endpoint, nothing sent");
        co_return;
    }
    const QUrl endpoint = *discovery->revocationEndpoint;
    // The refresh token first: it is the one that outlives the access token, and revoking it
    // ends the grant at many providers.
    if (forgotten.refreshToken) {
        co_await revokeToken(endpoint, *forgotten.refreshToken, true);
        if (!self)
            co_return;
    }
    co_await revokeToken(endpoint, forgotten.accessToken, false);
}

QCoro::Task<> OIDCAuthManager::revokeToken(QUrl endpoint, QString token, bool isRefreshToken)
{
    QPointer<OIDCAuthManager> self(this);
    const char *const name = tokenName(isRefreshToken);
    try {
        const OIDCHTTPClient::RevocationAnswer answer = co_await m_http->revokeToken(
            endpoint, token, isRefreshToken ? hintRefreshToken : hintAccessToken, m_env.revocationWaitMs);
        if (!self)
            co_return;
        if (answer.status == statusRevoked) {
            // Whatever the body says (RFC 7009 section 2.2), an invalid token included.
            qCInfo(lcOIDC, "Token revocation: %s revoked", name);
        } else if (!isRefreshToken && answer.status == statusBadRequest && answer.error == unsupportedTokenType) {
            // A provider that revokes refresh tokens only (RFC 7009 section 2.2.1).
            qCInfo(lcOIDC, "Token revocation: the provider does not revoke access tokens (unsupported_token_type)");
        } else {
            qCWarning(lcOIDC, "Token revocation failed: %s: HTTP %d%s%s", name, answer.status, answer.error ? " " : "",
                      answer.error ? qUtf8Printable(*answer.error) : "");
        }
    } catch (const std::exception &error) {
        if (self)
            qCWarning(lcOIDC, "Token revocation failed: %s: %s", name, qUtf8Printable(describe(error)));
    }
}
