// SPDX-License-Identifier: MIT
// The loopback redirect listener over real TCP connections: which requests end the wait and
// what each is answered, the deadline for a head, several connections at once, the page's
// headers, and where and how long it listens.
#include "LoopbackHTTP.h"
#include "LoopbackPeer.h"
#include "LoopbackRedirectListener.h"
#include "WebAuthenticationSession.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <cerrno>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int deadlineMs = 600;

/// A listener for tests: a short deadline, and the URLs it offered.
struct Listening {
    std::unique_ptr<LoopbackRedirectListener> listener;
    QList<QUrl> offered;
    bool takes = true;

    explicit Listening(RedirectRoute::Purpose purpose = RedirectRoute::Purpose::signIn, quint16 port = 0)
    {
        LoopbackListenerOptions options;
        options.port = port;
        options.headDeadlineMs = deadlineMs;
        listener = std::make_unique<LoopbackRedirectListener>(purpose, options);
        listener->setCallbackTaker([this](const QUrl &url) {
            offered << url;
            return takes;
        });
    }
};

/// A connection to the listener on 127.0.0.1.
std::unique_ptr<QTcpSocket> connectTo(quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!QTest::qWaitFor([&] { return socket->state() == QAbstractSocket::ConnectedState
                                      || socket->state() == QAbstractSocket::UnconnectedState; }, 3000))
        return nullptr;
    return socket;
}

/// Sends `request` and reads until the listener closes the connection: the whole answer.
QByteArray exchange(quint16 port, const QByteArray &request)
{
    auto socket = connectTo(port);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return "no connection";
    socket->write(request);
    QByteArray answer;
    // The caller judges what came back, a time-out included.
    (void)QTest::qWaitFor([&] {
        answer += socket->readAll();
        return socket->state() == QAbstractSocket::UnconnectedState;
    }, 5000);
    return answer + socket->readAll();
}

struct Answer {
    int status = 0;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};

Answer parse(const QByteArray &bytes)
{
    Answer answer;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return answer;
    const QList<QByteArray> lines = bytes.first(end).split('\n');
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    if (status.value(0) == "HTTP/1.1")
        answer.status = status.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        answer.headers.insert(lines[i].first(colon).toLower(), lines[i].sliced(colon + 1).trimmed());
    }
    answer.body = bytes.sliced(end + 4);
    return answer;
}

bool refusesConnections(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    // The state below says how the wait ended, a time-out included.
    (void)QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState
                                 || socket.state() == QAbstractSocket::UnconnectedState; }, 3000);
    return socket.state() == QAbstractSocket::UnconnectedState && socket.error() == QAbstractSocket::ConnectionRefusedError;
}

/// Connects to 127.0.0.1:`port` from a child process running as nobody (uid and gid 65534, no
/// groups), sends `request` and reads until the connection ends: how many bytes came back, or
/// nothing when the child could not do so. The child makes system calls only.
std::optional<qsizetype> requestAsNobody(quint16 port, const QByteArray &request)
{
    int result[2];
    if (::pipe(result) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        long got = -1;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0
                && ::write(fd, request.constData(), size_t(request.size())) == request.size()) {
                got = 0;
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
                    got += n;
                if (n < 0 && errno != ECONNRESET)
                    got = -1;
            }
        }
        (void)!::write(result[1], &got, sizeof(got));
        ::_exit(0);
    }
    ::close(result[1]);
    if (child < 0) {
        ::close(result[0]);
        return std::nullopt;
    }
    // The listener runs on this thread's event loop while the child waits for its answer.
    int status = 0;
    (void)QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
    long got = -1;
    const bool read = ::read(result[0], &got, sizeof(got)) == sizeof(got);
    ::close(result[0]);
    if (!read || got < 0)
        return std::nullopt;
    return qsizetype(got);
}

} // namespace

class TestLoopbackListener : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What each request is answered, and which one ends the wait (offered as the URL the
    // browser asked for). Every answer closes the connection and is a page that is not cached.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("offered");
        // <port>: the listener's, filled in when the request is sent.
        const QByteArray end = " HTTP/1.1\r\nHost: 127.0.0.1:<port>\r\nUser-Agent: test\r\n\r\n";
        QTest::newRow("callback") << "GET /callback?code=c0de&state=st4te&iss=https%3A%2F%2Fid" + end << 200 << true;
        QTest::newRow("callback, HTTP/1.0") << QByteArray("GET /callback?error=access_denied HTTP/1.0\r\n\r\n") << 200 << true;
        QTest::newRow("callback without a query") << "GET /callback" + end << 200 << true;
        QTest::newRow("head of exactly 8 KiB")
            << "GET /callback?code=" + QByteArray(8192 - 19 - 13, 'a') + " HTTP/1.1\r\n\r\n" << 200 << true;
        QTest::newRow("callback, then bytes that are not read") << "GET /callback?code=x" + end + "body\r" << 200 << true;
        QTest::newRow("favicon") << "GET /favicon.ico" + end << 404 << false;
        QTest::newRow("root") << "GET /" + end << 404 << false;
        QTest::newRow("trailing slash") << "GET /callback/?code=x" + end << 404 << false;
        QTest::newRow("capitals") << "GET /Callback?code=x" + end << 404 << false;
        QTest::newRow("longer path") << "GET /callbackx?code=x" + end << 404 << false;
        QTest::newRow("encoded path") << "GET /%63allback?code=x" + end << 404 << false;
        QTest::newRow("dot segment") << "GET /x/../callback?code=x" + end << 404 << false;
        QTest::newRow("sign-out path") << "GET /logout" + end << 404 << false;
        QTest::newRow("POST with a body") << QByteArray("POST /callback?code=x HTTP/1.1\r\nContent-Length: 6\r\n\r\ncode=y") << 405 << false;
        QTest::newRow("HEAD") << "HEAD /callback?code=x" + end << 405 << false;
        QTest::newRow("lower-case get") << "get /callback?code=x" + end << 405 << false;
        QTest::newRow("absolute form") << "GET http://127.0.0.1/callback?code=x" + end << 400 << false;
        QTest::newRow("asterisk") << "OPTIONS *" + end << 400 << false;
        QTest::newRow("HTTP/2.0") << QByteArray("GET /callback?code=x HTTP/2.0\r\n\r\n") << 400 << false;
        QTest::newRow("no version") << QByteArray("GET /callback?code=x\r\n\r\n") << 400 << false;
        QTest::newRow("two spaces") << QByteArray("GET  /callback?code=x HTTP/1.1\r\n\r\n") << 400 << false;
        QTest::newRow("bare LF") << QByteArray("GET /callback?code=x HTTP/1.1\n\n") << 400 << false;
        QTest::newRow("folded header") << QByteArray("GET /callback?code=x HTTP/1.1\r\nA: b\r\n c\r\n\r\n") << 400 << false;
        QTest::newRow("header without a colon") << QByteArray("GET /callback?code=x HTTP/1.1\r\nHost\r\n\r\n") << 400 << false;
        QTest::newRow("NUL in a header") << QByteArray("GET /callback?code=x HTTP/1.1\r\nA: b\0c\r\n\r\n", 41) << 400 << false;
        QTest::newRow("not UTF-8 in the target") << QByteArray("GET /callback?code=\xff\xfe HTTP/1.1\r\n\r\n") << 400 << false;
        QTest::newRow("TLS hello") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15) << 400 << false;
        QTest::newRow("head over 8 KiB")
            << "GET /callback?code=" + QByteArray(8192 - 19 - 13 + 1, 'a') + " HTTP/1.1\r\n\r\n" << 431 << false;
        // A page of another site that made its name point at 127.0.0.1 names its own host.
        QTest::newRow("another host") << QByteArray("GET /callback?code=x HTTP/1.1\r\nHost: rebound.example:<port>\r\n\r\n") << 400 << false;
        QTest::newRow("localhost") << QByteArray("GET /callback?code=x HTTP/1.1\r\nHost: localhost:<port>\r\n\r\n") << 400 << false;
        QTest::newRow("host without the port") << QByteArray("GET /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 400 << false;
        QTest::newRow("another port") << QByteArray("GET /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n") << 400 << false;
        QTest::newRow("a second, other host")
            << QByteArray("GET /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1:<port>\r\nhost: rebound.example\r\n\r\n") << 400 << false;
        QTest::newRow("another host on another path") << QByteArray("GET /favicon.ico HTTP/1.1\r\nHost: rebound.example\r\n\r\n") << 400 << false;
        QTest::newRow("host in other case, white space around") << QByteArray("GET /callback?code=x HTTP/1.1\r\nHOST:  127.0.0.1:<port> \r\n\r\n") << 200 << true;
        QTest::newRow("header lines over 8 KiB")
            << "GET /callback?code=x HTTP/1.1\r\n" + QByteArray("X-Pad: ").append(QByteArray(9000, 'p')) + "\r\n\r\n" << 431 << false;
    }
    void answers()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(bool, offered);
        Listening l;
        QVERIFY(l.listener->listen());
        const quint16 port = l.listener->port();
        request.replace("<port>", QByteArray::number(port));

        const Answer answer = parse(exchange(port, request));
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.headers.value("content-type"), QByteArray("text/html; charset=utf-8"));
        QCOMPARE(answer.headers.value("cache-control"), QByteArray("no-store"));
        QCOMPARE(answer.headers.value("connection"), QByteArray("close"));
        QCOMPARE(answer.headers.value("content-length").toInt(), answer.body.size());
        QCOMPARE(answer.headers.value("allow"), status == 405 ? QByteArray("GET") : QByteArray());
        QTRY_COMPARE(l.offered.size(), offered ? 1 : 0);
        if (offered) {
            // The URL as the browser asked for it, and a page that repeats none of it.
            const QByteArray target = request.split(' ').value(1);
            QCOMPARE(l.offered.first(), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromLatin1(target), QUrl::StrictMode));
            QVERIFY(QString::fromUtf8(answer.body).contains(QStringLiteral("登录已完成")));
            for (const char *word : {"c0de", "st4te", "code", "state", "iss", "access_denied", "aaaa", "127.0.0.1"})
                QVERIFY2(!answer.body.contains(word), word);
            // The wait is over: nothing listens any more.
            QVERIFY(!l.listener->isListening());
            QVERIFY(refusesConnections(port));
        } else {
            QVERIFY(l.listener->isListening());
            QVERIFY(!answer.body.contains("code="));
        }
    }

    // A connection whose head is not whole by the deadline is closed without an answer and
    // ends nothing, whether it sends nothing, trickles a good request, or stops halfway.
    void slowConnections_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("byteIntervalMs");
        QTest::newRow("sends nothing") << QByteArray() << 0;
        QTest::newRow("half a head, then silence") << QByteArray("GET /callback?code=x HTTP/1.1\r\nHost: 127") << 0;
        QTest::newRow("trickles a good request") << QByteArray("GET /callback?code=x&state=y HTTP/1.1\r\n\r\n") << 40;
    }
    void slowConnections()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, byteIntervalMs);
        Listening l;
        QVERIFY(l.listener->listen());
        // Started before the connection, so before the listener's own wait for it: the
        // listener may take the connection while connectTo() waits.
        QElapsedTimer clock;
        clock.start();
        auto socket = connectTo(l.listener->port());
        QVERIFY(socket && socket->state() == QAbstractSocket::ConnectedState);
        if (byteIntervalMs == 0)
            socket->write(sent);
        for (qsizetype i = 0; byteIntervalMs && i < sent.size() && socket->state() == QAbstractSocket::ConnectedState; ++i) {
            socket->write(sent.mid(i, 1));
            QTest::qWait(byteIntervalMs);
        }
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, deadlineMs * 4);
        QVERIFY2(clock.elapsed() >= deadlineMs - 50, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(socket->readAll(), QByteArray());
        QCOMPARE(l.offered.size(), 0);
        QVERIFY(l.listener->isListening());
    }

    // Browsers open spare connections: idle and half-sent ones do not keep the callback from
    // being served on another, and go when the wait ends.
    void severalConnectionsAtOnce()
    {
        Listening l;
        QVERIFY(l.listener->listen());
        const quint16 port = l.listener->port();
        std::vector<std::unique_ptr<QTcpSocket>> spare;
        for (int i = 0; i < 4; ++i) {
            spare.push_back(connectTo(port));
            QVERIFY(spare.back() && spare.back()->state() == QAbstractSocket::ConnectedState);
        }
        spare[1]->write("GET /callback?code=sp");
        const Answer favicon = parse(exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"));
        QCOMPARE(favicon.status, 404);
        const Answer callback = parse(exchange(port, "GET /callback?code=own&state=s HTTP/1.1\r\n\r\n"));
        QCOMPARE(callback.status, 200);
        QCOMPARE(l.offered.size(), 1);
        QCOMPARE(QUrlQuery(l.offered.first()).queryItemValue(QStringLiteral("code")), QStringLiteral("own"));
        for (const auto &socket : spare)
            QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 1000);
        QCOMPARE(l.offered.size(), 1);
    }

    // 16 idle connections (the most read at once) do not keep the browser's callback out: a
    // new connection takes the place of the one that has waited longest, and the callback is
    // served at once.
    void idleConnectionsDoNotKeepTheCallbackOut()
    {
        LoopbackListenerOptions options; // the app's own deadlines
        LoopbackRedirectListener listener(RedirectRoute::Purpose::signIn, options);
        QList<QUrl> offered;
        listener.setCallbackTaker([&](const QUrl &url) {
            offered << url;
            return true;
        });
        QVERIFY(listener.listen());
        const quint16 port = listener.port();
        std::vector<std::unique_ptr<QTcpSocket>> open;
        for (int i = 0; i < 16; ++i) {
            open.push_back(connectTo(port));
            QVERIFY(open.back() && open.back()->state() == QAbstractSocket::ConnectedState);
            open.back()->write(i % 2 ? "GET /callback?code=held" : "");
            open.back()->flush();
        }
        QTest::qWait(50);
        QElapsedTimer clock;
        clock.start();
        const Answer answer =
            parse(exchange(port, "GET /callback?code=own HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n"));
        QCOMPARE(answer.status, 200);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(offered.size(), 1);
        QCOMPARE(QUrlQuery(offered.first()).queryItemValue(QStringLiteral("code")), QStringLiteral("own"));
        // The first one held went for it; the wait is over, and the others went with it.
        QCOMPARE(open.front()->state(), QAbstractSocket::UnconnectedState);
        for (const auto &socket : open)
            QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 1000);
    }

    // When full, the connection dropped for a new one is the one that came first, and the
    // newest of those held stays; a connection that sends nothing for idleMs is closed, while
    // one that goes on sending stays until the head's deadline.
    void oldestAndIdleConnectionsGo()
    {
        LoopbackListenerOptions options;
        options.maxConnections = 3;
        options.idleMs = 300;
        options.headDeadlineMs = 5000;
        LoopbackRedirectListener listener(RedirectRoute::Purpose::signIn, options);
        QVERIFY(listener.listen());
        std::vector<std::unique_ptr<QTcpSocket>> open;
        for (int i = 0; i < 4; ++i) {
            open.push_back(connectTo(listener.port()));
            QVERIFY(open.back() && open.back()->state() == QAbstractSocket::ConnectedState);
            // Each in turn reaches the listener, so the order of arrival is this one.
            QTest::qWait(30);
        }
        QTRY_COMPARE_WITH_TIMEOUT(open[0]->state(), QAbstractSocket::UnconnectedState, 200);
        for (int i = 1; i < 4; ++i)
            QCOMPARE(open[i]->state(), QAbstractSocket::ConnectedState);

        QElapsedTimer clock;
        clock.start();
        const QByteArray head = "GET /callback?code=slow HTTP/1.1\r\n";
        for (qsizetype i = 0; clock.elapsed() < 900 && i < head.size(); ++i) {
            open[3]->write(head.mid(i, 1));
            QTest::qWait(100);
        }
        QCOMPARE(open[1]->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(open[2]->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(open[3]->state(), QAbstractSocket::ConnectedState);
        QVERIFY(listener.isListening());
    }

    // A head is read as it comes: given in pieces of any size, the reader says what it says of
    // the whole, and rejects a bad beginning as soon as it has come.
    void headReadInPieces_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Where a bad beginning has come in whole (-1: the head is not invalid).
        QTest::addColumn<qsizetype>("invalidAt");
        QTest::newRow("callback") << QByteArray("GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1:5\r\nAccept: */*\r\n\r\n") << qsizetype(-1);
        QTest::newRow("two hosts") << QByteArray("GET / HTTP/1.0\r\nhost: a\r\nHost:\tb \r\n\r\ntail") << qsizetype(-1);
        QTest::newRow("bare LF in a header") << QByteArray("GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n") << qsizetype(20);
        QTest::newRow("CR without LF") << QByteArray("GET / HTTP/1.1\r\nA: b\rC\r\n\r\n") << qsizetype(21);
        QTest::newRow("bad request line") << QByteArray("GET /\x01 HTTP/1.1\r\n\r\n") << qsizetype(16);
        QTest::newRow("unfinished") << QByteArray("GET / HTTP/1.1\r\nHost: 127") << qsizetype(-1);
        QTest::newRow("too large") << "GET /" + QByteArray(LoopbackHTTP::maxHeadLength, 'a') << qsizetype(-1);
        QTest::newRow("exactly the limit") << "GET /" + QByteArray(LoopbackHTTP::maxHeadLength - 18, 'a') + " HTTP/1.1\r\n\r\n" << qsizetype(-1);
    }
    void headReadInPieces()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qsizetype, invalidAt);
        const LoopbackHTTP::RequestHead whole = LoopbackHTTP::readHead(bytes);
        for (const qsizetype piece : {1, 2, 7, 100}) {
            LoopbackHTTP::HeadReader reader;
            for (qsizetype at = 0; at < bytes.size(); at += piece)
                reader.read(QByteArrayView(bytes).sliced(at, qMin(piece, bytes.size() - at)));
            const LoopbackHTTP::RequestHead head = reader.head();
            QCOMPARE(head.status, whole.status);
            QCOMPARE(head.method, whole.method);
            QCOMPARE(head.target, whole.target);
            QCOMPARE(head.hosts, whole.hosts);
        }
        if (QTest::currentDataTag() == QByteArray("two hosts"))
            QCOMPARE(whole.hosts, (QList<QByteArray>{"a", "b"}));
        if (invalidAt >= 0) {
            QCOMPARE(whole.status, LoopbackHTTP::RequestHead::invalid);
            LoopbackHTTP::HeadReader reader;
            QCOMPARE(reader.read(bytes.first(invalidAt)), LoopbackHTTP::RequestHead::incomplete);
            QCOMPARE(reader.read(bytes.sliced(invalidAt, 1)), LoopbackHTTP::RequestHead::invalid);
        }
    }

    // Browsers leave |, {, }, ^, ` and \ as they are in a query: such a callback is taken, as the
    // URL with them percent-encoded. What is malformed for any URL stays refused.
    void browserQueryCharacters_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("status");
        QTest::newRow("bar and braces") << QByteArray("code=c&state=a|b{c}") << QStringLiteral("a|b{c}") << 200;
        QTest::newRow("caret, backtick, backslash") << QByteArray("state=^`\\&code=c") << QStringLiteral("^`\\") << 200;
        QTest::newRow("quote and angle brackets") << QByteArray("state=\"<x>\"") << QStringLiteral("\"<x>\"") << 200;
        QTest::newRow("already encoded") << QByteArray("state=a%7Cb") << QStringLiteral("a|b") << 200;
        QTest::newRow("bad percent-escape") << QByteArray("state=a%zz|") << QString() << 400;
        QTest::newRow("percent at the end") << QByteArray("state=a|%") << QString() << 400;
    }
    void browserQueryCharacters()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, state);
        QFETCH(int, status);
        Listening l;
        QVERIFY(l.listener->listen());
        const quint16 port = l.listener->port();
        const Answer answer = parse(exchange(port, "GET /callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n"));
        QCOMPARE(answer.status, status);
        QTRY_COMPARE(l.offered.size(), status == 200 ? 1 : 0);
        if (status == 200) {
            QVERIFY(l.offered.first().isValid());
            QCOMPARE(QUrlQuery(l.offered.first()).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded), state);
        }
    }

    // A callback the session does not take (it has ended) gets no "done" page, and the
    // listener waits on.
    void callbackNotTaken()
    {
        Listening l;
        l.takes = false;
        QVERIFY(l.listener->listen());
        const Answer refused = parse(exchange(l.listener->port(), "GET /callback?code=x HTTP/1.1\r\n\r\n"));
        QCOMPARE(refused.status, 404);
        QVERIFY(!QString::fromUtf8(refused.body).contains(QStringLiteral("已完成")));
        QVERIFY(l.listener->isListening());
        l.takes = true;
        QCOMPARE(parse(exchange(l.listener->port(), "GET /callback?code=y HTTP/1.1\r\n\r\n")).status, 200);
        QCOMPARE(l.offered.size(), 2);
    }

    // The page follows how the operation judged the URL it took (within the taker's call, as
    // the manager does): done only for a callback that let it go on, else a page that says it
    // did not succeed, with the same headers, repeating nothing of the request.
    void pageFollowsTheJudgment_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("let through") << false;
        QTest::newRow("refused") << true;
    }
    void pageFollowsTheJudgment()
    {
        QFETCH(bool, refused);
        Listening l;
        l.listener->setCallbackTaker([&l, refused](const QUrl &url) {
            l.offered << url;
            l.listener->setCallbackRefused(refused);
            return true;
        });
        QVERIFY(l.listener->listen());
        const quint16 port = l.listener->port();
        const Answer answer = parse(exchange(port, "GET /callback?error=access_denied&error_description=Call+0800&state=forged "
                                                   "HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n"));
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.headers.value("content-type"), QByteArray("text/html; charset=utf-8"));
        QCOMPARE(answer.headers.value("cache-control"), QByteArray("no-store"));
        const QString page = QString::fromUtf8(answer.body);
        QCOMPARE(page.contains(QStringLiteral("登录已完成")), !refused);
        QCOMPARE(page.contains(QStringLiteral("登录未完成")), refused);
        QVERIFY(!page.contains(QStringLiteral("0800")) && !page.contains(QStringLiteral("forged"))
                && !page.contains(QStringLiteral("access_denied")));
        QCOMPARE(l.offered.size(), 1);
        QVERIFY(!l.listener->isListening());
    }

    // A sign-out's listener waits at /logout and says the sign-out is done.
    void signOut()
    {
        Listening l(RedirectRoute::Purpose::signOut);
        QVERIFY(l.listener->listen());
        const quint16 port = l.listener->port();
        QCOMPARE(l.listener->redirectURI(), QStringLiteral("http://127.0.0.1:%1/logout").arg(port));
        QVERIFY(l.listener->needsSignOutState());
        l.listener->requireState(QStringLiteral("s"));
        QCOMPARE(parse(exchange(port, "GET /callback?code=x HTTP/1.1\r\n\r\n")).status, 404);
        // Only the /logout that brings the sign-out's own state back ends it.
        for (const char *forged : {"/logout", "/logout?state=t", "/logout?state", "/logout?x=s&state=S&state=s"})
            QCOMPARE(parse(exchange(port, "GET " + QByteArray(forged) + " HTTP/1.1\r\n\r\n")).status, 404);
        QVERIFY(l.listener->isListening());
        QVERIFY(l.offered.isEmpty());
        const Answer done = parse(exchange(port, "GET /logout?state=s HTTP/1.1\r\n\r\n"));
        QCOMPARE(done.status, 200);
        QVERIFY(QString::fromUtf8(done.body).contains(QStringLiteral("登出已完成")));
        QCOMPARE(l.offered, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:%1/logout?state=s").arg(port))});
    }

    // A connection from another user is closed at once without an answer, logged once, and the
    // wait goes on: the person's own browser then completes it.
    void anotherUsersConnectionIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("making a connection as another user needs root (setresuid); this test runs unprivileged");
        Listening l;
        QVERIFY(l.listener->listen());
        const quint16 port = l.listener->port();
        const QByteArray callback = "GET /callback?code=theirs&state=s HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
        QTest::ignoreMessage(QtWarningMsg, "Loopback connection from another user refused");
        QTest::failOnWarning(QRegularExpression(QStringLiteral("another user")));
        for (int i = 0; i < 2; ++i) {
            const std::optional<qsizetype> answered = requestAsNobody(port, callback);
            QVERIFY(answered);
            QCOMPARE(*answered, 0);
        }
        QVERIFY(l.offered.isEmpty());
        QVERIFY(l.listener->isListening());
        const Answer own = parse(exchange(port, QByteArray(callback).replace("theirs", "own")));
        QCOMPARE(own.status, 200);
        QCOMPARE(l.offered.size(), 1);
        QCOMPARE(QUrlQuery(l.offered.first()).queryItemValue(QStringLiteral("code")), QStringLiteral("own"));
    }

    // Where the system cannot tell who is at the other end, or says it is someone else, the
    // connection is refused as well.
    void unknownOrOtherOwnerIsRefused_data()
    {
        QTest::addColumn<std::optional<uid_t>>("owner");
        QTest::newRow("owner not found") << std::optional<uid_t>();
        QTest::newRow("another user") << std::optional<uid_t>(::getuid() + 1);
    }
    void unknownOrOtherOwnerIsRefused()
    {
        QFETCH(std::optional<uid_t>, owner);
        LoopbackListenerOptions options;
        quint16 askedPeerPort = 0;
        QHostAddress askedLocal;
        options.peerUid = [&](const QHostAddress &, quint16 peerPort, const QHostAddress &local, quint16) {
            askedPeerPort = peerPort;
            askedLocal = local;
            return owner;
        };
        LoopbackRedirectListener listener(RedirectRoute::Purpose::signIn, options);
        int offered = 0;
        listener.setCallbackTaker([&](const QUrl &) { return ++offered > 0; });
        QVERIFY(listener.listen());
        QTest::ignoreMessage(QtWarningMsg, "Loopback connection from another user refused");
        auto socket = connectTo(listener.port());
        QVERIFY(socket);
        const quint16 ownPort = socket->localPort();
        socket->write("GET /callback?code=x HTTP/1.1\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 2000);
        QCOMPARE(socket->readAll(), QByteArray());
        QCOMPARE(offered, 0);
        QCOMPARE(askedPeerPort, ownPort);
        QCOMPARE(askedLocal, QHostAddress(QHostAddress::LocalHost));
        QVERIFY(listener.isListening());
    }

    // The kernel's socket table names this process's user as the owner of its own end of a
    // connection, and nobody for a connection that does not exist.
    void peerOwnerFromTheSocketTable()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost)));
        QTcpSocket client;
        client.connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        QVERIFY(client.waitForConnected(2000));
        QCOMPARE(loopbackPeerUid(client.localAddress(), client.localPort(), client.peerAddress(), client.peerPort()),
                 std::optional<uid_t>(::getuid()));
        QCOMPARE(loopbackPeerUid(client.localAddress(), client.localPort(), client.peerAddress(), quint16(client.peerPort() + 1)),
                 std::nullopt);
        QCOMPARE(loopbackPeerUid(QHostAddress(QHostAddress::LocalHostIPv6), client.localPort(), client.peerAddress(), client.peerPort()),
                 std::nullopt);
    }

    // It listens on the IPv4 loopback address only, on a port the system picks (a new one each
    // time) or the one given, from listen() until close(): afterwards the port refuses, and a
    // connection still being read is dropped.
    void whereAndHowLong()
    {
        Listening first, second;
        QVERIFY(!first.listener->isListening());
        QVERIFY(first.listener->listen());
        QVERIFY(second.listener->listen());
        const quint16 port = first.listener->port();
        QVERIFY(port >= 1024);
        QVERIFY(second.listener->port() != port);
        QCOMPARE(first.listener->redirectURI(), QStringLiteral("http://127.0.0.1:%1/callback").arg(port));
        QCOMPARE(first.listener->callbackURLScheme(), QStringLiteral("http"));
        QTcpSocket viaIPv6;
        viaIPv6.connectToHost(QHostAddress(QHostAddress::LocalHostIPv6), port);
        QVERIFY(!viaIPv6.waitForConnected(1000));

        auto reading = connectTo(port);
        reading->write("GET /callback?co");
        QTest::qWait(50);
        first.listener->close();
        QVERIFY(!first.listener->isListening());
        QTRY_COMPARE_WITH_TIMEOUT(reading->state(), QAbstractSocket::UnconnectedState, 1000);
        QVERIFY(refusesConnections(port));
        QCOMPARE(first.offered.size(), 0);

        // The port given, once it is free again; and a port that is taken.
        Listening fixed(RedirectRoute::Purpose::signIn, port);
        QVERIFY(fixed.listener->listen());
        QCOMPARE(fixed.listener->redirectURI(), QStringLiteral("http://127.0.0.1:%1/callback").arg(port));
        Listening taken(RedirectRoute::Purpose::signIn, port);
        QVERIFY(!taken.listener->listen());
        QVERIFY2(taken.listener->errorString().contains(QStringLiteral("127.0.0.1:%1").arg(port)), qPrintable(taken.listener->errorString()));
        fixed.listener.reset();
        QVERIFY(refusesConnections(port));
    }

    // The manager's factory: a listening route per operation, or the error that says why not.
    void factory()
    {
        const RedirectRouteFactory any = LoopbackRedirectListener::factory();
        const std::unique_ptr<RedirectRoute> signIn = any(RedirectRoute::Purpose::signIn);
        QVERIFY(signIn->redirectURI().startsWith(QStringLiteral("http://127.0.0.1:")));
        QVERIFY(signIn->redirectURI().endsWith(QStringLiteral("/callback")));
        const quint16 port = QUrl(signIn->redirectURI()).port();
        try {
            LoopbackRedirectListener::factory(port)(RedirectRoute::Purpose::signOut);
            QFAIL("a taken port gave a route");
        } catch (const WebAuthenticationSessionError &error) {
            QCOMPARE(error.code(), WebAuthenticationSessionError::callbackRouteUnavailable);
            QVERIFY(error.errorDescription().contains(QString::number(port)));
        }
    }
};

QTEST_MAIN(TestLoopbackListener)
#include "tst_loopbacklistener.moc"
