// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCTypes.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

/// Stands in for OIDCAuthManager on the screen: the same published properties and start
/// functions, with state that a test sets directly and a log of the operations started.
class FakeAuthManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant session READ session NOTIFY sessionChanged)
    Q_PROPERTY(ServerProbeState probeState READ probeState NOTIFY probeStateChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(QVariant statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QVariant errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    using QObject::QObject;

    QVariant session() const { return m_session; }
    ServerProbeState probeState() const { return m_probeState; }
    bool isBusy() const { return m_isBusy; }
    QVariant statusMessage() const { return m_statusMessage; }
    QVariant errorMessage() const { return m_errorMessage; }

    void signIn(const QString &userInfoJSON, const QString &idTokenClaimsJSON, const QDateTime &expiresAt)
    {
        m_session = QVariantMap{
            {QStringLiteral("userInfoJSON"), userInfoJSON},
            {QStringLiteral("idTokenClaimsJSON"), idTokenClaimsJSON},
            {QStringLiteral("expiresAt"), expiresAt},
        };
        Q_EMIT sessionChanged();
    }
    void signOut()
    {
        m_session = QVariant();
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
    /// A null QString clears the message.
    void setStatusMessage(const QString &message)
    {
        m_statusMessage = message.isNull() ? QVariant() : QVariant(message);
        Q_EMIT statusMessageChanged();
    }
    void setErrorMessage(const QString &message)
    {
        m_errorMessage = message.isNull() ? QVariant() : QVariant(message);
        Q_EMIT errorMessageChanged();
    }

    /// The operations started, in order: "probe", "signIn", "refresh", "signOutLocal", "signOutGlobal".
    QStringList calls;

    Q_INVOKABLE void startProbe() { calls.append(QStringLiteral("probe")); }
    Q_INVOKABLE void startSignIn() { calls.append(QStringLiteral("signIn")); }
    Q_INVOKABLE void startRefresh() { calls.append(QStringLiteral("refresh")); }
    Q_INVOKABLE void startSignOutLocal() { calls.append(QStringLiteral("signOutLocal")); }
    Q_INVOKABLE void startSignOutGlobal() { calls.append(QStringLiteral("signOutGlobal")); }

Q_SIGNALS:
    void sessionChanged();
    void probeStateChanged();
    void isBusyChanged();
    void statusMessageChanged();
    void errorMessageChanged();

private:
    QVariant m_session;
    ServerProbeState m_probeState;
    bool m_isBusy = false;
    QVariant m_statusMessage;
    QVariant m_errorMessage;
};
