// SPDX-License-Identifier: MIT
// The token and userinfo requests against a loopback HTTP server of the test's own: what goes
// out on the wire, and how every kind of answer (odd statuses, cut-off bodies, resets,
// garbage, silence) ends.
#include "FaultServer.h"
#include "ManagerHarness.h"
#include "OIDCHTTPClient.h"
#include "OIDCConfig.h"
#include "TaskOutcome.h"
#include "TestEnvironment.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

using Ending = FaultServer::Ending;

const QByteArray tokenJSON = R"({"access_token":"at-1","token_type":"Bearer","expires_in":60})";

// The pairs of an application/x-www-form-urlencoded body, read the way a form parser reads
// them: split at "&" and the first "=", "+" is a space, then percent-decoding as UTF-8.
QList<std::pair<QString, QString>> formPairs(const QByteArray &body)
{
    const auto decode = [](QByteArray bytes) {
        bytes.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
    };
    QList<std::pair<QString, QString>> pairs;
    for (const QByteArray &piece : body.split('&')) {
        const qsizetype eq = piece.indexOf('=');
        pairs.append({decode(piece.left(eq)), eq < 0 ? QString() : decode(piece.mid(eq + 1))});
    }
    return pairs;
}

QList<std::pair<QString, QString>> sorted(QList<std::pair<QString, QString>> pairs)
{
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// One line per outcome, so a table can say what it expects in one column:
// "ok:<userinfo body or access token>", "transport:<text>", "timeout:<text>",
// "http:<text>" (an HTTPStatusError), "invalidClaim:<text>", "decoding:<text>".
template<typename T>
QString render(const TaskOutcome<T> &outcome)
{
    using Kind = typename TaskOutcome<T>::Kind;
    switch (outcome.kind) {
    case Kind::value:
        if constexpr (std::is_same_v<T, QByteArray>)
            return QStringLiteral("ok:") + QString::fromUtf8(*outcome.value);
        else if constexpr (std::is_same_v<T, TokenPayload>)
            return QStringLiteral("ok:") + outcome.value->accessToken;
        else
            return QStringLiteral("ok:");
    case Kind::transportError:
        return (outcome.timedOut ? QStringLiteral("timeout:") : QStringLiteral("transport:")) + outcome.description;
    case Kind::httpStatusError:
        return QStringLiteral("http:") + outcome.description;
    case Kind::pkceError:
        return (outcome.pkceCase == PKCEError::Case::invalidClaim ? QStringLiteral("invalidClaim:")
                                                                   : QStringLiteral("otherPKCE:"))
            + outcome.description;
    case Kind::jsonDecodingError:
        return QStringLiteral("decoding:") + outcome.description;
    case Kind::otherError:
        return QStringLiteral("other:") + outcome.description;
    }
    return {};
}

enum class Request { userinfo, token };

// Runs `task` to its end and puts how it ended into `outcome`, without waiting for it.
template<typename T>
QCoro::Task<> keepOutcome(QCoro::Task<T> task, std::optional<TaskOutcome<T>> *outcome)
{
    *outcome = co_await detail::captureOutcome(std::move(task));
}

const int shortTimeoutMs = 300;

QString u8s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

Q_DECLARE_METATYPE(Request)

// Rows outside the class body: moc does not read raw string literals there.
void addAnswerRows()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<FaultServer::Answer>("answer");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("attempts");

    // A row for each of the two requests: the userinfo GET and the token POST (Qt's HTTP
    // code takes different turns for them).
    const auto both = [](const char *name, const QByteArray &answer, Ending ending, const QString &userinfo,
                         const QString &token, int attempts = 1) {
        const FaultServer::Answer served{answer, ending};
        QTest::addRow("userinfo: %s", name) << Request::userinfo << served << userinfo << attempts;
        QTest::addRow("token: %s", name) << Request::token << served << token << attempts;
    };
    const QString whole = QString::fromUtf8(tokenJSON);
    const QString closed = u8s("transport:Connection closed");
    const QString timedOut = u8s("timeout:Request timed out: no data for 300 ms");

    // Whole answers.
    both("200", FaultServer::response(200, tokenJSON), Ending::keepAlive, u8s("ok:") + whole, u8s("ok:at-1"));
    both("299", FaultServer::response(299, tokenJSON), Ending::close, u8s("ok:") + whole, u8s("ok:at-1"));
    both("204", "HTTP/1.1 204 No Content\r\n\r\n", Ending::keepAlive, u8s("ok:"),
         u8s("decoding:无法解码令牌响应：响应体为空"));
    both("chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"acc\r\n" + QByteArray::number(tokenJSON.size() - 5, 16) + "\r\n" + tokenJSON.mid(5) + "\r\n0\r\n\r\n",
         Ending::keepAlive, u8s("ok:") + whole, u8s("ok:at-1"));
    // Without Content-Length or chunks, the end of the connection ends the body (HTTP/1.1).
    both("ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + tokenJSON, Ending::close,
         u8s("ok:") + whole, u8s("ok:at-1"));
    both("whole, then reset", FaultServer::response(200, tokenJSON), Ending::reset, u8s("ok:") + whole, u8s("ok:at-1"));

    // Statuses outside 200 to 299: "HTTP <code>: <body>".
    both("199", "HTTP/1.1 199 Early\r\n\r\n", Ending::close, u8s("http:HTTP 199: "), u8s("http:HTTP 199: "));
    both("300", FaultServer::response(300, "choices"), Ending::keepAlive, u8s("http:HTTP 300: choices"),
         u8s("http:HTTP 300: choices"));
    const QByteArray invalidGrant = R"({"error":"invalid_grant","error_description":"grant request is invalid"})";
    both("400", FaultServer::response(400, invalidGrant), Ending::keepAlive,
         u8s("http:HTTP 400: ") + QString::fromUtf8(invalidGrant), u8s("http:HTTP 400: ") + QString::fromUtf8(invalidGrant));
    const QByteArray invalidToken = R"({"error":"invalid_token","error_description":"invalid token provided"})";
    both("401 with a bearer challenge",
         FaultServer::response(401, invalidToken, {R"(WWW-Authenticate: Bearer realm="x", error="invalid_token")"}),
         Ending::keepAlive, u8s("http:HTTP 401: ") + QString::fromUtf8(invalidToken),
         u8s("http:HTTP 401: ") + QString::fromUtf8(invalidToken));
    both("404", FaultServer::response(404, "Not Found"), Ending::keepAlive, u8s("http:HTTP 404: Not Found"),
         u8s("http:HTTP 404: Not Found"));
    both("407 from the server", FaultServer::response(407, "proxy?"), Ending::keepAlive,
         u8s("http:HTTP 407: proxy?"), u8s("http:HTTP 407: proxy?"));
    both("500 not UTF-8", FaultServer::response(500, QByteArray("\xFF\xFE\x00\x01", 4)), Ending::keepAlive,
         u8s("http:HTTP 500: "), u8s("http:HTTP 500: "));
    both("503 UTF-8", FaultServer::response(503, "维护中"), Ending::close, u8s("http:HTTP 503: 维护中"),
         u8s("http:HTTP 503: 维护中"));

    // Answers that stop short: never a part of the body taken for the whole. Qt reports some
    // of them itself and finishes others as complete, depending on which of its handlers sees
    // the close first, so these rows run several times.
    const QByteArray cutShort = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + tokenJSON.left(20);
    both("body cut short, closed", cutShort, Ending::close, closed, closed, 5);
    both("body cut short, reset", cutShort, Ending::reset, closed, closed, 5);
    both("error body cut short", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nNot", Ending::close, closed,
         closed, 5);
    both("headers only, reset", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", Ending::reset, closed, closed, 5);
    both("headers cut short, closed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Ending::close, closed, closed);
    // Not covered: a chunked body cut short by a close. Qt 6.4 at times finishes it as
    // complete, and its API shows nothing that would tell (there is no length to compare).

    // No HTTP answer at all.
    both("garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", Ending::close, closed, closed);
    both("garbage line, left open", "SSH-2.0-OpenSSH_9.2\r\n", Ending::stall, closed, closed);
    both("binary, left open", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), Ending::stall, closed,
         closed);
    both("closed without a byte", QByteArray(), Ending::close, closed, closed);

    // Silence: the transfer time-out ends it, before or in the body.
    both("silent", QByteArray(), Ending::stall, timedOut, timedOut);
    both("silent in the body", cutShort, Ending::stall, timedOut, timedOut);
}

void addFormValueRows()
{
    QTest::addColumn<QString>("value");

    QTest::newRow("plus") << QStringLiteral("a+b");
    QTest::newRow("ampersand and equals") << QStringLiteral("a&b=c&d");
    QTest::newRow("percent") << QStringLiteral("100%25%zz%");
    QTest::newRow("spaces") << QStringLiteral(" two  spaces ");
    QTest::newRow("non-ASCII") << QStringLiteral("测试-é-🔑");
    QTest::newRow("unreserved") << QStringLiteral("AZaz09-._~");
    QTest::newRow("sub-delimiters") << QStringLiteral("!$'()*,;:@/?#[]");
    QTest::newRow("quotes and backslash") << QStringLiteral("\"\\'`<>{}|^");
    QTest::newRow("line breaks and tab") << QStringLiteral("a\r\nb\tc");
    QTest::newRow("Base64 text") << QStringLiteral("q8+/Zm9v==");
    QTest::newRow("empty") << QString();
}

class TestOIDCHTTP : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void codeExchangeRequest()
    {
        FaultServer server(FaultServer::ok(tokenJSON));
        QVERIFY(server.listen());
        OIDCHTTPClient http(nullptr, testTimeouts());

        const QString code = QStringLiteral("c0de+with/odd=chars&more");
        const QString verifier = QStringLiteral("v3rifier-._~") + QString(43, QLatin1Char('x'));
        const auto outcome = waitForOutcome(http.exchangeCode(server.url(QStringLiteral("/token")), code, verifier, OIDCConfig::redirectURI));
        QVERIFY2(outcome.ok(), qPrintable(outcome.description));
        QVERIFY(outcome.resumedOnMainThread);
        QCOMPARE(outcome.value->accessToken, QStringLiteral("at-1"));
        QCOMPARE(outcome.value->expiresIn, 60.0);

        QCOMPARE(server.requests().size(), 1);
        const FaultServer::Request &request = server.requests().constFirst();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/token"));
        QCOMPARE(request.headerValues("Content-Type"), QList<QByteArray>{"application/x-www-form-urlencoded"});
        QCOMPARE(request.headerValues("Content-Length"), QList<QByteArray>{QByteArray::number(request.body.size())});
        QVERIFY(request.headerValues("Accept").isEmpty());
        QVERIFY(request.headerValues("Authorization").isEmpty());
        QVERIFY(request.headerValues("Cookie").isEmpty());
        // The HTTP session asks for uncompressed answers (so a short body can be told).
        QCOMPARE(request.headerValues("Accept-Encoding"), QList<QByteArray>{"identity"});

        // Exactly the five pairs, each once, in whatever order.
        const QList<std::pair<QString, QString>> expected{
            {QStringLiteral("client_id"), OIDCConfig::clientID},
            {QStringLiteral("code"), code},
            {QStringLiteral("code_verifier"), verifier},
            {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
            {QStringLiteral("redirect_uri"), OIDCConfig::redirectURI},
        };
        QCOMPARE(sorted(formPairs(request.body)), expected);
    }

    void refreshRequest()
    {
        FaultServer server(FaultServer::ok(tokenJSON));
        QVERIFY(server.listen());
        OIDCHTTPClient http(nullptr, testTimeouts());

        const QString refreshToken = QStringLiteral("rt+/=%20 x");
        const auto outcome = waitForOutcome(http.postRefreshToken(server.url(QStringLiteral("/token")), refreshToken));
        QVERIFY2(outcome.ok(), qPrintable(outcome.description));

        QCOMPARE(server.requests().size(), 1);
        const FaultServer::Request &request = server.requests().constFirst();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.headerValues("Content-Type"), QList<QByteArray>{"application/x-www-form-urlencoded"});
        QVERIFY(request.headerValues("Accept").isEmpty());
        QVERIFY(request.headerValues("Authorization").isEmpty());
        // Exactly the three pairs, no scope.
        const QList<std::pair<QString, QString>> expected{
            {QStringLiteral("client_id"), OIDCConfig::clientID},
            {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
            {QStringLiteral("refresh_token"), refreshToken},
        };
        QCOMPARE(sorted(formPairs(request.body)), expected);
    }

    // Any value reaches a form parser unchanged, in a name as well as in a value.
    void formValues_data() { addFormValueRows(); }
    void formValues()
    {
        QFETCH(QString, value);
        FaultServer server(FaultServer::ok(tokenJSON));
        QVERIFY(server.listen());
        OIDCHTTPClient http(nullptr, testTimeouts());

        QHash<QString, QString> params;
        params.insert(QStringLiteral("value"), value);
        params.insert(QStringLiteral("name ") + value, QStringLiteral("x"));
        const auto outcome = waitForOutcome(http.postForm(server.url(QStringLiteral("/token")), params));
        QVERIFY2(outcome.ok(), qPrintable(outcome.description));
        QCOMPARE(server.requests().size(), 1);
        const QByteArray body = server.requests().constFirst().body;
        const QList<std::pair<QString, QString>> expected{{QStringLiteral("name ") + value, QStringLiteral("x")},
                                                          {QStringLiteral("value"), value}};
        QCOMPARE(sorted(formPairs(body)), expected);
        // Only the separators are left bare: every "&", "=" and "+" in the body is one of ours.
        QCOMPARE(body.count('&'), 1);
        QCOMPARE(body.count('='), 2);
        QCOMPARE(body.count('+'), 0);
    }

    void userinfoRequest()
    {
        const QByteArray document = "\xEF\xBB\xBF{ \"sub\" : \"u1\",\n \"name\":\"测试用户\" }\xFF";
        FaultServer server(FaultServer::ok(document, {"Content-Type: application/json"}));
        QVERIFY(server.listen());
        OIDCHTTPClient http(nullptr, testTimeouts());

        const QString accessToken = QStringLiteral("AbC.d-e_f~g+h/i=");
        const auto outcome = waitForOutcome(http.fetchUserInfoData(server.url(QStringLiteral("/me")), accessToken));
        QVERIFY2(outcome.ok(), qPrintable(outcome.description));
        QVERIFY(outcome.resumedOnMainThread);
        QCOMPARE(*outcome.value, document); // the bytes as they came, not parsed

        QCOMPARE(server.requests().size(), 1);
        const FaultServer::Request &request = server.requests().constFirst();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/me"));
        QCOMPARE(request.headerValues("Authorization"), QList<QByteArray>{"Bearer " + accessToken.toUtf8()});
        QVERIFY(request.body.isEmpty());
        QVERIFY(request.headerValues("Content-Length").isEmpty());
        QVERIFY(request.headerValues("Content-Type").isEmpty());
        QVERIFY(request.headerValues("Transfer-Encoding").isEmpty());
        QCOMPARE(request.headerValues("Accept-Encoding"), QList<QByteArray>{"identity"});
    }

    void answers_data() { addAnswerRows(); }
    void answers()
    {
        QFETCH(Request, request);
        QFETCH(FaultServer::Answer, answer);
        QFETCH(QString, expected);
        QFETCH(int, attempts);

        for (int attempt = 1; attempt <= attempts; ++attempt) {
            FaultServer server(FaultServer::always(answer));
            QVERIFY(server.listen());
            OIDCHTTPClient http(nullptr, testTimeouts(shortTimeoutMs));
            const QUrl url = server.url(QStringLiteral("/endpoint"));
            const QString got = request == Request::userinfo
                ? render(waitForOutcome(http.fetchUserInfoData(url, QStringLiteral("at"))))
                : render(waitForOutcome(http.postRefreshToken(url, QStringLiteral("rt"))));
            QCOMPARE(got, expected);
        }
    }

    void connectionRefused()
    {
        QTcpServer closedPort;
        QVERIFY(closedPort.listen(QHostAddress::LocalHost));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/token").arg(closedPort.serverPort()));
        closedPort.close();

        OIDCHTTPClient http(nullptr, testTimeouts(shortTimeoutMs));
        const auto outcome = waitForOutcome(http.postRefreshToken(url, QStringLiteral("rt")));
        QCOMPARE(outcome.kind, TaskOutcome<TokenPayload>::Kind::transportError);
        QCOMPARE(outcome.transportCode, QNetworkReply::ConnectionRefusedError);
        QCOMPARE(outcome.description, QStringLiteral("Connection refused"));
    }

    // A URL that is not HTTP gets no HTTP answer: refused as such, whatever it holds.
    void notHTTP()
    {
        OIDCHTTPClient http(nullptr, testTimeouts(shortTimeoutMs));
        const QUrl url(QStringLiteral("data:application/json,%7B%22sub%22%3A%22u1%22%7D"));
        const auto outcome = waitForOutcome(http.fetchUserInfoData(url, QStringLiteral("at")));
        QCOMPARE(render(outcome), QStringLiteral("http:无效的 HTTP 响应"));
    }

    // Requests to one server over one session share one connection, whichever client sends them.
    void oneConnection()
    {
        FaultServer server([](const FaultServer::Request &request) {
            const QByteArray body = request.method == "POST" ? tokenJSON : QByteArray(R"({"sub":"u1"})");
            return FaultServer::Answer{FaultServer::response(200, body), Ending::keepAlive};
        });
        QVERIFY(server.listen());
        QNetworkAccessManager network;
        OIDCHTTPClient first(&network, testTimeouts());
        OIDCHTTPClient second(&network, testTimeouts());
        QVERIFY(waitForOutcome(first.exchangeCode(server.url(QStringLiteral("/token")), QStringLiteral("c"),
                                                  QStringLiteral("v"), OIDCConfig::redirectURI))
                    .ok());
        QVERIFY(waitForOutcome(first.fetchUserInfoData(server.url(QStringLiteral("/me")), QStringLiteral("at"))).ok());
        QVERIFY(waitForOutcome(second.postRefreshToken(server.url(QStringLiteral("/token")), QStringLiteral("rt")))
                    .ok());
        QCOMPARE(server.requests().size(), 3);
        QCOMPARE(server.connectionCount(), 1);
    }

    // Freeing the client ends its requests in flight: each caller resumes at once with the
    // abort's error, not the time-out's, and ends.
    void freedWhileWaiting()
    {
        FaultServer server([](const FaultServer::Request &) { return FaultServer::Answer{QByteArray(), Ending::stall}; });
        QVERIFY(server.listen());
        auto http = std::make_unique<OIDCHTTPClient>(nullptr, testTimeouts());
        std::optional<TaskOutcome<QByteArray>> userinfo;
        std::optional<TaskOutcome<TokenPayload>> token;
        keepOutcome(http->fetchUserInfoData(server.url(QStringLiteral("/me")), QStringLiteral("at")), &userinfo);
        keepOutcome(http->postRefreshToken(server.url(QStringLiteral("/token")), QStringLiteral("rt")), &token);
        QTRY_COMPARE(server.requests().size(), 2);
        QVERIFY(!userinfo && !token);

        http.reset();
        QVERIFY(userinfo && token);
        QCOMPARE(render(*userinfo), QStringLiteral("transport:Operation canceled"));
        QCOMPARE(userinfo->transportCode, QNetworkReply::OperationCanceledError);
        QCOMPARE(render(*token), QStringLiteral("transport:Operation canceled"));
        QVERIFY(token->resumedOnMainThread);
    }

    // Freeing the manager ends its operations that wait for the provider: they resume with
    // the abort's error, find the manager gone and end without a word. (One left waiting
    // would be a leak in the sanitizer run.)
    void managerFreedWhileWaiting()
    {
        ManagerHarness h;
        h.network.hold(OIDCConfig::discoveryURL());
        OIDCAuthManager &manager = h.create();
        LogCapture log;
        manager.startProbe();
        manager.startSignIn();
        QTRY_COMPARE(h.network.waiting(OIDCConfig::discoveryURL()), 2);

        h.manager.reset();
        QCOMPARE(log.lines(), QStringList());
    }
};

QTEST_MAIN(TestOIDCHTTP)
#include "tst_oidchttp.moc"
