// SPDX-License-Identifier: MIT
#include "OIDCAuthManager.h"

#include "OIDCConfig.h"

#include <QGuiApplication>
#include <QVariantMap>
#include <QWindow>

// --- WebAuthContextProvider ---------------------------------------------------------

WebAuthContextProvider::~WebAuthContextProvider() = default;

// Picks the window that a sign-in page is attached to: the active one, else the first top-level
// one, else a window made here. The result is never null and stays owned by Qt's caller or this
// provider, so the receiver must not delete it.
QWindow *WebAuthContextProvider::presentationAnchor(WebAuthenticationSession *)
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        if (window->isActive())
            return window;
    }
    if (!windows.isEmpty())
        return windows.first();
    // Made at most once and kept in the member, so the returned pointer stays valid as long as the
    // provider.
    if (!m_fallback)
        m_fallback = std::make_unique<QWindow>();
    return m_fallback.get();
}

// --- construction and published state -------------------------------------------------

OIDCAuthManager::OIDCAuthManager(QObject *parent)
    : OIDCAuthManager(Environment{}, parent)
{
}

OIDCAuthManager::OIDCAuthManager(Environment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
{
    // Reads `m_env` because `environment` has been moved from. Without a loader the manager starts
    // signed out. Nothing can be connected yet, so the first state is read through the getters,
    // not the signal.
    setSession(m_env.loadSession ? m_env.loadSession() : std::nullopt);
}

OIDCAuthManager::~OIDCAuthManager() = default;

QVariant OIDCAuthManager::sessionForScreen() const
{
    if (!m_session)
        return {};
    // Only display values go in, no tokens. An `expiresAt` of 0.5 becomes 2001-01-01 00:00:00.500
    // UTC.
    return QVariantMap{
        {QStringLiteral("userInfoJSON"), m_session->userInfoJSON},
        {QStringLiteral("idTokenClaimsJSON"), m_session->idTokenClaimsJSON},
        {QStringLiteral("expiresAt"), m_session->expiresAt.toDateTime()},
    };
}

QVariant OIDCAuthManager::statusMessageForScreen() const
{
    // No message gives an invalid QVariant, while an empty text stays a valid one, so the two can
    // be told apart.
    return m_statusMessage ? QVariant(*m_statusMessage) : QVariant();
}

QVariant OIDCAuthManager::errorMessageForScreen() const
{
    return m_errorMessage ? QVariant(*m_errorMessage) : QVariant();
}

// Emits on every call, even for an equal session; the member is set first, so slots read the new
// value.
void OIDCAuthManager::setSession(std::optional<AuthSession> session)
{
    m_session = std::move(session);
    Q_EMIT sessionChanged();
}

void OIDCAuthManager::setDiscovery(std::optional<OIDCDiscovery> discovery)
{
    m_discovery = std::move(discovery);
    Q_EMIT discoveryChanged();
}

void OIDCAuthManager::setProbeState(const ServerProbeState &state)
{
    if (m_probeState == state)
        return;
    m_probeState = state;
    Q_EMIT probeStateChanged();
}

void OIDCAuthManager::setBusy(bool busy)
{
    if (m_isBusy == busy)
        return;
    m_isBusy = busy;
    Q_EMIT isBusyChanged();
}

void OIDCAuthManager::setStatusMessage(std::optional<QString> message)
{
    // Going from no message to an empty text counts as a change, because an empty optional differs
    // from one holding "".
    if (m_statusMessage == message)
        return;
    m_statusMessage = std::move(message);
    Q_EMIT statusMessageChanged();
}

void OIDCAuthManager::setErrorMessage(std::optional<QString> message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

void OIDCAuthManager::setActiveWebSession(std::shared_ptr<WebAuthenticationSession> session)
{
    // Compares pointers, not contents; the old session's reference is dropped before the signal
    // goes out.
    if (m_activeWebSession == session)
        return;
    m_activeWebSession = std::move(session);
    Q_EMIT activeWebSessionChanged();
}

// --- operations (placeholders until the manager's operations land) ----------------------

QCoro::Task<> OIDCAuthManager::probeServer()
{
    co_return;
}

QCoro::Task<> OIDCAuthManager::signIn()
{
    co_return;
}

QCoro::Task<> OIDCAuthManager::refreshTokens()
{
    co_return;
}

void OIDCAuthManager::signOutLocal()
{
}

QCoro::Task<> OIDCAuthManager::signOutGlobal()
{
    co_return;
}

void OIDCAuthManager::startProbe()
{
    // A QCoro task starts at once and is not cancelled when its handle is dropped, so the result
    // can be discarded.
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
