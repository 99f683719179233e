// SPDX-License-Identifier: MIT
#include "LocalProvider.h"

#include "OIDCConfig.h"
#include "PKCEHelper.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QThread>
#include <QUrlQuery>

// Set by tests/CMakeLists.txt.
#ifndef TARVOID_SOURCE_DIR
#error "TARVOID_SOURCE_DIR is not defined"
#endif

namespace {

const QString sourceDir = QStringLiteral(TARVOID_SOURCE_DIR);
const QString nodeProgram = QStringLiteral(TARVOID_NODE);
const QByteArray readyPrefix = "tarvoid-provider ready ";
constexpr int startTimeoutMs = 20000;
constexpr int busyPortWaitMs = 30000;
constexpr int browseTimeoutMs = 20000;
constexpr int requestTimeoutMs = 10000;

// Trimming drops the line break a program prints after its output, which matters in browse(),
// where the result is parsed strictly as a URL.
QString text(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).trimmed();
}

} // namespace

LocalProvider::LocalProvider() = default;

// Left to itself, QProcess's destructor would kill a running provider outright; stop() asks it to
// terminate first.
LocalProvider::~LocalProvider()
{
    stop();
}

QUrl LocalProvider::issuer()
{
    return QUrl(OIDCConfig::issuer);
}

// setPath replaces the issuer's path instead of appending to it, so an issuer with a path of its
// own would lose it here. Pass `path` with its leading slash, since the URL has a host.
QUrl LocalProvider::url(const QString &path)
{
    QUrl url = issuer();
    url.setPath(path);
    return url;
}

// Returns false so that a bool method can record the message and leave in one statement. Callers
// with another return type call it and then return their own empty value.
bool LocalProvider::fail(const QString &message)
{
    m_error = message;
    return false;
}

bool LocalProvider::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

// Each attempt launches a new process and reads its first output line. The outcome is success, a
// failure, or another attempt when the port was taken.
bool LocalProvider::start()
{
    QString error;
    // This comes before the launch because scripts/local-ca, run from here, uses the same state
    // folder whose tls subfolder is passed to the server.
    if (!trustLocalCA(&error))
        return fail(error);
    if (isRunning())
        return true;

    // QUrl::port() gives -1 for a URL without an explicit port, so the configured issuer has to
    // spell its port out.
    const QStringList arguments{
        sourceDir + QStringLiteral("/provider/server.mjs"),
        QStringLiteral("--port"), QString::number(issuer().port()),
        QStringLiteral("--issuer"), OIDCConfig::issuer,
        QStringLiteral("--app-id"), OIDCConfig::appIdentifier,
        QStringLiteral("--tls-dir"), stateDir() + QStringLiteral("/tls"),
        QStringLiteral("--headless-login"),
        QStringLiteral("--test-endpoints"),
    };
    // Set once outside the loop, so all attempts share it. It is checked only after an attempt has
    // failed; with a 500 ms pause between attempts, 30000 ms allows at most about 60 of them.
    const QDeadlineTimer portDeadline(busyPortWaitMs);
    for (;;) {
        m_process = std::make_unique<QProcess>();
        // Cleared for each attempt, so that neither the port check nor the failure message below
        // sees the output of an earlier process.
        m_stderr.clear();
        m_process->start(nodeProgram, arguments);
        if (!m_process->waitForStarted(5000))
            return fail(QStringLiteral("cannot run %1: %2").arg(nodeProgram, m_process->errorString()));

        QByteArray out;
        const QDeadlineTimer readyDeadline(startTimeoutMs);
        // Output may arrive in pieces, so they are collected until a line break. Passing the
        // remaining time to each wait keeps the total within startTimeoutMs, however many pieces
        // come.
        while (!out.contains('\n') && !readyDeadline.hasExpired()) {
            // A false result can mean a timeout or an ended process. Only the second breaks out
            // here; the first is left to the loop condition.
            if (!m_process->waitForReadyRead(int(readyDeadline.remainingTime())) && !isRunning())
                break;
            out += m_process->readAllStandardOutput();
        }
        const QByteArray expected = readyPrefix + OIDCConfig::issuer.toUtf8();
        // The whole first line has to match, issuer included, so a provider that reports a
        // different issuer, or prints something else first, does not count as ready.
        if (out.split('\n').constFirst().trimmed() == expected)
            return true;

        if (isRunning()) {
            // stop() has to run before the message is built: it moves the remaining error output
            // into m_stderr, then destroys the process.
            stop();
            return fail(QStringLiteral("the provider did not get ready in %1 ms (stdout: %2)\n%3")
                            .arg(startTimeoutMs)
                            .arg(text(out), text(m_stderr)));
        }
        // Lets the exit complete, so that the exit code and the error output read next are final.
        m_process->waitForFinished(1000);
        m_stderr += m_process->readAllStandardError();
        // Both signs are required. Exit code 1 with any other message is a real failure and is
        // reported at once instead of being retried for 30 s.
        const bool portBusy = m_process->exitCode() == 1 && m_stderr.contains("already in use");
        if (!portBusy || portDeadline.hasExpired()) {
            return fail(QStringLiteral("the provider ended with exit code %1:\n%2")
                            .arg(m_process->exitCode())
                            .arg(text(m_stderr)));
        }
        // Another build tree's tests hold the port: wait for it.
        QThread::msleep(500);
    }
}

// Can be called at any time, also twice or before start(). In the worst case it takes about 6 s: 3
// s after terminate and 3 s after kill.
void LocalProvider::stop()
{
    // Dropping the helper session also drops its kept-alive connections, so requests after a
    // restart open new ones. request() creates the next session on demand.
    m_helperNetwork.reset();
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    // The unread output belongs to the QProcess and would be lost with it, and start() quotes
    // m_stderr after calling stop().
    m_stderr += m_process->readAllStandardError();
    m_process.reset();
}

QUrl LocalProvider::browse(const QUrl &url)
{
    if (!m_jarDir.isValid()) {
        fail(QStringLiteral("no folder for the cookie jar"));
        return {};
    }
    // Each call runs a new browse.mjs process. What carries over between calls is the cookie file
    // in m_jarDir, so a later call sees the cookies of an earlier sign-in.
    QProcess browser;
    browser.start(nodeProgram, {
                                   sourceDir + QStringLiteral("/provider/tools/browse.mjs"),
                                   url.toString(QUrl::FullyEncoded),
                                   QStringLiteral("--jar"),
                                   m_jarDir.filePath(QStringLiteral("cookies.json")),
                                   QStringLiteral("--ca"),
                                   caFile(),
                               });
    if (!browser.waitForFinished(browseTimeoutMs)) {
        browser.kill();
        browser.waitForFinished(1000);
        fail(QStringLiteral("browse.mjs did not finish in %1 ms").arg(browseTimeoutMs));
        return {};
    }
    // The exit status is checked as well because the exit code means nothing after a crash.
    if (browser.exitStatus() != QProcess::NormalExit || browser.exitCode() != 0) {
        fail(QStringLiteral("browse.mjs failed (exit code %1): %2")
                 .arg(browser.exitCode())
                 .arg(text(browser.readAllStandardError())));
        return {};
    }
    // Empty output also gives an invalid URL, so a run that exits with 0 but prints nothing is
    // reported as a failure too.
    const QUrl redirect(text(browser.readAllStandardOutput()), QUrl::StrictMode);
    if (!redirect.isValid())
        fail(QStringLiteral("browse.mjs printed no URL"));
    return redirect;
}

// Takes the endpoint from the discovery document, sends the browser there and checks the redirect
// it ends at. The code is not exchanged: the caller does that with `code` and `codeVerifier`.
std::optional<LocalProvider::Authorization> LocalProvider::authorize()
{
    QByteArray body;
    if (request("GET", QStringLiteral("/.well-known/openid-configuration"), &body) != 200)
        return std::nullopt;
    const QUrl authorizationEndpoint(
        QJsonDocument::fromJson(body).object().value(QStringLiteral("authorization_endpoint")).toString());

    Authorization result;
    result.codeVerifier = PKCEHelper::randomURLSafeToken(48);
    result.state = PKCEHelper::randomURLSafeToken(24);
    result.nonce = PKCEHelper::randomURLSafeToken(24);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), OIDCConfig::clientID);
    query.addQueryItem(QStringLiteral("redirect_uri"), OIDCConfig::redirectURI);
    query.addQueryItem(QStringLiteral("scope"), OIDCConfig::scopes);
    query.addQueryItem(QStringLiteral("state"), result.state);
    query.addQueryItem(QStringLiteral("nonce"), result.nonce);
    // Only the challenge goes into the request. The verifier stays in the result, since the token
    // endpoint needs it to match the code to this request.
    query.addQueryItem(QStringLiteral("code_challenge"), PKCEHelper::computeS256Challenge(result.codeVerifier));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    QUrl url = authorizationEndpoint;
    url.setQuery(query);

    result.callback = browse(url);
    if (result.callback.isEmpty())
        return std::nullopt;
    const QUrlQuery callback(result.callback);
    result.code = callback.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // A missing query item reads as an empty string. A callback with the right state but an error
    // in place of the code is therefore rejected here, and the message shows the whole URL.
    if (callback.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != result.state || result.code.isEmpty()) {
        fail(QStringLiteral("unexpected callback: %1").arg(result.callback.toString()));
        return std::nullopt;
    }
    return result;
}

// Makes the asynchronous network call synchronous with a local event loop. HTTP error statuses
// such as 503 are returned like any other; m_error is set only when no HTTP status came back.
int LocalProvider::request(const QByteArray &verb, const QString &path, QByteArray *body, const QByteArray &json)
{
    if (!m_helperNetwork)
        m_helperNetwork = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url(path));
    request.setTransferTimeout(requestTimeoutMs);
    if (!json.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(m_helperNetwork->sendCustomRequest(request, verb, json));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Checked after connecting, because a reply that had already finished would not emit the
    // signal again and the loop would never quit.
    if (!reply->isFinished())
        loop.exec();
    *body = reply->readAll();
    // Without an HTTP response the attribute is an invalid QVariant, which converts to 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        fail(QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(verb), path, reply->errorString()));
    return status;
}

// A body that is not a JSON object also gives an empty result.
QJsonObject LocalProvider::stats()
{
    QByteArray body;
    if (request("GET", QStringLiteral("/test/stats"), &body) != 200)
        return {};
    return QJsonDocument::fromJson(body).object();
}

bool LocalProvider::resetStats()
{
    QByteArray body;
    return request("POST", QStringLiteral("/test/stats/reset"), &body) == 204;
}

// `path` is appended as it is, so it needs its leading slash: "/me" becomes "/test/fail-once/me".
bool LocalProvider::failOnce(const QString &path)
{
    QByteArray body;
    return request("POST", QStringLiteral("/test/fail-once") + path, &body) == 204;
}

// Even an empty `members` serializes to a pair of braces, so the request always carries a JSON
// body and its content type.
bool LocalProvider::bendOnce(const QString &path, const QJsonObject &members)
{
    QByteArray body;
    return request("POST", QStringLiteral("/test/bend-once") + path, &body, QJsonDocument(members).toJson()) == 204;
}

bool LocalProvider::bendCallbackOnce(const QJsonObject &parameters)
{
    QByteArray body;
    return request("POST", QStringLiteral("/test/bend-callback-once"), &body, QJsonDocument(parameters).toJson()) == 204;
}

// --- certificates -----------------------------------------------------------------------

QString LocalProvider::stateDir()
{
    return QStringLiteral(TARVOID_TEST_STATE_DIR);
}

QString LocalProvider::caFile()
{
    return stateDir() + QStringLiteral("/ca/rootCA.pem");
}

// The result is kept for the whole process, failures included: after a failed run, later calls
// return the same message without starting the script again.
bool LocalProvider::prepareCertificates(QString *error)
{
    static std::optional<QString> failure; // set once the script ran: empty when it succeeded
    if (!failure) {
        QProcess script;
        // setProcessEnvironment replaces the inherited environment, so the system's is copied
        // first; otherwise the script would lose PATH and the rest.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOID_STATE_DIR"), stateDir());
        script.setProcessEnvironment(env);
        script.start(sourceDir + QStringLiteral("/scripts/local-ca"), QStringList());
        if (!script.waitForFinished(60000)) {
            script.kill();
            script.waitForFinished(1000);
            failure = QStringLiteral("scripts/local-ca did not finish in 60 s");
        } else if (script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
            failure = QStringLiteral("scripts/local-ca failed: %1").arg(text(script.readAllStandardError()));
        } else {
            failure = QString();
        }
    }
    if (error)
        *error = *failure;
    return failure->isEmpty();
}

// May run the script on first use. If that fails the list is empty and the reason is dropped; call
// prepareCertificates() to get it.
QList<QSslCertificate> LocalProvider::caCertificates()
{
    return prepareCertificates() ? QSslCertificate::fromPath(caFile()) : QList<QSslCertificate>();
}

QList<QSslCertificate> LocalProvider::leafChain()
{
    return prepareCertificates() ? QSslCertificate::fromPath(stateDir() + QStringLiteral("/tls/localhost.pem"))
                                 : QList<QSslCertificate>();
}

QSslKey LocalProvider::leafKey()
{
    if (!prepareCertificates())
        return {};
    QFile file(stateDir() + QStringLiteral("/tls/localhost-key.pem"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.readAll();
    // QSslKey has to be told the algorithm and is null when the data does not fit it, so both
    // kinds are tried in turn.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
        QSslKey key(pem, algorithm);
        if (!key.isNull())
            return key;
    }
    return {};
}

bool LocalProvider::trustLocalCA(QString *error)
{
    static bool trusted = false;
    if (trusted)
        return true;
    QString failure;
    if (!prepareCertificates(&failure)) {
        if (error)
            *error = failure;
        return false;
    }
    const QList<QSslCertificate> ca = caCertificates();
    if (ca.isEmpty()) {
        if (error)
            *error = QStringLiteral("no CA certificate in %1").arg(caFile());
        return false;
    }
    // defaultConfiguration() returns a copy, so the added CA takes effect only once the copy is
    // set back. Adding keeps the CAs already configured.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(config);
    // Set only at the end, so a call that failed to read the CA file can be repeated.
    trusted = true;
    return true;
}
