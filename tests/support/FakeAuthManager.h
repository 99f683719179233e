// SPDX-License-Identifier: MIT
#pragma once

#include "AuthScreenModel.h"

#include <QDateTime>
#include <QStringList>

#include <optional>

/// Stands in for OIDCAuthManager on the screen: the same AuthScreenModel, with state that a
/// test sets directly and a log of the operations started.
class FakeAuthManager : public AuthScreenModel
{
    Q_OBJECT

public:
    using AuthScreenModel::AuthScreenModel;

    AuthScreenSession screenSession() const override { return m_session; }
    ServerProbeState probeState() const override { return m_probeState; }
    bool isBusy() const override { return m_isBusy; }
    const std::optional<QString> &statusMessage() const override { return m_statusMessage; }
    const std::optional<QString> &errorMessage() const override { return m_errorMessage; }

    void signIn(const QString &userInfoJSON, const QString &idTokenClaimsJSON, const QDateTime &expiresAt,
                bool stored = true)
    {
        m_session = AuthScreenSession(userInfoJSON, idTokenClaimsJSON, expiresAt, stored);
        Q_EMIT sessionChanged();
    }
    void signOut()
    {
        m_session = AuthScreenSession();
        Q_EMIT sessionChanged();
    }
    void setProbeState(const ServerProbeState &state)
    {
        m_probeState = state;
        Q_EMIT probeStateChanged();
    }
    void setBusy(bool busy)
    {
        m_isBusy = busy;
        Q_EMIT isBusyChanged();
    }
    /// A null QString clears the message; an empty one is a message.
    void setStatusMessage(const QString &message)
    {
        m_statusMessage = message.isNull() ? std::nullopt : std::optional(message);
        Q_EMIT statusMessageChanged();
    }
    void setErrorMessage(const QString &message)
    {
        m_errorMessage = message.isNull() ? std::nullopt : std::optional(message);
        Q_EMIT errorMessageChanged();
    }

    /// The operations started, in order: "probe", "signIn", "refresh", "signOutLocal", "signOutGlobal".
    QStringList calls;

    void startProbe() override { calls.append(QStringLiteral("probe")); }
    void startSignIn() override { calls.append(QStringLiteral("signIn")); }
    void startRefresh() override { calls.append(QStringLiteral("refresh")); }
    void startSignOutLocal() override { calls.append(QStringLiteral("signOutLocal")); }
    void startSignOutGlobal() override { calls.append(QStringLiteral("signOutGlobal")); }

private:
    AuthScreenSession m_session;
    ServerProbeState m_probeState;
    bool m_isBusy = false;
    std::optional<QString> m_statusMessage;
    std::optional<QString> m_errorMessage;
};
