// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCTypes.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

/// The signed-in session as the screen shows it: the two documents and the access token's
/// expiry, never the tokens themselves. A default-constructed one is no session.
class AuthScreenSession
{
    Q_GADGET
    /// True when someone is signed in; the other members are empty otherwise.
    Q_PROPERTY(bool present READ present CONSTANT)
    /// The userinfo document as display text.
    Q_PROPERTY(QString userInfoJSON READ userInfoJSON CONSTANT)
    /// The ID token's claims as pretty-printed JSON.
    Q_PROPERTY(QString idTokenClaimsJSON READ idTokenClaimsJSON CONSTANT)
    /// When the access token expires.
    Q_PROPERTY(QDateTime expiresAt READ expiresAt CONSTANT)
    /// True when the session is in the secure store; false for one whose save failed, which
    /// lasts for this run only.
    Q_PROPERTY(bool stored READ stored CONSTANT)

public:
    /// No session.
    AuthScreenSession() = default;
    AuthScreenSession(QString userInfoJSON, QString idTokenClaimsJSON, QDateTime expiresAt, bool stored = true)
        : m_present(true), m_userInfoJSON(std::move(userInfoJSON)), m_idTokenClaimsJSON(std::move(idTokenClaimsJSON)),
          m_expiresAt(std::move(expiresAt)), m_stored(stored) {}

    bool present() const { return m_present; }
    QString userInfoJSON() const { return m_userInfoJSON; }
    QString idTokenClaimsJSON() const { return m_idTokenClaimsJSON; }
    QDateTime expiresAt() const { return m_expiresAt; }
    bool stored() const { return m_stored; }

    friend bool operator==(const AuthScreenSession &, const AuthScreenSession &) = default;

private:
    bool m_present = false;
    QString m_userInfoJSON;
    QString m_idTokenClaimsJSON;
    QDateTime m_expiresAt;
    bool m_stored = false;
};
Q_DECLARE_METATYPE(AuthScreenSession)

/// What the screen reads of the app's state and which operations it starts: the manager
/// (OIDCAuthManager), or a stand-in in the screen's tests. Every outcome of an operation is
/// a change of these properties, announced by their signals. Main thread only.
class AuthScreenModel : public QObject
{
    Q_OBJECT
    /// The signed-in session, or one that is not `present` when signed out.
    Q_PROPERTY(AuthScreenSession session READ screenSession NOTIFY sessionChanged)
    /// The outcome of the last server probe.
    Q_PROPERTY(ServerProbeState probeState READ probeState NOTIFY probeStateChanged)
    /// True while a sign-in, refresh or global sign-out runs.
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    /// The last success or information text (green banner); empty when there is none.
    Q_PROPERTY(QString statusMessage READ statusMessageText NOTIFY statusMessageChanged)
    /// Whether there is a status message; an empty text is one too.
    Q_PROPERTY(bool hasStatusMessage READ hasStatusMessage NOTIFY statusMessageChanged)
    /// The last failure text (red banner); empty when there is none.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    /// Whether there is an error message; an empty text is one too.
    Q_PROPERTY(bool hasErrorMessage READ hasErrorMessage NOTIFY errorMessageChanged)

public:
    using QObject::QObject;

    virtual AuthScreenSession screenSession() const = 0;
    virtual ServerProbeState probeState() const = 0;
    virtual bool isBusy() const = 0;
    virtual const std::optional<QString> &statusMessage() const = 0;
    virtual const std::optional<QString> &errorMessage() const = 0;

    QString statusMessageText() const { return statusMessage().value_or(QString()); }
    bool hasStatusMessage() const { return statusMessage().has_value(); }
    QString errorMessageText() const { return errorMessage().value_or(QString()); }
    bool hasErrorMessage() const { return errorMessage().has_value(); }

    // Start an operation and let it run; its outcome comes as changes of the properties.
    Q_INVOKABLE virtual void startProbe() = 0;
    Q_INVOKABLE virtual void startSignIn() = 0;
    Q_INVOKABLE virtual void startRefresh() = 0;
    Q_INVOKABLE virtual void startSignOutLocal() = 0;
    Q_INVOKABLE virtual void startSignOutGlobal() = 0;

Q_SIGNALS:
    void sessionChanged();
    void probeStateChanged();
    void isBusyChanged();
    void statusMessageChanged();
    void errorMessageChanged();
};
