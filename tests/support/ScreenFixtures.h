// SPDX-License-Identifier: MIT
#pragma once

#include "FakeAuthManager.h"
#include "OIDCConfig.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

/// Documents and manager states that the screen tests and the screenshots share.
namespace ScreenFixtures {

inline QString userInfoJSON()
{
    return QStringLiteral("{\n"
                          "  \"email\" : \"lin.xiaoyu@example.com\",\n"
                          "  \"email_verified\" : true,\n"
                          "  \"name\" : \"林晓雨\",\n"
                          "  \"preferred_username\" : \"xiaoyu\",\n"
                          "  \"sub\" : \"7f3c2a9e-5b1d-4e8a-9c6f-2d4b8e1a7c30\"\n"
                          "}");
}

inline QString idTokenClaimsJSON()
{
    return QStringLiteral("{\n  \"aud\" : \"") + OIDCConfig::clientID
        + QStringLiteral("\",\n"
                         "  \"auth_time\" : 1735722245,\n"
                         "  \"exp\" : 1735725845,\n"
                         "  \"iat\" : 1735722245,\n"
                         "  \"iss\" : \"")
        + OIDCConfig::issuer
        + QStringLiteral("\",\n"
                         "  \"nonce\" : \"Jq8v0mXJ3r2b6kE9yT1uZs4wLhC7pDaNfGiOeVxRtYc5\",\n"
                         "  \"sub\" : \"7f3c2a9e-5b1d-4e8a-9c6f-2d4b8e1a7c30\"\n"
                         "}");
}

/// Today at 15:04:05 local time.
inline QDateTime expiresAt()
{
    return QDateTime(QDate::currentDate(), QTime(15, 4, 5));
}

inline const QString signInSuccess = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");
inline const QString refreshFailure = QStringLiteral("当前会话未包含 refresh_token");

/// Nobody signed in, the provider answered in 12 ms.
inline void signedOut(FakeAuthManager &auth)
{
    auth.setProbeState(ServerProbeState::online(12));
}

/// Signed in, with a red and a green banner.
inline void signedInWithBanners(FakeAuthManager &auth)
{
    auth.setProbeState(ServerProbeState::online(12));
    auth.signIn(userInfoJSON(), idTokenClaimsJSON(), expiresAt());
    auth.setErrorMessage(refreshFailure);
    auth.setStatusMessage(signInSuccess);
}

/// Signed in after a sign-in, with its green banner only.
inline void signedIn(FakeAuthManager &auth)
{
    auth.setProbeState(ServerProbeState::online(12));
    auth.signIn(userInfoJSON(), idTokenClaimsJSON(), expiresAt());
    auth.setStatusMessage(signInSuccess);
}

/// A sign-in in progress while the provider cannot be reached.
inline void busy(FakeAuthManager &auth)
{
    auth.setProbeState(ServerProbeState::offline(QStringLiteral("Connection refused")));
    auth.setBusy(true);
}

} // namespace ScreenFixtures
