// SPDX-License-Identifier: MIT
#pragma once

#include "RedirectRoute.h"
#include "WebAuthenticationSession.h"

#include <QList>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

/// A web authentication session that shows nothing: start() returns what the test says, and
/// the session completes when the test says (or by the script's automatic answer).
class WebSessionDouble : public WebAuthenticationSession
{
public:
    using WebAuthenticationSession::WebAuthenticationSession;

    bool startResult = true;
    bool started = false;
    /// Called after a successful start, a turn of the event loop later; it may finish().
    std::function<void(WebSessionDouble *)> onStarted;
    /// Given the completion as start() finds it (the one authenticate() set).
    std::function<void(const Completion &)> onStarting;

    bool start() override
    {
        started = true;
        if (onStarting)
            onStarting(completion());
        if (startResult && onStarted) {
            QTimer::singleShot(0, this, [this] { onStarted(this); });
        }
        return startResult;
    }

    /// Reports to the manager (the first report only, as every session does).
    void finish(std::optional<QUrl> url, std::exception_ptr error = {}) { complete(std::move(url), std::move(error)); }
};

/// Makes WebSessionDouble sessions and keeps track of them for the test.
struct WebSessionScript {
    /// What start() of the next sessions returns.
    bool startResult = true;
    /// The answer of every started session, given the URL it was shown; empty means the
    /// test finishes the session itself.
    std::function<void(WebSessionDouble *)> answer;

    struct Made {
        QPointer<WebSessionDouble> session;
        QUrl url;
        QString callbackScheme;
        /// The redirect URI of the route the session was made with, and the route while it lives.
        QString redirectURI;
        QPointer<RedirectRoute> route;
        /// Reports to the completion the session was started with (the caller's own), past
        /// the session's once-only rule, and also once the session is gone; nothing before
        /// the start.
        WebAuthenticationSession::Completion completion;
    };
    QList<Made> made;

    WebAuthenticationSessionFactory factory()
    {
        return [this](const QUrl &url, RedirectRoute &route) {
            const QString scheme = route.callbackURLScheme();
            auto session = std::make_unique<WebSessionDouble>(url, scheme);
            session->startResult = startResult;
            session->onStarted = answer;
            auto started = std::make_shared<WebAuthenticationSession::Completion>();
            session->onStarting = [started](const WebAuthenticationSession::Completion &completion) {
                *started = completion;
            };
            auto report = [started](std::optional<QUrl> url, std::exception_ptr error) {
                if (*started)
                    (*started)(std::move(url), std::move(error));
            };
            made.append({session.get(), url, scheme, route.redirectURI(), &route, report});
            return std::unique_ptr<WebAuthenticationSession>(std::move(session));
        };
    }
};
