// SPDX-License-Identifier: MIT
// The manager's local and global sign-out against a scripted provider: the order of the state
// changes, the end-session page and where its endpoint comes from, the outcome texts, and a
// store that cannot delete the session.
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
    QTest::newRow("error and URL, document of another issuer")
        << PageEnd::errorAndURL << true << Discovery::fetchedForAnotherIssuer
        << QStringLiteral("本地会话已清除（SSO 登出响应：浏览器不可用）");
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
    const bool kept = fetches && discovery != Discovery::fetchFails && discovery != Discovery::fetchedForAnotherIssuer
        && discovery != Discovery::fetchStalls;
    const bool offersLogout =
        discovery != Discovery::fetchedWithoutEndSession && discovery != Discovery::cachedWithoutEndSession;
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

QTEST_GUILESS_MAIN(TestManagerSignOut)
#include "tst_manager_signout.moc"
