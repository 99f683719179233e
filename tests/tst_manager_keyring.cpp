// SPDX-License-Identifier: MIT
// The manager against the real secret store, in the throwaway keyring of the test wrapper.
#include "AppStartup.h"
#include "ManagerHarness.h"
#include "SecretStoreTesting.h"

#include <QTest>

using namespace ScriptedProvider;

class TestManagerKeyring : public QObject
{
    Q_OBJECT

    /// Allows what a KeePassXC with its default confirmations asks, as a person would.
    SecretStoreTesting::KeyringAnswerer m_answerer;

private Q_SLOTS:
    void initTestCase();
    void storeHoldsTheSessionBeforeItIsPublished();
    void signOutsEmptyTheStore_data();
    void signOutsEmptyTheStore();
};

void TestManagerKeyring::initTestCase()
{
    const AuthSession probe = sampleSession(1'700'000'000);
    AppStartup::sessionStore().save(probe);
    const bool roundTrips = AppStartup::sessionStore().load() == probe;
    // Cleared before the check, since a failing QVERIFY2 returns at once and would leave the probe
    // behind.
    AppStartup::sessionStore().clear();
    QVERIFY2(roundTrips, "the private keyring does not keep a session");
}

void TestManagerKeyring::storeHoldsTheSessionBeforeItIsPublished()
{
    ManagerHarness h;
    h.realStore = true;
    OIDCAuthManager &m = h.create();
    QCOMPARE(m.session(), std::nullopt);

    // What the store holds at the moment each new session is published.
    QList<std::optional<AuthSession>> storedWhenPublished;
    // The store is read inside the signal handler, so a save that came after the signal would show
    // up as an old or missing session. Sign-outs publish no session and are skipped.
    connect(&m, &OIDCAuthManager::sessionChanged, &m, [&] {
        if (m.session())
            storedWhenPublished.append(AppStartup::sessionStore().load());
    });

    h.signInPagesSucceed();
    h.tokenEndpointIssues();
    h.userinfoAnswers(R"({"sub":"user-1"})");
    QCoro::waitFor(m.signIn());
    QVERIFY(m.session());
    QCOMPARE(storedWhenPublished, QList({m.session()}));

    h.network.route(token(), okAnswer(R"({"access_token":"access-2"})"));
    QCoro::waitFor(m.refreshTokens());
    QCOMPARE(m.statusMessage(), std::optional(QStringLiteral("Refresh Token 刷新成功")));
    QCOMPARE(storedWhenPublished.size(), 2);
    QCOMPARE(storedWhenPublished.last(), m.session());

    // A new manager restores it; a sign-out removes it.
    const auto session = m.session();
    // The second manager has only the store to take the session from; the checks go through
    // h.manager from here, as m names the first one.
    h.create();
    QCOMPARE(h.manager->session(), session);
    QCoro::waitFor(h.manager->signOutLocal());
    QCOMPARE(AppStartup::sessionStore().load(), std::nullopt);
}

void TestManagerKeyring::signOutsEmptyTheStore_data()
{
    QTest::addColumn<bool>("global");
    QTest::newRow("local") << false;
    QTest::newRow("global, page does not start") << true;
}

// A sign-out while a refresh waits: the refresh's answer must not put the session back.
void TestManagerKeyring::signOutsEmptyTheStore()
{
    QFETCH(bool, global);
    ManagerHarness h;
    h.realStore = true;
    AppStartup::sessionStore().save(sampleSession(h.now + 3600));
    OIDCAuthManager &m = h.create();
    QVERIFY(m.session());

    h.network.route(token(), okAnswer(R"({"access_token":"access-2","refresh_token":"refresh-2"})"));
    h.userinfoAnswers(R"({"sub":"user-1"})");
    // The held token answer keeps the refresh unfinished until release(), so the sign-out is sure
    // to fall in the middle of it.
    h.network.hold(token());
    auto refresh = m.refreshTokens();
    QTRY_COMPARE(h.network.waiting(token()), 1);

    h.web.startResult = false;
    if (global)
        QCoro::waitFor(m.signOutGlobal());
    else
        QCoro::waitFor(m.signOutLocal());
    // Checked before the release and again after it: first that the sign-out itself empties the
    // store, then that the late access-2 is not saved.
    QCOMPARE(AppStartup::sessionStore().load(), std::nullopt);

    h.network.release(token());
    QCoro::waitFor(refresh);
    QCOMPARE(AppStartup::sessionStore().load(), std::nullopt);
    QCOMPARE(m.session(), std::nullopt);
    QVERIFY(!m.isBusy());
}

QTEST_GUILESS_MAIN(TestManagerKeyring)
#include "tst_manager_keyring.moc"
