// SPDX-License-Identifier: MIT
#include "ScriptedNetwork.h"

#include <QTimer>

// Answers network requests in-process from handlers registered per URL, so no request leaves the
// program. Creating a request records it, makes a reply and either parks that reply, when its URL
// is held, or schedules its answer for a later turn of the event loop. Both ways end in the same
// step: look up the handler, build the answer and deliver it to the reply, which emits the signals
// a real one would. Routes, holds and counts compare URLs through one normalised key, so they must
// all go through it.
class ScriptedNetwork::Reply : public QNetworkReply
{
public:
    Reply(Operation op, const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    void deliver(const ScriptedAnswer &answer)
    {
        // An aborted reply may still have a timer or a release pending; the later delivery stops
        // here, so finished() is emitted once.
        if (isFinished())
            return;
        if (answer.transportError) {
            setError(*answer.transportError, answer.errorText);
            Q_EMIT errorOccurred(*answer.transportError);
        } else {
            m_data = answer.body;
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, answer.status);
            setHeader(QNetworkRequest::ContentLengthHeader, m_data.size());
            Q_EMIT metaDataChanged();
            if (answer.status >= 400) {
                // What Qt's HTTP backend reports for an error status: an error code, and
                // the status and body all the same.
                const auto code = answer.status == 404 ? ContentNotFoundError
                    : answer.status >= 500             ? InternalServerError
                                                       : ProtocolInvalidOperationError;
                setError(code, QStringLiteral("HTTP %1").arg(answer.status));
                Q_EMIT errorOccurred(code);
            }
            Q_EMIT readyRead();
        }
        // Set before the signal so that slots see a finished reply, and reads past the body return
        // -1 (end) instead of 0 (nothing yet).
        setFinished(true);
        Q_EMIT finished();
    }

    void abort() override { deliver(transportFailure(OperationCanceledError, QStringLiteral("aborted"))); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() - m_offset + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, qint64(m_data.size() - m_offset));
        if (n <= 0)
            return isFinished() ? -1 : 0;
        memcpy(data, m_data.constData() + m_offset, size_t(n));
        m_offset += n;
        return n;
    }

private:
    QByteArray m_data;
    qint64 m_offset = 0;
};

ScriptedNetwork::ScriptedNetwork(QObject *parent)
    : QNetworkAccessManager(parent)
{
}

QUrl ScriptedNetwork::key(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

void ScriptedNetwork::route(const QUrl &url, Handler handler)
{
    m_routes.insert(key(url), std::move(handler));
}

void ScriptedNetwork::route(const QUrl &url, ScriptedAnswer answer)
{
    route(url, [answer](const RecordedRequest &) { return answer; });
}

void ScriptedNetwork::hold(const QUrl &url)
{
    m_held.append(key(url));
}

void ScriptedNetwork::release(const QUrl &url)
{
    const QUrl k = key(url);
    m_held.removeAll(k);
    // Answering runs handlers and slots synchronously, and these may send new requests that append
    // to m_waiting. Looping over a copy keeps the iteration valid, and entries for other URLs are
    // put back. An entry whose reply was deleted meanwhile has a null pointer and is dropped.
    const auto waiting = m_waiting;
    m_waiting.clear();
    for (const auto &[reply, recorded] : waiting) {
        if (key(recorded.url) != k)
            m_waiting.append({reply, recorded});
        else if (reply)
            answer(reply, recorded);
    }
}

int ScriptedNetwork::count(const QUrl &url) const
{
    return int(std::count_if(requests.begin(), requests.end(),
                             [k = key(url)](const RecordedRequest &r) { return key(r.url) == k; }));
}

int ScriptedNetwork::waiting(const QUrl &url) const
{
    return int(std::count_if(m_waiting.begin(), m_waiting.end(),
                             [k = key(url)](const auto &w) { return key(w.second.url) == k; }));
}

QNetworkReply *ScriptedNetwork::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    RecordedRequest recorded;
    recorded.verb = op == CustomOperation ? request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray()
        : op == PostOperation            ? QByteArrayLiteral("POST")
                                         : QByteArrayLiteral("GET");
    recorded.url = request.url();
    recorded.request = request;
    if (outgoingData)
        recorded.body = outgoingData->readAll();
    requests.append(recorded);

    auto *reply = new Reply(op, request, this);
    if (m_held.contains(key(recorded.url)))
        m_waiting.append({reply, recorded});
    else
        QTimer::singleShot(0, reply, [this, reply, recorded] { answer(reply, recorded); });
    return reply;
}

void ScriptedNetwork::answer(Reply *reply, const RecordedRequest &recorded)
{
    // Looked up at answer time, so a route set or replaced while a request waits still applies to
    // it.
    const auto route = m_routes.constFind(key(recorded.url));
    const ScriptedAnswer answer = route != m_routes.cend()
        ? (*route)(recorded)
        : httpAnswer(404, QByteArrayLiteral("no route"));
    reply->deliver(answer);
}
