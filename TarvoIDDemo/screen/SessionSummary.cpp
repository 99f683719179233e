// SPDX-License-Identifier: MIT
#include "SessionSummary.h"

#include "DocumentLines.h"
#include "OffThread.h"

#include <QCoro/QCoroFuture>

#include <QPointer>

#include <utility>

namespace {

// The lambda owns its copy of the text, so the worker touches no member of SessionSummary.
QFuture<ContentView::Summary> startReading(QString document)
{
    return OffThread::compute([document = std::move(document)] { return ContentView::parseSummary(document); });
}

} // namespace

void SessionSummary::setDocument(const QString &document)
{
    // The first call passes even with an empty document, which equals the initial m_document but
    // must still get parseSummary's fallback texts.
    if (m_generation > 0 && document == m_document)
        return;
    m_document = document;
    const quint64 generation = ++m_generation;
    Q_EMIT documentChanged();
    if (document.size() <= DocumentLines::maxWholeLength) {
        show(ContentView::parseSummary(document));
        return;
    }
    show({});
    readLater(document, generation);
}

QCoro::Task<> SessionSummary::readLater(QString document, quint64 generation)
{
    // The object may be destroyed while the coroutine is suspended; `self` is then null and has to
    // be tested before m_generation is read.
    QPointer<SessionSummary> self(this);
    // Started in a statement of its own: g++ 12 destroys a lambda made inside a co_await
    // expression twice.
    const QFuture<ContentView::Summary> reading = startReading(std::move(document));
    ContentView::Summary summary = co_await reading;
    // If document 2 is set while document 1 is being read, 2 != 1 and the late summary is dropped.
    if (self && m_generation == generation)
        show(std::move(summary));
}

void SessionSummary::show(ContentView::Summary summary)
{
    // Different documents can give equal texts; bindings are then not re-evaluated.
    if (summary == m_summary)
        return;
    m_summary = std::move(summary);
    Q_EMIT summaryChanged();
}
