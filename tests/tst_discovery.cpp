// SPDX-License-Identifier: MIT
// fetchDiscovery always asks OIDCConfig::discoveryURL (https://localhost:18443/...), so these
// cases put an HTTPS server of the test's own on that port, with the local CA's localhost
// certificate, and give it exactly the answer a case needs.
#include "FaultServer.h"
#include "LocalProvider.h"
#include "OIDCHTTPClient.h"
#include "OIDCConfig.h"
#include "TaskOutcome.h"
#include "TestEnvironment.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QScopeGuard>
#include <QTest>

namespace {

using Ending = FaultServer::Ending;

// The "silent" row quotes this number in its expected text, so the two change together.
const int shortTimeoutMs = 300;
// How long a case waits while another process (another build tree's tests) holds the port.
const int portWaitMs = 30000;

QString u8s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// "ok:<token endpoint>", "transport:<text>", "timeout:<text>", "http:<text>",
// "invalidClaim:<text>" or "decoding:<text>".
QString render(const TaskOutcome<OIDCDiscovery> &outcome)
{
    using Kind = TaskOutcome<OIDCDiscovery>::Kind;
    // The prefix carries the outcome's kind and the rest its text, so one string comparison in a
    // table row checks both. There is no default branch: a kind outside the list ends in the empty
    // string, which no row expects.
    switch (outcome.kind) {
    case Kind::value:
        return QStringLiteral("ok:") + outcome.value->tokenEndpoint.toString();
    case Kind::transportError:
        // A timeout arrives under the same kind as the other transport failures and differs by its
        // flag. A prefix of its own keeps a silent server from passing for a closed connection.
        return (outcome.timedOut ? QStringLiteral("timeout:") : QStringLiteral("transport:")) + outcome.description;
    case Kind::httpStatusError:
        return QStringLiteral("http:") + outcome.description;
    case Kind::pkceError:
        return QStringLiteral("invalidClaim:") + outcome.description;
    case Kind::jsonDecodingError:
        return QStringLiteral("decoding:") + outcome.description;
    case Kind::otherError:
        return QStringLiteral("other:") + outcome.description;
    }
    return {};
}

// The good answer that the bad rows are made from. They edit it by searching for exact bytes, so a
// change in spacing or URLs here must be repeated there; a search that finds nothing leaves the
// document good, and its row fails with an "ok:" outcome. request() reads the null member back as
// absent.
const QByteArray document = R"({"issuer":"https://localhost:18443","authorization_endpoint":"https://localhost:18443/auth",
  "token_endpoint":"https://localhost:18443/token","userinfo_endpoint":"https://localhost:18443/me",
  "jwks_uri":"https://localhost:18443/jwks","scopes_supported":["openid","offline_access"],
  "response_types_supported":["code"],"code_challenge_methods_supported":["S256"],
  "end_session_endpoint":null})";

} // namespace

void addAnswerRows()
{
    QTest::addColumn<FaultServer::Answer>("answer");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("attempts");

    const QString ok = u8s("ok:https://localhost:18443/token");
    const QString closed = u8s("transport:Connection closed");
    const auto row = [](const char *name, const QByteArray &bytes, Ending ending, const QString &expected,
                        int attempts = 1) {
        QTest::newRow(name) << FaultServer::Answer{bytes, ending} << expected << attempts;
    };
    row("200", FaultServer::response(200, document), Ending::keepAlive, ok);
    row("ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + document, Ending::close, ok);
    row("404", FaultServer::response(404, "Not Found"), Ending::keepAlive, u8s("http:HTTP 404: Not Found"));
    row("200, empty body", FaultServer::response(200, QByteArray()), Ending::keepAlive,
        u8s("decoding:无法解码发现文档：响应体为空"));
    QByteArray numberEndpoint = document;
    numberEndpoint.replace(R"("token_endpoint":"https://localhost:18443/token")", R"("token_endpoint":443)");
    row("token endpoint a number", FaultServer::response(200, numberEndpoint), Ending::keepAlive,
        u8s("decoding:无法解码发现文档：成员 \"token_endpoint\" 不是字符串"));
    QByteArray badURL = document;
    badURL.replace(R"("token_endpoint":"https://localhost:18443/token")", R"("token_endpoint":"https://local host/token")");
    row("token endpoint not a URL", FaultServer::response(200, badURL), Ending::keepAlive,
        u8s("decoding:无法解码发现文档：成员 \"token_endpoint\" 不是有效的 URL"));
    QByteArray noUserinfo = document;
    noUserinfo.replace(R"("userinfo_endpoint":"https://localhost:18443/me",)", "");
    row("userinfo endpoint missing", FaultServer::response(200, noUserinfo), Ending::keepAlive,
        u8s("decoding:无法解码发现文档：缺少必需成员 \"userinfo_endpoint\""));

    // Endpoints in clear, or without a host, refuse the whole document; the first one named.
    const QByteArray tokenEndpoint = R"("token_endpoint":"https://localhost:18443/token")";
    const auto withToken = [&tokenEndpoint](const QByteArray &member) { return QByteArray(document).replace(tokenEndpoint, member); };
    const auto notHTTPS = [](const char *member) { return u8s("other:端点必须使用 HTTPS: ") + QLatin1String(member); };
    row("token endpoint in clear", FaultServer::response(200, withToken(R"("token_endpoint":"http://localhost:18443/token")")),
        Ending::keepAlive, notHTTPS("token_endpoint"));
    row("token endpoint without a host", FaultServer::response(200, withToken(R"("token_endpoint":"https:/token")")),
        Ending::keepAlive, notHTTPS("token_endpoint"));
    row("scheme in capitals", FaultServer::response(200, withToken(R"("token_endpoint":"HTTPS://localhost:18443/token")")),
        Ending::keepAlive, ok);
    QByteArray twoInClear = withToken(R"("token_endpoint":"http://localhost:18443/token")");
    twoInClear.replace(R"("authorization_endpoint":"https://localhost:18443/auth")", R"("authorization_endpoint":"/auth")");
    row("authorization endpoint relative, token endpoint in clear", FaultServer::response(200, twoInClear),
        Ending::keepAlive, notHTTPS("authorization_endpoint"));
    QByteArray userinfoInClear = document;
    userinfoInClear.replace(R"("userinfo_endpoint":"https://localhost:18443/me")", R"("userinfo_endpoint":"http://localhost:18443/me")");
    row("userinfo endpoint in clear", FaultServer::response(200, userinfoInClear), Ending::keepAlive,
        notHTTPS("userinfo_endpoint"));
    QByteArray endSessionInClear = document;
    endSessionInClear.replace(R"("end_session_endpoint":null)", R"("end_session_endpoint":"http://localhost:18443/session/end")");
    row("end-session endpoint in clear", FaultServer::response(200, endSessionInClear), Ending::keepAlive,
        notHTTPS("end_session_endpoint"));
    // User info has no place in an endpoint, as in the issuer; the document goes whole.
    const auto withUserInfo = [](const char *member) { return u8s("other:端点不得包含用户信息: ") + QLatin1String(member); };
    row("token endpoint with user info", FaultServer::response(200, withToken(R"("token_endpoint":"https://user@localhost:18443/token")")),
        Ending::keepAlive, withUserInfo("token_endpoint"));
    row("token endpoint with user and password",
        FaultServer::response(200, withToken(R"("token_endpoint":"https://user:secret@localhost:18443/token")")),
        Ending::keepAlive, withUserInfo("token_endpoint"));
    QByteArray endSessionWithUser = document;
    endSessionWithUser.replace(R"("end_session_endpoint":null)", R"("end_session_endpoint":"https://me@localhost:18443/session/end")");
    row("end-session endpoint with user info", FaultServer::response(200, endSessionWithUser), Ending::keepAlive,
        withUserInfo("end_session_endpoint"));
    QByteArray revocationInClear = document;
    revocationInClear.replace(R"("end_session_endpoint":null)", R"("revocation_endpoint":"http://localhost:18443/token/revocation")");
    row("revocation endpoint in clear", FaultServer::response(200, revocationInClear), Ending::keepAlive,
        notHTTPS("revocation_endpoint"));

    // Over TLS as over plain TCP: a body that stops short is never taken for the whole.
    const QByteArray cutShort = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(document.size()) + "\r\n\r\n"
        + document.left(document.size() / 2);
    row("body cut short, closed", cutShort, Ending::close, closed, 3);
    row("body cut short, reset", cutShort, Ending::reset, closed, 3);
    row("garbage", "<html>hello</html>\r\n", Ending::close, closed);
    row("silent", QByteArray(), Ending::stall, u8s("timeout:Request timed out: no data for 300 ms"));
}

class TestDiscovery : public QObject
{
    Q_OBJECT

    quint16 port() const { return quint16(QUrl(OIDCConfig::issuer).port()); }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // The certificates have to exist before init() trusts their CA and before a case reads the
        // leaf chain and key. The host is checked because the leaf certificate is for localhost.
        QVERIFY2(LocalProvider::prepareCertificates(&error), qPrintable(error));
        QCOMPARE(OIDCConfig::discoveryURL().host(), QStringLiteral("localhost"));
    }

    // Qt Test calls this before each row of a table too. The exception goes by the running
    // function's name, so renaming the refusal case means changing the string here.
    void init()
    {
        // Every case but the refusal trusts the local CA.
        if (QByteArray(QTest::currentTestFunction()) != "untrustedCertificateIsRefused") {
            QString error;
            QVERIFY2(LocalProvider::trustLocalCA(&error), qPrintable(error));
        }
    }

    // Verification is on: a certificate from a CA that this process does not trust ends the
    // request in the handshake. The case trusts the system's store alone, whichever case ran
    // before it.
    void untrustedCertificateIsRefused()
    {
        // constFirst() further down needs a non-empty list, and without a CA the check of the
        // system's store would prove nothing.
        const QList<QSslCertificate> ca = LocalProvider::caCertificates();
        QVERIFY(!ca.isEmpty());
        const QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        QSslConfiguration systemOnly = trusting;
        systemOnly.setCaCertificates(QSslConfiguration::systemCaCertificates());
        // The default configuration is shared by the whole process. The guard puts the old one
        // back on every way out, including the early return of a failed QVERIFY; it refers to
        // trusting, which is declared earlier and so outlives it.
        QSslConfiguration::setDefaultConfiguration(systemOnly);
        const auto restore = qScopeGuard([&trusting] { QSslConfiguration::setDefaultConfiguration(trusting); });
        QVERIFY2(!systemOnly.caCertificates().contains(ca.constFirst()),
                 qPrintable(QStringLiteral("the system's trust store holds the test CA %1; remove it from there")
                                .arg(LocalProvider::caFile())));

        FaultServer server(FaultServer::ok(document));
        QVERIFY(server.listenTls(port(), LocalProvider::leafChain(), LocalProvider::leafKey(), portWaitMs));
        QNetworkAccessManager network;
        OIDCHTTPClient http(&network, testTimeouts(5000));
        const auto outcome = waitForOutcome(http.fetchDiscovery());
        QCOMPARE(outcome.kind, TaskOutcome<OIDCDiscovery>::Kind::transportError);
        QCOMPARE(outcome.transportCode, QNetworkReply::SslHandshakeFailedError);
        QVERIFY2(outcome.description.startsWith(QStringLiteral("SSL handshake failed")), qPrintable(outcome.description));
        // A request goes out only after the handshake is complete, so the server must not have
        // seen one.
        QVERIFY(server.requests().isEmpty());
    }

    void request()
    {
        FaultServer server(FaultServer::ok(document));
        QVERIFY(server.listenTls(port(), LocalProvider::leafChain(), LocalProvider::leafKey(), portWaitMs));
        OIDCHTTPClient http(nullptr, testTimeouts());
        const auto outcome = waitForOutcome(http.fetchDiscovery());
        QVERIFY2(outcome.ok(), qPrintable(outcome.description));
        QVERIFY(outcome.resumedOnMainThread);
        QCOMPARE(outcome.value->issuer, QStringLiteral("https://localhost:18443"));
        QCOMPARE(outcome.value->authorizationEndpoint, QUrl(QStringLiteral("https://localhost:18443/auth")));
        QCOMPARE(outcome.value->userinfoEndpoint, QUrl(QStringLiteral("https://localhost:18443/me")));
        QVERIFY(!outcome.value->endSessionEndpoint);

        // A plain GET of the discovery URL: no body, none of the app's headers.
        QCOMPARE(server.requests().size(), 1);
        const FaultServer::Request &request = server.requests().constFirst();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, OIDCConfig::discoveryURL().path(QUrl::FullyEncoded).toUtf8());
        for (const char *header : {"Authorization", "Content-Type", "Content-Length", "Accept", "Cookie"})
            QVERIFY2(request.headerValues(header).isEmpty(), header);
        QVERIFY(request.body.isEmpty());
    }

    void answers_data() { addAnswerRows(); }
    void answers()
    {
        QFETCH(FaultServer::Answer, answer);
        QFETCH(QString, expected);
        QFETCH(int, attempts);

        // server is local to the loop body, so it is gone before the next attempt binds the port.
        // network is declared after it and is destroyed first, taking the client's connections
        // with it.
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            FaultServer server(FaultServer::always(answer));
            QVERIFY(server.listenTls(port(), LocalProvider::leafChain(), LocalProvider::leafKey(), portWaitMs));
            // A session of its own for each case: the server before it on the port is gone.
            QNetworkAccessManager network;
            OIDCHTTPClient http(&network, testTimeouts(shortTimeoutMs));
            QCOMPARE(render(waitForOutcome(http.fetchDiscovery())), expected);
        }
    }

    // A deadline bounds the whole request, where the transfer time-out only bounds a silence.
    void deadline()
    {
        FaultServer server(FaultServer::always({QByteArray(), Ending::stall}));
        QVERIFY(server.listenTls(port(), LocalProvider::leafChain(), LocalProvider::leafKey(), portWaitMs));
        QNetworkAccessManager network;
        OIDCHTTPClient http(&network, testTimeouts(30000));
        const auto outcome = waitForOutcome(http.fetchDiscovery(200));
        QCOMPARE(render(outcome), u8s("timeout:Request timed out: no answer within 200 ms"));
        QCOMPARE(outcome.transportCode, QNetworkReply::OperationCanceledError);
    }

    void nothingListening()
    {
        // Wait until nobody else holds the port either.
        {
            // Binding the port shows that no other process has it, and the closing brace gives it
            // up again just before the request. The handler is here because the constructor takes
            // one.
            FaultServer probe([](const FaultServer::Request &) { return FaultServer::Answer(); });
            QVERIFY(probe.listenTls(port(), LocalProvider::leafChain(), LocalProvider::leafKey(), portWaitMs));
        }
        OIDCHTTPClient http(nullptr, testTimeouts(shortTimeoutMs));
        const auto outcome = waitForOutcome(http.fetchDiscovery());
        QCOMPARE(render(outcome), QStringLiteral("transport:Connection refused"));
        QCOMPARE(outcome.transportCode, QNetworkReply::ConnectionRefusedError);
    }
};

QTEST_MAIN(TestDiscovery)
#include "tst_discovery.moc"
