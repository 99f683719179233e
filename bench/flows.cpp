// SPDX-License-Identifier: MIT
// Sign-in, refresh, probe and global sign-out against the local provider, timed from inside the
// process: the manager drives the real screen, browser session (with a stand-in browser), callback
// route and secret store. Prints one JSON object on stdout for bench/bench.py.
//
//   bench_flows --ca <rootCA.pem> --node <node> --browse <browse.mjs> --app <TarvoIDDemo>
//               --jar <cookie jar file> --keyring-control <keyring-control> [--cycles N]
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
#include "BenchReport.h"
#include "TrustedCA.h"
#include "CallbackRoute.h"
#include "KeychainStore.h"
#include "OIDCAuthFlow.h"
#include "OIDCAuthManager.h"
#include "OIDCConfig.h"
#include "PKCEHelper.h"
#include "SystemBrowserSession.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QFutureWatcher>
#include <QProcess>
#include <QQuickView>
#include <QTimer>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using BenchReport::monotonicNs;

struct Options {
    QString ca;
    QString node;
    QString browse;
    QString app;
    QString jar;
    QString keyringControl;
    int cycles = 5;
};

/// Plain functions for the coroutines, which g++ 12 does not compile with QStringLiteral or
/// braced initializer lists inside.
QString text(const char *latin1)
{
    return QString::fromLatin1(latin1);
}

QStringList oneArgument(const QString &argument)
{
    return QStringList() << argument;
}

constexpr std::array curlFields{"time_namelookup", "time_connect", "time_appconnect", "time_pretransfer",
                                "time_starttransfer", "time_total", "num_connects", "url_effective"};

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

[[noreturn]] void die(const QString &message)
{
    std::fprintf(stderr, "bench_flows: %s\n", qPrintable(message));
    std::fflush(stderr);
    ::_exit(1);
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

const QString statsPath = QStringLiteral("/test/stats");
const QString statsResetPath = QStringLiteral("/test/stats/reset");
const QString timingsPath = QStringLiteral("/test/timings");
const QByteArray verbGET = QByteArrayLiteral("GET");
const QByteArray verbPOST = QByteArrayLiteral("POST");
const QString keychainSave = QStringLiteral("keychain save");
const QString keychainLoad = QStringLiteral("keychain load");
const QString keychainClear = QStringLiteral("keychain clear");
const QString keychainSaveBack = QStringLiteral("keychain save's result on the main thread");
const QString benchBrowser = QStringLiteral("stand-in browser start");
const QString benchHandOver = QStringLiteral("callback hand-over start");
const QString signInDone = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");
const QString refreshDone = QStringLiteral("Refresh Token 刷新成功");
const QString signOutDone = QStringLiteral("已完成 Tarvo ID 全局单点登出");
const QString notClearedText = QStringLiteral("无法从 Keychain 删除会话，下次启动时可能会恢复登录状态");

/// The provider's test endpoints, reached at 127.0.0.1 (one address: exactly one connection)
/// with a session of their own that is thrown away after each call: every call adds exactly
/// one TCP connection, one TLS handshake and one request to the counts it reads.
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

QStringList curlArguments(const Options &options, const QUrl &tokenEndpoint, const QUrl &userinfoEndpoint,
                          const QString &code, const QString &codeVerifier, const QString &accessToken)
{
    const QString writeOut = QStringLiteral("%{json}\\n");
    return {
        QStringLiteral("-sS"), QStringLiteral("--cacert"), options.ca, QStringLiteral("-o"), QStringLiteral("/dev/null"),
        QStringLiteral("-w"), writeOut,
        QStringLiteral("--data-urlencode"), QStringLiteral("grant_type=authorization_code"),
        QStringLiteral("--data-urlencode"), QStringLiteral("code=") + code,
        QStringLiteral("--data-urlencode"), QStringLiteral("redirect_uri=") + OIDCConfig::redirectURI,
        QStringLiteral("--data-urlencode"), QStringLiteral("client_id=") + OIDCConfig::clientID,
        QStringLiteral("--data-urlencode"), QStringLiteral("code_verifier=") + codeVerifier,
        tokenEndpoint.toString(QUrl::FullyEncoded),
        QStringLiteral("--next"),
        QStringLiteral("-sS"), QStringLiteral("--cacert"), options.ca, QStringLiteral("-o"), QStringLiteral("/dev/null"),
        QStringLiteral("-w"), writeOut,
        QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + accessToken,
        userinfoEndpoint.toString(QUrl::FullyEncoded),
    };
}

/// One TCP round trip on loopback: a blocking connect() to the provider's port.
double tcpConnectMs(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const qint64 start = monotonicNs();
    const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const qint64 end = monotonicNs();
    ::close(fd);
    return result == 0 ? ms(end - start) : -1;
}

QJsonObject requestJSON(const TimedNetwork::Request &request)
{
    return {{QStringLiteral("verb"), request.verb}, {QStringLiteral("path"), request.path},
            {QStringLiteral("ms"), ms(request.end - request.start)}};
}

QJsonObject markJSON(const Mark &mark)
{
    return {{QStringLiteral("kind"), mark.kind}, {QStringLiteral("ms"), ms(mark.end() - mark.start)}};
}

class FlowBench : public QObject
{
public:
    explicit FlowBench(Options options)
        : m_options(std::move(options))
    {
    }

    QCoro::Task<QJsonObject> run();

private:
    OIDCAuthManager::Environment environment();
    /// The stand-in browser: follows `url` through the provider, then hands the callback URL
    /// to this instance through its callback route.
    QCoro::Task<> browseAndReturn(QUrl url);
    QCoro::Task<QByteArray> testRequest(QByteArray verb, QString path);
    QCoro::Task<> resetStats();
    QCoro::Task<QJsonObject> stats();
    QCoro::Task<QJsonArray> timings();
    QCoro::Task<> waitForProbe();
    /// Lets the event loop run for a moment, so that the watchdog notes a gap that has just ended.
    QCoro::Task<> settle(int ms = 30);
    /// A code of our own for the curl floor, from a headless sign-in with its own PKCE.
    QCoro::Task<std::pair<QString, QString>> authorizeForCurl();
    QCoro::Task<QJsonObject> curlFloor(QString accessToken);

    QCoro::Task<QJsonObject> probeOnce();
    QCoro::Task<QJsonObject> signInOnce();
    QCoro::Task<QJsonObject> refreshOnce();
    QCoro::Task<QJsonObject> signOutOnce();
    /// A sign-in whose userinfo answer is a document of `bytes` bytes, until the screen has
    /// shown it; then a local sign-out.
    QCoro::Task<QJsonObject> largeDocumentOnce(int bytes);

    /// Sign-in, refresh and global sign-out with the keyring's daemon stopped (SIGSTOP): each
    /// store call waits out its bound while the screen goes on.
    QCoro::Task<QJsonObject> stoppedKeyring();
    /// Runs one operation of the manager to its end: its requests and stalls.
    QCoro::Task<QJsonObject> measured(QCoro::Task<> (OIDCAuthManager::*operation)());

    /// The longest gap of the event loop in [start, end], as measured (nothing taken off), the
    /// gaps over a frame, and the named spans inside [start, end].
    QJsonObject stalls(qint64 start, qint64 end) const;
    /// The requests the manager made since request number `first`, with the stalls.
    QJsonObject operationResult(qsizetype first, qint64 start, qint64 end) const;
    /// operationResult() and the steps from the callback's arrival to the published session.
    QJsonObject signInResult(qsizetype first, qint64 start, qint64 end) const;
    QList<Mark> marksIn(qint64 start, qint64 end) const;

    template<typename F>
    auto timed(const QString &kind, F &&call)
    {
        Mark mark{kind, monotonicNs()};
        m_marks.append(mark);
        struct Done {
            Mark mark;
            ~Done() { mark.endNs->store(monotonicNs()); }
        } done{mark};
        return call();
    }

    /// Starts a store call: its mark ends when the store's thread finishes it.
    template<typename T, typename Start>
    QFuture<T> timedStore(const QString &kind, Start &&start)
    {
        Mark mark{kind, monotonicNs()};
        m_marks.append(mark);
        QFuture<T> future = start();
        if constexpr (std::is_void_v<T>)
            future.then(QtFuture::Launch::Sync, [end = mark.endNs] { end->store(monotonicNs()); });
        else
            future.then(QtFuture::Launch::Sync, [end = mark.endNs](T) { end->store(monotonicNs()); });
        return future;
    }

    Options m_options;
    Watchdog m_watchdog;
    TimedNetwork m_network;
    CallbackRoute m_route{OIDCConfig::appIdentifier};
    /// The app's store, one for the whole run as the app has.
    KeychainStore m_store = AppStartup::sessionStore();
    QQuickView m_window;
    OIDCAuthManager *m_manager = nullptr;
    QList<Mark> m_marks;
    /// When the last callback URL reached the route, when the last save's result reached the
    /// main thread (the manager publishes its session right after), and when the screen had
    /// taken the last session.
    qint64 m_routeAt = 0;
    qint64 m_saveBackAt = 0;
    qint64 m_publishedAt = 0;
    std::vector<std::unique_ptr<QProcess>> m_handOvers;
};

OIDCAuthManager::Environment FlowBench::environment()
{
    OIDCAuthManager::Environment env;
    env.network = &m_network;
    env.loadSession = [this] {
        return timedStore<std::optional<AuthSession>>(keychainLoad, [this] { return m_store.startLoad(); });
    };
    env.saveSession = [this](const AuthSession &session) {
        QFuture<void> saved = timedStore<void>(keychainSave, [&] { return m_store.startSave(session); });
        // Watched before the manager's own wait is: this watcher hears of the end first, just
        // before the manager resumes and publishes.
        auto *watcher = new QFutureWatcher<void>(this);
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

QCoro::Task<std::pair<QString, QString>> FlowBench::authorizeForCurl()
{
    const QString verifier = PKCEHelper::randomURLSafeToken(48);
    const QString state = PKCEHelper::randomURLSafeToken(24);
    const QUrl url = OIDCAuthFlow::authorizationURL(m_manager->discovery()->authorizationEndpoint, state,
                                                    PKCEHelper::randomURLSafeToken(24),
                                                    PKCEHelper::computeS256Challenge(verifier));
    QProcess browser;
    browser.start(m_options.node, browseArguments(m_options, url));
    co_await qCoro(browser).waitForFinished(20000);
    const QUrl callback(QString::fromUtf8(browser.readAllStandardOutput()).trimmed());
    const OIDCAuthFlow::CallbackCheck check = OIDCAuthFlow::checkCallback(callback, state);
    if (!check.code)
        die(text("no code for curl: %1").arg(QString::fromUtf8(browser.readAllStandardError())));
    co_return std::pair{*check.code, verifier};
}

QCoro::Task<QJsonObject> FlowBench::curlFloor(QString accessToken)
{
    const auto [code, verifier] = co_await authorizeForCurl();
    const OIDCDiscovery discovery = *m_manager->discovery();
    QProcess curl;
    curl.start(text("curl"),
               curlArguments(m_options, discovery.tokenEndpoint, discovery.userinfoEndpoint, code, verifier, accessToken));
    co_await qCoro(curl).waitForFinished(20000);
    const QList<QByteArray> lines = curl.readAllStandardOutput().trimmed().split('\n');
    if (lines.size() != 2)
        die(text("curl: %1").arg(QString::fromUtf8(curl.readAllStandardError())));
    QJsonArray transfers;
    for (const QByteArray &line : lines) {
        const QJsonObject out = parseObject(line);
        if (out.value(text("response_code")).toInt() != 200)
            die(text("curl got %1").arg(QString::fromUtf8(line)));
        QJsonObject transfer;
        for (const char *key : curlFields)
            transfer.insert(text(key), out.value(text(key)));
        transfers.append(transfer);
    }
    QJsonObject result;
    result.insert(text("transfers"), transfers);
    co_return result;
}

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

QCoro::Task<QJsonObject> FlowBench::probeOnce()
{
    // As a person presses the reload button: on a screen at rest, its last banner shown.
    co_await settle(1000);
    co_await resetStats();
    const qsizetype first = m_network.requests.size();
    const qint64 start = monotonicNs();
    co_await m_manager->probeServer();
    const qint64 end = monotonicNs();
    co_await settle();
    if (m_manager->probeState().kind() != ServerProbeState::Case::online)
        die(text("probe: ") + m_manager->probeState().reason());
    QJsonObject result = operationResult(first, start, end);
    result.insert(text("reportedMs"), m_manager->probeState().latencyMs());
    result.insert(text("connections"), co_await stats());
    result.insert(text("provider"), co_await timings());
    co_return result;
}

QCoro::Task<QJsonObject> FlowBench::signInOnce()
{
    co_await resetStats();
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
    co_await settle();
    if (m_manager->statusMessage() != signOutDone || m_manager->session())
        die(text("global sign-out: ") + m_manager->statusMessage().value_or(text("?")));
    QJsonObject result = operationResult(first, start, end);
    result.insert(text("connections"), co_await stats());
    co_return result;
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
    // The screen lays the card out and draws it after the sign-in has published the session.
    bool drawn = false;
    auto frame = connect(&m_window, &QQuickWindow::frameSwapped, this, [&drawn] { drawn = true; }, Qt::QueuedConnection);
    while (!drawn)
        co_await settle(5);
    disconnect(frame);
    const qint64 shown = monotonicNs();
    co_await settle(200);
    const qint64 end = monotonicNs();

    // The steps and stalls from the callback's arrival on, so that nothing the browser does counts.
    QJsonObject result = signInResult(first, m_routeAt, end);
    result.insert(text("userInfoJSONLength"), m_manager->session()->userInfoJSON.size());
    result.insert(text("publishedToDrawnMs"), ms(shown - m_publishedAt));
    (void)start;
    co_await m_manager->signOutLocal();
    co_await settle(200);
    co_return result;
}

QCoro::Task<QJsonObject> FlowBench::measured(QCoro::Task<> (OIDCAuthManager::*operation)())
{
    const qsizetype first = m_network.requests.size();
    const qint64 start = monotonicNs();
    co_await (m_manager->*operation)();
    const qint64 end = monotonicNs();
    co_await settle();
    co_return operationResult(first, start, end);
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
    if (m_manager->statusMessage() != signInDone || !m_manager->session())
        die(text("sign-in, keyring stopped: ") + m_manager->errorMessage().value_or(text("?")));
    result.insert(text("refresh"), co_await measured(&OIDCAuthManager::refreshTokens));
    if (m_manager->statusMessage() != refreshDone)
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

QCoro::Task<QJsonObject> FlowBench::run()
{
    if (m_route.listen() != CallbackRoute::ListenResult::listening)
        die(text("no callback route: ") + m_route.errorString());
    connect(&m_route, &CallbackRoute::callbackReceived, this, [this] { m_routeAt = monotonicNs(); });

    // Start: the screen with a manager that loads the (absent) stored session; showing the
    // window starts the first probe.
    co_await resetStats();
    const qint64 start = monotonicNs();
    AppStartup::setUpScreen();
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
    if (!BenchReport::trustCA(options.ca))
        die(QStringLiteral("no certificate in %1").arg(options.ca));

    // Nothing here may take minutes: end with a message rather than hang.
    QTimer::singleShot(std::chrono::minutes(3), [] { die(QStringLiteral("gave up after 3 minutes")); });

    FlowBench bench(options);
    runAndQuit(&bench);
    return app.exec();
}
