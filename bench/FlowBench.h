// SPDX-License-Identifier: MIT
// bench_flows: the manager's operations against the local provider, timed from inside the
// process (flows.cpp says how). The benchmark itself, its steps (flow_operations.cpp), the curl
// and loopback floors (flow_floors.cpp) and the figures made from its records (flow_results.cpp).
#pragma once

#include "AppStartup.h"
#include "CallbackRoute.h"
#include "DesktopAppearance.h"
#include "FlowTiming.h"
#include "KeychainStore.h"
#include "OIDCAuthManager.h"
#include "OIDCConfig.h"

#include <QCoro/QCoroTask>

#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QQuickView>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

namespace FlowBenchmark {

struct Options {
    QString ca;
    QString node;
    QString browse;
    QString app;
    QString jar;
    QString keyringControl;
    int cycles = 5;
    /// With N > 0, only N sign-ins with the large document after the start (to study it).
    int largeOnly = 0;
};

/// Plain functions for the coroutines, which g++ 12 does not compile with QStringLiteral or
/// braced initializer lists inside.
inline QString text(const char *latin1)
{
    return QString::fromLatin1(latin1);
}

inline QStringList oneArgument(const QString &argument)
{
    return QStringList() << argument;
}

/// Ends the benchmark: `message` on stderr, exit status 1.
[[noreturn]] void die(const QString &message);

inline const QString statsPath = QStringLiteral("/test/stats");
inline const QString statsResetPath = QStringLiteral("/test/stats/reset");
inline const QString timingsPath = QStringLiteral("/test/timings");
inline const QByteArray verbGET = QByteArrayLiteral("GET");
inline const QByteArray verbPOST = QByteArrayLiteral("POST");
inline const QString keychainSave = QStringLiteral("keychain save");
inline const QString keychainLoad = QStringLiteral("keychain load");
inline const QString keychainClear = QStringLiteral("keychain clear");
inline const QString keychainSaveBack = QStringLiteral("keychain save's result on the main thread");
inline const QString benchBrowser = QStringLiteral("stand-in browser start");
inline const QString benchHandOver = QStringLiteral("callback hand-over start");
inline const QString signInDone = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");
inline const QString refreshDone = QStringLiteral("Refresh Token 刷新成功");
inline const QString signOutDone = QStringLiteral("已完成 Tarvo ID 全局单点登出");
inline const QString notClearedText = QStringLiteral("无法从 Keychain 删除会话，下次启动时可能会恢复登录状态");
inline const QString notSavedText = QStringLiteral("无法将会话保存至 Keychain，仅在本次运行中保持登录，下次启动时需要重新登录");

/// The provider's test endpoints, reached at 127.0.0.1 (one address: exactly one connection)
/// with a session of their own that is thrown away after each call: every call adds exactly
/// one TCP connection, one TLS handshake and one request to the counts it reads.
QUrl testEndpoint(const QString &path);
/// The stand-in browser's command line for `url`.
QStringList browseArguments(const Options &options, const QUrl &url);
QJsonObject parseObject(const QByteArray &json);
/// One TCP round trip on loopback: a blocking connect() to the provider's port.
double tcpConnectMs(quint16 port);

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
    /// The first frame the window presents from now on.
    QCoro::Task<> nextFrame();
    /// Runs one operation of the manager to its end: its requests and stalls.
    QCoro::Task<QJsonObject> measured(QCoro::Task<> (OIDCAuthManager::*operation)());
    /// When the token revocation a sign-out started has ended (at once when none runs).
    QCoro::Task<qint64> revocationEnd();
    /// A sign-out's result with its revocation: how long after the sign-out it ended, the gaps
    /// of both together, and those while its requests (from `first` on) ran.
    void withRevocation(QJsonObject &result, qsizetype first, qint64 start, qint64 end, qint64 revoked) const;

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
    /// The desktop's light or dark preference, made as the app's start makes it (run()); it
    /// outlives the window.
    std::unique_ptr<DesktopAppearance> m_appearance;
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

} // namespace FlowBenchmark
