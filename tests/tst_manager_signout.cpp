// SPDX-License-Identifier: MIT
// The manager's local and global sign-out against a scripted provider: the order of the state
// changes, the end-session page and where its endpoint comes from, the outcome texts, a store
// that cannot delete the session, and the revocation of the tokens a sign-out forgets.
#include "ManagerHarness.h"

#include <QTest>

using namespace ScriptedProvider;
using namespace HarnessEvents;

namespace {

const QString localSignOut = QStringLiteral("已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）");
const QString globalSignOut = QStringLiteral("已完成 Tarvo ID 全局单点登出");
const QString notCleared = QStringLiteral("无法从 Keychain 删除会话，下次启动时可能会恢复登录状态");

enum class PageEnd { callback, cancelled, doesNotStart, nothing, errorAndURL };

/// Where global sign-out finds the provider's discovery document.
enum class Discovery {
    cached,
    /// Cached, and naming no end-session endpoint: the provider offers no logout.
    cachedWithoutEndSession,
    /// Not cached; fetched when the sign-out needs it.
    fetched,
    fetchedWithoutEndSession,
    fetchFails,
    /// A document for another issuer, which is refused.
    fetchedForAnotherIssuer,
    /// A document with an endpoint in clear, which is refused.
    fetchedInClear,
    /// No answer within the sign-out's bound.
    fetchStalls,
};

void endPagesWith(ManagerHarness &h, PageEnd end)
{
    switch (end) {
    case PageEnd::callback:
        h.web.answer = [](WebSessionDouble *s) { s->finish(QUrl(OIDCConfig::postLogoutRedirectURI)); };
        break;
    case PageEnd::cancelled:
        h.pagesFail(cancelled());
        break;
    case PageEnd::doesNotStart:
        h.web.startResult = false;
        break;
    case PageEnd::nothing:
        h.pagesFail(nullptr);
        break;
    case PageEnd::errorAndURL:
        h.pagesFail(browserUnavailable(), QUrl(OIDCConfig::postLogoutRedirectURI));
        break;
    }
}

} // namespace

Q_DECLARE_METATYPE(PageEnd)
Q_DECLARE_METATYPE(Discovery)
Q_DECLARE_METATYPE(ScriptedAnswer)

class TestManagerSignOut : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void signOutLocal_data();
    void signOutLocal();
    void signOutGlobal_data();
    void signOutGlobal();
    void globalSignOutWhoseClearFailed();
    void globalSignOutHasItsOwnRoute_data();
    void globalSignOutHasItsOwnRoute();
    void revocationAnswers_data();
    void revocationAnswers();
    void revocationDocument_data();
    void revocationDocument();
    void revocationDelaysNothing_data();
    void revocationDelaysNothing();
    void rotatedRefreshTokenIsRevoked();
};

void TestManagerSignOut::signOutLocal_data()
{
    QTest::addColumn<bool>("clearFails");
    QTest::newRow("cleared") << false;
    QTest::newRow("the store cannot delete") << true;
}

void TestManagerSignOut::signOutLocal()
{
    QFETCH(bool, clearFails);
    ManagerHarness h;
    const AuthSession session = sampleSession(h.now + 3600, std::nullopt);
    h.stored = session;
    h.clearFails = clearFails;
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.refreshTokens()); // leaves an error message
    h.events.clear();
    m.signOutLocal();
    QVERIFY(!m.isBusy());
    QCOMPARE(m.session(), std::nullopt);
    if (!clearFails) {
        QCOMPARE(h.events, list({QStringLiteral("clear"), QStringLiteral("session:absent"), QStringLiteral("error:null"),
                                 status(localSignOut)}));
        QCOMPARE(h.stored, std::nullopt);
        return;
    }

    // Signed out for this run; the user is told that the next start signs them in again, in
    // place of the text that says the session is gone.
    QCOMPARE(h.events, list({QStringLiteral("clear"), QStringLiteral("session:absent"), error(notCleared)}));
    QCOMPARE(m.statusMessage(), std::nullopt);
    QCOMPARE(h.create().session(), std::optional(session));
}

void TestManagerSignOut::signOutGlobal_data()
{
    QTest::addColumn<PageEnd>("end");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<Discovery>("discovery");
    QTest::addColumn<QString>("statusText");

    QTest::newRow("callback") << PageEnd::callback << true << Discovery::cached << globalSignOut;
    QTest::newRow("callback, nobody signed in") << PageEnd::callback << false << Discovery::fetched << globalSignOut;
    QTest::newRow("closed by the user, provider down")
        << PageEnd::cancelled << true << Discovery::fetchFails << QStringLiteral("已退出本地会话");
    QTest::newRow("does not start")
        << PageEnd::doesNotStart << true << Discovery::cached
        << QStringLiteral("本地会话已清除（SSO 登出响应：无法启动 ASWebAuthenticationSession）");
    QTest::newRow("ends with nothing, provider does not answer in time")
        << PageEnd::nothing << false << Discovery::fetchStalls
        << QStringLiteral("本地会话已清除（SSO 登出响应：未收到回调 URL）");
    QTest::newRow("error and URL, provider down")
        << PageEnd::errorAndURL << true << Discovery::fetchFails
        << QStringLiteral("本地会话已清除（SSO 登出响应：浏览器不可用）");
    // A document that came and was refused names no endpoint to trust, the fixed one neither:
    // the ID token goes nowhere.
    QTest::newRow("refused document of another issuer")
        << PageEnd::callback << true << Discovery::fetchedForAnotherIssuer << QStringLiteral("已退出本地会话");
    QTest::newRow("refused document with an endpoint in clear")
        << PageEnd::callback << true << Discovery::fetchedInClear << QStringLiteral("已退出本地会话");
    // A provider without an end-session endpoint offers no logout: no page, nothing sent.
    QTest::newRow("fetched document without endpoint")
        << PageEnd::callback << true << Discovery::fetchedWithoutEndSession << QStringLiteral("已退出本地会话");
    QTest::newRow("cached document without endpoint, nobody signed in")
        << PageEnd::callback << false << Discovery::cachedWithoutEndSession << QStringLiteral("已退出本地会话");
}

void TestManagerSignOut::signOutGlobal()
{
    QFETCH(PageEnd, end);
    QFETCH(bool, signedIn);
    QFETCH(Discovery, discovery);
    QFETCH(QString, statusText);

    ManagerHarness h;
    const AuthSession session = sampleSession(h.now + 3600, std::nullopt);
    if (signedIn)
        h.stored = session;
    h.signOutDiscoveryWaitMs = 200; // waited out only by the row whose provider never answers
    OIDCAuthManager &m = h.create();
    switch (discovery) {
    case Discovery::cached:
        QCoro::waitFor(m.probeServer());
        break;
    case Discovery::cachedWithoutEndSession:
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(discoveryDocument(false)));
        QCoro::waitFor(m.probeServer());
        break;
    case Discovery::fetchStalls:
        h.network.hold(OIDCConfig::discoveryURL());
        break;
    case Discovery::fetched:
        break;
    case Discovery::fetchedWithoutEndSession:
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(discoveryDocument(false)));
        break;
    case Discovery::fetchFails:
        h.network.route(OIDCConfig::discoveryURL(), httpAnswer(503, "down"));
        break;
    case Discovery::fetchedForAnotherIssuer: {
        QJsonObject doc = QJsonDocument::fromJson(discoveryDocument()).object();
        doc.insert(QStringLiteral("issuer"), QStringLiteral("https://elsewhere.example"));
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(json(doc)));
        break;
    }
    case Discovery::fetchedInClear: {
        QJsonObject doc = QJsonDocument::fromJson(discoveryDocument()).object();
        doc.insert(QStringLiteral("token_endpoint"), QStringLiteral("http://localhost:18443/token"));
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(json(doc)));
        break;
    }
    }
    QCoro::waitFor(m.refreshTokens()); // leaves an error message
    const int fetchesBefore = h.network.count(OIDCConfig::discoveryURL());
    endPagesWith(h, end);
    h.events.clear();
    LogCapture log;
    QCoro::waitFor(m.signOutGlobal());

    // The local sign-out comes first; a document is fetched only when none is cached, and kept.
    const bool cached = discovery == Discovery::cached || discovery == Discovery::cachedWithoutEndSession;
    const bool fetches = !cached;
    const bool refused = discovery == Discovery::fetchedForAnotherIssuer || discovery == Discovery::fetchedInClear;
    const bool kept = fetches && discovery != Discovery::fetchFails && !refused && discovery != Discovery::fetchStalls;
    const bool offersLogout = discovery != Discovery::fetchedWithoutEndSession
        && discovery != Discovery::cachedWithoutEndSession && !refused;
    QStringList events{QStringLiteral("clear"), QStringLiteral("session:absent"), QStringLiteral("error:null"),
                       QStringLiteral("busy:true")};
    if (kept)
        events << QStringLiteral("discovery");
    if (offersLogout)
        events << QStringLiteral("web:present") << QStringLiteral("web:absent");
    events << status(statusText) << QStringLiteral("busy:false");
    QCOMPARE(h.events, events);
    QCOMPARE(h.network.count(OIDCConfig::discoveryURL()), fetchesBefore + (fetches ? 1 : 0));
    QCOMPARE(bool(m.discovery()), cached || kept);
    QCOMPARE(h.stored, std::nullopt);
    QCOMPARE(m.errorMessage(), std::nullopt);
    // Nothing is revoked: the document names no revocation endpoint, or there is none.
    QStringList logged;
    if (signedIn) {
        logged << (kept || cached ? QStringLiteral("other: Token revocation: the provider names no revocation endpoint, nothing sent")
                                  : QStringLiteral("other: Token revocation: no discovery document, nothing sent"));
    }
    QCOMPARE(log.lines(), logged);
    if (!offersLogout) {
        QCOMPARE(h.web.made.size(), 0);
        return;
    }

    // The end-session page: the document's endpoint, else the fixed one (no document to be
    // had); the hint only with a session.
    const bool discovered = discovery == Discovery::cached || discovery == Discovery::fetched;
    const QUrl base = discovered ? endSession() : QUrl(OIDCConfig::endSessionURL);
    QUrlQuery expected;
    if (signedIn)
        expected.addQueryItem(QStringLiteral("id_token_hint"), session.idToken);
    expected.addQueryItem(QStringLiteral("post_logout_redirect_uri"), OIDCConfig::postLogoutRedirectURI);
    QCOMPARE(h.web.made.size(), 1);
    QCOMPARE(h.web.made[0].url.adjusted(QUrl::RemoveQuery), base);
    QCOMPARE(QUrlQuery(h.web.made[0].url).queryItems(QUrl::FullyDecoded), expected.queryItems(QUrl::FullyDecoded));
}

void TestManagerSignOut::globalSignOutWhoseClearFailed()
{
    ManagerHarness h;
    const AuthSession session = sampleSession(h.now + 3600);
    h.stored = session;
    h.clearFails = true;
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer());
    endPagesWith(h, PageEnd::callback);
    h.events.clear();
    QCoro::waitFor(m.signOutGlobal());

    // The failed delete shows in the error banner for the whole sign-out; the provider's
    // outcome in the status banner as always.
    QCOMPARE(h.events, list({QStringLiteral("clear"), QStringLiteral("session:absent"), error(notCleared),
                             QStringLiteral("busy:true"), QStringLiteral("web:present"), QStringLiteral("web:absent"),
                             status(globalSignOut), QStringLiteral("busy:false")}));
    QCOMPARE(m.errorMessage(), std::optional(notCleared));
    QCOMPARE(m.session(), std::nullopt);
    QCOMPARE(h.stored, std::optional(session));
}

namespace {

/// A route that receives nothing itself and notes when it is closed.
class ClosingRoute : public RedirectRoute
{
public:
    ClosingRoute(QString uri, int &closed)
        : RedirectRoute(std::move(uri))
        , m_closed(closed)
    {
    }
    void close() override { ++m_closed; }

private:
    int &m_closed;
};

} // namespace

// The global sign-out gets a route of its own for its post-logout URI, closed once the
// end-session page's wait is over; a route that cannot be had is reported as the page's failure.
void TestManagerSignOut::globalSignOutHasItsOwnRoute_data()
{
    QTest::addColumn<bool>("routeAvailable");
    QTest::addColumn<QString>("status");
    QTest::newRow("route") << true << QStringLiteral("已完成 Tarvo ID 全局单点登出");
    QTest::newRow("no route") << false << QStringLiteral("本地会话已清除（SSO 登出响应：端口已被占用）");
}

void TestManagerSignOut::globalSignOutHasItsOwnRoute()
{
    QFETCH(bool, routeAvailable);
    QFETCH(QString, status);
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    int closed = 0;
    QList<RedirectRoute::Purpose> purposes;
    h.openRedirectRoute = [&](RedirectRoute::Purpose purpose) -> std::unique_ptr<RedirectRoute> {
        purposes << purpose;
        if (!routeAvailable)
            throw WebAuthenticationSessionError(WebAuthenticationSessionError::callbackRouteUnavailable,
                                                QStringLiteral("端口已被占用"));
        return std::make_unique<ClosingRoute>(QStringLiteral("http://127.0.0.1:41000/logout"), closed);
    };
    h.web.answer = [](WebSessionDouble *session) { session->finish(QUrl(QStringLiteral("http://127.0.0.1:41000/logout"))); };
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.signOutGlobal());
    QCOMPARE(purposes, QList<RedirectRoute::Purpose>{RedirectRoute::Purpose::signOut});
    QCOMPARE(m.statusMessage(), std::optional(status));
    QCOMPARE(m.session(), std::nullopt);
    QCOMPARE(h.stored, std::nullopt);
    QCOMPARE(h.web.made.size(), routeAvailable ? 1 : 0);
    QCOMPARE(closed, routeAvailable ? 1 : 0);
    if (routeAvailable) {
        QCOMPARE(QUrlQuery(h.web.made[0].url).queryItemValue(QStringLiteral("post_logout_redirect_uri"), QUrl::FullyDecoded),
                 QStringLiteral("http://127.0.0.1:41000/logout"));
        QCOMPARE(h.web.made[0].callbackScheme, QStringLiteral("http"));
        QTRY_VERIFY(!h.web.made[0].route);
    }
}

namespace {

const QString revoked = QStringLiteral("other: Token revocation: refresh token revoked");
const QString accessRevoked = QStringLiteral("other: Token revocation: access token revoked");

/// The revocation requests the scripted provider got: each one's form, in order, as
/// "token|token_type_hint|client_id".
QStringList revocationForms(const ManagerHarness &h)
{
    QStringList forms;
    for (const RecordedRequest &r : h.network.requests) {
        if (r.url != revocation())
            continue;
        forms << QStringList{formValue(r.body, "token"), formValue(r.body, "token_type_hint"), formValue(r.body, "client_id")}
                     .join(QLatin1Char('|'));
    }
    return forms;
}

/// The events of a sign-out with no message shown before it, as they are without any revocation.
QStringList signOutEvents(bool global)
{
    if (!global)
        return list({QStringLiteral("clear"), QStringLiteral("session:absent"), status(localSignOut)});
    return list({QStringLiteral("clear"), QStringLiteral("session:absent"), QStringLiteral("busy:true"),
                 QStringLiteral("web:present"), QStringLiteral("web:absent"), status(globalSignOut), QStringLiteral("busy:false")});
}

/// Starts a sign-out and lets what it started run to its end.
void signOutAndSettle(ManagerHarness &h, bool global)
{
    if (global)
        QCoro::waitFor(h.manager->signOutGlobal());
    else
        QCoro::waitFor(h.manager->signOutLocal());
    QTRY_VERIFY(!h.manager->isRevokingTokens());
}

} // namespace

// Both sign-outs revoke the refresh token, then the access token, as a public client, once the
// device is signed out; the provider's answers are logged and never shown.
void TestManagerSignOut::revocationAnswers_data()
{
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("hasRefreshToken");
    QTest::addColumn<ScriptedAnswer>("refreshAnswer");
    QTest::addColumn<ScriptedAnswer>("accessAnswer");
    QTest::addColumn<QStringList>("logged");

    const ScriptedAnswer ok = okAnswer("");
    QTest::newRow("local, both revoked") << false << true << ok << ok << list({revoked, accessRevoked});
    QTest::newRow("global, both revoked") << true << true << ok << ok << list({revoked, accessRevoked});
    QTest::newRow("200 with any body") << false << true << okAnswer(R"({"error":"invalid_token"})") << okAnswer("<html>")
                                       << list({revoked, accessRevoked});
    QTest::newRow("no refresh token") << true << false << ok << ok << list({accessRevoked});
    QTest::newRow("access tokens not revocable")
        << true << true << ok << httpAnswer(400, R"({"error":"unsupported_token_type"})")
        << list({revoked, QStringLiteral("other: Token revocation: the provider does not revoke access tokens (unsupported_token_type)")});
    // For the refresh token that answer is a failure: the token may still work.
    QTest::newRow("refresh token not revocable")
        << false << true << httpAnswer(400, R"({"error":"unsupported_token_type"})") << ok
        << list({QStringLiteral("other: Token revocation failed: refresh token: HTTP 400 unsupported_token_type"), accessRevoked});
    QTest::newRow("500 without a body") << false << true << httpAnswer(500, "") << httpAnswer(503, "down")
                                        << list({QStringLiteral("other: Token revocation failed: refresh token: HTTP 500"),
                                                 QStringLiteral("other: Token revocation failed: access token: HTTP 503")});
    // Only the error code goes into the log, never the rest of the body.
    QTest::newRow("401 with a description") << true << true
        << httpAnswer(401, R"({"error":"invalid_client","error_description":"refresh-0 belongs to another client"})") << ok
        << list({QStringLiteral("other: Token revocation failed: refresh token: HTTP 401 invalid_client"), accessRevoked});
    QTest::newRow("error member not a code") << false << true << httpAnswer(400, "{\"error\":\"bad\\nline refresh-0\"}")
        << httpAnswer(400, R"({"error":["invalid_request"]})")
        << list({QStringLiteral("other: Token revocation failed: refresh token: HTTP 400"),
                 QStringLiteral("other: Token revocation failed: access token: HTTP 400")});
    QTest::newRow("transport failure")
        << true << true << transportFailure(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused")) << ok
        << list({QStringLiteral("other: Token revocation failed: refresh token: Connection refused"), accessRevoked});
}

void TestManagerSignOut::revocationAnswers()
{
    QFETCH(bool, global);
    QFETCH(bool, hasRefreshToken);
    QFETCH(ScriptedAnswer, refreshAnswer);
    QFETCH(ScriptedAnswer, accessAnswer);
    QFETCH(QStringList, logged);

    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600, hasRefreshToken ? std::optional(QStringLiteral("refresh-0")) : std::nullopt);
    h.network.route(OIDCConfig::discoveryURL(), okAnswer(discoveryDocument(true, true)));
    h.network.route(revocation(), [&](const RecordedRequest &r) {
        return formValue(r.body, "token_type_hint") == QLatin1String("refresh_token") ? refreshAnswer : accessAnswer;
    });
    endPagesWith(h, PageEnd::callback);
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer());
    h.events.clear();
    LogCapture log;
    signOutAndSettle(h, global);

    QCOMPARE(h.events, signOutEvents(global));
    QCOMPARE(m.errorMessage(), std::nullopt);
    QCOMPARE(log.lines(), logged);
    QStringList forms;
    if (hasRefreshToken)
        forms << QStringLiteral("refresh-0|refresh_token|") + OIDCConfig::clientID;
    forms << QStringLiteral("access-0|access_token|") + OIDCConfig::clientID;
    QCOMPARE(revocationForms(h), forms);
    for (const RecordedRequest &r : h.network.requests) {
        if (r.url != revocation())
            continue;
        QCOMPARE(r.verb, QByteArray("POST"));
        QCOMPARE(r.request.header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                 QByteArray("application/x-www-form-urlencoded"));
        QVERIFY(!r.request.hasRawHeader("Authorization"));
        QCOMPARE(QUrlQuery(QString::fromUtf8(r.body)).queryItems().size(), 3);
    }
}

namespace {
enum class RevocationDocument { cached, fetched, fetchFails, withoutEndpoint, revocationInClear };
}
Q_DECLARE_METATYPE(RevocationDocument)

// The document in force names the endpoint: the cached one, else one fetched for the sign-out
// (and kept). Without a document, or an endpoint in it, nothing is sent and one line says so.
void TestManagerSignOut::revocationDocument_data()
{
    QTest::addColumn<RevocationDocument>("document");
    QTest::addColumn<QString>("logged");
    QTest::newRow("cached") << RevocationDocument::cached << revoked;
    QTest::newRow("fetched") << RevocationDocument::fetched << revoked;
    QTest::newRow("fetch fails") << RevocationDocument::fetchFails
                                 << QStringLiteral("other: Token revocation: no discovery document, nothing sent");
    QTest::newRow("no revocation endpoint")
        << RevocationDocument::withoutEndpoint
        << QStringLiteral("other: Token revocation: the provider names no revocation endpoint, nothing sent");
    // A document with an endpoint in clear is refused whole: none of its endpoints is used.
    QTest::newRow("revocation endpoint in clear")
        << RevocationDocument::revocationInClear << QStringLiteral("other: Token revocation: no discovery document, nothing sent");
}

void TestManagerSignOut::revocationDocument()
{
    QFETCH(RevocationDocument, document);
    QFETCH(QString, logged);
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    h.network.route(revocation(), okAnswer(""));
    switch (document) {
    case RevocationDocument::cached:
    case RevocationDocument::fetched:
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(discoveryDocument(true, true)));
        break;
    case RevocationDocument::fetchFails:
        h.network.route(OIDCConfig::discoveryURL(), httpAnswer(503, "down"));
        break;
    case RevocationDocument::withoutEndpoint:
        break;
    case RevocationDocument::revocationInClear: {
        QJsonObject doc = QJsonDocument::fromJson(discoveryDocument(true, true)).object();
        doc.insert(QStringLiteral("revocation_endpoint"), QStringLiteral("http://localhost/token/revocation"));
        h.network.route(OIDCConfig::discoveryURL(), okAnswer(json(doc)));
        break;
    }
    }
    OIDCAuthManager &m = h.create();
    if (document == RevocationDocument::cached)
        QCoro::waitFor(m.probeServer());
    const int fetches = h.network.count(OIDCConfig::discoveryURL());
    h.events.clear();
    LogCapture log;
    signOutAndSettle(h, false);

    const bool sends = document == RevocationDocument::cached || document == RevocationDocument::fetched;
    QCOMPARE(h.network.count(OIDCConfig::discoveryURL()), fetches + (document == RevocationDocument::cached ? 0 : 1));
    QCOMPARE(h.network.count(revocation()) + h.network.count(QUrl(QStringLiteral("http://localhost/token/revocation"))),
             sends ? 2 : 0);
    QCOMPARE(log.lines().value(0), logged);
    QCOMPARE(log.lines().size(), sends ? 2 : 1);
    // The sign-out's own events come first; a fetched document is kept after them.
    QStringList events = signOutEvents(false);
    if (document == RevocationDocument::fetched || document == RevocationDocument::withoutEndpoint)
        events << QStringLiteral("discovery");
    QCOMPARE(h.events, events);
}

// A revocation endpoint that never answers delays neither sign-out: the local one's text is
// there at once, the end-session page opens at once. Each request ends at its bound, and
// quitting waits for a revocation no longer than it is told.
void TestManagerSignOut::revocationDelaysNothing_data()
{
    QTest::addColumn<bool>("global");
    QTest::newRow("local") << false;
    QTest::newRow("global") << true;
}

void TestManagerSignOut::revocationDelaysNothing()
{
    QFETCH(bool, global);
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    h.revocationWaitMs = 300;
    h.network.route(OIDCConfig::discoveryURL(), okAnswer(discoveryDocument(true, true)));
    h.network.hold(revocation());
    endPagesWith(h, PageEnd::callback);
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.probeServer());
    h.events.clear();
    LogCapture log;
    QCoro::Task<> signOut = global ? m.signOutGlobal() : m.signOutLocal();
    if (!global)
        QVERIFY(signOut.isReady()); // the store answers at once, and so does the sign-out
    QCoro::waitFor(std::move(signOut));
    QCOMPARE(h.events, signOutEvents(global));
    QVERIFY(m.isRevokingTokens());
    QCOMPARE(h.network.waiting(revocation()), 1);

    // Quitting stops waiting after its own bound, the revocation still running.
    QCoro::waitFor(m.waitForRevocations(50));
    QVERIFY(m.isRevokingTokens());

    // Each request ends at its bound; then the next goes.
    QCoro::waitFor(m.waitForRevocations(5000));
    QVERIFY(!m.isRevokingTokens());
    const QString timedOut = QStringLiteral("Request timed out: no answer within 300 ms");
    QCOMPARE(log.lines(), list({QStringLiteral("other: Token revocation failed: refresh token: ") + timedOut,
                                QStringLiteral("other: Token revocation failed: access token: ") + timedOut}));
    QCOMPARE(h.network.count(revocation()), 2);
    QCOMPARE(h.events, signOutEvents(global));
}

// After a refresh that rotated the refresh token, the sign-out revokes the new one, the
// session's current token.
void TestManagerSignOut::rotatedRefreshTokenIsRevoked()
{
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    h.network.route(OIDCConfig::discoveryURL(), okAnswer(discoveryDocument(true, true)));
    h.network.route(revocation(), okAnswer(""));
    h.network.route(token(), okAnswer(json({{QStringLiteral("access_token"), QStringLiteral("access-1")},
                                            {QStringLiteral("refresh_token"), QStringLiteral("refresh-1")},
                                            {QStringLiteral("expires_in"), 300}})));
    h.userinfoAnswers(R"({"sub":"user-1"})");
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.refreshTokens());
    QCOMPARE(m.session()->refreshToken, std::optional(QStringLiteral("refresh-1")));
    signOutAndSettle(h, false);
    QCOMPARE(revocationForms(h), list({QStringLiteral("refresh-1|refresh_token|") + OIDCConfig::clientID,
                                       QStringLiteral("access-1|access_token|") + OIDCConfig::clientID}));
}

QTEST_GUILESS_MAIN(TestManagerSignOut)
#include "tst_manager_signout.moc"
