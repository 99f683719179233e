// SPDX-License-Identifier: MIT
// bench_flows' figures from its records: the requests, the main thread's gaps and the named
// spans of an operation, and the steps of a sign-in from the callback's arrival on.
#include "FlowBench.h"

namespace FlowBenchmark {

namespace {

QJsonObject requestJSON(const TimedNetwork::Request &request)
{
    return {{QStringLiteral("verb"), request.verb}, {QStringLiteral("path"), request.path},
            {QStringLiteral("ms"), ms(request.end - request.start)}};
}

QJsonObject markJSON(const Mark &mark)
{
    return {{QStringLiteral("kind"), mark.kind}, {QStringLiteral("ms"), ms(mark.end() - mark.start)}};
}

} // namespace

QList<Mark> FlowBench::marksIn(qint64 start, qint64 end) const
{
    QList<Mark> inside;
    for (const Mark &mark : m_marks) {
        if (mark.start < end && (mark.end() == 0 || mark.end() > start))
            inside.append(mark);
    }
    return inside;
}

QJsonObject FlowBench::stalls(qint64 start, qint64 end) const
{
    double longest = 0;
    QString longestContains;
    QJsonArray overFrame;
    for (const Watchdog::Gap &gap : m_watchdog.gaps()) {
        if (gap.end <= start || gap.start >= end)
            continue;
        if (gap.end - gap.start > 16'700'000) {
            overFrame.append(QJsonObject{{QStringLiteral("atMs"), ms(gap.start - start)},
                                         {QStringLiteral("ms"), ms(gap.end - gap.start)}});
        }
        const double length = ms(gap.end - gap.start);
        if (length > longest) {
            longest = length;
            // What else was under way meanwhile (a store call overlaps a gap without causing it).
            QStringList kinds;
            for (const Mark &mark : marksIn(gap.start, gap.end))
                kinds.append(mark.kind);
            longestContains = kinds.join(QStringLiteral(", "));
        }
    }
    QJsonArray calls;
    for (const Mark &mark : marksIn(start, end)) {
        QJsonObject call = markJSON(mark);
        call.insert(QStringLiteral("atMs"), ms(mark.start - start));
        calls.append(call);
    }
    return {{QStringLiteral("longestGapMs"), longest}, {QStringLiteral("longestGapOverlaps"), longestContains},
            {QStringLiteral("marks"), calls}, {QStringLiteral("gapsOverAFrame"), overFrame}};
}

QJsonObject FlowBench::operationResult(qsizetype first, qint64 start, qint64 end) const
{
    QJsonArray requests;
    for (qsizetype i = first; i < m_network.requests.size(); ++i)
        requests.append(requestJSON(m_network.requests.at(i)));
    return {{QStringLiteral("totalMs"), ms(end - start)}, {QStringLiteral("requests"), requests},
            {QStringLiteral("stalls"), stalls(start, end)}};
}

QJsonObject FlowBench::signInResult(qsizetype first, qint64 start, qint64 end) const
{
    QJsonObject result = operationResult(first, start, end);
    // The steps after the callback arrived: each request and what ran before it, the secret
    // store's save, and the publication of the session.
    qint64 previous = m_routeAt;
    QJsonArray phases;
    auto phase = [&](const QString &name, qint64 at) {
        phases.append(QJsonObject{{QStringLiteral("step"), name}, {QStringLiteral("ms"), ms(at - previous)}});
        previous = at;
    };
    for (qsizetype i = first; i < m_network.requests.size(); ++i) {
        const TimedNetwork::Request &request = m_network.requests.at(i);
        if (request.start < m_routeAt)
            continue;
        const QString name = request.verb + QLatin1Char(' ') + request.path;
        phase(QStringLiteral("before ") + name, request.start);
        phase(name, request.end);
    }
    // The save runs on the store's thread; its result comes back to the main thread, where the
    // manager publishes the session at once. The screen's bindings hear of it before any other
    // receiver of sessionChanged, this benchmark included, so the last step is the screen
    // taking the new session.
    qint64 publishedAt = 0;
    double saveMs = 0;
    for (const Mark &mark : marksIn(m_routeAt, m_publishedAt + 1)) {
        if (mark.kind == keychainSave) {
            phase(QStringLiteral("before ") + keychainSave, mark.start);
            phase(keychainSave, mark.end());
            phase(keychainSaveBack, m_saveBackAt);
            publishedAt = m_saveBackAt;
            saveMs = ms(mark.end() - mark.start);
        }
    }
    phase(QStringLiteral("screen takes the session"), m_publishedAt);
    result.insert(QStringLiteral("saveMs"), saveMs);
    result.insert(QStringLiteral("callbackToPublishedMs"), ms((publishedAt ? publishedAt : m_publishedAt) - m_routeAt));
    result.insert(QStringLiteral("callbackToScreenMs"), ms(m_publishedAt - m_routeAt));
    result.insert(QStringLiteral("phases"), phases);
    return result;
}

} // namespace FlowBenchmark
