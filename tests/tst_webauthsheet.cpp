// SPDX-License-Identifier: MIT
#include "CallbackRoute.h"
#include "ContentView.h"
#include "FakeAuthManager.h"
#include "OIDCConfig.h"
#include "ScreenFixtures.h"
#include "WebAuthenticationSession.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QWheelEvent>

#include <memory>

namespace {

struct FixedAnchor : WebAuthPresentationContextProviding {
    QWindow *window = nullptr;
    QWindow *presentationAnchor(WebAuthenticationSession *) override { return window; }
};

/// How often the session completed, and whether the last time was a cancellation.
struct Outcome {
    int calls = 0;
    bool cancelled = false;

    WebAuthenticationSession::Completion completion()
    {
        return [this](std::optional<QUrl>, std::exception_ptr error) {
            ++calls;
            cancelled = false;
            try {
                if (error)
                    std::rethrow_exception(error);
            } catch (const WebAuthenticationSessionError &e) {
                cancelled = e.code() == WebAuthenticationSessionError::canceledLogin;
            } catch (...) {
            }
        };
    }
};

} // namespace

// The browser sheet over the app's own screen, as the app shows it while a page is open in
// the browser: nothing under it takes a click, a wheel turn or the keyboard focus, assistive
// technology finds a dialog with the focus on 取消, Escape cancels once, and then the screen
// underneath answers again.
class TestWebAuthSheet : public QObject
{
    Q_OBJECT

    std::unique_ptr<CallbackRoute> m_route;
    std::unique_ptr<FakeAuthManager> m_auth;
    std::unique_ptr<QQuickView> m_window;
    FixedAnchor m_anchor;
    WebAuthenticationSession::URLOpener m_previousOpener;

    QQuickItem *shown(const QString &name) const
    {
        for (QQuickItem *item : m_window->rootObject()->findChildren<QQuickItem *>(name)) {
            if (item->isVisible())
                return item;
        }
        return nullptr;
    }

    QQuickItem *sheet() const
    {
        for (QQuickItem *item : m_window->contentItem()->childItems()) {
            if (item->objectName() == QLatin1String("webAuthSheet") && item->isVisible())
                return item;
        }
        return nullptr;
    }

    void click(QQuickItem *item)
    {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QVERIFY(QRectF(QPointF(), QSizeF(m_window->size())).contains(centre));
        QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    void wheelDown(QQuickItem *over)
    {
        const QPointF position = over->mapToScene(QPointF(over->width() / 2, over->height() / 2));
        QWheelEvent event(position, m_window->mapToGlobal(position), QPoint(), QPoint(0, -240), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // After the test's clicks in time, as the page's flick reckons with them.
        QTest::lastMouseTimestamp += 1000;
        event.setTimestamp(ulong(QTest::lastMouseTimestamp));
        QGuiApplication::sendEvent(m_window.get(), &event);
    }

    static bool inside(QQuickItem *item, QQuickItem *ancestor)
    {
        for (; item; item = item->parentItem()) {
            if (item == ancestor)
                return true;
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        ContentView::setUpPresentation();
        m_previousOpener = WebAuthenticationSession::setURLOpener([](const QUrl &) { return true; });
    }

    void cleanupTestCase() { WebAuthenticationSession::setURLOpener(m_previousOpener); }

    void init()
    {
        m_route = std::make_unique<CallbackRoute>();
        QCOMPARE(m_route->listen(), CallbackRoute::ListenResult::listening);
        m_auth = std::make_unique<FakeAuthManager>();
        m_window = std::make_unique<QQuickView>();
        QVERIFY(ContentView::load(*m_window, m_auth.get()));
        // Shorter than the column, so that the page scrolls.
        m_window->resize(430, 420);
        m_anchor.window = m_window.get();
    }

    void cleanup()
    {
        m_window.reset();
        m_auth.reset();
        m_route.reset();
    }

    // Under the sheet a card's button and the reload button take no click, the page no wheel
    // turn, and Tab does not leave the sheet; after Escape the same click starts the operation
    // and the same turn scrolls.
    void coversTheScreen_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("operation");
        QTest::newRow("sign-in card") << false << QStringLiteral("signInButton") << QStringLiteral("signIn");
        QTest::newRow("session card") << true << QStringLiteral("signOutGlobalButton") << QStringLiteral("signOutGlobal");
        QTest::newRow("navigation bar") << false << QStringLiteral("reloadButton") << QStringLiteral("probe");
    }
    void coversTheScreen()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, button);
        QFETCH(QString, operation);
        if (signedIn)
            ScreenFixtures::signedIn(*m_auth);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTRY_VERIFY(m_window->rootObject()->property("framePresented").toBool());
        QQuickItem *target = shown(button);
        QVERIFY(target);
        QQuickItem *page = shown(QStringLiteral("page"));
        QVERIFY(page);
        QVERIFY(page->property("contentHeight").toReal() > page->height());
        target->forceActiveFocus(Qt::TabFocusReason);

        Outcome outcome;
        WebAuthenticationSession session(QUrl(QStringLiteral("https://localhost:18443/auth")), OIDCConfig::appIdentifier,
                                         outcome.completion());
        session.setPresentationContextProvider(&m_anchor);
        QVERIFY(session.start());
        QQuickItem *layer = sheet();
        QVERIFY(layer);
        QCOMPARE(layer->size(), QSizeF(m_window->size()));
        QVERIFY(layer->hasActiveFocus());

        // What a screen reader finds: a dialog of the window, its 取消 focused.
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(m_window.get());
        QAccessibleInterface *dialog = QAccessible::queryAccessibleInterface(layer);
        QVERIFY(window && dialog);
        QCOMPARE(dialog->role(), QAccessible::Dialog);
        QCOMPARE(dialog->text(QAccessible::Name), QStringLiteral("正在浏览器中继续"));
        QVERIFY(window->indexOfChild(dialog) >= 0);
        QAccessibleInterface *focused = window->focusChild();
        QVERIFY(focused);
        QCOMPARE(focused->text(QAccessible::Name), QStringLiteral("取消"));
        QCOMPARE(focused->role(), QAccessible::Button);

        m_auth->calls.clear();
        click(target);
        wheelDown(page);
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QTest::keyClick(m_window.get(), Qt::Key_Backtab);
        QTest::qWait(50);
        QCOMPARE(m_auth->calls, QStringList());
        QCOMPARE(page->property("contentY").toReal(), 0.0);
        QVERIFY(inside(m_window->activeFocusItem(), layer));
        QCOMPARE(outcome.calls, 0);

        // Escape cancels once; a second Escape, now reaching the screen, changes nothing.
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QTRY_COMPARE(outcome.calls, 1);
        QVERIFY(outcome.cancelled);
        QTRY_VERIFY(!sheet());
        QCOMPARE(m_window->activeFocusItem(), target);
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        session.cancel();
        QTest::qWait(20);
        QCOMPARE(outcome.calls, 1);

        click(target);
        QCOMPARE(m_auth->calls, QStringList{operation});
        wheelDown(page);
        QTRY_VERIFY(page->property("contentY").toReal() > 0);
    }
};

QTEST_MAIN(TestWebAuthSheet)
#include "tst_webauthsheet.moc"
