// SPDX-License-Identifier: MIT
#include "RedirectRoute.h"

#include "OIDCAuthFlow.h"

RedirectRoute::RedirectRoute(QString redirectURI, QObject *parent)
    : QObject(parent)
    , m_redirectURI(std::move(redirectURI))
{
}

RedirectRoute::~RedirectRoute() = default;

QString RedirectRoute::callbackURLScheme() const
{
    return QUrl(m_redirectURI, QUrl::StrictMode).scheme();
}

bool RedirectRoute::offerCallbackURL(const QUrl &callbackURL)
{
    if (m_requiredState
        && OIDCAuthFlow::firstValue(OIDCAuthFlow::queryItems(callbackURL), QStringLiteral("state")) != m_requiredState)
        return false;
    // A copy: the taker may clear itself (its session ends) while it runs.
    const CallbackTaker taker = m_taker;
    return taker && taker(callbackURL);
}
