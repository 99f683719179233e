// SPDX-License-Identifier: MIT
// Sign-in, refresh, probe and global sign-out against the local provider, timed from inside the
// process: the manager drives the real screen, browser session (with a stand-in browser), callback
// route and secret store. Prints one JSON object on stdout for bench/bench.py.
//
//   bench_flows --ca <rootCA.pem> --node <node> --browse <browse.mjs> --app <TarvoIDDemo>
//               --jar <cookie jar file> --keyring-control <keyring-control> [--cycles N]
//               [--large-only N]
//
// What differs from the app's own start: the manager's environment times what it calls (its
// HTTP session is a QNetworkAccessManager that records each request, its store calls are the
// same KeychainStore functions wrapped in timers), and the browser is browse.mjs, which follows
// the provider's pages and hands the callback URL to the app by running `TarvoIDDemo <url>`, as
// the desktop does. The local CA is added to what this process trusts.
//
// Before the callback is handed back, the HTTP session's idle connections are dropped: a person
// spends longer in the browser than the provider keeps an idle connection (Node: 5 s), so the
// token request of a real sign-in opens a new one.
#include "AppStartup.h"
#include "FlowBench.h"
#include "KeychainStore.h"
#include "SystemBrowserSession.h"
#include "TrustedCA.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <QFutureWatcher>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QNetworkReply>

#include <chrono>
#include <cstdio>

namespace FlowBenchmark {

void die(const QString &message)
{
    std::fprintf(stderr, "bench_flows: %s\n", qPrintable(message));
    std::fflush(stderr);
    ::_exit(1);
}

QUrl testEndpoint(const QString &path)
{
    QUrl url(OIDCConfig::issuer);
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPath(path);
    return url;
}

QStringList browseArguments(const Options &options, const QUrl &url)
{
    return {options.browse, url.toString(QUrl::FullyEncoded), QStringLiteral("--jar"), options.jar,
            QStringLiteral("--ca"), options.ca};
}

QJsonObject parseObject(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonObject statsDelta(const QJsonObject &stats)
{
    // Less the stats request itself (see testEndpoint).
    return {
        {QStringLiteral("tcpConnections"), stats.value(QStringLiteral("tcpConnections")).toInt() - 1},
        {QStringLiteral("tlsHandshakes"), stats.value(QStringLiteral("tlsHandshakes")).toInt() - 1},
        {QStringLiteral("tlsResumed"), stats.value(QStringLiteral("tlsResumed")).toInt()},
        {QStringLiteral("requests"), stats.value(QStringLiteral("requests")).toInt() - 1},
    };
}

OIDCAuthManager::Environment FlowBench::environment()
{
    OIDCAuthManager::Environment env;
    env.network = &m_network;
    env.loadSession = [this] {
        return timedStore<std::optional<AuthSession>>(keychainLoad, [this] { return m_store.startLoad(); });
    };
    env.saveSession = [this](const AuthSession &session) {
        QFuture<WriteOutcome> saved = timedStore<WriteOutcome>(keychainSave, [&] { return m_store.startSave(session); });
        // Watched before the manager's own wait is: this watcher hears of the end first, just
        // before the manager resumes and publishes.
        auto *watcher = new QFutureWatcher<WriteOutcome>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
            m_saveBackAt = monotonicNs();
            watcher->deleteLater();
        });
        watcher->setFuture(saved);
        return saved;
    };
    env.clearSession = [this] {
        return timedStore<bool>(keychainClear, [this] { return m_store.startClear(); });
    };
    // The desktop's session, as the app makes it, with browse.mjs as the browser.
    env.makeWebSession = SystemBrowser::factory(std::make_shared<SystemBrowser>(&m_route, [this](const QUrl &url) {
        browseAndReturn(url);
        return true;
    }));
    env.presentationContext = std::make_shared<WebAuthContextProvider>();
    return env;
}

QCoro::Task<> FlowBench::browseAndReturn(QUrl url)
{
    QProcess browser;
    timed(benchBrowser, [&] { browser.start(m_options.node, browseArguments(m_options, url)); });
    co_await qCoro(browser).waitForFinished(20000);
    const QUrl callback(QString::fromUtf8(browser.readAllStandardOutput()).trimmed(), QUrl::StrictMode);
    if (browser.exitCode() != 0 || !callback.isValid())
        die(text("browse.mjs failed on %1: %2").arg(url.toString(), QString::fromUtf8(browser.readAllStandardError())));

    // From here on the provider counts only what the app does.
    co_await resetStats();
    m_network.clearConnectionCache();

    // The desktop runs the app with the URL; that second start hands it over and ends.
    auto handOver = std::make_unique<QProcess>();
    handOver->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcess *process = handOver.get();
    m_handOvers.push_back(std::move(handOver));
    timed(benchHandOver, [&] { process->start(m_options.app, oneArgument(callback.toString(QUrl::FullyEncoded))); });
}

QCoro::Task<QByteArray> FlowBench::testRequest(QByteArray verb, QString path)
{
    QNetworkAccessManager network;
    QNetworkRequest request(testEndpoint(path));
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(verb == verbGET ? network.get(request) : network.post(request, QByteArray()));
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError)
        die(text("%1 %2: %3").arg(QString::fromLatin1(verb), path, reply->errorString()));
    co_return reply->readAll();
}

QCoro::Task<> FlowBench::resetStats()
{
    co_await testRequest(verbPOST, statsResetPath);
}

QCoro::Task<QJsonObject> FlowBench::stats()
{
    co_return statsDelta(parseObject(co_await testRequest(verbGET, statsPath)));
}

QCoro::Task<QJsonArray> FlowBench::timings()
{
    co_return parseObject(co_await testRequest(verbGET, timingsPath)).value(text("requests")).toArray();
}

QCoro::Task<> FlowBench::settle(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

QCoro::Task<> FlowBench::waitForProbe()
{
    while (m_manager->probeState().kind() == ServerProbeState::Case::checking)
        co_await qCoro(m_manager, &OIDCAuthManager::probeStateChanged);
}

QCoro::Task<QJsonObject> FlowBench::run()
{
    if (m_route.listen() != CallbackRoute::ListenResult::listening)
        die(text("no callback route: ") + m_route.errorString());
    connect(&m_route, &CallbackRoute::callbackReceived, this, [this] { m_routeAt = monotonicNs(); });

    // Start: the screen with a manager that loads the (absent) stored session; showing the
    // window starts the first probe.
    co_await resetStats();
    const qint64 start = monotonicNs();
    m_appearance = std::make_unique<DesktopAppearance>();
    AppStartup::setUpScreen(*m_appearance);
    m_manager = new OIDCAuthManager(environment(), &m_window);
    connect(m_manager, &OIDCAuthManager::sessionChanged, this, [this] {
        if (m_manager->session())
            m_publishedAt = monotonicNs();
    });
    m_manager->waitForStoredSession();
    if (!AppStartup::loadScreen(m_window, *m_manager))
        die(text("the screen did not load"));
    m_window.show();
    co_await waitForProbe();
    const qint64 startEnd = monotonicNs();
    co_await settle();
    if (m_manager->probeState().kind() != ServerProbeState::Case::online)
        die(text("start probe: ") + m_manager->probeState().reason());
    QJsonObject startResult = operationResult(0, start, startEnd);
    startResult.insert(text("reportedMs"), m_manager->probeState().latencyMs());
    startResult.insert(text("connections"), co_await stats());
    startResult.insert(text("provider"), co_await timings());

    if (m_options.largeOnly > 0) {
        // After one ordinary sign-in, as in a full run, so that the session card was drawn.
        co_await signInOnce();
        co_await m_manager->signOutLocal();
        co_await settle(200);
        QJsonArray documents;
        for (int i = 0; i < m_options.largeOnly; ++i)
            documents.append(co_await largeDocumentOnce(4 * 1024 * 1024));
        QJsonObject result;
        result.insert(text("largeDocuments"), documents);
        co_return result;
    }

    QJsonArray cycles;
    for (int i = 0; i < m_options.cycles; ++i) {
        QJsonObject cycle;
        // The first probe of a cycle follows a global sign-out in the browser, after which the
        // connection is gone (see the top of the file); the second finds the first's open.
        cycle.insert(text("probe"), co_await probeOnce());
        cycle.insert(text("probeOpen"), co_await probeOnce());
        cycle.insert(text("signIn"), co_await signInOnce());
        cycle.insert(text("curl"), co_await curlFloor(m_manager->session()->accessToken));
        cycle.insert(text("refresh"), co_await refreshOnce());
        cycle.insert(text("signOut"), co_await signOutOnce());
        cycles.append(cycle);
    }
    const QJsonObject stopped = co_await stoppedKeyring();

    const QJsonObject largeDocument = co_await largeDocumentOnce(4 * 1024 * 1024);

    // One TCP round trip on loopback, after every count was read.
    QJsonArray roundTrips;
    for (int i = 0; i < 21; ++i)
        roundTrips.append(tcpConnectMs(quint16(QUrl(OIDCConfig::issuer).port())));

    for (const auto &process : m_handOvers)
        process->waitForFinished(5000);
    QJsonObject result;
    result.insert(text("start"), startResult);
    result.insert(text("cycles"), cycles);
    result.insert(text("largeDocument"), largeDocument);
    result.insert(text("keyringStopped"), stopped);
    result.insert(text("tcpConnectMs"), roundTrips);
    co_return result;
}

} // namespace FlowBenchmark

namespace {

using namespace FlowBenchmark;

QString argumentAfter(const QStringList &arguments, const char *name)
{
    const qsizetype at = arguments.indexOf(QLatin1String(name));
    if (at < 0 || at + 1 >= arguments.size())
        die(QStringLiteral("missing %1").arg(QLatin1String(name)));
    return arguments.at(at + 1);
}

QCoro::Task<> runAndQuit(FlowBench *bench)
{
    const QJsonObject result = co_await bench->run();
    BenchReport::writeLine(QJsonDocument(result).toJson(QJsonDocument::Compact));
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TarvoIDDemo"));
    QGuiApplication::setDesktopFileName(OIDCConfig::appIdentifier);
    const QStringList arguments = QCoreApplication::arguments();
    Options options;
    options.ca = argumentAfter(arguments, "--ca");
    options.node = argumentAfter(arguments, "--node");
    options.browse = argumentAfter(arguments, "--browse");
    options.app = argumentAfter(arguments, "--app");
    options.jar = argumentAfter(arguments, "--jar");
    options.keyringControl = argumentAfter(arguments, "--keyring-control");
    if (arguments.contains(QLatin1String("--cycles")))
        options.cycles = argumentAfter(arguments, "--cycles").toInt();
    if (arguments.contains(QLatin1String("--large-only")))
        options.largeOnly = argumentAfter(arguments, "--large-only").toInt();
    if (!BenchReport::trustCA(options.ca))
        die(QStringLiteral("no certificate in %1").arg(options.ca));

    // Nothing here may take minutes: end with a message rather than hang.
    QTimer::singleShot(std::chrono::minutes(3), [] { die(QStringLiteral("gave up after 3 minutes")); });

    FlowBench bench(options);
    runAndQuit(&bench);
    return app.exec();
}
