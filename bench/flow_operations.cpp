// SPDX-License-Identifier: MIT
// bench_flows' steps: each operation of the manager once, as a person starts it, with its
// requests, gaps and connections; the large document; the keyring's daemon stopped.
#include "AppStartup.h"
#include "FlowBench.h"
#include "KeychainStore.h"

#include <QCoro/QCoroProcess>

#include <QQuickItem>

#include <algorithm>

#include <signal.h>

namespace FlowBenchmark {

namespace {

/// Whether `item` or an item under it (in the window's tree of items) has that object name.
bool hasItemNamed(const QQuickItem *item, const QString &name)
{
    if (item->objectName() == name)
        return true;
    const QList<QQuickItem *> children = item->childItems();
    return std::any_of(children.begin(), children.end(), [&name](const QQuickItem *child) { return hasItemNamed(child, name); });
}

} // namespace

QCoro::Task<QJsonObject> FlowBench::probeOnce()
{
    // As a person presses the reload button: on a screen at rest, its last banner shown.
    co_await settle(1000);
    // The counters are reset before the start is stamped, so the reset costs the operation
    // nothing. It goes through a network manager of its own and so doesn't show up in
    // m_network.requests either.
    co_await resetStats();
    const qsizetype first = m_network.requests.size();
    const qint64 start = monotonicNs();
    co_await m_manager->probeServer();
    const qint64 end = monotonicNs();
    // The watchdog records a gap only when its timer next fires. A gap still open at the end stamp
    // would be missing from the result if the loop didn't run again first.
    co_await settle();
    if (m_manager->probeState().kind() != ServerProbeState::Case::online)
        die(text("probe: ") + m_manager->probeState().reason());
    QJsonObject result = operationResult(first, start, end);
    result.insert(text("reportedMs"), m_manager->probeState().latencyMs());
    // Read before the provider's timings: statsDelta takes off one request, its own, so a timings
    // request made earlier would be counted as the app's.
    result.insert(text("connections"), co_await stats());
    result.insert(text("provider"), co_await timings());
    co_return result;
}

// Needs a signed-out manager and leaves it with the session that curlFloor, refreshOnce and
// signOutOnce use. browseAndReturn resets the provider's counters again when the browser is done,
// so the connections cover only what follows the callback, while the requests list covers the
// whole sign-in.
QCoro::Task<QJsonObject> FlowBench::signInOnce()
{
    co_await resetStats();
    // The callback route and sessionChanged stamp these during signIn(); signInResult measures its
    // steps between them.
    m_routeAt = m_publishedAt = 0;
    const qsizetype first = m_network.requests.size();
    const qint64 start = monotonicNs();
    co_await m_manager->signIn();
    const qint64 end = monotonicNs();
    co_await settle();
    if (m_manager->statusMessage() != signInDone || !m_manager->session())
        die(text("sign-in: ") + m_manager->errorMessage().value_or(text("?")));

    QJsonObject result = signInResult(first, start, end);
    result.insert(text("connections"), co_await stats());
    result.insert(text("provider"), co_await timings());
    co_return result;
}

QCoro::Task<QJsonObject> FlowBench::refreshOnce()
{
    co_await resetStats();
    const qsizetype first = m_network.requests.size();
    const qint64 start = monotonicNs();
    co_await m_manager->refreshTokens();
    const qint64 end = monotonicNs();
    co_await settle();
    if (m_manager->statusMessage() != refreshDone)
        die(text("refresh: ") + m_manager->errorMessage().value_or(text("?")));
    QJsonObject result = operationResult(first, start, end);
    result.insert(text("connections"), co_await stats());
    co_return result;
}

QCoro::Task<QJsonObject> FlowBench::signOutOnce()
{
    co_await resetStats();
    const qsizetype first = m_network.requests.size();
    const qint64 start = monotonicNs();
    co_await m_manager->signOutGlobal();
    const qint64 end = monotonicNs();
    const qint64 revoked = co_await revocationEnd();
    co_await settle();
    if (m_manager->statusMessage() != signOutDone || m_manager->session())
        die(text("global sign-out: ") + m_manager->statusMessage().value_or(text("?")));
    QJsonObject result = operationResult(first, start, end);
    withRevocation(result, first, start, end, revoked);
    result.insert(text("connections"), co_await stats());
    co_return result;
}

QCoro::Task<qint64> FlowBench::revocationEnd()
{
    // Well past the two requests' bounds of 5 s each: a revocation that does not end is a fault.
    co_await m_manager->waitForRevocations(15000);
    if (m_manager->isRevokingTokens())
        die(text("the sign-out's token revocation did not end"));
    co_return monotonicNs();
}

void FlowBench::withRevocation(QJsonObject &result, qsizetype first, qint64 start, qint64 end, qint64 revoked) const
{
    // The revocation runs beside the sign-out and may end after it: the gaps are those of both.
    result.insert(text("revocationAfterMs"), ms(revoked - end));
    result.insert(text("stalls"), stalls(start, std::max(end, revoked)));
    // And those from its first request's start to its last one's end alone.
    const QString path = m_manager->discovery() && m_manager->discovery()->revocationEndpoint
        ? m_manager->discovery()->revocationEndpoint->path()
        : QString();
    qint64 from = 0;
    qint64 to = 0;
    for (qsizetype i = first; i < m_network.requests.size(); ++i) {
        const TimedNetwork::Request &request = m_network.requests.at(i);
        if (request.path != path)
            continue;
        from = from ? std::min(from, request.start) : request.start;
        to = std::max(to, request.end);
    }
    if (from && to)
        result.insert(text("revocationStalls"), stalls(from, to));
}

QCoro::Task<QJsonObject> FlowBench::largeDocumentOnce(int bytes)
{
    QUrl document = OIDCConfig::discoveryURL();
    document.setPath(text("/test/document"));
    document.setQuery(text("bytes=") + QString::number(bytes));
    m_network.replacedPath = m_manager->discovery()->userinfoEndpoint.path();
    m_network.replacement = document;
    m_routeAt = m_publishedAt = 0;
    const qsizetype first = m_network.requests.size();
    const qint64 start = monotonicNs();
    co_await m_manager->signIn();
    m_network.replacement.clear();
    if (m_manager->statusMessage() != signInDone || !m_manager->session())
        die(text("sign-in with a large document: ") + m_manager->errorMessage().value_or(text("?")));
    // The screen lays the card out and draws it after the sign-in has published the session;
    // the document's rows and the summary above it are read meanwhile on workers, and drawn
    // once they are in.
    QQuickItem *box = m_window.rootObject()->findChild<QQuickItem *>(text("jsonBox"));
    if (!box)
        die(text("no JSON box on the session card"));
    while (!hasItemNamed(m_window.rootObject(), text("jsonRow")) || !box->property("rowsMade").toBool())
        co_await settle(1);
    co_await nextFrame();
    const qint64 shown = monotonicNs();
    QQuickItem *title = m_window.rootObject()->findChild<QQuickItem *>(text("summaryTitle"));
    if (!title)
        die(text("no summary title on the session card"));
    while (title->property("text").toString().isEmpty())
        co_await settle(1);
    co_await nextFrame();
    const qint64 summaryShown = monotonicNs();
    co_await settle(200);
    const qint64 end = monotonicNs();

    // The steps and stalls from the callback's arrival on, so that nothing the browser does counts.
    QJsonObject result = signInResult(first, m_routeAt, end);
    result.insert(text("userInfoJSONLength"), m_manager->session()->userInfoJSON.size());
    result.insert(text("publishedToDrawnMs"), ms(shown - m_publishedAt));
    result.insert(text("publishedToSummaryDrawnMs"), ms(summaryShown - m_publishedAt));
    (void)start;
    co_await m_manager->signOutLocal();
    co_await settle(200);
    co_return result;
}

// Returns after a frame presented since the call. It polls every 5 ms, so a figure taken from it
// can be late by about that much.
QCoro::Task<> FlowBench::nextFrame()
{
    bool drawn = false;
    // With the threaded render loop the signal comes from the render thread; the queued connection
    // runs the lambda on this object's thread, so the plain bool is touched by one thread only.
    auto frame = connect(&m_window, &QQuickWindow::frameSwapped, this, [&drawn] { drawn = true; }, Qt::QueuedConnection);
    while (!drawn)
        co_await settle(5);
    disconnect(frame);
}

QCoro::Task<QJsonObject> FlowBench::measured(QCoro::Task<> (OIDCAuthManager::*operation)())
{
    const qsizetype first = m_network.requests.size();
    const qint64 start = monotonicNs();
    co_await (m_manager->*operation)();
    const qint64 end = monotonicNs();
    const qint64 revoked = co_await revocationEnd();
    co_await settle();
    QJsonObject result = operationResult(first, start, end);
    if (operation == &OIDCAuthManager::signOutGlobal || operation == &OIDCAuthManager::signOutLocal)
        withRevocation(result, first, start, end, revoked);
    co_return result;
}

QCoro::Task<QJsonObject> FlowBench::stoppedKeyring()
{
    QProcess control;
    control.start(m_options.keyringControl, oneArgument(text("pid")));
    co_await qCoro(control).waitForFinished(10000);
    const pid_t daemon = pid_t(control.readAllStandardOutput().trimmed().toInt());
    if (control.exitCode() != 0 || daemon <= 0)
        die(text("keyring-control pid: ") + QString::fromUtf8(control.readAllStandardError()));

    co_await settle(1000);
    QJsonObject result;
    ::kill(daemon, SIGSTOP);
    result.insert(text("signIn"), co_await measured(&OIDCAuthManager::signIn));
    // Signed in and refreshed for this run, each saying that the keychain did not keep it.
    if (m_manager->errorMessage() != notSavedText || !m_manager->session())
        die(text("sign-in, keyring stopped: ") + m_manager->errorMessage().value_or(text("?")));
    result.insert(text("refresh"), co_await measured(&OIDCAuthManager::refreshTokens));
    if (m_manager->errorMessage() != notSavedText)
        die(text("refresh, keyring stopped: ") + m_manager->errorMessage().value_or(text("?")));
    result.insert(text("signOut"), co_await measured(&OIDCAuthManager::signOutGlobal));
    if (m_manager->statusMessage() != signOutDone || m_manager->errorMessage() != notClearedText || m_manager->session())
        die(text("global sign-out, keyring stopped: ") + m_manager->statusMessage().value_or(text("?")));
    ::kill(daemon, SIGCONT);
    // Nothing was stored or removed while the daemon was stopped; the store starts the next
    // run empty, as the last cycle's sign-out left it.
    if (!co_await m_store.startClear())
        die(text("the keyring did not come back"));
    co_return result;
}

} // namespace FlowBenchmark
