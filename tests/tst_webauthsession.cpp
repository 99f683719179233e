// SPDX-License-Identifier: MIT
#include "CallbackRoute.h"
#include "OIDCConfig.h"
#include "WebAuthSheet.h"
#include "WebAuthenticationSession.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>

#include <memory>

namespace {

const QString sheetTitle = QStringLiteral("正在浏览器中继续");

/// Plays the browser: records the pages it is asked to open and answers as told.
struct ScriptedBrowser {
    QList<QUrl> opened;
    bool starts = true;
    WebAuthenticationSession::URLOpener previous;

    ScriptedBrowser()
    {
        previous = WebAuthenticationSession::setURLOpener([this](const QUrl &url) {
            opened.append(url);
            return starts;
        });
    }
    ~ScriptedBrowser() { WebAuthenticationSession::setURLOpener(previous); }
};

struct FixedAnchor : WebAuthPresentationContextProviding {
    QWindow *window = nullptr;
    QWindow *presentationAnchor(WebAuthenticationSession *) override { return window; }
};

/// What the completion was called with.
struct Outcome {
    int calls = 0;
    std::optional<QUrl> url;
    std::exception_ptr error;

    WebAuthenticationSession::Completion completion()
    {
        return [this](std::optional<QUrl> callbackURL, std::exception_ptr e) {
            ++calls;
            url = std::move(callbackURL);
            error = std::move(e);
        };
    }
    int errorCode() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const WebAuthenticationSessionError &e) {
            return e.code();
        } catch (...) {
            return -1;
        }
        return 0;
    }
};

/// The shown sheets: layers over a Qt Quick window, or filling a window of their own.
QList<QQuickItem *> visibleSheets()
{
    QList<QQuickItem *> sheets;
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick || !quick->isVisible())
            continue;
        for (QQuickItem *item : quick->contentItem()->childItems()) {
            if (item->objectName() == QLatin1String("webAuthSheet") && item->isVisible())
                sheets.append(item);
        }
    }
    return sheets;
}

QQuickItem *visibleSheet()
{
    return visibleSheets().value(0);
}

qsizetype visibleSheetCount()
{
    return visibleSheets().size();
}

void clickCentre(QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, {}, centre.toPoint());
}

QUrl callbackURL(const QString &query = QStringLiteral("code=abc&state=xyz"))
{
    return QUrl(OIDCConfig::redirectURI + QLatin1Char('?') + query);
}

} // namespace

// The browser session's rules, with a scripted browser and the app's real callback route.
class TestWebAuthSession : public QObject
{
    Q_OBJECT

    std::unique_ptr<CallbackRoute> m_route;
    /// The app's kind of window: the sheet is a layer in it.
    std::unique_ptr<QQuickView> m_window;
    FixedAnchor m_anchor;

    std::unique_ptr<WebAuthenticationSession> makeSession(Outcome &outcome, const QString &scheme = OIDCConfig::appIdentifier)
    {
        auto session = std::make_unique<WebAuthenticationSession>(QUrl(QStringLiteral("https://localhost:18443/auth?x=1")),
                                                                  scheme, outcome.completion());
        session->setPresentationContextProvider(&m_anchor);
        return session;
    }

    void deliver(const QUrl &url) { Q_EMIT m_route->callbackReceived(url); }

private Q_SLOTS:
    void init()
    {
        m_route = std::make_unique<CallbackRoute>();
        QCOMPARE(m_route->listen(), CallbackRoute::ListenResult::listening);
        m_window = std::make_unique<QQuickView>();
        m_window->resize(400, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_anchor.window = m_window.get();
    }

    void cleanup()
    {
        QTRY_COMPARE(visibleSheetCount(), 0);
        m_route.reset();
        m_window.reset();
    }

    // A start that cannot show the page returns false, and nothing ever completes it.
    void refusedStart_data()
    {
        QTest::addColumn<bool>("browserStarts");
        QTest::addColumn<bool>("routeListens");
        QTest::addColumn<bool>("hasAnchor");
        QTest::addColumn<int>("code");
        QTest::newRow("browser does not start") << false << true << true << int(WebAuthenticationSessionError::browserUnavailable);
        QTest::newRow("no callback route") << true << false << true << int(WebAuthenticationSessionError::callbackRouteUnavailable);
        QTest::newRow("no window to present over") << true << true << false << int(WebAuthenticationSessionError::presentationContextNotProvided);
    }
    void refusedStart()
    {
        QFETCH(bool, browserStarts);
        QFETCH(bool, routeListens);
        QFETCH(bool, hasAnchor);
        QFETCH(int, code);
        ScriptedBrowser browser;
        browser.starts = browserStarts;
        if (!routeListens)
            m_route.reset();
        if (!hasAnchor)
            m_anchor.window = nullptr;

        Outcome outcome;
        auto session = makeSession(outcome);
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
        ScriptedBrowser browser;
        Outcome outcome;
        auto session = makeSession(outcome, sessionScheme);
        QVERIFY(session->start());
        QCOMPARE(browser.opened, QList<QUrl>{session->url()});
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
        ScriptedBrowser browser;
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

    // After the completion nothing counts: no second URL, no cancel, no second start.
    void reportsAfterCompletion()
    {
        ScriptedBrowser browser;
        Outcome outcome;
        auto session = makeSession(outcome);
        QVERIFY(session->start());
        QVERIFY(!session->start()); // already running
        QCOMPARE(int(session->startError()->code()), int(WebAuthenticationSessionError::presentationContextInvalid));
        QCOMPARE(browser.opened.size(), 1);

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
        ScriptedBrowser browser;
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
        ScriptedBrowser browser;
        std::unique_ptr<WebAuthenticationSession> session;
        int calls = 0;
        session = std::make_unique<WebAuthenticationSession>(QUrl(QStringLiteral("https://localhost:18443/auth")),
                                                             OIDCConfig::appIdentifier,
                                                             [&](std::optional<QUrl>, std::exception_ptr) {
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
        ScriptedBrowser browser;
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

    // While running, a modal layer over the anchor's screen, drawn by the anchor itself and
    // holding the keyboard focus; its button, clicked or pressed through the accessibility
    // interface, and Escape cancel once with code 1.
    void sheetCancels_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("click") << QStringLiteral("click");
        QTest::newRow("accessible press") << QStringLiteral("accessible press");
        QTest::newRow("Escape") << QStringLiteral("Escape");
    }
    void sheetCancels()
    {
        QFETCH(QString, how);
        ScriptedBrowser browser;
        Outcome outcome;
        auto session = makeSession(outcome);
        const qsizetype windowsBefore = QGuiApplication::topLevelWindows().size();
        QVERIFY(session->start());

        QQuickItem *sheet = visibleSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet->window(), m_window.get());
        QCOMPARE(QGuiApplication::topLevelWindows().size(), windowsBefore);
        QCOMPARE(sheet->size(), QSizeF(m_window->size()));
        QVERIFY(sheet->hasActiveFocus());
        QAccessibleInterface *dialog = QAccessible::queryAccessibleInterface(sheet);
        QVERIFY(dialog);
        QCOMPARE(dialog->role(), QAccessible::Dialog);
        QCOMPARE(dialog->text(QAccessible::Name), sheetTitle);
        auto *button = sheet->findChild<QQuickItem *>(QStringLiteral("cancelButton"));
        QVERIFY(button);
        QCOMPARE(button->property("text").toString(), QStringLiteral("取消"));
        QVERIFY(button->hasActiveFocus());

        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("取消"));
        for (const char *name : {"sheetTitle", "sheetMessage"}) {
            auto *label = sheet->findChild<QQuickItem *>(QLatin1String(name));
            QVERIFY(label);
            QAccessibleInterface *text = QAccessible::queryAccessibleInterface(label);
            QVERIFY(text);
            QCOMPARE(text->text(QAccessible::Name), label->property("text").toString());
            QVERIFY(!text->text(QAccessible::Name).isEmpty());
        }

        if (how == QLatin1String("accessible press")) {
            QVERIFY(accessible->actionInterface());
            accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        } else if (how == QLatin1String("Escape")) {
            QTest::keyClick(m_window.get(), Qt::Key_Escape);
        } else {
            clickCentre(button);
        }
        QTRY_COMPARE(outcome.calls, 1);
        QVERIFY(!outcome.url);
        QCOMPARE(outcome.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
        QCOMPARE(QLatin1String(WebAuthenticationSessionError::domain), QLatin1String("WebAuthenticationSessionErrorDomain"));
        QTRY_COMPARE(visibleSheetCount(), 0);

        session->cancel();
        deliver(callbackURL());
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QTest::qWait(20);
        QCOMPARE(outcome.calls, 1);
    }

    // Without a shown Qt Quick window to draw in, the sheet is a small window-modal dialog of
    // its own; closing it from the window manager also cancels.
    void closingSheetCancels()
    {
        QWindow plain;
        plain.resize(400, 600);
        plain.show();
        m_anchor.window = &plain;
        ScriptedBrowser browser;
        Outcome outcome;
        auto session = makeSession(outcome);
        QVERIFY(session->start());
        QQuickItem *sheet = visibleSheet();
        QVERIFY(sheet);
        QQuickWindow *own = sheet->window();
        QVERIFY(own && own != m_window.get());
        own->close();
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
        QTRY_COMPARE(visibleSheetCount(), 0);
    }

    // Over a shown Qt Quick window (a QQuickView, or a window declared in QML) the sheet is a
    // layer of that window, made in the window's own QML engine; no window is made for it.
    // Over a window without Qt Quick, or one not shown, it fills a window-modal dialog of its
    // own, centred over the anchor. Either way it cancels and goes, the next session shows a
    // sheet again, and the anchor's engine may go away afterwards.
    void sheetEngine_data()
    {
        QTest::addColumn<QString>("anchorKind");
        QTest::addColumn<bool>("layer");
        QTest::newRow("window without QML") << QStringLiteral("window") << false;
        QTest::newRow("QQuickView not shown") << QStringLiteral("hidden view") << false;
        QTest::newRow("QQuickView") << QStringLiteral("view") << true;
        QTest::newRow("window declared in QML") << QStringLiteral("qml") << true;
    }
    void sheetEngine()
    {
        QFETCH(QString, anchorKind);
        QFETCH(bool, layer);
        std::unique_ptr<QQmlEngine> qmlAnchorEngine;
        std::unique_ptr<QWindow> anchor;
        QQmlEngine *expectedEngine = nullptr;
        if (anchorKind.endsWith(QLatin1String("view"))) {
            auto view = std::make_unique<QQuickView>();
            expectedEngine = view->engine();
            anchor = std::move(view);
        } else if (anchorKind == QLatin1String("qml")) {
            qmlAnchorEngine = std::make_unique<QQmlEngine>();
            QQmlComponent component(qmlAnchorEngine.get());
            component.setData("import QtQuick\nWindow { width: 400; height: 600 }", QUrl());
            anchor.reset(qobject_cast<QQuickWindow *>(component.create()));
            QVERIFY(anchor);
            expectedEngine = qmlAnchorEngine.get();
        } else {
            anchor = std::make_unique<QWindow>();
        }
        anchor->setGeometry(100, 50, 400, 600);
        if (anchorKind != QLatin1String("hidden view"))
            anchor->show();
        m_anchor.window = anchor.get();

        // Readying the sheet ahead of the first session shows nothing and makes no window.
        const qsizetype windowsBeforePrepare = QGuiApplication::topLevelWindows().size();
        WebAuthSheet::prepare(anchor.get());
        QCOMPARE(QGuiApplication::topLevelWindows().size(), windowsBeforePrepare);
        if (auto *quick = qobject_cast<QQuickWindow *>(anchor.get()))
            QVERIFY(quick->contentItem()->childItems().isEmpty());

        ScriptedBrowser browser;
        for (int round = 0; round < 2; ++round) {
            Outcome outcome;
            auto session = makeSession(outcome);
            const qsizetype windowsBefore = QGuiApplication::topLevelWindows().size();
            QVERIFY(session->start());
            QQuickItem *sheet = visibleSheet();
            QVERIFY(sheet);
            QCOMPARE(visibleSheetCount(), 1);
            if (expectedEngine)
                QCOMPARE(qmlEngine(sheet), expectedEngine);
            else
                QVERIFY(qmlEngine(sheet));
            QQuickWindow *window = sheet->window();
            if (layer) {
                QCOMPARE(window, anchor.get());
                QCOMPARE(QGuiApplication::topLevelWindows().size(), windowsBefore);
            } else {
                QVERIFY(window && window != anchor.get());
                QCOMPARE(window->transientParent(), anchor.get());
                QCOMPARE(window->modality(), Qt::WindowModal);
                QCOMPARE(window->title(), sheetTitle);
                // Centred, give or take the rounding of odd sizes.
                QVERIFY((window->geometry().center() - anchor->geometry().center()).manhattanLength() <= 2);
            }
            QVERIFY(QTest::qWaitForWindowExposed(window));

            // The first round cancels with the button, the second completes with a URL.
            if (round == 0) {
                auto *button = sheet->findChild<QQuickItem *>(QStringLiteral("cancelButton"));
                QVERIFY(button);
                clickCentre(button);
                QTRY_COMPARE(outcome.calls, 1);
                QCOMPARE(outcome.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
            } else {
                deliver(callbackURL());
                QCOMPARE(outcome.calls, 1);
                QCOMPARE(outcome.url, std::optional<QUrl>(callbackURL()));
            }
            QTRY_COMPARE(visibleSheetCount(), 0);
        }

        // The anchor and its engine go; a session over another window still shows a sheet.
        anchor.reset();
        qmlAnchorEngine.reset();
        m_anchor.window = m_window.get();
        Outcome outcome;
        auto session = makeSession(outcome);
        QVERIFY(session->start());
        QVERIFY(visibleSheet());
        session->cancel();
        QCOMPARE(outcome.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
    }

    // A session dropped while it runs takes its sheet down and never completes.
    void destroyedWhileRunning()
    {
        ScriptedBrowser browser;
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
