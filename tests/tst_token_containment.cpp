// SPDX-License-Identifier: MIT
// The tokens of a real sign-in stay in the secret store: a sign-in, a refresh, a failed
// sign-in and a global sign-out against the local provider, with the real store, and then
// no token in the log, on stdout or stderr, in any file under HOME, the runtime folder or
// the temporary folder, in the screen's texts and accessible texts, or in the session the
// screen reads.
#include "AppStartup.h"
#include "ContentView.h"
#include "KeychainStore.h"
#include "LocalProvider.h"
#include "OIDCAuthManager.h"
#include "SecretStoreTesting.h"
#include "WebSessionDouble.h"

#include <QCoro/QCoroTask>

#include <QAccessible>
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryFile>
#include <QTest>
#include <QUrlQuery>

#include <cstdio>
#include <unistd.h>

namespace {

using SecretStoreTesting::OutputCapture;

QStringList g_messages;
QtMessageHandler g_previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_messages.append(message);
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

/// The files under `root` whose bytes hold `needle`.
QStringList filesContaining(const QString &root, const QByteArray &needle)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            found << file.fileName();
    }
    return found;
}

/// Every text property of the items under `item`, and every accessible name, description
/// and value of the screen's accessibility tree.
void collectItemTexts(QQuickItem *item, QStringList *texts)
{
    for (const char *name : {"text", "placeholderText"}) {
        const QVariant value = item->property(name);
        if (value.isValid())
            texts->append(value.toString());
    }
    for (QQuickItem *child : item->childItems())
        collectItemTexts(child, texts);
}

void collectAccessibleTexts(QAccessibleInterface *iface, QStringList *texts, int depth = 0)
{
    if (!iface || depth > 64)
        return;
    for (const QAccessible::Text kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value})
        texts->append(iface->text(kind));
    if (QAccessibleTextInterface *text = iface->textInterface())
        texts->append(text->text(0, text->characterCount()));
    for (int i = 0; i < iface->childCount(); ++i)
        collectAccessibleTexts(iface->child(i), texts, depth + 1);
}

} // namespace

class TestTokenContainment : public QObject
{
    Q_OBJECT

    LocalProvider m_provider;
    WebSessionScript m_web;
    /// Every token the store held during the test.
    QList<QByteArray> m_tokens;

    void rememberStoredTokens()
    {
        const std::optional<AuthSession> stored = AppStartup::sessionStore().load();
        QVERIFY(stored);
        m_tokens << stored->accessToken.toUtf8() << stored->idToken.toUtf8();
        if (stored->refreshToken)
            m_tokens << stored->refreshToken->toUtf8();
        // The ID token's signature alone is a secret-looking piece as well.
        m_tokens << stored->idToken.section(QLatin1Char('.'), 2).toUtf8();
    }

    QStringList leaksIn(const QStringList &texts) const
    {
        QStringList leaks;
        for (const QByteArray &token : m_tokens) {
            for (const QString &text : texts) {
                if (text.toUtf8().contains(token))
                    leaks << QStringLiteral("%1… in %2").arg(QString::fromUtf8(token.left(12)), text.left(80));
            }
        }
        return leaks;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_provider.start(), qPrintable(m_provider.errorString()));
        AppStartup::sessionStore().clear();
        ContentView::setUpPresentation();
    }

    void tokensStayInTheStore()
    {
        g_previousHandler = qInstallMessageHandler(recordMessage);
        auto stdoutCapture = std::make_unique<OutputCapture>(STDOUT_FILENO);
        auto stderrCapture = std::make_unique<OutputCapture>(STDERR_FILENO);

        QList<QUrl> callbacks;
        m_web.answer = [&](WebSessionDouble *session) {
            const QUrl end = m_provider.browse(session->url());
            callbacks << end;
            session->finish(end.isEmpty() ? std::nullopt : std::optional(end));
        };
        // The real secret store and HTTP session.
        OIDCAuthManager::Environment env = AppStartup::desktopEnvironment(nullptr);
        env.makeWebSession = m_web.factory();
        env.requestTimeoutMs = 10000;
        env.discoveryTimeoutMs = 10000;
        OIDCAuthManager manager(env);

        QCoro::waitFor(manager.probeServer());
        QCoro::waitFor(manager.signIn());
        QVERIFY2(manager.session(), qPrintable(manager.errorMessage().value_or(QString())));
        rememberStoredTokens();
        QCoro::waitFor(manager.refreshTokens());
        QCOMPARE(manager.errorMessage(), std::nullopt);
        rememberStoredTokens();

        // The screen, both tabs of the session card.
        QStringList screenTexts;
        {
            QQuickView view;
            QVERIFY(ContentView::load(view, &manager));
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            for (const int tab : {0, 1}) {
                view.rootObject()->setProperty("selectedTab", tab);
                QTest::qWait(50);
                collectItemTexts(view.rootObject(), &screenTexts);
                collectAccessibleTexts(QAccessible::queryAccessibleInterface(&view), &screenTexts);
            }
        }
        QVERIFY(screenTexts.join(QString()).contains(QStringLiteral("测试用户"))); // the walk saw the session card
        // What the screen is given of the session: the documents, the expiry and whether the
        // keychain holds it, no token.
        const QVariant sessionProperty = manager.property("session");
        const AuthScreenSession forScreen = sessionProperty.value<AuthScreenSession>();
        QVERIFY(forScreen.present());
        const QMetaObject *sessionType = sessionProperty.metaType().metaObject();
        QVERIFY(sessionType);
        QStringList members;
        for (int i = sessionType->propertyOffset(); i < sessionType->propertyCount(); ++i)
            members.append(QString::fromLatin1(sessionType->property(i).name()));
        QCOMPARE(members, (QStringList{QStringLiteral("present"), QStringLiteral("userInfoJSON"), QStringLiteral("idTokenClaimsJSON"),
                                       QStringLiteral("expiresAt"), QStringLiteral("stored")}));

        // A failed sign-in that logs: the first callback's code, replayed with the new state.
        const QUrl firstCallback = callbacks.value(0);
        m_web.answer = [firstCallback](WebSessionDouble *session) {
            QUrlQuery query(firstCallback);
            query.removeAllQueryItems(QStringLiteral("state"));
            query.addQueryItem(QStringLiteral("state"), QUrlQuery(session->url()).queryItemValue(QStringLiteral("state")));
            QUrl replay = firstCallback;
            replay.setQuery(query);
            session->finish(replay);
        };
        const AuthSession before = *manager.session();
        QCoro::waitFor(manager.signIn());
        QVERIFY2(manager.errorMessage().value_or(QString()).contains(QStringLiteral("invalid_grant")),
                 qPrintable(manager.errorMessage().value_or(QString())));
        QCOMPARE(manager.session(), std::optional(before));

        m_web.answer = [&](WebSessionDouble *session) { session->finish(m_provider.browse(session->url())); };
        QCoro::waitFor(manager.signOutGlobal());
        QCOMPARE(manager.statusMessage(), std::optional(QStringLiteral("已完成 Tarvo ID 全局单点登出")));

        const QByteArray out = stdoutCapture->finish();
        const QByteArray err = stderrCapture->finish();
        qInstallMessageHandler(g_previousHandler);
        QVERIFY(g_messages.join(QLatin1Char('\n')).contains(QStringLiteral("Sign-in failed: ")));

        QCOMPARE(m_tokens.size(), 8);
        QCOMPARE(leaksIn(g_messages), QStringList());
        QCOMPARE(leaksIn({QString::fromUtf8(out), QString::fromUtf8(err)}), QStringList());
        QCOMPARE(leaksIn(screenTexts), QStringList());
        QCOMPARE(leaksIn(QStringList{forScreen.userInfoJSON(), forScreen.idTokenClaimsJSON()}), QStringList());
        // HOME, the runtime folder and (see main) the temporary folder. The keyring's file
        // under HOME holds the session, encrypted.
        stdoutCapture.reset();
        stderrCapture.reset();
        QVERIFY(!QDir(qEnvironmentVariable("HOME") + QStringLiteral("/.local/share/keyrings")).entryList(QDir::Files).isEmpty());
        for (const QByteArray &token : std::as_const(m_tokens))
            QCOMPARE(filesContaining(qEnvironmentVariable("TARVOID_TEST_HOME"), token), QStringList());
    }
};

int main(int argc, char **argv)
{
    // This process and the ones it starts put their temporary files into the test's throwaway
    // folder, where the test looks for tokens.
    const QString temporary = qEnvironmentVariable("TARVOID_TEST_HOME") + QStringLiteral("/tmp");
    if (!qEnvironmentVariableIsSet("TARVOID_TEST_HOME") || !QDir().mkpath(temporary)) {
        std::fprintf(stderr, "run this test through tests/support/isolated\n");
        return 1;
    }
    qputenv("TMPDIR", QFile::encodeName(temporary));
    QGuiApplication app(argc, argv);
    TestTokenContainment test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_token_containment.moc"
