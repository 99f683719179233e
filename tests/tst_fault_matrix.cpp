// SPDX-License-Identifier: MIT
// The manager against a provider that misbehaves on the wire: the test's own HTTPS server on
// the issuer's port plays the provider and breaks one step of an operation (refused, a TLS
// certificate that is untrusted or names another host, a 5xx HTML page, a stall, a reset in
// the body, a cut JSON body). For each: the text the user sees, isBusy back to false, the
// session and the store untouched. Then what must still work: a token answer twice the usual
// size, a discovery document that changes between probe and sign-in, and a userinfo document
// of several megabytes on the screen.
#include "ContentView.h"
#include "FaultServer.h"
#include "LocalProvider.h"
#include "ManagerHarness.h"
#include "OIDCAuthManager.h"
#include "TestEnvironment.h"
#include "WebSessionDouble.h"

#include <QCoro/QCoroTask>

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using Ending = FaultServer::Ending;

namespace {

enum class Operation { probe, signIn, refresh };
enum class Step { discovery, token, userinfo };
// Faults are set up in two ways. A refused connection or a wrong certificate depends on which
// server listens where, and failingStep() arranges that. A 502 page, a stall, a reset and a cut
// body are ready-made answers put into m_faults.
enum class Fault { none, refused, untrustedCertificate, otherHostCertificate, html5xx, stall, resetInBody, cutJSON, doubleSizeTokens };

// The stalled rows expect this number in the text the user sees, so the pattern in
// failingStep_data() has to change with it.
constexpr int stallTimeoutMs = 500;
constexpr int ordinaryTimeoutMs = 15000;
constexpr quint16 issuerPort = 18443;

// The same paths are keys of m_faults and what answer() recognises, so a fault always meets the
// request it is meant for.
QString pathOf(Step step)
{
    switch (step) {
    case Step::discovery:
        return QStringLiteral("/.well-known/openid-configuration");
    case Step::token:
        return QStringLiteral("/token");
    case Step::userinfo:
        return QStringLiteral("/me");
    }
    return {};
}

// The html pattern is built from this very text and anchored at both ends: the user sees the
// status and the whole page, nothing cut.
const QByteArray htmlPage = QByteArrayLiteral(
    "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>");

/// The session the store holds when each case starts.
AuthSession storedSession()
{
    return sampleSession(wallClock() + 7200);
}

/// A port on which nothing listens.
quint16 closedPort()
{
    // Listening without a port number lets the system pick a free one. The number is read before
    // probe is destroyed; its destructor then closes the socket, so a connection there is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

/// Waits (up to 30 s) until this process can bind the issuer's port on both loopback
/// addresses, then lets it go: nothing listens there right after, even when tests of another
/// build tree use the port now and then.
bool freeIssuerPort()
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        QTcpServer v4, v6;
        // Both families have to be free, since localhost can resolve to either and a listener on
        // one of them could answer in place of a refusal. Returning destroys the sockets, which
        // releases the port.
        if (v4.listen(QHostAddress::LocalHost, issuerPort) && v6.listen(QHostAddress::LocalHostIPv6, issuerPort))
            return true;
        QTest::qWait(100);
    }
    return false;
}

/// Runs a program to its end; false with its stderr in *error otherwise.
bool runTool(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment, QString *error)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // waitForFinished() is also false for a program that never started. The exit code counts only
    // after a normal exit, so the exit status is looked at first.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

} // namespace

Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Fault)

class TestFaultMatrix : public QObject
{
    Q_OBJECT

    QTemporaryDir m_certificates;
    /// A self-signed certificate for localhost, and one from the local CA for another host.
    QList<QSslCertificate> m_selfSigned, m_otherHost;
    QSslKey m_selfSignedKey, m_otherHostKey;

    // The provider the manager talks to in one case.
    std::unique_ptr<FaultServer> m_issuer;
    std::unique_ptr<FaultServer> m_elsewhere;
    // Read anew at each request for the discovery path, so a test can change what the provider
    // says while the server runs.
    QByteArray m_discovery;
    // Answers by path, without the query. An entry here wins over the ordinary answer for its path
    // and stays until init() clears it.
    QHash<QString, FaultServer::Answer> m_faults;
    QByteArray m_userinfo = QByteArrayLiteral(R"({"sub":"user-1","name":"测试用户"})");
    int m_tokenPadding = 0;

    // The manager of one case.
    QNetworkAccessManager *m_network = nullptr;
    WebSessionScript m_web;
    // Taken from the sign-in page's URL by pagesSignIn() and put into the next ID token by
    // tokenAnswer(), which ties the token to the request that asked for it.
    QString m_lastNonce;
    // This is the whole store: the manager's load, save and clear callbacks read and write it, and
    // the tests compare it with the session the manager holds in memory.
    std::optional<AuthSession> m_stored;
    int m_saves = 0;

    QByteArray tokenAnswer() const
    {
        QJsonObject answer{
            {QStringLiteral("access_token"), QStringLiteral("access-new")},
            {QStringLiteral("refresh_token"), QStringLiteral("refresh-new")},
            {QStringLiteral("id_token"), ScriptedProvider::idToken(ScriptedProvider::claims(m_lastNonce, wallClock() + 3600))},
            {QStringLiteral("token_type"), QStringLiteral("Bearer")},
            {QStringLiteral("expires_in"), 3600},
        };
        if (m_tokenPadding > 0) // as a provider with long opaque tokens and extra members sends
            answer.insert(QStringLiteral("access_token"), QString(m_tokenPadding, QLatin1Char('A')));
        return ScriptedProvider::json(answer);
    }

    FaultServer::Answer answer(const FaultServer::Request &request)
    {
        const QString path = QString::fromLatin1(request.target).section(QLatin1Char('?'), 0, 0);
        // Faults come first so that they can hide a path that would otherwise work. The /v2 paths
        // are served in every case but matter only once a discovery document names them.
        if (m_faults.contains(path))
            return m_faults.value(path);
        if (path == pathOf(Step::discovery))
            return {FaultServer::response(200, m_discovery, {"Content-Type: application/json"}), Ending::keepAlive};
        if (path == pathOf(Step::token) || path == QLatin1String("/v2/token"))
            return {FaultServer::response(200, tokenAnswer(), {"Content-Type: application/json"}), Ending::keepAlive};
        if (path == pathOf(Step::userinfo) || path == QLatin1String("/v2/me"))
            return {FaultServer::response(200, m_userinfo, {"Content-Type: application/json"}), Ending::keepAlive};
        return {FaultServer::response(404, "not here"), Ending::keepAlive};
    }

    std::unique_ptr<FaultServer> makeServer()
    {
        // Both servers answer from the same members, so an endpoint moved to the second one
        // differs in its address and certificate and not in what it says.
        return std::make_unique<FaultServer>([this](const FaultServer::Request &r) { return answer(r); });
    }

    std::unique_ptr<OIDCAuthManager> makeManager(int timeoutMs)
    {
        delete m_network;
        m_network = new QNetworkAccessManager(this); // fresh connections for every case
        OIDCAuthManager::Environment env;
        env.network = m_network;
        env.loadSession = [this] { return QtFuture::makeReadyFuture(m_stored); };
        env.saveSession = [this](const AuthSession &s) {
            ++m_saves;
            m_stored = s;
            return QtFuture::makeReadyFuture(WriteOutcome{true, {}});
        };
        env.clearSession = [this] {
            m_stored.reset();
            return QtFuture::makeReadyFuture(true);
        };
        env.makeWebSession = m_web.factory();
        env.requestTimeoutMs = timeoutMs;
        env.discoveryTimeoutMs = timeoutMs;
        return std::make_unique<OIDCAuthManager>(std::move(env));
    }

    /// Sign-in pages come back to the app with a code and the request's state.
    void pagesSignIn()
    {
        m_web.answer = [this](WebSessionDouble *session) {
            const QUrlQuery query(session->url());
            // The nonce goes into a claim as a plain value and is decoded. The state goes straight
            // back into a query string, so it stays percent-encoded; decoding it would alter a
            // state with reserved characters such as &.
            m_lastNonce = query.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded);
            QUrl callback(OIDCConfig::redirectURI);
            callback.setQuery(QStringLiteral("code=code-1&state=")
                              + query.queryItemValue(QStringLiteral("state"), QUrl::FullyEncoded));
            session->finish(callback);
        };
    }

    bool startIssuer(const QList<QSslCertificate> &chain, const QSslKey &key)
    {
        m_issuer = makeServer();
        return m_issuer->listenTls(issuerPort, chain, key, 30000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(LocalProvider::trustLocalCA(&error), qPrintable(error));
        QVERIFY(m_certificates.isValid());
        const QString dir = m_certificates.path();
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The certificate names localhost and both loopback addresses, so the host check passes
        // and the missing trust is what the handshake fails on.
        QVERIFY2(runTool(QStringLiteral("openssl"),
                         {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                          QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                          QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                          QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"),
                          QStringLiteral("-keyout"), dir + QStringLiteral("/self-key.pem"), QStringLiteral("-out"),
                          dir + QStringLiteral("/self.pem")},
                         environment, &error),
                 qPrintable(error));
        // CAROOT makes mkcert sign with the local CA that this process trusts. This certificate
        // therefore fails on its host name, other.example, and not on trust, the reverse of the
        // self-signed one.
        QProcessEnvironment caEnvironment = environment;
        caEnvironment.insert(QStringLiteral("CAROOT"), LocalProvider::stateDir() + QStringLiteral("/ca"));
        QVERIFY2(runTool(QStringLiteral("mkcert"),
                         {QStringLiteral("-cert-file"), dir + QStringLiteral("/other.pem"), QStringLiteral("-key-file"),
                          dir + QStringLiteral("/other-key.pem"), QStringLiteral("other.example")},
                         caEnvironment, &error),
                 qPrintable(error));
        const auto read = [&](const QString &name) {
            QFile file(dir + QLatin1Char('/') + name);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        m_selfSigned = QSslCertificate::fromData(read(QStringLiteral("self.pem")));
        m_selfSignedKey = QSslKey(read(QStringLiteral("self-key.pem")), QSsl::Ec);
        m_otherHost = QSslCertificate::fromData(read(QStringLiteral("other.pem")));
        // The algorithm has to fit the file: openssl was asked for an EC key above, while mkcert
        // makes RSA keys unless told otherwise. The wrong one gives a null key, which the checks
        // below catch.
        m_otherHostKey = QSslKey(read(QStringLiteral("other-key.pem")), QSsl::Rsa);
        QVERIFY(!m_selfSigned.isEmpty() && !m_selfSignedKey.isNull());
        QVERIFY(!m_otherHost.isEmpty() && !m_otherHostKey.isNull());
    }

    // Qt Test runs this before each row too, so every row starts with a good provider and a stored
    // session. pagesSignIn() comes last because it sets a callback in m_web, which has just been
    // replaced.
    void init()
    {
        m_faults.clear();
        m_discovery = ScriptedProvider::discoveryDocument();
        m_userinfo = QByteArrayLiteral(R"({"sub":"user-1","name":"测试用户"})");
        m_tokenPadding = 0;
        m_stored = storedSession();
        m_saves = 0;
        m_web = WebSessionScript();
        pagesSignIn();
    }

    // Runs after a failed row as well. The issuer's port has to be free again, for the next server
    // or for a row that needs nobody listening there.
    void cleanup()
    {
        m_issuer.reset();
        m_elsewhere.reset();
    }

    void failingStep_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Step>("step");
        QTest::addColumn<Fault>("fault");
        /// The text the user sees after the operation's own prefix, as a pattern.
        QTest::addColumn<QString>("shown");

        // The patterns apply to the text after the operation's prefix, which failingStep() cuts
        // off first; that is why each can start with ^.
        const QString refused = QStringLiteral("^Connection refused$");
        const QString untrusted = QStringLiteral("^SSL handshake failed: .*self-signed.*untrusted");
        const QString otherHost = QStringLiteral("^SSL handshake failed: .*host name did not match");
        const QString html = QStringLiteral("^HTTP 502: ") + QRegularExpression::escape(QString::fromLatin1(htmlPage)) + QLatin1Char('$');
        const QString stalled = QStringLiteral("^Request timed out: no data for 500 ms$");
        const QString reset = QStringLiteral("^(Connection closed|Remote host closed connection|Connection reset by peer)");
        const QString cutDiscovery = QStringLiteral("^无法解码发现文档：JSON 数据无法读取：");
        const QString cutTokens = QStringLiteral("^无法解码令牌响应：JSON 数据无法读取：");

        const auto row = [](const char *name, Operation op, Step step, Fault fault, const QString &shown) {
            QTest::newRow(name) << op << step << fault << shown;
        };
        row("probe: provider down", Operation::probe, Step::discovery, Fault::refused, refused);
        row("probe: certificate untrusted", Operation::probe, Step::discovery, Fault::untrustedCertificate, untrusted);
        row("probe: 502 HTML page", Operation::probe, Step::discovery, Fault::html5xx, html);
        row("probe: stalled", Operation::probe, Step::discovery, Fault::stall, stalled);
        row("probe: reset in the body", Operation::probe, Step::discovery, Fault::resetInBody, reset);
        row("probe: cut JSON", Operation::probe, Step::discovery, Fault::cutJSON, cutDiscovery);

        row("sign-in: provider down", Operation::signIn, Step::discovery, Fault::refused, refused);
        row("sign-in: certificate untrusted", Operation::signIn, Step::discovery, Fault::untrustedCertificate, untrusted);
        row("sign-in: token endpoint down", Operation::signIn, Step::token, Fault::refused, refused);
        row("sign-in: token endpoint certificate for another host", Operation::signIn, Step::token,
            Fault::otherHostCertificate, otherHost);
        row("sign-in: token endpoint 502 HTML page", Operation::signIn, Step::token, Fault::html5xx, html);
        row("sign-in: token endpoint stalled", Operation::signIn, Step::token, Fault::stall, stalled);
        row("sign-in: token answer reset in the body", Operation::signIn, Step::token, Fault::resetInBody, reset);
        row("sign-in: token answer cut JSON", Operation::signIn, Step::token, Fault::cutJSON, cutTokens);
        row("sign-in: userinfo certificate for another host", Operation::signIn, Step::userinfo,
            Fault::otherHostCertificate, otherHost);
        row("sign-in: userinfo 502 HTML page", Operation::signIn, Step::userinfo, Fault::html5xx, html);
        row("sign-in: userinfo stalled", Operation::signIn, Step::userinfo, Fault::stall, stalled);
        row("sign-in: userinfo reset in the body", Operation::signIn, Step::userinfo, Fault::resetInBody, reset);

        // Each row starts with a new manager that has no discovery document yet, so a refresh has
        // to fetch it as well and can fail there.
        row("refresh: provider down", Operation::refresh, Step::discovery, Fault::refused, refused);
        row("refresh: token endpoint certificate for another host", Operation::refresh, Step::token,
            Fault::otherHostCertificate, otherHost);
        row("refresh: token endpoint 502 HTML page", Operation::refresh, Step::token, Fault::html5xx, html);
        row("refresh: token endpoint stalled", Operation::refresh, Step::token, Fault::stall, stalled);
        row("refresh: token answer reset in the body", Operation::refresh, Step::token, Fault::resetInBody, reset);
        row("refresh: token answer cut JSON", Operation::refresh, Step::token, Fault::cutJSON, cutTokens);
        // The one row in which the token answer has already arrived when the refresh fails, so the
        // refresh token has been rotated; see the end of failingStep().
        row("refresh: userinfo stalled", Operation::refresh, Step::userinfo, Fault::stall, stalled);
    }

    // The operation fails with a text that says what went wrong; nothing else changes (but a
    // rotated refresh token).
    void failingStep()
    {
        QFETCH(Operation, operation);
        QFETCH(Step, step);
        QFETCH(Fault, fault);
        QFETCH(QString, shown);

        // Where the failing step is served.
        if (fault == Fault::refused && step == Step::discovery) {
            QVERIFY(freeIssuerPort()); // nothing listens on the issuer's port
        } else if (fault == Fault::untrustedCertificate) {
            QVERIFY(startIssuer(m_selfSigned, m_selfSignedKey));
        } else {
            // Faults of a later step need this good issuer too: the discovery document must arrive
            // for the manager to get that far.
            QVERIFY(startIssuer(LocalProvider::leafChain(), LocalProvider::leafKey()));
        }
        // A later step fails by its address. The discovery document is rewritten to send that step
        // to a closed port or to the second server: if closedPort() gives 40001, the token
        // endpoint becomes /token on port 40001, and the connection there is refused while
        // discovery still succeeds.
        if (step != Step::discovery && (fault == Fault::refused || fault == Fault::otherHostCertificate)) {
            QUrl elsewhere;
            if (fault == Fault::refused) {
                elsewhere = QUrl(QStringLiteral("https://localhost:%1").arg(closedPort()));
            } else {
                m_elsewhere = makeServer();
                QVERIFY(m_elsewhere->listenTls(0, m_otherHost, m_otherHostKey));
                elsewhere = m_elsewhere->url(QString());
            }
            QJsonObject doc = QJsonDocument::fromJson(m_discovery).object();
            const QString member = step == Step::token ? QStringLiteral("token_endpoint") : QStringLiteral("userinfo_endpoint");
            doc.insert(member, elsewhere.resolved(QUrl(pathOf(step))).toString());
            m_discovery = ScriptedProvider::json(doc);
        }

        // Taken after the rewrite above, so it is the document really served. The nonce in this
        // token answer may be outdated, which does not matter: only its length and a cut-off
        // beginning are used.
        const QByteArray good = step == Step::discovery ? m_discovery : step == Step::token ? tokenAnswer() : m_userinfo;
        switch (fault) {
        case Fault::html5xx:
            m_faults.insert(pathOf(step), {FaultServer::response(502, htmlPage, {"Content-Type: text/html"}), Ending::keepAlive});
            break;
        case Fault::stall:
            m_faults.insert(pathOf(step), {QByteArray(), Ending::stall});
            break;
        case Fault::resetInBody:
            // The header announces the full length and a third of the body follows: of 900 bytes,
            // 300 are sent and the reset comes while 600 are still due.
            m_faults.insert(pathOf(step), {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                               + QByteArray::number(good.size()) + "\r\n\r\n" + good.left(good.size() / 3),
                                           Ending::reset});
            break;
        case Fault::cutJSON:
            // Here the HTTP answer is complete and only the JSON inside it is cut, so the transfer
            // succeeds and the parser has to object.
            m_faults.insert(pathOf(step), {FaultServer::response(200, good.left(good.size() / 2)), Ending::keepAlive});
            break;
        default:
            break;
        }

        const auto manager = makeManager(fault == Fault::stall ? stallTimeoutMs : ordinaryTimeoutMs);
        const AuthSession before = *m_stored;
        switch (operation) {
        case Operation::probe: {
            QCoro::waitFor(manager->probeServer());
            // A failed probe reports through its own state. The error message stays empty, unlike
            // after a failed sign-in or refresh, and no document is cached.
            QCOMPARE(manager->probeState().kind(), ServerProbeState::Case::offline);
            const QString reason = manager->probeState().reason();
            QVERIFY2(QRegularExpression(shown).match(reason).hasMatch(), qPrintable(reason));
            QCOMPARE(manager->discovery(), std::nullopt);
            QCOMPARE(manager->errorMessage(), std::nullopt);
            break;
        }
        case Operation::signIn:
        case Operation::refresh: {
            if (operation == Operation::signIn)
                QCoro::waitFor(manager->signIn());
            else
                QCoro::waitFor(manager->refreshTokens());
            const QString prefix = operation == Operation::signIn ? QStringLiteral("登录失败：") : QStringLiteral("刷新令牌失败：");
            const QString error = manager->errorMessage().value_or(QString());
            QVERIFY2(error.startsWith(prefix), qPrintable(error));
            QVERIFY2(QRegularExpression(shown).match(error.mid(prefix.size())).hasMatch(), qPrintable(error));
            QCOMPARE(manager->statusMessage(), std::nullopt);
            break;
        }
        }
        QVERIFY(!manager->isBusy());
        QVERIFY(!manager->hasActiveWebSession());
        // A refresh that failed after the token answer keeps the rotated refresh token, and
        // nothing else of that answer.
        AuthSession expected = before;
        // The new refresh token must survive, since a provider that rotates may refuse the old one
        // from then on. A sign-in that fails at the same step saves nothing, because the tokens of
        // the stored session were not used up by it.
        const bool rotated = operation == Operation::refresh && step == Step::userinfo;
        if (rotated)
            expected.refreshToken = QStringLiteral("refresh-new");
        QCOMPARE(manager->session(), std::optional(expected));
        QCOMPARE(m_stored, std::optional(expected));
        // One save for the rotated token and none otherwise. The count also catches a save that
        // wrote back the same values, which the comparison above would miss.
        QCOMPARE(m_saves, rotated ? 1 : 0);
    }

    // Long tokens and extra members make a token answer twice its usual size; sign-in and
    // refresh take it as it is.
    void doubleSizeTokenAnswer()
    {
        QVERIFY(startIssuer(LocalProvider::leafChain(), LocalProvider::leafKey()));
        // tokenAnswer() is measured while the padding is still 0. With an answer of 600 bytes the
        // padding is 640; it replaces the 10 letters of access-new, giving 600 - 10 + 640 = 1230
        // bytes. Without the padding 590 remain, and 1230 is at least twice 590.
        m_tokenPadding = int(tokenAnswer().size()) + 40; // the access token alone outweighs the rest
        QVERIFY(tokenAnswer().size() >= 2 * (tokenAnswer().size() - m_tokenPadding));
        const auto manager = makeManager(ordinaryTimeoutMs);
        QCoro::waitFor(manager->signIn());
        QCOMPARE(manager->errorMessage(), std::nullopt);
        QCOMPARE(manager->session()->accessToken, QString(m_tokenPadding, QLatin1Char('A')));
        QCoro::waitFor(manager->refreshTokens());
        QCOMPARE(manager->statusMessage(), std::optional(QStringLiteral("Refresh Token 刷新成功")));
        QCOMPARE(m_stored, manager->session());
        QVERIFY(!manager->isBusy());
    }

    // The provider moves its endpoints after the probe cached the document: the sign-in that
    // still uses the old one fails and says so; the next probe picks up the new document and
    // the sign-in after it succeeds.
    void discoveryChangesAfterTheProbe()
    {
        QVERIFY(startIssuer(LocalProvider::leafChain(), LocalProvider::leafKey()));
        const auto manager = makeManager(ordinaryTimeoutMs);
        QCoro::waitFor(manager->probeServer());
        QCOMPARE(manager->probeState().kind(), ServerProbeState::Case::online);

        QJsonObject moved = QJsonDocument::fromJson(m_discovery).object();
        moved.insert(QStringLiteral("token_endpoint"), ScriptedProvider::endpoint("/v2/token").toString());
        moved.insert(QStringLiteral("userinfo_endpoint"), ScriptedProvider::endpoint("/v2/me").toString());
        m_discovery = ScriptedProvider::json(moved);
        // The old path now fails while /v2/token answers. The fault stays for the rest of the
        // test, so the last sign-in can succeed only through the new endpoint.
        m_faults.insert(pathOf(Step::token), {FaultServer::response(404, "moved"), Ending::keepAlive});

        const AuthSession before = *m_stored;
        // The server already offers the new document, but the manager goes by the one the probe
        // cached. The error shows the body of the 404.
        QCoro::waitFor(manager->signIn());
        QCOMPARE(manager->errorMessage(), std::optional(QStringLiteral("登录失败：HTTP 404: moved")));
        QCOMPARE(manager->session(), std::optional(before));
        QVERIFY(!manager->isBusy());

        QCoro::waitFor(manager->probeServer());
        QCOMPARE(manager->discovery()->tokenEndpoint, ScriptedProvider::endpoint("/v2/token"));
        QCoro::waitFor(manager->signIn());
        QCOMPARE(manager->errorMessage(), std::nullopt);
        QCOMPARE(manager->session()->accessToken, QStringLiteral("access-new"));
        QCOMPARE(m_stored, manager->session());
    }

    // A userinfo document of several megabytes: sign-in keeps it whole, and the screen still
    // loads and draws the session card with it.
    void userinfoOfSeveralMegabytes()
    {
        QJsonObject big{{QStringLiteral("sub"), QStringLiteral("user-1")}, {QStringLiteral("name"), QStringLiteral("测试用户")}};
        QJsonArray groups;
        for (int i = 0; i < 20000; ++i)
            groups.append(QStringLiteral("group/%1/with-a-longer-name-than-usual").arg(i));
        big.insert(QStringLiteral("groups"), groups);
        big.insert(QStringLiteral("bio"), QString(3 * 1024 * 1024, QLatin1Char('x')));
        m_userinfo = ScriptedProvider::json(big);
        QVERIFY(m_userinfo.size() > 3 * 1024 * 1024);

        QVERIFY(startIssuer(LocalProvider::leafChain(), LocalProvider::leafKey()));
        const auto manager = makeManager(ordinaryTimeoutMs);
        QCoro::waitFor(manager->signIn());
        QCOMPARE(manager->errorMessage(), std::nullopt);
        QCOMPARE(QJsonDocument::fromJson(manager->session()->userInfoJSON.toUtf8()).object(), big);
        QCOMPARE(ContentView::parseSummary(manager->session()->userInfoJSON).title, QStringLiteral("测试用户"));

        ContentView::setUpPresentation();
        QQuickView view;
        QVERIFY(ContentView::load(view, manager.get()));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QQuickItem *title = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("summaryTitle"));
        QTRY_VERIFY_WITH_TIMEOUT(title && title->isVisible(), 30000);
        // The summary of a long document is read on a worker thread, beside its rows.
        QTRY_COMPARE_WITH_TIMEOUT(title->property("text").toString(), QStringLiteral("测试用户"), 30000);
        QVERIFY(!view.grabWindow().isNull()); // a whole frame is drawn
        // The probe the screen started when it appeared ends before the manager goes.
        QTRY_VERIFY_WITH_TIMEOUT(manager->probeState().kind() == ServerProbeState::Case::online, 30000);
    }
};

int main(int argc, char **argv)
{
    // QQuickView needs a QGuiApplication, which has to exist before the test object and outlive
    // it; locals are destroyed in reverse order.
    QGuiApplication app(argc, argv);
    TestFaultMatrix test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fault_matrix.moc"
