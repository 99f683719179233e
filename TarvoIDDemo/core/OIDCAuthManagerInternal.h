// SPDX-License-Identifier: MIT
// What the manager's source files (OIDCAuthManager*.cpp) share; nothing else includes it.
#pragma once

#include "OIDCAuthManager.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QString>

#include <exception>
#include <memory>

// The manager's log category (OIDCAuthManager.cpp).
Q_DECLARE_LOGGING_CATEGORY(lcOIDC)

namespace OIDCAuthManagerInternal {

inline QString describe(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// Rethrows the stored exception because an exception_ptr gives no other access to its object.
// `failure` must not be null, and an exception not derived from std::exception leaves this
// function.
inline QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return describe(error);
    }
}

/// The user cancelled the browser session.
inline bool isCancellation(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const WebAuthenticationSessionError &error) {
        // The type alone does not decide: other codes, such as sessionNotStarted, are failures to
        // report and give false.
        return error.code() == WebAuthenticationSessionError::canceledLogin;
    } catch (...) {
        return false;
    }
}

/// Ends an operation's redirect route once its wait is over: closed at once, so that nothing
/// receives callbacks between operations, and freed from the event loop, since the route may
/// be the one whose report ended the wait.
struct RedirectRouteRelease {
    void operator()(RedirectRoute *route) const
    {
        route->close();
        route->deleteLater();
    }
};
using HeldRedirectRoute = std::unique_ptr<RedirectRoute, RedirectRouteRelease>;

} // namespace OIDCAuthManagerInternal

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
        // The bracket lives in a coroutine frame that can outlast the manager; the QPointer is
        // null by then and the reset is skipped.
        if (m_manager)
            m_manager->setBusy(false);
    }
    BusyBracket(const BusyBracket &) = delete;
    BusyBracket &operator=(const BusyBracket &) = delete;

private:
    QPointer<OIDCAuthManager> m_manager;
};
