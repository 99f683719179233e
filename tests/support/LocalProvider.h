// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

/// The local OpenID provider (provider/server.mjs) as a real peer for tests. It runs on the port
/// of the test build's issuer (OIDCConfig::issuer, https://localhost:18443) with
/// --headless-login and --test-endpoints; a test that uses it (or anything else on that port)
/// takes `LOCKS provider18443` in tests/CMakeLists.txt.
///
///     LocalProvider provider;                    // nothing runs yet
///     QVERIFY2(provider.start(), qPrintable(provider.errorString()));
///     const auto signIn = provider.authorize();  // a headless sign-in with PKCE
///     QVERIFY2(signIn, qPrintable(provider.errorString()));
///     ... exchangeCode(tokenEndpoint, signIn->code, signIn->codeVerifier, OIDCConfig::redirectURI) ...
///                                                 // the destructor stops the provider
///
/// Certificates come from scripts/local-ca with a state folder in the build tree (made once,
/// then reused). The CA is trusted for this process through Qt's default TLS configuration;
/// verification is never turned off.
///
/// The calls that talk to the provider (start, browse, authorize, stats, resetStats, failOnce,
/// bendOnce, bendCallbackOnce) wait in place: they block the event loop for as long as they
/// take (a sign-in about 0.3 s).
class LocalProvider
{
public:
    LocalProvider();
    ~LocalProvider();
    LocalProvider(const LocalProvider &) = delete;
    LocalProvider &operator=(const LocalProvider &) = delete;

    /// Trusts the local CA (see trustLocalCA), starts the provider and waits for its ready
    /// line. While another process holds the port (a test of another build tree) it waits
    /// for the port, up to 30 s. False with errorString() on failure.
    bool start();
    /// Stops the provider (SIGTERM, then SIGKILL after 3 s). Also done by the destructor.
    void stop();
    bool isRunning() const;

    /// What went wrong in the last failed call, with the provider's own messages.
    QString errorString() const { return m_error; }

    /// OIDCConfig::issuer as a URL; url("/me") is that with the path.
    static QUrl issuer();
    static QUrl url(const QString &path);

    /// Follows `url` through the provider like a browser (tools/browse.mjs: redirects,
    /// cookies kept in a jar for this provider's lifetime, the login and logout forms
    /// submitted) and returns the first redirect to a URL that is not http(s): the app's
    /// redirect URI with code, state and iss for a sign-in, its post-logout URI for a logout.
    /// An empty URL on failure.
    QUrl browse(const QUrl &url);

    /// One headless sign-in of the test user, as the app's sign-in makes it.
    struct Authorization {
        /// The redirect the provider ended at.
        QUrl callback;
        QString code;
        QString codeVerifier;
        QString state;
        QString nonce;
    };
    /// Builds an authorization request for the client (every configured scope, the app's
    /// redirect URI, a fresh PKCE S256 verifier, state and nonce), browses it and reads
    /// the callback. Nothing on failure (or when the callback's state does not match).
    std::optional<Authorization> authorize();

    /// GET /test/stats: tcpConnections, tlsHandshakes, tlsResumed, requests since the start
    /// or the last reset (each stats request counts as a request). Empty on failure.
    QJsonObject stats();
    /// POST /test/stats/reset.
    bool resetStats();
    /// POST /test/fail-once/<path>: the provider's next answer for `path` (say "/me") is a 503.
    bool failOnce(const QString &path);
    /// POST /test/bend-once/<path>: the provider's next JSON object answered for `path` (say
    /// "/me") has `members` in place of its own; a member given as null is removed.
    bool bendOnce(const QString &path, const QJsonObject &members);
    /// POST /test/bend-callback-once: the provider's next redirect to the app has `parameters` in
    /// its query in place of its own; one given as null is removed.
    bool bendCallbackOnce(const QJsonObject &parameters);

    // --- Certificates, usable without a running provider (e.g. for a FaultServer on 18443).

    /// Runs scripts/local-ca once per process. False with *error on failure.
    static bool prepareCertificates(QString *error = nullptr);
    /// The state folder of the test certificates (TARVOID_STATE_DIR for scripts/local-ca).
    static QString stateDir();
    /// $STATE/ca/rootCA.pem.
    static QString caFile();
    static QList<QSslCertificate> caCertificates();
    /// The localhost leaf ($STATE/tls/localhost.pem) and its key.
    static QList<QSslCertificate> leafChain();
    static QSslKey leafKey();
    /// Adds the local CA to QSslConfiguration::defaultConfiguration() for this process
    /// (once). Requests started afterwards trust the provider's certificate.
    static bool trustLocalCA(QString *error = nullptr);

private:
    bool fail(const QString &message);
    /// Sends a request to the provider with a helper session of its own (never the app's shared
    /// one) and waits up to 10 s, with `json` as its body when given. Returns the status (0 on
    /// failure) and fills *body.
    int request(const QByteArray &verb, const QString &path, QByteArray *body, const QByteArray &json = {});

    std::unique_ptr<QProcess> m_process;
    QByteArray m_stderr;
    QTemporaryDir m_jarDir;
    std::unique_ptr<QNetworkAccessManager> m_helperNetwork;
    QString m_error;
};
