// SPDX-License-Identifier: MIT
#pragma once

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

    bool start() override
    {
        started = true;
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
        /// The manager's completion itself, so a test can report past the session's guard.
        WebAuthenticationSession::Completion completion;
    };
    QList<Made> made;

    WebAuthenticationSessionFactory factory()
    {
        return [this](const QUrl &url, const QString &scheme, WebAuthenticationSession::Completion completion) {
            auto session = std::make_unique<WebSessionDouble>(url, scheme, completion);
            session->startResult = startResult;
            session->onStarted = answer;
            made.append({session.get(), url, scheme, completion});
            return std::unique_ptr<WebAuthenticationSession>(std::move(session));
        };
    }
};
