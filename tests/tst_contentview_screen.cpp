// SPDX-License-Identifier: MIT
#include "ContentView.h"
#include "OIDCConfig.h"
#include "ScreenFixtures.h"
#include "ScreenTesting.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

/// How a test presses a button.
enum class ButtonInput { Click, ReleasedOff, DraggedBackOn, Disabled, TabThenSpace, ClickThenSpace, GivenFocusThenSpace };
// Registering the enum with the meta-type system lets addColumn and QFETCH carry its values
// through QVariant in buttonInput.
Q_DECLARE_METATYPE(ButtonInput)

// The screen driven by a stand-in manager: which cards and banners are shown in which
// order, what they say, which buttons are enabled and which operation each one starts.
class TestContentViewScreen : public QObject, protected ScreenTestFixture
{
    Q_OBJECT

public Q_SLOTS:
    // The handler is looked up by name through the meta-object, so this must stay a slot taking
    // one QUrl. It is public because Qt Test runs private slots as test functions.
    void openURL(const QUrl &url) { m_openedURLs.append(url); }

private Q_SLOTS:
    void initTestCase()
    {
        ContentView::setUpPresentation();
        // From here on, https links opened through QDesktopServices land in openURL instead of a
        // browser, so tests can check them in m_openedURLs. Other schemes are not redirected.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openURL");
    }

    void cleanupTestCase()
    {
        // The handler refers to this object, so it is removed once the last test has run.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // Runs before each test function and each data row, so no test sees the manager or screen
    // state left by another.
    void init()
    {
        setUpScreen();
        // One object serves all the tests, so URLs recorded earlier would otherwise add to counts
        // such as the single one busySignInCard expects.
        m_openedURLs.clear();
    }

    // Runs even when a check has failed and returned early from the test, so the tests themselves
    // need no teardown at their end.
    void cleanup() { tearDownScreen(); }

    void signedOutColumn()
    {
        show();
        QCOMPARE(m_auth->calls, QStringList{QStringLiteral("probe")}); // on appear
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("signInCard"), QStringLiteral("configCard")}));
        verifySpacing(16);
        // The document box belongs to the signed-in state and must not be found while there is no
        // session.
        QVERIFY(!find(QStringLiteral("jsonBox")));

        QQuickItem *card = loaded(QStringLiteral("signInCard"));
        QCOMPARE(texts(card), (QStringList{QStringLiteral("原生 iOS Passkey 登录"), ContentView::signInDescription()}));
        QQuickItem *signIn = find(QStringLiteral("signInButton"));
        QCOMPARE(signIn->property("text").toString(), QStringLiteral("使用 Tarvo ID 通行密钥登录"));
        QVERIFY(signIn->isEnabled());
        QVERIFY(shownOfType(signIn, "Symbol"));
        QVERIFY(!shownOfType(signIn, "Spinner"));
        QQuickItem *portal = find(QStringLiteral("portalButton"));
        QCOMPARE(portal->property("text").toString(), ContentView::portalButtonText());

        click(signIn);
        click(portal);
        // The list is compared whole, so it also shows that the portal click starts no operation
        // on the manager; that click is seen only in m_openedURLs.
        QCOMPARE(m_auth->calls, (QStringList{QStringLiteral("probe"), QStringLiteral("signIn")}));
        QCOMPARE(m_openedURLs, QList<QUrl>{OIDCConfig::portalURL()});
    }

    void busySignInCard()
    {
        // The busy state is set before the screen is shown, so the card has to come up in it
        // rather than change to it.
        ScreenFixtures::busy(*m_auth);
        show();
        QQuickItem *signIn = find(QStringLiteral("signInButton"));
        QCOMPARE(signIn->property("text").toString(), QStringLiteral("正在认证..."));
        QVERIFY(!signIn->isEnabled());
        QVERIFY(shownOfType(signIn, "Spinner"));
        QVERIFY(!shownOfType(signIn, "Symbol"));
        QQuickItem *portal = find(QStringLiteral("portalButton"));
        // Being busy blocks signing in only; the portal link does not depend on the manager's
        // work.
        QVERIFY(portal->isEnabled());

        // Neither a click nor a screen reader's press reaches a disabled button.
        m_auth->calls.clear();
        click(signIn);
        pressAccessibly(signIn);
        QVERIFY(m_auth->calls.isEmpty());
        // A screen reader is told through the description that the button is unavailable. The
        // description must be empty again once the button is enabled.
        QCOMPARE(accessible(signIn)->text(QAccessible::Description), QStringLiteral("不可用"));
        pressAccessibly(portal);
        // Exactly one URL: the accessible press on the portal button opened it, and the two tries
        // on the disabled button opened none.
        QCOMPARE(m_openedURLs.size(), 1);

        // The items found above are used again on purpose: the same button must update in place
        // when the work ends.
        m_auth->setBusy(false);
        QCOMPARE(signIn->property("text").toString(), QStringLiteral("使用 Tarvo ID 通行密钥登录"));
        QVERIFY(accessible(signIn)->text(QAccessible::Description).isEmpty());
        pressAccessibly(signIn);
        // The calls were cleared before the rejected presses, so a single entry also proves that
        // none of those was kept and run later.
        QCOMPARE(m_auth->calls, QStringList{QStringLiteral("signIn")});
    }

    void banners()
    {
        m_auth->setErrorMessage(ScreenFixtures::refreshFailure);
        m_auth->setStatusMessage(ScreenFixtures::signInSuccess);
        show();
        // With both messages set, the error comes before the status, and both sit between the
        // header and the main card.
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("errorBanner"), QStringLiteral("statusBanner"),
                                               QStringLiteral("signInCard"), QStringLiteral("configCard")}));
        verifySpacing(16);
        QQuickItem *error = loaded(QStringLiteral("errorBanner"));
        QQuickItem *status = loaded(QStringLiteral("statusBanner"));
        QCOMPARE(texts(error), QStringList{ScreenFixtures::refreshFailure});
        QCOMPARE(texts(status), QStringList{ScreenFixtures::signInSuccess});
        ContentViewStyle *style = this->style();
        QCOMPARE(error->property("tint").value<QColor>(), style->red());
        QCOMPARE(status->property("tint").value<QColor>(), style->green());

        // An absent message leaves no gap; an empty one is still a message.
        m_auth->setErrorMessage(QString());
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("statusBanner"),
                                               QStringLiteral("signInCard"), QStringLiteral("configCard")}));
        verifySpacing(16);
        // QString() is null, while this literal is empty but not null. The banner's visibility
        // must therefore follow whether the message is null, not whether it has any characters.
        m_auth->setErrorMessage(QStringLiteral(""));
        QVERIFY(find(QStringLiteral("errorBanner"))->isVisible());
    }

    void longMessageWraps()
    {
        m_auth->setStatusMessage(QStringLiteral("本地会话已清除（SSO 登出响应：").repeated(8) + QStringLiteral("）"));
        show();
        QQuickItem *banner = loaded(QStringLiteral("statusBanner"));
        QQuickItem *column = find(QStringLiteral("column"));
        QCOMPARE(banner->width(), column->width());
        // This relies on the text being the first child item of the banner; putting another item
        // before it would make the checks below measure the wrong one.
        QQuickItem *label = banner->childItems().constFirst();
        QVERIFY(label->property("lineCount").toInt() > 2);
        // The banner grows with its text, adding 24 pixels of padding in total: a label 60 pixels
        // high gives a banner of 84.
        QCOMPARE(banner->height(), label->height() + 24);
        QVERIFY(label->property("truncated").toBool() == false);
    }

    void sessionCard()
    {
        m_auth->setProbeState(ServerProbeState::online(12));
        show();
        // Measured while signed out and without banners, to check below that the session card
        // takes exactly the place of the sign-in card.
        const qreal mainCardY = find(QStringLiteral("signInCard"))->y();
        ScreenFixtures::signedIn(*m_auth);
        // The signedIn fixture leaves a status message. Its banner would push the card down and
        // spoil the comparison with mainCardY, so it is cleared first.
        m_auth->setStatusMessage(QString());
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("sessionCard"), QStringLiteral("configCard")}));
        QCOMPARE(find(QStringLiteral("sessionCard"))->y(), mainCardY);
        QVERIFY(!find(QStringLiteral("signInButton")));

        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("林晓雨"));
        QCOMPARE(textOf(QStringLiteral("summarySubtitle")), QStringLiteral("用户名: xiaoyu · 邮箱: lin.xiaoyu@example.com"));
        // The expected text comes from the same function the screen is meant to use, so this
        // checks that the right time is passed on and shown, not how it is formatted.
        QCOMPARE(textOf(QStringLiteral("expiryLine")), ContentView::expiryLine(ScreenFixtures::expiresAt()));
        QCOMPARE(find(QStringLiteral("keychainBadge"))->property("text").toString(), QStringLiteral("已保存 Keychain"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), ScreenFixtures::userInfoJSON());
        // A session whose save failed has no badge, and its summary takes the row.
        QQuickItem *badge = find(QStringLiteral("keychainBadge"));
        QVERIFY(badge->isVisible());
        // Taken while the badge still shares the row, as the width to beat once it is gone.
        const qreal titleWidth = find(QStringLiteral("summaryTitle"))->width();
        m_auth->signIn(ScreenFixtures::userInfoJSON(), QStringLiteral("{}"), ScreenFixtures::expiresAt(), false);
        // QTRY_VERIFY keeps handling events until the condition holds, so the badge may disappear
        // a little after the manager's change.
        QTRY_VERIFY(!badge->isVisible());
        QVERIFY(find(QStringLiteral("summaryTitle"))->width() > titleWidth);
        // Leaving out the last argument reports a session that was saved, which brings the badge
        // back.
        m_auth->signIn(ScreenFixtures::userInfoJSON(), ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        QTRY_VERIFY(badge->isVisible());

        QQuickItem *refresh = find(QStringLiteral("refreshButton"));
        QQuickItem *local = find(QStringLiteral("signOutLocalButton"));
        QQuickItem *global = find(QStringLiteral("signOutGlobalButton"));
        QCOMPARE(refresh->property("text").toString(), QStringLiteral("刷新 Token"));
        QCOMPARE(local->property("text").toString(), QStringLiteral("仅退出本地"));
        QCOMPARE(global->property("text").toString(), QStringLiteral("全局单点登出 (SSO Logout)"));
        // The two buttons have different texts but must be equally wide.
        QCOMPARE(refresh->width(), local->width());

        // While busy only the refresh button is disabled.
        m_auth->setBusy(true);
        QVERIFY(!refresh->isEnabled());
        QVERIFY(local->isEnabled());
        QVERIFY(global->isEnabled());
        m_auth->calls.clear();
        click(refresh);
        click(local);
        click(global);
        // All three buttons were clicked, but the refresh left no entry. Both ways of signing out
        // stay available during a running operation.
        QCOMPARE(m_auth->calls, (QStringList{QStringLiteral("signOutLocal"), QStringLiteral("signOutGlobal")}));
        m_auth->setBusy(false);
        click(refresh);
        QCOMPARE(m_auth->calls.last(), QStringLiteral("refresh"));

        // A summary that cannot be read still shows the stored text unchanged.
        m_auth->signIn(QStringLiteral("Bad Gateway"), ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        // "Bad Gateway" is not JSON, so the title falls back to a fixed text and the subtitle to a
        // dash, while the document box shows the text as it is.
        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("已登录用户"));
        QCOMPARE(textOf(QStringLiteral("summarySubtitle")), QStringLiteral("-"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), QStringLiteral("Bad Gateway"));

        m_auth->signOut();
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("signInCard"), QStringLiteral("configCard")}));
    }

    // After the first frame the card not shown is built too, off the window, so that signing in
    // or out only swaps the two: the same items come back, neither the scene nor the
    // accessibility tree has the hidden one, and a new session's document starts scrolled to
    // its leading edge with nothing selected, as a newly built card's would.
    void cardsBuiltAhead()
    {
        show();
        // findChild follows QObject parents rather than item parents, so it reaches a slot whether
        // or not its card is in the scene.
        QQuickItem *signInSlot = m_window->rootObject()->findChild<QQuickItem *>(QStringLiteral("signInCard"));
        QQuickItem *sessionSlot = m_window->rootObject()->findChild<QQuickItem *>(QStringLiteral("sessionCard"));
        // The slot's item stays null until the card has been built, which happens after the first
        // frame, so the test has to wait for it.
        QTRY_VERIFY(sessionSlot->property("item").value<QQuickItem *>());
        auto *signInCard = signInSlot->property("item").value<QQuickItem *>();
        auto *sessionCard = sessionSlot->property("item").value<QQuickItem *>();
        // Without a parent item the card is in no scene, so it is neither drawn nor reachable by
        // input, although it exists.
        QVERIFY(!sessionCard->parentItem());
        QVERIFY(!find(QStringLiteral("keychainBadge")));

        ScreenFixtures::signedIn(*m_auth);
        // This compares pointers: the card built ahead must be the very item shown, not an equal
        // one built anew.
        QCOMPARE(loaded(QStringLiteral("sessionCard")), sessionCard);
        QVERIFY(!signInCard->parentItem());
        QVERIFY(!find(QStringLiteral("signInButton")));
        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("林晓雨"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), ScreenFixtures::userInfoJSON());
        QQuickItem *text = find(QStringLiteral("jsonText"));
        // A Flickable puts its children into a content item, so the scrolling item that owns
        // contentX is two levels above the text.
        QQuickItem *sideways = text->parentItem()->parentItem();
        // The offset and the selection are set to something other than their starting values, so
        // that the checks after the next sign-in prove a reset.
        sideways->setProperty("contentX", 40);
        QMetaObject::invokeMethod(text, "selectAll");
        // Makes sure that something is selected; otherwise the last check would hold without any
        // reset.
        QVERIFY(!text->property("selectedText").toString().isEmpty());

        m_auth->signOut();
        QCOMPARE(loaded(QStringLiteral("signInCard")), signInCard);
        QVERIFY(!sessionCard->parentItem());
        QVERIFY(!find(QStringLiteral("keychainBadge")));
        // The status message left by the signedIn fixture outlives the session, so its banner is
        // still in the column.
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("statusBanner"),
                                               QStringLiteral("signInCard"), QStringLiteral("configCard")}));

        m_auth->signIn(QStringLiteral("Bad Gateway"), ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        QCOMPARE(loaded(QStringLiteral("sessionCard")), sessionCard);
        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("已登录用户"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), QStringLiteral("Bad Gateway"));
        // The pointers taken in the first session are still good because the card was kept.
        // Reusing it must not carry over the scroll offset or the selection.
        QCOMPARE(sideways->property("contentX").toReal(), 0.0);
        QVERIFY(text->property("selectedText").toString().isEmpty());
    }

    void reloadButton()
    {
        show();
        QQuickItem *reload = find(QStringLiteral("reloadButton"));
        // Assistive technology gets this name for the button.
        QCOMPARE(accessible(reload)->text(QAccessible::Name), QStringLiteral("重新探测"));
        m_auth->calls.clear();
        for (int i = 0; i < 3; ++i)
            click(reload);
        pressAccessibly(reload);
        // Three clicks and one accessible press make four probes: none is merged with another or
        // dropped while an earlier one might be running. The probe from showing the screen was
        // cleared before.
        QCOMPARE(m_auth->calls, QStringList(4, QStringLiteral("probe")));
        QVERIFY(reload->isEnabled());
    }

    // A button clicks on a release over it, and only when enabled; Space clicks the focused
    // button. Its focus ring shows only when the focus came by Tab, not by a click or from
    // the screen itself.
    void buttonInput_data()
    {
        // Each row gives the input, the total number of clicks it must cause, and whether the
        // focus ring is shown at the end.
        QTest::addColumn<ButtonInput>("input");
        QTest::addColumn<int>("clicks");
        QTest::addColumn<bool>("ring");
        QTest::newRow("click") << ButtonInput::Click << 1 << false;
        QTest::newRow("released off the button") << ButtonInput::ReleasedOff << 0 << false;
        QTest::newRow("dragged off and back on") << ButtonInput::DraggedBackOn << 1 << false;
        QTest::newRow("disabled") << ButtonInput::Disabled << 0 << false;
        QTest::newRow("Tab, then Space") << ButtonInput::TabThenSpace << 1 << true;
        // The mouse click counts as well, hence 2. Using the keyboard afterwards does not bring up
        // the ring, because the focus itself came from the click.
        QTest::newRow("click, then Space") << ButtonInput::ClickThenSpace << 2 << false;
        QTest::newRow("focus from the screen, then Space") << ButtonInput::GivenFocusThenSpace << 1 << false;
    }
    void buttonInput()
    {
        QFETCH(ButtonInput, input);
        QFETCH(int, clicks);
        QFETCH(bool, ring);
        ScreenFixtures::signedIn(*m_auth);
        show();
        QQuickItem *button = find(QStringLiteral("signOutLocalButton"));
        QVERIFY(button);
        // The string form of the signal is needed because QQuickItem, the static type here,
        // declares no clicked signal.
        QSignalSpy clicked(button, SIGNAL(clicked()));
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        // 20 pixels below the bottom edge, so clearly outside the button.
        const QPoint off = button->mapToScene(QPointF(button->width() / 2, button->height() + 20)).toPoint();
        // Press and release are sent separately to show that Space holds the button down and
        // clicks on release only. Before the release the count is 1 if a mouse click came first,
        // and 0 otherwise.
        const auto space = [&] {
            QTest::keyPress(m_window.get(), Qt::Key_Space);
            QVERIFY(button->property("down").toBool());
            QCOMPARE(clicked.size(), input == ButtonInput::ClickThenSpace ? 1 : 0);
            QTest::keyRelease(m_window.get(), Qt::Key_Space);
            QVERIFY(!button->property("down").toBool());
        };
        switch (input) {
        case ButtonInput::Click:
        case ButtonInput::ClickThenSpace:
            QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre);
            QVERIFY(button->property("down").toBool());
            // Pressing alone must not click; the click comes with the release.
            QCOMPARE(clicked.size(), 0);
            QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre);
            QVERIFY(button->hasActiveFocus());
            if (input == ButtonInput::ClickThenSpace)
                space();
            break;
        case ButtonInput::ReleasedOff:
        case ButtonInput::DraggedBackOn:
            QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre);
            // The mouse button is still held here. Leaving the button lifts it, and returning, in
            // the other case, pushes it down again.
            QTest::mouseMove(m_window.get(), off);
            QVERIFY(!button->property("down").toBool());
            if (input == ButtonInput::DraggedBackOn) {
                QTest::mouseMove(m_window.get(), centre);
                QVERIFY(button->property("down").toBool());
            }
            QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, input == ButtonInput::ReleasedOff ? off : centre);
            break;
        case ButtonInput::Disabled:
            // Disabled directly on the item, since no manager state does it: this button stays
            // enabled even while busy.
            button->setEnabled(false);
            QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre);
            QTest::keyClick(m_window.get(), Qt::Key_Space);
            break;
        case ButtonInput::TabThenSpace:
            // Tab walks the focus chain until it reaches the button. The limit of 20 steps turns
            // an unreachable button into a failure at the next check instead of an endless loop.
            for (int i = 0; i < 20 && m_window->activeFocusItem() != button; ++i)
                QTest::keyClick(m_window.get(), Qt::Key_Tab);
            QCOMPARE(m_window->activeFocusItem(), button);
            QVERIFY(button->property("visualFocus").toBool());
            space();
            break;
        case ButtonInput::GivenFocusThenSpace:
            // Without an argument this gives focus with Qt::OtherFocusReason, which does not count
            // as keyboard navigation, so no ring appears.
            button->forceActiveFocus();
            QVERIFY(button->hasActiveFocus());
            space();
            break;
        }
        QCOMPARE(clicked.size(), clicks);
        QCOMPARE(button->property("visualFocus").toBool(), ring);
        // The manager must be called as often as the signal was emitted, so a click neither gets
        // lost nor starts the operation twice.
        QCOMPARE(m_auth->calls.count(QStringLiteral("signOutLocal")), clicks);
    }

    // A scroll bar scrolls what it lies over: a press on its track brings the thumb's middle
    // under the pointer, and a drag moves the thumb with the pointer, also off the bar.
    void scrollBars_data()
    {
        QTest::addColumn<QString>("barName");
        QTest::addColumn<int>("windowHeight");
        // Where to press on the track, past the thumb, as a part of the track.
        QTest::addColumn<qreal>("pressAt");
        // The window heights differ so that each bar has something to scroll; the test fails if
        // the press leaves the offset at 0.
        QTest::newRow("the page's") << QStringLiteral("pageScrollBar") << 300 << 0.75;
        QTest::newRow("the document's") << QStringLiteral("jsonScrollBar") << 500 << 0.6;
    }
    void scrollBars()
    {
        QFETCH(QString, barName);
        QFETCH(int, windowHeight);
        QFETCH(qreal, pressAt);
        const bool vertical = barName == QLatin1String("pageScrollBar");
        // Twenty repeats of 16 characters make one line of over 320 characters, too long for the
        // 430 pixel window, so the document has to scroll sideways.
        const QString longLine = QStringLiteral("{\n  \"groups\" : \"") + QStringLiteral("tarvo-id-admins,").repeated(20) + QStringLiteral("\"\n}");
        m_auth->signIn(longLine, ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        m_window->resize(430, windowHeight);
        show();
        QQuickItem *bar = find(barName);
        QVERIFY(bar);
        QQuickItem *thumb = bar->property("contentItem").value<QQuickItem *>();
        // The bar is a child of the item it scrolls, which is where the offset and the content
        // size are read.
        QObject *scrolled = bar->parentItem();
        const char *offset = vertical ? "contentY" : "contentX";
        QCOMPARE(scrolled->property(offset).toReal(), 0.0);
        // Gives the scene point at a distance along the bar's direction, centred across it, so the
        // same steps serve the vertical and the horizontal bar.
        const auto along = [&](QQuickItem *item, qreal at) {
            return item->mapToScene(vertical ? QPointF(item->width() / 2, at) : QPointF(at, item->height() / 2));
        };
        // Maps the thumb anew on each call, because the thumb moves between the checks.
        const auto thumbMiddle = [&] {
            const QPointF middle = along(thumb, (vertical ? thumb->height() : thumb->width()) / 2);
            return vertical ? middle.y() : middle.x();
        };
        const qreal length = vertical ? bar->height() : bar->width();

        // A press past the thumb: its middle comes under the pointer, and the content follows.
        const QPointF track = along(bar, length * pressAt);
        QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, track.toPoint());
        QVERIFY(bar->property("pressed").toBool());
        // The pointer position is rounded to whole pixels, hence the tolerance of one. On a bar
        // 280 pixels long, pressing at 0.75 must bring the thumb's middle to about 210.
        QVERIFY(qAbs(thumbMiddle() - (vertical ? track.y() : track.x())) <= 1);
        QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, track.toPoint());
        // The offset reached by the press is the starting point against which the drag is
        // measured.
        const qreal pressed = scrolled->property(offset).toReal();
        QVERIFY(pressed > 0);

        // A drag of the thumb back by 40 pixels, ending off the bar, moves the content back by
        // as much as 40 pixels of the track stand for.
        const QPointF from = along(thumb, (vertical ? thumb->height() : thumb->width()) / 2);
        // One component runs along the bar; the other takes the pointer off it sideways, whichever
        // direction the bar has.
        const QPointF back(-40, -40);
        QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, from.toPoint());
        // Four moves of 10 pixels in each direction, as a real drag sends several events and not
        // one jump.
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(m_window.get(), (from + back * step / 4).toPoint());
        const qreal contentLength = scrolled->property(vertical ? "contentHeight" : "contentWidth").toReal();
        // The thumb does not travel the bar's full length: 4 pixels are taken off for the vertical
        // bar and 24 for the horizontal one.
        const qreal trackLength = length - (vertical ? 4 : 24);
        // Content moves by the ratio of content to track. With 900 pixels of content on a track of
        // 300, a drag of 40 moves it by 120. This is checked before the release, with the pointer
        // off the bar.
        QVERIFY(qAbs(pressed - scrolled->property(offset).toReal() - 40 * contentLength / trackLength) <= 1);
        QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, (from + back).toPoint());
        // A release away from the bar must still end the press.
        QVERIFY(!bar->property("pressed").toBool());
    }

    // The probe belongs to showing the window: setting up the screen starts none, hiding it starts
    // none, and showing it again starts a second one.
    void probeOnEachShow()
    {
        QVERIFY(m_auth->calls.isEmpty());
        show();
        QCOMPARE(m_auth->calls.size(), 1);
        m_window->hide();
        QCOMPARE(m_auth->calls.size(), 1);
        show();
        QCOMPARE(m_auth->calls, QStringList(2, QStringLiteral("probe")));
    }

    void probeBadge_data()
    {
        // The color and fill columns hold names of style properties, which the test looks up only
        // after choosing light or dark.
        QTest::addColumn<ServerProbeState>("state");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("fill");
        QTest::addColumn<double>("fillOpacity");
        const ServerProbeState offline = ServerProbeState::offline(QStringLiteral("Host localhost not found"));
        QTest::newRow("checking, light") << ServerProbeState::checking() << false << QStringLiteral("探测中...")
                                         << QStringLiteral("label") << QStringLiteral("secondaryLabel") << 0.15;
        QTest::newRow("checking, dark") << ServerProbeState::checking() << true << QStringLiteral("探测中...")
                                        << QStringLiteral("label") << QStringLiteral("secondaryLabel") << 0.15;
        // The time is shown without a thousands separator.
        QTest::newRow("online") << ServerProbeState::online(1234) << false << QStringLiteral("在线 · 1234ms")
                                << QStringLiteral("green") << QStringLiteral("green") << 0.14;
        QTest::newRow("offline, dark") << offline << true << QStringLiteral("离线") << QStringLiteral("red") << QStringLiteral("red") << 0.14;
    }

    void probeBadge()
    {
        QFETCH(ServerProbeState, state);
        QFETCH(bool, dark);
        QFETCH(QString, text);
        QFETCH(QString, color);
        QFETCH(QString, fill);
        QFETCH(double, fillOpacity);
        m_auth->setProbeState(state);
        ContentViewStyle *style = this->style();
        // Set before any colour is read, so the expected and the drawn colours come from the same
        // appearance.
        style->setDark(dark);
        show();
        QQuickItem *badge = find(QStringLiteral("probeBadge"));
        QCOMPARE(badge->property("text").toString(), text);
        QCOMPARE(badge->property("textColor").value<QColor>(), style->property(color.toLatin1()).value<QColor>());
        // The pill is the fill colour at the badge's opacity, over whatever alpha it has.
        const QColor expected = style->property(fill.toLatin1()).value<QColor>();
        const QColor drawn = badge->property("color").value<QColor>();
        // rgb() ignores the alpha channel, which is compared separately below.
        QCOMPARE(drawn.rgb(), expected.rgb());
        // The two opacities multiply: a fill colour with alpha 0.6 at 0.15 is drawn with 0.09. The
        // tolerance is half a step of an 8-bit channel.
        QVERIFY2(qAbs(drawn.alphaF() - expected.alphaF() * fillOpacity) < 0.5 / 255,
                 qPrintable(QStringLiteral("alpha %1, expected %2").arg(drawn.alphaF()).arg(expected.alphaF() * fillOpacity)));
        // The badge sits at the card's trailing edge; the reason is shown nowhere.
        QQuickItem *header = find(QStringLiteral("headerCard"));
        // The badge's right edge, mapped into the header card, must lie 16 pixels inside the
        // card's own.
        QCOMPARE(badge->mapToItem(header, QPointF(badge->width(), 0)).x(), header->width() - 16);
        // Every string contains the empty string, so without this condition the states that have
        // no reason would fail in the loop.
        if (!state.reason().isEmpty()) {
            for (const QString &shown : texts(m_window->rootObject()))
                QVERIFY(!shown.contains(state.reason()));
        }
    }

private:
    // Filled by openURL and emptied by init, so it holds only the links opened by the current
    // test.
    QList<QUrl> m_openedURLs;
};

// The class with Q_OBJECT is defined in a source file, so its generated moc code has to be
// included below it.
QTEST_MAIN(TestContentViewScreen)
#include "tst_contentview_screen.moc"
