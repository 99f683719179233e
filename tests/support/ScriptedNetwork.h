// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

/// One answer of the scripted provider.
struct ScriptedAnswer {
    int status = 200;
    QByteArray body;
    /// When set, the request gets no HTTP answer but fails with this error and text.
    std::optional<QNetworkReply::NetworkError> transportError;
    QString errorText;
};

inline ScriptedAnswer httpAnswer(int status, QByteArray body)
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

inline ScriptedAnswer okAnswer(QByteArray body)
{
    return httpAnswer(200, std::move(body));
}

inline ScriptedAnswer transportFailure(QNetworkReply::NetworkError error, QString text)
{
    ScriptedAnswer answer;
    answer.transportError = error;
    answer.errorText = std::move(text);
    return answer;
}

/// A request as the scripted provider received it.
struct RecordedRequest {
    QByteArray verb;
    QUrl url;
    QNetworkRequest request;
    QByteArray body;
};

/// An HTTP client whose requests are answered in-process by handlers, per URL (without its
/// query), a turn of the event loop later. Requests to a held URL wait until released, so a
/// test can act while an operation waits for the network. Unrouted URLs get 404.
class ScriptedNetwork : public QNetworkAccessManager
{
public:
    using Handler = std::function<ScriptedAnswer(const RecordedRequest &)>;

    explicit ScriptedNetwork(QObject *parent = nullptr);

    void route(const QUrl &url, Handler handler);
    void route(const QUrl &url, ScriptedAnswer answer);
    /// Requests to `url` wait for release(); requests already waiting stay so.
    void hold(const QUrl &url);
    /// Answers every waiting request to `url` and stops holding it.
    void release(const QUrl &url);
    /// How many requests to `url` (any query) arrived.
    int count(const QUrl &url) const;
    /// How many requests to `url` wait now.
    int waiting(const QUrl &url) const;

    QList<RecordedRequest> requests;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    class Reply;
    void answer(Reply *reply, const RecordedRequest &recorded);
    static QUrl key(const QUrl &url);

    QHash<QUrl, Handler> m_routes;
    QList<QUrl> m_held;
    QList<std::pair<QPointer<Reply>, RecordedRequest>> m_waiting;
};
