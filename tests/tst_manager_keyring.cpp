// SPDX-License-Identifier: MIT
// The manager against the real secret store, in the throwaway keyring of the test wrapper.
#include "ManagerHarness.h"

#include <QTest>

using namespace ScriptedProvider;

class TestManagerKeyring : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void storeHoldsTheSessionBeforeItIsPublished();
};

void TestManagerKeyring::initTestCase()
{
    const AuthSession probe = sampleSession(1'700'000'000);
    KeychainStore::save(probe);
    const bool roundTrips = KeychainStore::load() == probe;
    KeychainStore::clear();
    if (!roundTrips)
        QSKIP("the secret store keeps nothing in this build");
}

void TestManagerKeyring::storeHoldsTheSessionBeforeItIsPublished()
{
    ManagerHarness h;
    h.realStore = true;
    OIDCAuthManager &m = h.create();
    QCOMPARE(m.session(), std::nullopt);

    // What the store holds at the moment each new session is published.
    QList<std::optional<AuthSession>> storedWhenPublished;
    connect(&m, &OIDCAuthManager::sessionChanged, &m, [&] {
        if (m.session())
            storedWhenPublished.append(KeychainStore::load());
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
    h.create();
    QCOMPARE(h.manager->session(), session);
    h.manager->signOutLocal();
    QCOMPARE(KeychainStore::load(), std::nullopt);
}

QTEST_GUILESS_MAIN(TestManagerKeyring)
#include "tst_manager_keyring.moc"
