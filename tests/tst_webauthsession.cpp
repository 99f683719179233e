// SPDX-License-Identifier: MIT
#include "CallbackRoute.h"
#include "LoopbackRedirectListener.h"
#include "OIDCConfig.h"
#include "WebAuthTesting.h"
#include "SystemBrowserSession.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace WebAuthTesting;

// The browser session's rules, with a scripted browser and the app's real callback route.
class TestWebAuthSession : public QObject, protected SessionFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init() { setUpFixture(); }
    void cleanup() { tearDownFixture(); }

    // A start that cannot show the page returns false, and nothing ever completes it.
    void refusedStart_data()
    {
        QTest::addColumn<bool>("browserStarts");
        QTest::addColumn<QString>("callbacks");
        QTest::addColumn<bool>("hasAnchor");
        QTest::addColumn<int>("code");
        const QString listening = QStringLiteral("listening");
        const int noRoute = int(WebAuthenticationSessionError::callbackRouteUnavailable);
        QTest::newRow("browser does not start") << false << listening << true << int(WebAuthenticationSessionError::browserUnavailable);
        QTest::newRow("no callback route") << true << QStringLiteral("route gone") << true << noRoute;
        QTest::newRow("route that does not listen") << true << QStringLiteral("route idle") << true << noRoute;
        QTest::newRow("system browser gone") << true << QStringLiteral("browser gone") << true << noRoute;
        QTest::newRow("no window to present over") << true << listening << false << int(WebAuthenticationSessionError::presentationContextNotProvided);
    }
    void refusedStart()
    {
        QFETCH(bool, browserStarts);
        QFETCH(QString, callbacks);
        QFETCH(bool, hasAnchor);
        QFETCH(int, code);
        m_browser.starts = browserStarts;
        if (callbacks == QLatin1String("route gone"))
            m_route.reset();
        // A route of the app that could not listen (the app then runs on without one).
        CallbackRoute idle(OIDCConfig::appIdentifier);
        if (callbacks == QLatin1String("route idle"))
            m_systemBrowser = std::make_unique<SystemBrowser>(&idle, m_browser.opener());
        if (!hasAnchor)
            m_anchor.window = nullptr;

        Outcome outcome;
        auto session = makeSession(outcome);
        if (callbacks == QLatin1String("browser gone"))
            m_systemBrowser.reset();
        QVERIFY(!session->start());
        QVERIFY(session->startError());
        QCOMPARE(int(session->startError()->code()), code);
        QVERIFY(!session->startError()->errorDescription().isEmpty());
        QCOMPARE(visibleSheetCount(), 0);

        // Later reports have no effect.
        session->cancel();
        if (m_route)
            deliver(callbackURL());
        QTest::qWait(50);
        QCOMPARE(outcome.calls, 0);
        QVERIFY(!session->start());
        QCOMPARE(int(session->startError()->code()), int(WebAuthenticationSessionError::presentationContextInvalid));
    }

    // Which URLs end a running session: its scheme in any case, at most 8 KiB.
    void callbackURLs_data()
    {
        QTest::addColumn<QString>("sessionScheme");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("taken");
        const QString app = OIDCConfig::appIdentifier;
        const QString prefix = app + QStringLiteral("://oauth/callback?code=");
        QTest::newRow("redirect URI") << app << callbackURL() << true;
        QTest::newRow("post-logout URI") << app << QUrl(OIDCConfig::postLogoutRedirectURI) << true;
        QTest::newRow("session scheme in capitals") << app.toUpper() << callbackURL() << true;
        QTest::newRow("https") << app << QUrl(QStringLiteral("https://localhost:18443/oauth/callback?code=abc")) << false;
        QTest::newRow("longer scheme") << app << QUrl(app + QStringLiteral("x://oauth/callback?code=abc")) << false;
        QTest::newRow("8192 bytes") << app << QUrl(prefix + QString(8192 - prefix.size(), QLatin1Char('a'))) << true;
        QTest::newRow("8193 bytes") << app << QUrl(prefix + QString(8193 - prefix.size(), QLatin1Char('a'))) << false;
    }
    void callbackURLs()
    {
        QFETCH(QString, sessionScheme);
        QFETCH(QUrl, url);
        QFETCH(bool, taken);
        Outcome outcome;
        auto session = makeSession(outcome, sessionScheme);
        QVERIFY(session->start());
        QCOMPARE(m_browser.opened, QList<QUrl>{session->url()});
        QVERIFY(visibleSheet());

        deliver(url);
        QCOMPARE(outcome.calls, taken ? 1 : 0);
        if (taken) {
            QCOMPARE(outcome.url, std::optional<QUrl>(url));
            QVERIFY(!outcome.error);
            QTRY_COMPARE(visibleSheetCount(), 0);
        } else {
            // Still running: the sheet stays, and the right URL still ends it.
            QVERIFY(visibleSheet());
            deliver(callbackURL());
            QCOMPARE(outcome.calls, 1);
            QCOMPARE(outcome.url, std::optional<QUrl>(callbackURL()));
        }
    }

    // A taken URL brings the app's window back to the front, away from the browser.
    void takenURLActivatesAnchor()
    {
        Outcome outcome;
        auto session = makeSession(outcome);
        QVERIFY(session->start());
        QWindow elsewhere; // stands in for the browser's window having the focus
        elsewhere.show();
        elsewhere.requestActivate();
        QTRY_COMPARE(QGuiApplication::focusWindow(), &elsewhere);

        deliver(callbackURL());
        QCOMPARE(outcome.calls, 1);
        QTRY_COMPARE(QGuiApplication::focusWindow(), m_window.get());
    }

    // A session of the loopback redirect takes the GET its listener receives, and brings the
    // app's window to the front as the scheme's callback does; a URL of its scheme that comes
    // through the app's callback socket is not its callback. It needs no callback socket.
    void loopbackSession()
    {
        LoopbackRedirectListener listener(RedirectRoute::Purpose::signIn);
        QVERIFY(listener.listen());
        Outcome outcome;
        auto session = m_systemBrowser->makeSession(QUrl(QStringLiteral("https://localhost:18443/auth?x=1")),
                                                    listener.callbackURLScheme(), &listener);
        session->setCompletion(outcome.completion());
        session->setPresentationContextProvider(&m_anchor);
        QVERIFY(session->start());
        QWindow elsewhere;
        elsewhere.show();
        elsewhere.requestActivate();
        QTRY_COMPARE(QGuiApplication::focusWindow(), &elsewhere);

        deliver(QUrl(listener.redirectURI() + QStringLiteral("?code=socket")));
        QTest::qWait(20);
        QCOMPARE(outcome.calls, 0);
        m_route.reset();

        QTcpSocket browser;
        browser.connectToHost(QHostAddress(QHostAddress::LocalHost), listener.port());
        QVERIFY(browser.waitForConnected(2000));
        browser.write("GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(listener.port())
                      + "\r\n\r\n");
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.url, std::optional(QUrl(listener.redirectURI() + QStringLiteral("?code=abc&state=xyz"))));
        QTRY_COMPARE(QGuiApplication::focusWindow(), m_window.get());
        QByteArray page;
        QTRY_VERIFY((page += browser.readAll()).startsWith("HTTP/1.1 200 OK"));

        LoopbackRedirectListener next(RedirectRoute::Purpose::signIn);
        QVERIFY(next.listen());
        Outcome without;
        auto second = m_systemBrowser->makeSession(QUrl(QStringLiteral("https://localhost:18443/auth?x=2")),
                                                   next.callbackURLScheme(), &next);
        second->setCompletion(without.completion());
        second->setPresentationContextProvider(&m_anchor);
        QVERIFY(second->start());
        second->cancel();
        QCOMPARE(without.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
    }

    // After the completion nothing counts: no second URL, no cancel, no second start.
    void reportsAfterCompletion()
    {
        Outcome outcome;
        auto session = makeSession(outcome);
        QVERIFY(session->start());
        QVERIFY(!session->start()); // already running
        QCOMPARE(int(session->startError()->code()), int(WebAuthenticationSessionError::presentationContextInvalid));
        QCOMPARE(m_browser.opened.size(), 1);

        deliver(callbackURL(QStringLiteral("code=first")));
        deliver(callbackURL(QStringLiteral("code=second")));
        session->cancel();
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.url, std::optional<QUrl>(callbackURL(QStringLiteral("code=first"))));
        QVERIFY(!session->start());
    }

    // A URL that arrives while no session runs has no effect on the next one.
    void urlWithoutSession()
    {
        deliver(callbackURL(QStringLiteral("code=early")));
        Outcome outcome;
        auto session = makeSession(outcome);
        QVERIFY(session->start());
        QTest::qWait(20);
        QCOMPARE(outcome.calls, 0);
        session->cancel();
        QCOMPARE(outcome.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
    }

    // The completion may drop the session it came from (the manager does).
    void completionDestroysSession()
    {
        std::unique_ptr<WebAuthenticationSession> session;
        int calls = 0;
        session = m_systemBrowser->makeSession(QUrl(QStringLiteral("https://localhost:18443/auth")), OIDCConfig::appIdentifier);
        session->setCompletion([&](std::optional<QUrl>, std::exception_ptr) {
            ++calls;
            session.reset();
        });
        session->setPresentationContextProvider(&m_anchor);
        QVERIFY(session->start());
        deliver(callbackURL());
        QCOMPARE(calls, 1);
        QVERIFY(!session);
        deliver(callbackURL());
        QCOMPARE(calls, 1);
    }

    // Two sessions at once: each URL ends one session, the newest first.
    void newestSessionTakesURL()
    {
        Outcome older, newer;
        auto first = makeSession(older);
        auto second = makeSession(newer);
        QVERIFY(first->start());
        QVERIFY(second->start());
        QCOMPARE(visibleSheetCount(), 2);

        deliver(callbackURL(QStringLiteral("code=1")));
        QCOMPARE(newer.calls, 1);
        QCOMPARE(older.calls, 0);
        deliver(callbackURL(QStringLiteral("code=2")));
        QCOMPARE(older.calls, 1);
        QCOMPARE(older.url, std::optional<QUrl>(callbackURL(QStringLiteral("code=2"))));
        QCOMPARE(newer.calls, 1);
    }

    // A session dropped while it runs takes its sheet down and never completes.
    void destroyedWhileRunning()
    {
        Outcome outcome;
        auto session = makeSession(outcome);
        QVERIFY(session->start());
        QCOMPARE(visibleSheetCount(), 1);
        session.reset();
        QTRY_COMPARE(visibleSheetCount(), 0);
        deliver(callbackURL());
        QCOMPARE(outcome.calls, 0);
    }
};

QTEST_MAIN(TestWebAuthSession)
#include "tst_webauthsession.moc"
