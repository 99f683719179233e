// SPDX-License-Identifier: MIT
// The manager's token refresh.
#include "OIDCAuthManager.h"
#include "OIDCAuthManagerInternal.h"

#include "OIDCAuthFlow.h"
#include "PKCEHelper.h"

#include <QPointer>

using namespace OIDCAuthManagerInternal;

namespace {

// g++ 12 cannot compile QStringLiteral inside a coroutine body; see OIDCAuthManager.cpp.
const QString missingRefreshTokenText = QStringLiteral("当前会话未包含 refresh_token");
const QString refreshSucceededText = QStringLiteral("Refresh Token 刷新成功");
const QString refreshFailedPrefix = QStringLiteral("刷新令牌失败：");

} // namespace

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
        const std::optional<OIDCDiscovery> discovery = co_await currentDiscovery();
        if (!discovery)
            co_return; // the manager is gone

        const TokenPayload tokens = co_await m_http->postRefreshToken(discovery->tokenEndpoint, refreshToken);
        if (!self)
            co_return;
        if (tokens.refreshToken && *tokens.refreshToken != refreshToken)
            rotatedRefreshToken = tokens.refreshToken;

        // A new ID token is checked like one of a sign-in (never the nonce) and must name the
        // same user. Without one the session keeps its ID token and claims, checked when they
        // came; their exp says nothing about the new access token.
        QString idToken = current.idToken;
        QString idTokenClaimsJSON = current.idTokenClaimsJSON;
        const QJsonObject sessionClaims = PKCEHelper::decodeJWTPayload(current.idToken);
        if (tokens.idToken) {
            const QJsonObject claims = checkedIDTokenClaims(*tokens.idToken, std::nullopt);
            if (!OIDCAuthFlow::sameSubject(claims, sessionClaims)) {
                // An answer about another user: nothing of it is this session's, its refresh
                // token included.
                rotatedRefreshToken.reset();
                throw OIDCAuthFlow::subjectMismatch();
            }
            idToken = *tokens.idToken;
            idTokenClaimsJSON = OIDCAuthFlow::renderValue(claims);
        }

        const QByteArray userInfo = co_await m_http->fetchUserInfoData(discovery->userinfoEndpoint, tokens.accessToken);
        if (!self)
            co_return;

        // The ID token's subject is the session's, whichever token the session keeps.
        std::optional<AuthSession> assembled =
            co_await sessionFrom(tokens, tokens.refreshToken.value_or(refreshToken), idToken, idTokenClaimsJSON,
                                 OIDCAuthFlow::subject(sessionClaims), userInfo);
        if (!self)
            co_return;
        if (!assembled) {
            // A userinfo document about another user: the answer it came with is not this
            // session's either.
            rotatedRefreshToken.reset();
            throw OIDCAuthFlow::subjectMismatch();
        }
        AuthSession refreshed = std::move(*assembled);

        // Signed out (or replaced) meanwhile, or while the save waited: bring nothing back. A
        // sign-out that started during the save clears after it.
        if (sessionSupersededSince(generation))
            co_return;
        const WriteOutcome saved = co_await m_env.saveSession(refreshed);
        if (!self || sessionSupersededSince(generation))
            co_return;
        setSession(std::move(refreshed));
        if (saved.stored)
            setStatusMessage(refreshSucceededText);
        else
            reportSaveFailure(saved);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!failure || !self || sessionSupersededSince(generation))
        co_return;
    if (rotatedRefreshToken) {
        AuthSession kept = current;
        kept.refreshToken = rotatedRefreshToken;
        const WriteOutcome saved = co_await m_env.saveSession(kept);
        if (!self || sessionSupersededSince(generation))
            co_return;
        setSession(std::move(kept));
        if (!saved.stored)
            reportSaveFailure(saved);
    }
    // The refresh's own failure is the message shown.
    setErrorMessage(refreshFailedPrefix + describe(failure));
}
