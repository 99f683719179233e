// SPDX-License-Identifier: MIT
// The callback routes under attack, with the real manager, the real browser session and routes
// in this process. The app's scheme: callbacks sent the way the desktop sends them, by starting
// the app with the URL. The loopback redirect: callbacks sent as a browser sends them, as GETs
// to the listener on 127.0.0.1. A callback of an earlier attempt, a replayed one, a storm of
// forged ones at once, and garbage: none completes a sign-in it does not belong to, none
// reaches the token endpoint, and the app goes on serving.
#include "AppStartup.h"
#include "OIDCConfig.h"
#include "CallbackMessage.h"
#include "CallbackRoute.h"
#include "LoopbackRedirectListener.h"
#include "ManagerHarness.h"
#include "OIDCAuthManager.h"
#include "SystemBrowserSession.h"
#include "TestEnvironment.h"

#include "BuildTree.h"

#include <QCoro/QCoroTask>

#include <QHostAddress>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <QtEndian>

#include <memory>
#include <vector>

namespace {

const QString appExecutable = QStringLiteral(TARVOID_BUILD_TREE_EXECUTABLE);
const QString stateMismatchText = QStringLiteral("OIDC state 校验失败，请重试");
const QString signedInText = QStringLiteral("Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain");

QString queryValue(const QUrl &url, const char *name)
{
    return QUrlQuery(url).queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

/// The callback a provider sends back for the authorization request `request`.
QString callbackFor(const QUrl &request, const QString &code)
{
    return OIDCConfig::redirectURI + QStringLiteral("?code=") + code + QStringLiteral("&state=")
        + QUrlQuery(request).queryItemValue(QStringLiteral("state"), QUrl::FullyEncoded)
        + QStringLiteral("&iss=https%3A%2F%2Flocalhost%3A18443");
}

/// Starts the app once for each argument, all at once, as the desktop does for a URL of the
/// app's scheme, and waits for every one to end. Their exit codes (-1 for a crash).
QList<int> startAppsWith(const QList<QByteArray> &arguments)
{
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QByteArray &argument : arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProgram(appExecutable);
        process->setArguments({QString::fromLocal8Bit(argument)});
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start();
        processes.push_back(std::move(process));
    }
    QList<int> codes;
    for (auto &process : processes) {
        // The test's event loop must run while the apps talk to its route.
        QSignalSpy finished(process.get(), &QProcess::finished);
        if (process->state() != QProcess::NotRunning && !finished.wait(20000)) {
            process->kill();
            process->waitForFinished();
        }
        codes << (process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1);
    }
    return codes;
}

/// Sends each request on its own connection to 127.0.0.1:`port`, all at once, as browsers
/// and forgers do, and waits until each connection is closed. The status of each answer: 0 for
/// none (the connection was refused, or closed without an answer).
QList<int> sendToLoopback(quint16 port, const QList<QByteArray> &requests)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (QByteArray request : requests) {
        // The port in the host getRequest() names, as a browser writes it.
        request.replace("Host: 127.0.0.1\r\n", "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n");
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(),
                         [s = socket.get(), request] { s->write(request); });
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        sockets.push_back(std::move(socket));
    }
    QList<QByteArray> answers(requests.size());
    // The caller judges what came back, a time-out included.
    (void)QTest::qWaitFor([&] {
        bool open = false;
        for (size_t i = 0; i < sockets.size(); ++i) {
            answers[i] += sockets[i]->readAll();
            open = open || sockets[i]->state() != QAbstractSocket::UnconnectedState;
        }
        return !open;
    }, 10000);
    QList<int> statuses;
    for (const QByteArray &answer : answers)
        statuses << (answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0);
    return statuses;
}

QByteArray getRequest(const QString &target)
{
    return "GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

/// The request a browser sends for the loopback callback of the authorization request `request`.
QByteArray loopbackCallbackFor(const QUrl &request, const QString &code)
{
    return getRequest(QStringLiteral("/callback?code=") + code + QStringLiteral("&state=")
                      + QUrlQuery(request).queryItemValue(QStringLiteral("state"), QUrl::FullyEncoded));
}

/// The whole answer of the listener on 127.0.0.1:`port` to one GET of `target`, sent as a
/// browser sends it; empty when none came within 10 s.
QByteArray loopbackAnswer(quint16 port, const QString &target)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write("GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
    QByteArray answer;
    (void)QTest::qWaitFor([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 10000);
    return answer + socket.readAll();
}

quint16 redirectPort(const QUrl &request)
{
    return quint16(QUrl(QUrlQuery(request).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).port());
}

QByteArray header(quint32 length)
{
    char bytes[4];
    qToBigEndian(length, bytes);
    return QByteArrayLiteral("TVC1") + QByteArray(bytes, 4);
}

} // namespace

class TestCallbackAttacks : public QObject
{
    Q_OBJECT

    CallbackRoute m_route{OIDCConfig::appIdentifier};
    QWindow m_window;
    /// The authorization requests the browser was asked to open.
    QList<QUrl> m_opened;

    ScriptedNetwork m_network;
    /// The codes the token endpoint was asked to redeem.
    QStringList m_redeemed;
    std::optional<AuthSession> m_stored;
    std::unique_ptr<OIDCAuthManager> m_manager;
    /// The same, with the loopback redirect.
    std::optional<AuthSession> m_loopbackStored;
    std::unique_ptr<OIDCAuthManager> m_loopback;

    /// Starts a sign-in and waits until its page is open in the "browser".
    QUrl startSignIn() { return startSignIn(*m_manager); }
    QUrl startSignIn(OIDCAuthManager &manager)
    {
        const qsizetype before = m_opened.size();
        manager.startSignIn();
        if (!QTest::qWaitFor([&] { return m_opened.size() > before; }, 10000))
            return {};
        return m_opened.last();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(m_route.listen(), CallbackRoute::ListenResult::listening);
        m_window.resize(400, 600);
        m_window.show();

        m_network.route(OIDCConfig::discoveryURL(), okAnswer(ScriptedProvider::discoveryDocument()));
        m_network.route(ScriptedProvider::token(), [this](const RecordedRequest &request) {
            m_redeemed << ScriptedProvider::formValue(request.body, "code");
            const QString nonce = queryValue(m_opened.last(), "nonce");
            return okAnswer(ScriptedProvider::json({
                {QStringLiteral("access_token"), QStringLiteral("access-") + m_redeemed.last()},
                {QStringLiteral("id_token"), ScriptedProvider::idToken(ScriptedProvider::claims(nonce, QDateTime::currentSecsSinceEpoch() + 3600.0))},
                {QStringLiteral("expires_in"), 3600},
            }));
        });
        m_network.route(ScriptedProvider::userinfo(), okAnswer(QByteArrayLiteral(R"({"sub":"user-1"})")));

        // The desktop's browser session and this process's route.
        OIDCAuthManager::Environment env = AppStartup::desktopEnvironment(&m_route, [this](const QUrl &url) {
            m_opened << url;
            return true;
        });
        env.network = &m_network;
        storeSessionIn(env, m_stored);
        m_manager = std::make_unique<OIDCAuthManager>(std::move(env));

        OIDCAuthManager::Environment loopback = AppStartup::desktopEnvironment(&m_route, [this](const QUrl &url) {
            m_opened << url;
            return true;
        });
        loopback.network = &m_network;
        loopback.openRedirectRoute = LoopbackRedirectListener::factory();
        storeSessionIn(loopback, m_loopbackStored);
        m_loopback = std::make_unique<OIDCAuthManager>(std::move(loopback));
    }

    void cleanupTestCase()
    {
        m_manager.reset();
        m_loopback.reset();
    }

    // The callback of an abandoned attempt reaches the app while a newer attempt runs: the
    // newer one refuses it, and its code is never redeemed.
    void callbackOfAnEarlierAttempt()
    {
        const QUrl first = startSignIn();
        QVERIFY(first.isValid());
        // The user gives up on the first page (the provider reports it), then tries again.
        QCOMPARE(startAppsWith({(OIDCConfig::redirectURI + QStringLiteral("?error=access_denied&state=")
                                 + queryValue(first, "state")).toUtf8()}),
                 QList<int>{0});
        QTRY_VERIFY(!m_manager->isBusy());
        QCOMPARE(m_manager->errorMessage(), std::optional(QStringLiteral("授权失败：access_denied")));

        const QUrl second = startSignIn();
        QVERIFY(second.isValid());
        QVERIFY(queryValue(second, "state") != queryValue(first, "state"));
        // The first page, left open, finishes after all.
        QCOMPARE(startAppsWith({callbackFor(first, QStringLiteral("first-code")).toUtf8()}), QList<int>{0});
        QTRY_VERIFY(!m_manager->isBusy());
        QCOMPARE(m_manager->errorMessage(), std::optional(stateMismatchText));
        QCOMPARE(m_manager->session(), std::nullopt);
        QCOMPARE(m_redeemed, QStringList());
    }

    // A sign-in completes; the same callback sent again finds no attempt and changes nothing,
    // also not while the next attempt runs.
    void replayAfterCompletion()
    {
        const QUrl request = startSignIn();
        QVERIFY(request.isValid());
        const QByteArray callback = callbackFor(request, QStringLiteral("good-code")).toUtf8();
        QCOMPARE(startAppsWith({callback}), QList<int>{0});
        QTRY_VERIFY(!m_manager->isBusy());
        QCOMPARE(m_manager->statusMessage(), std::optional(signedInText));
        const AuthSession signedIn = *m_manager->session();
        QCOMPARE(signedIn.accessToken, QStringLiteral("access-good-code"));

        // Read, and not taken: no sign-in waits (AppStartup::notTakenStatus).
        QCOMPARE(startAppsWith({callback, callback}), (QList<int>{3, 3}));
        QTest::qWait(200);
        QCOMPARE(m_manager->statusMessage(), std::optional(signedInText));
        QVERIFY(!m_manager->isBusy());

        QVERIFY(startSignIn().isValid());
        QCOMPARE(startAppsWith({callback}), QList<int>{0});
        QTRY_VERIFY(!m_manager->isBusy());
        QCOMPARE(m_manager->errorMessage(), std::optional(stateMismatchText));
        QCOMPARE(m_manager->session(), std::optional(signedIn));
        QCOMPARE(m_stored, std::optional(signedIn));
        QCOMPARE(m_redeemed, QStringList{QStringLiteral("good-code")});
    }

    // Bytes that are no callback of the app's scheme never reach the running attempt: after
    // garbage, bytes that are not UTF-8, an oversized message and URLs of other schemes, the
    // attempt still waits and completes with its own callback.
    void garbageDoesNotDisturbTheAttempt()
    {
        m_redeemed.clear();
        const QUrl request = startSignIn();
        QVERIFY(request.isValid());

        const QByteArray https = "https://localhost:18443/oauth/callback?code=x&state=" + queryValue(request, "state").toUtf8();
        const QList<QByteArray> messages = {
            QByteArrayLiteral("GET /oauth/callback?code=x HTTP/1.1\r\n\r\n"),
            header(6) + QByteArray("a:\xc3\x28\xff\xfe", 6),
            header(20000) + QByteArray(20000, 'a'),
            header(https.size()) + https,
            CallbackMessage::encode(QByteArrayLiteral("file:///etc/passwd")),
        };
        for (const QByteArray &bytes : messages) {
            QLocalSocket client;
            client.connectToServer(CallbackRoute::socketPath(OIDCConfig::appIdentifier));
            QVERIFY(client.waitForConnected(2000));
            client.write(bytes);
            QTRY_COMPARE(client.state(), QLocalSocket::UnconnectedState);
        }
        // Starts of the app with such arguments are refused before anything is sent.
        const QList<int> refused = startAppsWith({https, QByteArrayLiteral("--platform"), "\xff\xfe" + OIDCConfig::appIdentifier.toUtf8(),
                                                  (OIDCConfig::redirectURI + QStringLiteral("?code=")).toUtf8() + QByteArray(9000, 'a')});
        QCOMPARE(refused, (QList<int>{2, 2, 2, 2}));
        QTest::qWait(200);
        QVERIFY(m_manager->isBusy());
        QVERIFY(m_manager->hasActiveWebSession());

        QCOMPARE(startAppsWith({callbackFor(request, QStringLiteral("own-code")).toUtf8()}), QList<int>{0});
        QTRY_VERIFY(!m_manager->isBusy());
        QCOMPARE(m_manager->statusMessage(), std::optional(signedInText));
        QCOMPARE(m_redeemed, QStringList{QStringLiteral("own-code")});
    }

    // Many processes at once send forged callbacks while an attempt runs: the first to arrive
    // ends the attempt as a state mismatch, the rest find no attempt or are turned away;
    // nothing is redeemed, no process crashes, and the next sign-in works.
    void stormOfForgedCallbacks()
    {
        m_redeemed.clear();
        const AuthSession before = *m_manager->session();
        QVERIFY(startSignIn().isValid());

        QList<QByteArray> forged;
        for (int i = 0; i < 24; ++i)
            forged << (OIDCConfig::redirectURI + QStringLiteral("?code=forged-%1&state=guess-%1").arg(i)).toUtf8();
        const QList<int> codes = startAppsWith(forged);
        for (const int code : codes)
            // Taken, read after the attempt had ended (3), or the instance was busy.
            QVERIFY2(code == 0 || code == 3 || code == 1, qPrintable(QString::number(code)));
        QVERIFY(codes.contains(0));
        QTRY_VERIFY(!m_manager->isBusy());
        QCOMPARE(m_manager->errorMessage(), std::optional(stateMismatchText));
        QCOMPARE(m_manager->session(), std::optional(before));
        QCOMPARE(m_redeemed, QStringList());

        const QUrl request = startSignIn();
        QVERIFY(request.isValid());
        QCOMPARE(startAppsWith({callbackFor(request, QStringLiteral("after-storm")).toUtf8()}), QList<int>{0});
        QTRY_VERIFY(!m_manager->isBusy());
        QCOMPARE(m_manager->statusMessage(), std::optional(signedInText));
        QCOMPARE(m_redeemed, QStringList{QStringLiteral("after-storm")});
    }

    // The loopback redirect: the callback of an abandoned attempt finds nothing listening on
    // its port, and sent to the newer attempt's port it is refused there; nothing is redeemed.
    void loopbackCallbackOfAnEarlierAttempt()
    {
        m_redeemed.clear();
        const QUrl first = startSignIn(*m_loopback);
        QVERIFY(first.isValid());
        const quint16 firstPort = redirectPort(first);
        QVERIFY(firstPort != 0);
        QCOMPARE(sendToLoopback(firstPort, {getRequest(QStringLiteral("/callback?error=access_denied&state=") + queryValue(first, "state"))}),
                 QList<int>{200});
        QTRY_VERIFY(!m_loopback->isBusy());
        QCOMPARE(m_loopback->errorMessage(), std::optional(QStringLiteral("授权失败：access_denied")));

        const QUrl second = startSignIn(*m_loopback);
        QVERIFY(second.isValid());
        const quint16 secondPort = redirectPort(second);
        // The first page finishes after all: its port is closed, and the new one refuses it.
        QCOMPARE(sendToLoopback(firstPort, {loopbackCallbackFor(first, QStringLiteral("first-code"))}), QList<int>{0});
        QVERIFY(m_loopback->isBusy());
        QCOMPARE(sendToLoopback(secondPort, {loopbackCallbackFor(first, QStringLiteral("first-code"))}), QList<int>{200});
        QTRY_VERIFY(!m_loopback->isBusy());
        QCOMPARE(m_loopback->errorMessage(), std::optional(stateMismatchText));
        QCOMPARE(m_loopback->session(), std::nullopt);
        QCOMPARE(m_redeemed, QStringList());
        QCOMPARE(sendToLoopback(secondPort, {loopbackCallbackFor(second, QStringLiteral("late"))}), QList<int>{0});
    }

    // A completed sign-in's callback sent again: nothing listens; sent to the next attempt's
    // port, it is refused there. The code is redeemed once.
    void loopbackReplayAfterCompletion()
    {
        m_redeemed.clear();
        const QUrl request = startSignIn(*m_loopback);
        const QByteArray callback = loopbackCallbackFor(request, QStringLiteral("good-code"));
        QCOMPARE(sendToLoopback(redirectPort(request), {callback}), QList<int>{200});
        QTRY_VERIFY(!m_loopback->isBusy());
        QCOMPARE(m_loopback->statusMessage(), std::optional(signedInText));
        const AuthSession signedIn = *m_loopback->session();
        QCOMPARE(sendToLoopback(redirectPort(request), {callback, callback}), (QList<int>{0, 0}));

        const QUrl next = startSignIn(*m_loopback);
        QCOMPARE(sendToLoopback(redirectPort(next), {callback}), QList<int>{200});
        QTRY_VERIFY(!m_loopback->isBusy());
        QCOMPARE(m_loopback->errorMessage(), std::optional(stateMismatchText));
        QCOMPARE(m_loopback->session(), std::optional(signedIn));
        QCOMPARE(m_loopbackStored, std::optional(signedIn));
        QCOMPARE(m_redeemed, QStringList{QStringLiteral("good-code")});
    }

    // Garbage, other paths and methods, an oversized head, a callback to the sign-out's path
    // and a silent connection leave the attempt waiting; its own callback then completes it.
    void loopbackGarbageDoesNotDisturbTheAttempt()
    {
        m_redeemed.clear();
        const QUrl request = startSignIn(*m_loopback);
        const quint16 port = redirectPort(request);
        const QString state = queryValue(request, "state");
        QTcpSocket silent;
        silent.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        QVERIFY(silent.waitForConnected(2000));
        const QList<QByteArray> garbage = {
            QByteArray("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15),
            QByteArray("TVC1\0\0\0\x05hello\r\n\r\n", 17),
            getRequest(QStringLiteral("/favicon.ico")),
            getRequest(QStringLiteral("/logout?state=") + state),
            getRequest(QStringLiteral("/callback/?code=x&state=") + state),
            "POST /callback?code=x&state=" + state.toUtf8() + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
            getRequest(QStringLiteral("/callback?code=") + QString(9000, QLatin1Char('a')) + QStringLiteral("&state=") + state),
            "GET /callback?code=x&state=" + state.toUtf8() + " HTTP/1.1\nHost: 127.0.0.1\n\n",
        };
        QCOMPARE(sendToLoopback(port, garbage), (QList<int>{400, 400, 404, 404, 404, 405, 431, 400}));
        QVERIFY(m_loopback->isBusy());
        QVERIFY(m_loopback->hasActiveWebSession());

        QCOMPARE(sendToLoopback(port, {loopbackCallbackFor(request, QStringLiteral("own-code"))}), QList<int>{200});
        QTRY_VERIFY(!m_loopback->isBusy());
        QCOMPARE(m_loopback->statusMessage(), std::optional(signedInText));
        QCOMPARE(m_redeemed, QStringList{QStringLiteral("own-code")});
        QTRY_COMPARE(silent.state(), QAbstractSocket::UnconnectedState);
    }

    // A callback is judged by its state first, then its iss, then the provider's error: an
    // error that any page or process can send with no state, or another, ends the attempt as
    // the state failure, so only the provider of the attempt puts its text in the app. The
    // loopback page says the sign-in is done only for a callback that let it go on, and
    // repeats nothing of the request.
    void errorCallbacks_data()
    {
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<QString>("query"); // "STATE" stands for the attempt's state
        QTest::addColumn<QString>("errorText"); // null: the sign-in completes

        const QString forged = QStringLiteral("error=access_denied&error_description=Your+account+is+locked.+Call+0800");
        const QString evilIss = QStringLiteral("&iss=https%3A%2F%2Fevil.example");
        const QString wrongIssuer = QStringLiteral("登录失败：Issuer 不匹配: https://evil.example");
        for (const bool loopback : {false, true}) {
            const auto row = [loopback](const char *name) -> QTestData & {
                return QTest::addRow("%s, %s", loopback ? "loopback" : "scheme", name) << loopback;
            };
            row("error with the attempt's state")
                << forged + QStringLiteral("&state=STATE") << QStringLiteral("授权失败：Your account is locked. Call 0800");
            row("error with another state") << forged + QStringLiteral("&state=guess") << stateMismatchText;
            row("error without state") << forged << stateMismatchText;
            row("error with the attempt's state and another iss") << forged + QStringLiteral("&state=STATE") + evilIss << wrongIssuer;
            row("code with the attempt's state") << QStringLiteral("code=own-code&state=STATE") << QString();
        }
    }
    void errorCallbacks()
    {
        QFETCH(bool, loopback);
        QFETCH(QString, query);
        QFETCH(QString, errorText);
        OIDCAuthManager &manager = loopback ? *m_loopback : *m_manager;
        m_redeemed.clear();
        const QUrl request = startSignIn(manager);
        QVERIFY(request.isValid());
        query.replace(QStringLiteral("STATE"), QUrlQuery(request).queryItemValue(QStringLiteral("state"), QUrl::FullyEncoded));

        if (loopback) {
            const QByteArray answer = loopbackAnswer(redirectPort(request), QStringLiteral("/callback?") + query);
            QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
            QVERIFY(answer.contains("\r\nContent-Type: text/html; charset=utf-8\r\n"));
            QVERIFY(answer.contains("\r\nCache-Control: no-store\r\n"));
            const QByteArray page = answer.mid(answer.indexOf("\r\n\r\n") + 4);
            if (errorText.isNull()) {
                QVERIFY(page.contains("登录已完成"));
            } else {
                QVERIFY2(page.contains("登录未完成") && !page.contains("登录已完成"), page.constData());
                QVERIFY(!page.contains("locked") && !page.contains("evil") && !page.contains("access_denied"));
            }
        } else {
            QCOMPARE(startAppsWith({(OIDCConfig::redirectURI + QLatin1Char('?') + query).toUtf8()}), QList<int>{0});
        }
        QTRY_VERIFY(!manager.isBusy());
        if (errorText.isNull()) {
            QCOMPARE(manager.errorMessage(), std::nullopt);
            QCOMPARE(manager.statusMessage(), std::optional(signedInText));
            QCOMPARE(m_redeemed, QStringList{QStringLiteral("own-code")});
        } else {
            QCOMPARE(manager.errorMessage(), std::optional(errorText));
            QCOMPARE(m_redeemed, QStringList());
        }
    }

    // Many forged callbacks at once: the first to arrive ends the attempt as a state mismatch,
    // the rest find the listener closed; nothing is redeemed, and the next sign-in works.
    void loopbackStormOfForgedCallbacks()
    {
        m_redeemed.clear();
        const AuthSession before = *m_loopback->session();
        const QUrl attacked = startSignIn(*m_loopback);
        QList<QByteArray> forged;
        for (int i = 0; i < 24; ++i)
            forged << getRequest(QStringLiteral("/callback?code=forged-%1&state=guess-%1").arg(i));
        const QList<int> statuses = sendToLoopback(redirectPort(attacked), forged);
        QCOMPARE(statuses.count(200), 1);
        QCOMPARE(statuses.count(200) + statuses.count(0) + statuses.count(404), forged.size());
        QTRY_VERIFY(!m_loopback->isBusy());
        QCOMPARE(m_loopback->errorMessage(), std::optional(stateMismatchText));
        QCOMPARE(m_loopback->session(), std::optional(before));
        QCOMPARE(m_redeemed, QStringList());

        const QUrl request = startSignIn(*m_loopback);
        QCOMPARE(sendToLoopback(redirectPort(request), {loopbackCallbackFor(request, QStringLiteral("after-storm"))}), QList<int>{200});
        QTRY_VERIFY(!m_loopback->isBusy());
        QCOMPARE(m_loopback->statusMessage(), std::optional(signedInText));
        QCOMPARE(m_redeemed, QStringList{QStringLiteral("after-storm")});
    }

    // A global sign-out over the loopback route: any page or process may GET /logout, but only
    // the provider's answer, which brings the end-session request's state back, ends the wait
    // as a global sign-out. Forged ones get 404 and change nothing.
    void loopbackForgedLogoutDuringGlobalSignOut()
    {
        const qsizetype before = m_opened.size();
        m_loopback->startSignOutGlobal();
        QVERIFY(QTest::qWaitFor([&] { return m_opened.size() > before; }, 10000));
        const QUrl endSession = m_opened.last();
        const QUrl postLogout(queryValue(endSession, "post_logout_redirect_uri"));
        const QString state = queryValue(endSession, "state");
        QCOMPARE(state.size(), 32); // 24 random bytes, as the sign-in's
        const quint16 port = quint16(postLogout.port());
        QCOMPARE(postLogout.path(), QStringLiteral("/logout"));

        QCOMPARE(sendToLoopback(port, {getRequest(QStringLiteral("/logout")),
                                       getRequest(QStringLiteral("/logout?state=guess")),
                                       getRequest(QStringLiteral("/logout?state=") + state.chopped(1))}),
                 (QList<int>{404, 404, 404}));
        QTest::qWait(100);
        QVERIFY(m_loopback->isBusy());
        QVERIFY(m_loopback->hasActiveWebSession());
        QCOMPARE(m_loopback->statusMessage(), std::nullopt);

        QCOMPARE(sendToLoopback(port, {getRequest(QStringLiteral("/logout?state=") + state)}), QList<int>{200});
        QTRY_VERIFY(!m_loopback->isBusy());
        QCOMPARE(m_loopback->statusMessage(), std::optional(QStringLiteral("已完成 Tarvo ID 全局单点登出")));
        QCOMPARE(sendToLoopback(port, {getRequest(QStringLiteral("/logout?state=") + state)}), QList<int>{0});
    }
};

QTEST_MAIN(TestCallbackAttacks)
#include "tst_callback_attacks.moc"
