// SPDX-License-Identifier: MIT
// The timing tools of bench_flows: spans of time it names, the main thread's gaps, and an HTTP
// session that notes when each request was made and answered.
#pragma once

#include "BenchReport.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

namespace FlowBenchmark {

using BenchReport::monotonicNs;

inline double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

/// A span of time we name: a secret-store call (from its start on the main thread to its end
/// on the store's thread), or the benchmark's own work on the main thread (the stand-in
/// browser's process starts). The end is stamped by whichever thread ends the span.
struct Mark {
    QString kind;
    qint64 start = 0;
    std::shared_ptr<std::atomic<qint64>> endNs = std::make_shared<std::atomic<qint64>>(0);
    qint64 end() const { return endNs->load(); }
};

/// How long the event loop went without running a 1 ms timer: each gap longer than 2 ms.
class Watchdog : public QObject
{
public:
    struct Gap {
        qint64 start;
        qint64 end;
    };

    Watchdog()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = monotonicNs();
            if (now - m_last > 2'000'000)
                m_gaps.append({m_last, now});
            m_last = now;
        });
        m_last = monotonicNs();
        m_timer.start();
    }

    const QList<Gap> &gaps() const { return m_gaps; }

private:
    QTimer m_timer;
    qint64 m_last = 0;
    QList<Gap> m_gaps;
};

/// The manager's HTTP session: an ordinary QNetworkAccessManager that notes when each request
/// was made and when its reply finished (before anyone waiting on the reply hears of it).
class TimedNetwork : public QNetworkAccessManager
{
public:
    struct Request {
        QString verb;
        QString path;
        qint64 start = 0;
        qint64 end = 0;
    };
    QList<Request> requests;
    /// While set, a GET of `replacedPath` goes to `replacement` instead.
    QString replacedPath;
    QUrl replacement;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &original, QIODevice *data) override
    {
        const qint64 start = monotonicNs();
        QNetworkRequest request = original;
        if (op == GetOperation && !replacement.isEmpty() && request.url().path() == replacedPath)
            request.setUrl(replacement);
        QNetworkReply *reply = QNetworkAccessManager::createRequest(op, request, data);
        const qsizetype index = requests.size();
        requests.append({op == GetOperation ? QStringLiteral("GET") : QStringLiteral("POST"), request.url().path(), start, 0});
        connect(reply, &QNetworkReply::finished, this, [this, index] { requests[index].end = monotonicNs(); });
        return reply;
    }
};

} // namespace FlowBenchmark
