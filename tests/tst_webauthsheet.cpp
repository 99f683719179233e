// SPDX-License-Identifier: MIT
#include "ContentView.h"
#include "FakeAuthManager.h"
#include "ScreenFixtures.h"
#include "WebAuthSheet.h"
#include "WebAuthTesting.h"
#include "SystemBrowserSession.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QWheelEvent>

#include <memory>

using namespace WebAuthTesting;

// The sheet a running browser session shows: where it is drawn, how it cancels, and, over
// the app's own screen, that nothing under it takes a click, a wheel turn or the keyboard
// focus until it has gone.
class TestWebAuthSheet : public QObject, protected SessionFixture
{
    Q_OBJECT

    /// The shown item of that name on the screen in m_window.
    QQuickItem *shown(const QString &name) const
    {
        for (QQuickItem *item : m_window->rootObject()->findChildren<QQuickItem *>(name)) {
            if (item->isVisible())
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
    void initTestCase() { ContentView::setUpPresentation(); }
    void init() { setUpFixture(); }
    void cleanup() { tearDownFixture(); }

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
        Outcome outcome;
        const qsizetype windowsBefore = QGuiApplication::topLevelWindows().size();
        auto [session, sheet] = startSession(outcome);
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
        Outcome outcome;
        auto [session, sheet] = startSession(outcome);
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
        for (int round = 0; round < 2; ++round) {
            Outcome outcome;
            const qsizetype windowsBefore = QGuiApplication::topLevelWindows().size();
            auto [session, sheet] = startSession(outcome);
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
        auto [session, sheet] = startSession(outcome);
        QVERIFY(sheet);
        session->cancel();
        QCOMPARE(outcome.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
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
        FakeAuthManager auth;
        if (signedIn)
            ScreenFixtures::signedIn(auth);
        QVERIFY(ContentView::load(*m_window, &auth));
        // Shorter than the column, so that the page scrolls.
        m_window->resize(430, 420);
        QTRY_VERIFY(qobject_cast<ContentViewRoot *>(m_window->rootObject())->framePresented());
        QQuickItem *target = shown(button);
        QVERIFY(target);
        QQuickItem *page = shown(QStringLiteral("page"));
        QVERIFY(page);
        QVERIFY(page->property("contentHeight").toReal() > page->height());
        target->forceActiveFocus(Qt::TabFocusReason);
        Outcome outcome;
        auto [session, layer] = startSession(outcome);
        QVERIFY(layer);
        QCOMPARE(layer->size(), QSizeF(m_window->size()));
        QVERIFY(layer->hasActiveFocus());

        // What a screen reader finds: a dialog of the window, its 取消 focused.
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(m_window.get());
        QAccessibleInterface *dialog = QAccessible::queryAccessibleInterface(layer);
        QVERIFY(window && dialog);
        QCOMPARE(dialog->role(), QAccessible::Dialog);
        QCOMPARE(dialog->text(QAccessible::Name), sheetTitle);
        QVERIFY(window->indexOfChild(dialog) >= 0);
        QAccessibleInterface *focused = window->focusChild();
        QVERIFY(focused);
        QCOMPARE(focused->text(QAccessible::Name), QStringLiteral("取消"));
        QCOMPARE(focused->role(), QAccessible::Button);

        auth.calls.clear();
        click(target);
        wheelDown(page);
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QTest::keyClick(m_window.get(), Qt::Key_Backtab);
        QTest::qWait(50);
        QCOMPARE(auth.calls, QStringList());
        QCOMPARE(page->property("contentY").toReal(), 0.0);
        QVERIFY(inside(m_window->activeFocusItem(), layer));
        QCOMPARE(outcome.calls, 0);

        // Escape cancels once; a second Escape, now reaching the screen, changes nothing.
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
        QTRY_COMPARE(visibleSheetCount(), 0);
        QCOMPARE(m_window->activeFocusItem(), target);
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        session->cancel();
        QTest::qWait(20);
        QCOMPARE(outcome.calls, 1);

        click(target);
        QCOMPARE(auth.calls, QStringList{operation});
        wheelDown(page);
        QTRY_VERIFY(page->property("contentY").toReal() > 0);
    }

    // With the keyboard alone: the focus on a card's button, Space starts the operation (the
    // manager is busy, the sign-in button disabled, while the page is open), Escape or 取消
    // (Space on it) ends the sheet, and the focus is back on that button: Tab goes on to the
    // control after it, not from the top of the screen. A global sign-out cancelled signs
    // out, and its button goes with the session card: the sign-in button, in its place, takes
    // the focus.
    void focusComesBack_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("signsOut");
        QTest::addColumn<QString>("focused");
        /// What Tab goes to next: empty for the control after the button, as before the sheet.
        QTest::addColumn<QString>("next");
        QTest::newRow("sign-in, Escape") << false << QStringLiteral("signInButton") << QStringLiteral("Escape") << false
                                         << QStringLiteral("signInButton") << QString();
        QTest::newRow("sign-in, 取消") << false << QStringLiteral("signInButton") << QStringLiteral("cancel") << false
                                       << QStringLiteral("signInButton") << QString();
        QTest::newRow("global sign-out, Escape") << true << QStringLiteral("signOutGlobalButton") << QStringLiteral("Escape")
                                                 << true << QStringLiteral("signInButton") << QStringLiteral("portalButton");
        QTest::newRow("global sign-out, 取消, still signed in") << true << QStringLiteral("signOutGlobalButton") << QStringLiteral("cancel")
                                                              << false << QStringLiteral("signOutGlobalButton") << QString();
    }
    void focusComesBack()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, button);
        QFETCH(QString, how);
        QFETCH(bool, signsOut);
        QFETCH(QString, focused);
        QFETCH(QString, next);
        FakeAuthManager auth;
        if (signedIn)
            ScreenFixtures::signedIn(auth);
        QVERIFY(ContentView::load(*m_window, &auth));
        m_window->resize(430, 900);
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        QTRY_VERIFY(qobject_cast<ContentViewRoot *>(m_window->rootObject())->framePresented());
        // Both cards built, as a moment after the first frame.
        QTRY_VERIFY(m_window->rootObject()->property("bothCards").toBool());

        QQuickItem *target = shown(button);
        QVERIFY(target);
        for (int i = 0; i < 30 && m_window->activeFocusItem() != target; ++i)
            QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QCOMPARE(m_window->activeFocusItem(), target);
        // The control after it, as Tab goes.
        QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QQuickItem *after = m_window->activeFocusItem();
        QVERIFY(after && after != target);
        QTest::keyClick(m_window.get(), Qt::Key_Backtab);
        QCOMPARE(m_window->activeFocusItem(), target);
        auth.calls.clear();
        QTest::keyClick(m_window.get(), Qt::Key_Space);
        QCOMPARE(auth.calls.size(), 1);
        // What the manager does: busy, then the page opens with its sheet.
        auth.setBusy(true);
        Outcome outcome;
        auto [session, layer] = startSession(outcome);
        QVERIFY(layer);
        QVERIFY(layer->hasActiveFocus());

        if (how == QLatin1String("Escape")) {
            QTest::keyClick(m_window.get(), Qt::Key_Escape);
        } else {
            QCOMPARE(m_window->activeFocusItem()->objectName(), QStringLiteral("cancelButton"));
            QTest::keyClick(m_window.get(), Qt::Key_Space);
        }
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.errorCode(), int(WebAuthenticationSessionError::canceledLogin));
        // The manager ends the operation after the session: signed out when a global sign-out
        // was cancelled, and no longer busy.
        if (signsOut)
            auth.signOut();
        auth.setBusy(false);
        QTRY_COMPARE(visibleSheetCount(), 0);
        const auto focusedName = [this] { return m_window->activeFocusItem() ? m_window->activeFocusItem()->objectName() : QString(); };
        QTRY_COMPARE(focusedName(), focused);
        QVERIFY(m_window->activeFocusItem()->isVisible());
        QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QCOMPARE(m_window->activeFocusItem(), next.isEmpty() ? after : shown(next));
    }
};

QTEST_MAIN(TestWebAuthSheet)
#include "tst_webauthsheet.moc"
