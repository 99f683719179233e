// SPDX-License-Identifier: MIT
// The manager's token refresh against a scripted provider: what the new session takes from the
// answer and what it keeps, the ID token of the answer (or its absence), failures, and a
// sign-out that overtakes a refresh.
#include "ManagerHarness.h"
#include "OIDCAuthFlow.h"
#include "PKCEHelper.h"

#include <QTest>

using namespace ScriptedProvider;
using namespace HarnessEvents;

namespace {

// The tests compare status and error texts character by character, so rewording a message in the
// manager means changing it here too.
const QString refreshSucceeded = QStringLiteral("Refresh Token 刷新成功");
const QString noRefreshToken = QStringLiteral("当前会话未包含 refresh_token");
const QByteArray otherUserInfo = QByteArrayLiteral(R"({"sub":"user-2"})");

/// The ID token of a refresh answer.
enum class AnswerIDToken { none, sameSubject, otherSubject, noSubject, expired };

} // namespace

// QTest::addColumn and QFETCH carry row values through Qt's meta-type system, so these two types
// are declared to it before they serve as columns.
Q_DECLARE_METATYPE(ScriptedAnswer)
Q_DECLARE_METATYPE(AnswerIDToken)

class TestManagerRefresh : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The slots ending in _data are run by QTest before the slot of the same name and supply its
    // rows; they are matched by name alone, so both must be renamed together.
    void refreshGuard_data();
    void refreshGuard();
    void refreshKeepsWhatTheAnswerLacks();
    void refreshAdoptsNewTokens();
    void answerIDToken_data();
    void answerIDToken();
    void refreshFailures_data();
    void refreshFailures();
    void refusedDiscoveryDocument_data();
    void refusedDiscoveryDocument();
    void signOutDuringRefresh_data();
    void signOutDuringRefresh();
};

void TestManagerRefresh::refreshGuard_data()
{
    // False leaves the harness without a stored session; true stores one whose refresh token is
    // absent. Both must end in the same error text.
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("no session") << false;
    QTest::newRow("no refresh token") << true;
}

// Checks that refreshTokens() gives up at once when it has nothing to redeem: one error event,
// with no busy switch, no discovery and no request.
void TestManagerRefresh::refreshGuard()
{
    QFETCH(bool, signedIn);
    ManagerHarness h;
    if (signedIn)
        h.stored = sampleSession(h.now + 3600, std::nullopt);
    OIDCAuthManager &m = h.create();
    m.signOutLocal(); // a status text that the guard leaves alone
    // The sign-out above has ended the first session, so this row stores the sample again and
    // creates the manager a second time to start signed in.
    if (signedIn) {
        h.stored = sampleSession(h.now + 3600, std::nullopt);
        h.create();
    }
    // Creation and sign-out report events of their own; without this the comparison below would
    // see them too.
    h.events.clear();
    const qsizetype sent = h.network.requests.size(); // the sign-out's, for its revocation
    // The call goes through h.manager, because m was bound before the second create() of the
    // signed-in row.
    QCoro::waitFor(h.manager->refreshTokens());
    QCOMPARE(h.events, list({error(noRefreshToken)}));
    // One turn of the event loop lets a request that was only queued go out, so the count below
    // would catch it.
    QCoreApplication::processEvents();
    QCOMPARE(h.network.requests.size(), sent);
}

// The token answer holds nothing but an access token. The refresh token, the ID token and its
// claims must then come from the old session, while the lifetime falls back to 3600 s.
void TestManagerRefresh::refreshKeepsWhatTheAnswerLacks()
{
    ManagerHarness h;
    const AuthSession old = sampleSession(h.now + 3600);
    h.stored = old;
    OIDCAuthManager &m = h.create();
    h.network.route(token(), okAnswer(R"({"access_token":"access-2"})"));
    // The fraction and the shift show which clock reading the expiry is counted from: the old
    // session ends at now + 3600, the new one must end at now + 3610.75.
    const double answered = h.now + 10.75;
    h.userinfoAnswers("plain text", answered);
    LogCapture log;

    QCoro::waitFor(m.refreshTokens());

    // The order matters: the session is saved before it is published, and success is reported only
    // after both. Busy frames the whole run, so it is switched off last.
    QCOMPARE(h.events, list({QStringLiteral("busy:true"), QStringLiteral("discovery"), QStringLiteral("save"),
                             QStringLiteral("session:present"), status(refreshSucceeded), QStringLiteral("busy:false")}));
    const AuthSession s = *m.session();
    QCOMPARE(h.stored, m.session());
    QCOMPARE(s.accessToken, QStringLiteral("access-2"));
    QCOMPARE(s.refreshToken, old.refreshToken);
    QCOMPARE(s.idToken, old.idToken);
    QCOMPARE(s.idTokenClaimsJSON, old.idTokenClaimsJSON); // kept as it was, not rendered anew
    QCOMPARE(s.expiresAt.unixSeconds(), answered + 3600);
    // A userinfo body that is not JSON does not fail the refresh; its text is kept unchanged.
    QCOMPARE(s.userInfoJSON, QStringLiteral("plain text"));
    QCOMPARE(m.errorMessage(), std::nullopt);
    QCOMPARE(log.lines(), QStringList());

    // The grant sent: the stored refresh token, no scope.
    const RecordedRequest grant = h.network.requests[1];
    QCOMPARE(formValue(grant.body, "grant_type"), QStringLiteral("refresh_token"));
    QCOMPARE(formValue(grant.body, "refresh_token"), QStringLiteral("refresh-0"));
}

// The opposite case to the test above: the answer brings a value for each token and a lifetime,
// and the new session must take them over instead of the old ones.
void TestManagerRefresh::refreshAdoptsNewTokens()
{
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    OIDCAuthManager &m = h.create();
    // A new ID token with another nonce than the sign-in's: no nonce check on refresh.
    const QString newIDToken = idToken(claims(QStringLiteral("some-other-nonce"), h.now + 7200));
    h.network.route(token(), okAnswer(json(QJsonObject{{QStringLiteral("access_token"), QStringLiteral("access-2")},
                                                                      {QStringLiteral("refresh_token"), QStringLiteral("refresh-2")},
                                                                      {QStringLiteral("id_token"), newIDToken},
                                                                      {QStringLiteral("expires_in"), 600}})));
    h.userinfoAnswers(R"({"sub":"user-1"})", h.now + 3);
    QCoro::waitFor(m.refreshTokens());

    const AuthSession s = *m.session();
    QCOMPARE(s.refreshToken, std::optional(QStringLiteral("refresh-2")));
    QCOMPARE(s.idToken, newIDToken);
    QVERIFY(s.idTokenClaimsJSON.contains(QStringLiteral("some-other-nonce")));
    // h.now is read after the refresh here, whereas the test above worked out its time beforehand.
    // The lifetime runs from the clock at the userinfo answer, so expires_in 600 ends 600 s after
    // that moment, not after the start of the refresh.
    QCOMPARE(s.expiresAt.unixSeconds(), h.now + 600);
    QCOMPARE(m.statusMessage(), std::optional(refreshSucceeded));
}

// Crosses the kind of ID token in the answer with the age of the kept one and the subject in
// userinfo. The age is subtracted from now: -600 gives a token good for ten more minutes, 61 one
// that ended 61 s ago.
void TestManagerRefresh::answerIDToken_data()
{
    QTest::addColumn<AnswerIDToken>("answerIDToken");
    QTest::addColumn<double>("oldTokenAge"); // seconds since the session's ID token's exp
    QTest::addColumn<QByteArray>("userinfoBody");
    QTest::addColumn<QString>("errorText");  // null: the refresh succeeds

    // A default-constructed QString is null, which is what errorText.isNull() asks for. An empty
    // literal is not null and would be taken as an expected error.
    const QString succeeds;
    const QByteArray sameUser = R"({"sub":"user-1"})";
    const QByteArray otherUser = otherUserInfo;
    const QString otherSubject = QStringLiteral("刷新令牌失败：Subject 不匹配");
    QTest::newRow("none, old token valid") << AnswerIDToken::none << -600.0 << sameUser << succeeds;
    // The age of a kept ID token does not stop a refresh, neither at 61 s nor at a day. A new
    // token that is just as old, 61 s past its exp, is refused in a row further down.
    QTest::newRow("none, old token expired 61 s ago") << AnswerIDToken::none << 61.0 << sameUser << succeeds;
    QTest::newRow("none, old token expired a day ago") << AnswerIDToken::none << 86400.0 << sameUser << succeeds;
    QTest::newRow("same sub, old token expired") << AnswerIDToken::sameSubject << 61.0 << sameUser << succeeds;
    QTest::newRow("other sub") << AnswerIDToken::otherSubject << -600.0 << sameUser << otherSubject;
    QTest::newRow("other sub, old token expired") << AnswerIDToken::otherSubject << 61.0 << sameUser << otherSubject;
    QTest::newRow("no sub") << AnswerIDToken::noSubject << -600.0 << sameUser << QStringLiteral("刷新令牌失败：ID Token 缺少 sub");
    QTest::newRow("new token expired") << AnswerIDToken::expired << -600.0 << sameUser << QStringLiteral("刷新令牌失败：ID Token 已过期");
    // The userinfo document must be about the session's user, whichever ID token it keeps; one
    // that names no user is taken as it is.
    QTest::newRow("none, userinfo of another user") << AnswerIDToken::none << -600.0 << otherUser << otherSubject;
    QTest::newRow("same sub, userinfo of another user") << AnswerIDToken::sameSubject << -600.0 << otherUser << otherSubject;
    // A `sub` that is there but no string is no more the session's user.
    QTest::newRow("none, userinfo sub a number") << AnswerIDToken::none << -600.0 << QByteArray(R"({"sub":12345})") << otherSubject;
    QTest::newRow("none, userinfo sub null") << AnswerIDToken::none << -600.0 << QByteArray(R"({"sub":null})") << otherSubject;
    QTest::newRow("none, userinfo sub an array")
        << AnswerIDToken::none << -600.0 << QByteArray(R"({"sub":["user-1"]})") << otherSubject;
    QTest::newRow("none, userinfo without sub")
        << AnswerIDToken::none << -600.0 << QByteArray(R"({"name":"测试用户"})") << succeeds;
}

// Builds the old session and the answer from the row, runs one refresh, then checks either the
// adopted session or exactly what a refused answer leaves behind.
void TestManagerRefresh::answerIDToken()
{
    QFETCH(AnswerIDToken, answerIDToken);
    QFETCH(double, oldTokenAge);
    QFETCH(QByteArray, userinfoBody);
    QFETCH(QString, errorText);

    ManagerHarness h;
    AuthSession old = sampleSession(h.now - oldTokenAge);
    // The claims text is rendered from the very ID token the session holds, so that "kept" and
    // "rendered from the new token" can be told apart below.
    old.idTokenClaimsJSON = OIDCAuthFlow::renderValue(PKCEHelper::decodeJWTPayload(old.idToken));
    h.stored = old;
    OIDCAuthManager &m = h.create();

    // Every answer rotates the refresh token.
    QJsonObject answer{{QStringLiteral("access_token"), QStringLiteral("access-2")},
                       {QStringLiteral("refresh_token"), QStringLiteral("refresh-2")}};
    // These claims are valid as they stand; the switch then spoils at most one of them, so each
    // refusal has a single cause.
    QJsonObject newClaims = claims(QStringLiteral("nonce-0"), h.now + 3600);
    switch (answerIDToken) {
    case AnswerIDToken::none:
    case AnswerIDToken::sameSubject:
        break;
    case AnswerIDToken::otherSubject:
        newClaims.insert(QStringLiteral("sub"), QStringLiteral("user-2"));
        break;
    case AnswerIDToken::noSubject:
        newClaims.remove(QStringLiteral("sub"));
        break;
    case AnswerIDToken::expired:
        newClaims.insert(QStringLiteral("exp"), h.now - 61);
        break;
    }
    const QString newIDToken = idToken(newClaims);
    // For none the member is left out altogether, not sent empty, and the token built above goes
    // unused.
    if (answerIDToken != AnswerIDToken::none)
        answer.insert(QStringLiteral("id_token"), newIDToken);
    h.network.route(token(), okAnswer(json(answer)));
    h.userinfoAnswers(userinfoBody);
    QCoro::waitFor(m.refreshTokens());

    if (errorText.isNull()) {
        QCOMPARE(m.errorMessage(), std::nullopt);
        QCOMPARE(m.statusMessage(), std::optional(refreshSucceeded));
        const AuthSession s = *m.session();
        QCOMPARE(h.stored, m.session());
        QCOMPARE(s.accessToken, QStringLiteral("access-2"));
        QCOMPARE(s.refreshToken, std::optional(QStringLiteral("refresh-2")));
        if (answerIDToken == AnswerIDToken::none) {
            // The session's ID token and its claims, exactly as they were.
            QCOMPARE(s.idToken, old.idToken);
            QCOMPARE(s.idTokenClaimsJSON, old.idTokenClaimsJSON);
        } else {
            QCOMPARE(s.idToken, newIDToken);
            QCOMPARE(s.idTokenClaimsJSON, OIDCAuthFlow::renderValue(newClaims));
        }
        return;
    }

    QCOMPARE(m.errorMessage(), std::optional(errorText));
    QCOMPARE(m.statusMessage(), std::nullopt);
    // An answer about another user (its ID token or its userinfo document) leaves nothing
    // behind, not even its refresh token; a rejected ID token that names no other user still
    // leaves the rotated refresh token.
    const bool rotationKept = answerIDToken == AnswerIDToken::expired || answerIDToken == AnswerIDToken::noSubject;
    AuthSession expected = old;
    if (rotationKept)
        expected.refreshToken = QStringLiteral("refresh-2");
    QCOMPARE(m.session(), std::optional(expected));
    QCOMPARE(h.stored, std::optional(expected));
    // A kept rotation is written exactly once. Where nothing is kept, the store must not be
    // touched, not even with equal contents.
    QCOMPARE(h.events.count(QStringLiteral("save")), rotationKept ? 1 : 0);
    // The userinfo document is fetched only when the ID token has let the answer through.
    const bool idTokenRefused = answerIDToken != AnswerIDToken::none && answerIDToken != AnswerIDToken::sameSubject;
    QCOMPARE(h.network.count(userinfo()), idTokenRefused ? 0 : 1);
}

void TestManagerRefresh::refreshFailures_data()
{
    QTest::addColumn<ScriptedAnswer>("tokenAnswer");
    QTest::addColumn<ScriptedAnswer>("userinfoAnswer");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<bool>("rotationKept"); // the answer's new refresh token replaces the spent one

    // The 400 row needs a userinfo answer only to fill its column: its error text comes from the
    // token endpoint.
    const ScriptedAnswer userinfoOK = okAnswer(R"({"sub":"user-1"})");
    const ScriptedAnswer userinfoClosed = transportFailure(QNetworkReply::RemoteHostClosedError, QStringLiteral("closed"));
    QTest::newRow("token endpoint 400")
        << httpAnswer(400, R"({"error":"invalid_grant","error_description":"grant revoked"})") << userinfoOK
        << QStringLiteral("刷新令牌失败：HTTP 400: {\"error\":\"invalid_grant\",\"error_description\":\"grant revoked\"}")
        << false;
    QTest::newRow("userinfo fails after a rotation")
        << okAnswer(R"({"access_token":"access-2","refresh_token":"refresh-2"})") << userinfoClosed
        << QStringLiteral("刷新令牌失败：closed") << true;
    // The sample session already holds refresh-0, so an answer repeating it changes nothing and
    // must cause no save.
    QTest::newRow("userinfo fails, refresh token not rotated")
        << okAnswer(R"({"access_token":"access-2","refresh_token":"refresh-0"})") << userinfoClosed
        << QStringLiteral("刷新令牌失败：closed") << false;
    QTest::newRow("userinfo fails, no refresh token in the answer")
        << okAnswer(R"({"access_token":"access-2"})") << httpAnswer(401, "revoked")
        << QStringLiteral("刷新令牌失败：HTTP 401: revoked") << false;
}

// Runs a refresh that fails at the token endpoint or at userinfo and compares the complete event
// list, the session and the store.
void TestManagerRefresh::refreshFailures()
{
    QFETCH(ScriptedAnswer, tokenAnswer);
    QFETCH(ScriptedAnswer, userinfoAnswer);
    QFETCH(QString, errorText);
    QFETCH(bool, rotationKept);

    ManagerHarness h;
    const AuthSession old = sampleSession(h.now + 600);
    h.stored = old;
    OIDCAuthManager &m = h.create();
    h.network.route(token(), tokenAnswer);
    h.network.route(userinfo(), userinfoAnswer);
    LogCapture log;
    QCoro::waitFor(m.refreshTokens());

    // The session stays as it was; a refresh token the provider rotated is kept in it, since
    // the one it replaced is spent.
    AuthSession expected = old;
    QStringList events{QStringLiteral("busy:true"), QStringLiteral("discovery")};
    // The rotated token is saved and published before the error is reported. For the first
    // userinfo row the list is busy:true, discovery, save, session:present, error, busy:false.
    if (rotationKept) {
        expected.refreshToken = QStringLiteral("refresh-2");
        events << QStringLiteral("save") << QStringLiteral("session:present");
    }
    events << error(errorText) << QStringLiteral("busy:false");
    QCOMPARE(h.events, events);
    QCOMPARE(m.session(), std::optional(expected));
    QCOMPARE(h.stored, std::optional(expected));
    QCOMPARE(m.statusMessage(), std::nullopt);
    QVERIFY(m.discovery()); // fetched for this refresh, and kept
    // A failed refresh writes nothing to the log; the user sees the error message only.
    QCOMPARE(log.lines(), QStringList());
}

void TestManagerRefresh::refusedDiscoveryDocument_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("errorText");
    QTest::newRow("another issuer") << QStringLiteral("issuer") << QStringLiteral("https://elsewhere.example")
                                    << QStringLiteral("刷新令牌失败：Issuer 不匹配: https://elsewhere.example");
    // The error names the offending member. Only the scheme of this one endpoint is changed, so
    // the document is refused although its token endpoint is untouched.
    QTest::newRow("userinfo endpoint in clear")
        << QStringLiteral("userinfo_endpoint") << userinfo().toString().replace(QStringLiteral("https:"), QStringLiteral("http:"))
        << QStringLiteral("刷新令牌失败：端点必须使用 HTTPS: userinfo_endpoint");
}

// Replaces one member of the otherwise valid discovery document and expects the refresh to end
// there, with the old session intact.
void TestManagerRefresh::refusedDiscoveryDocument()
{
    QFETCH(QString, member);
    QFETCH(QString, value);
    QFETCH(QString, errorText);
    ManagerHarness h;
    const AuthSession old = sampleSession(h.now + 600);
    h.stored = old;
    QJsonObject doc = QJsonDocument::fromJson(discoveryDocument()).object();
    doc.insert(member, value);
    h.network.route(OIDCConfig::discoveryURL(), okAnswer(json(doc)));
    OIDCAuthManager &m = h.create();
    QCoro::waitFor(m.refreshTokens());

    // Refused before any of its endpoints is used, and not kept.
    QCOMPARE(m.errorMessage(), std::optional(errorText));
    // The single request is the discovery itself, which means that the refresh token was never
    // sent.
    QCOMPARE(h.network.requests.size(), 1);
    QVERIFY(!m.discovery());
    QCOMPARE(m.session(), std::optional(old));
}

void TestManagerRefresh::signOutDuringRefresh_data()
{
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("userinfoFails");
    QTest::newRow("local") << false << false;
    QTest::newRow("global") << true << false;
    // With the session still present, a userinfo failure after a rotation saves refresh-2, as
    // refreshFailures shows. After a sign-out that rescue must not happen.
    QTest::newRow("local, then the refresh fails") << false << true;
}

// Stops a refresh between its token answer and its userinfo answer, signs out in that gap, then
// lets the refresh run to its end.
void TestManagerRefresh::signOutDuringRefresh()
{
    QFETCH(bool, global);
    QFETCH(bool, userinfoFails);
    ManagerHarness h;
    h.stored = sampleSession(h.now + 3600);
    OIDCAuthManager &m = h.create();
    h.network.route(token(), okAnswer(R"({"access_token":"access-2","refresh_token":"refresh-2"})"));
    if (userinfoFails)
        h.network.route(userinfo(), httpAnswer(401, "revoked"));
    else
        h.userinfoAnswers(R"({"sub":"user-1"})");
    // Holding the userinfo answer makes the overlap certain instead of a matter of timing.
    h.network.hold(userinfo());
    // Serves the global row: its sign-out page finishes at once with the post-logout address, so
    // signOutGlobal() can be awaited.
    h.web.answer = [](WebSessionDouble *s) { s->finish(QUrl(OIDCConfig::postLogoutRedirectURI)); };

    // The task is kept, not awaited, so that the sign-out can run meanwhile; it is awaited further
    // down, once the answer is released.
    auto refresh = m.refreshTokens();
    // Spins the event loop until the refresh has reached userinfo. Signing out earlier would test
    // a refresh that has not yet redeemed its token.
    QTRY_COMPARE(h.network.waiting(userinfo()), 1);
    if (global)
        QCoro::waitFor(m.signOutGlobal());
    else
        m.signOutLocal();
    // Taken now, since the sign-out may have set a status of its own, which the late refresh must
    // neither replace nor clear.
    const auto statusAfterSignOut = m.statusMessage();
    // From here on, a save or a published session can only stem from the refresh.
    h.events.clear();

    h.network.release(userinfo());
    QCoro::waitFor(refresh);

    // Nothing comes back: not into the store, not onto the screen; the outcome of a refresh
    // of a session that is gone is not reported either.
    QCOMPARE(m.session(), std::nullopt);
    QCOMPARE(h.stored, std::nullopt);
    QCOMPARE(m.statusMessage(), statusAfterSignOut);
    QCOMPARE(m.errorMessage(), std::nullopt);
    QVERIFY(!m.isBusy());
    QVERIFY(!h.events.contains(QStringLiteral("save")));
    QVERIFY(!h.events.contains(QStringLiteral("session:present")));
}

// A QCoreApplication is enough here: the tests need an event loop for waitFor and QTRY_COMPARE,
// but no GUI.
QTEST_GUILESS_MAIN(TestManagerRefresh)
#include "tst_manager_refresh.moc"
