// SPDX-License-Identifier: MIT
#include "ContentView.h"
#include "OIDCConfig.h"
#include "ScreenFixtures.h"
#include "ScreenTesting.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QQuickItem>
#include <QTest>

// The screen driven by a stand-in manager: which cards and banners are shown in which
// order, what they say, which buttons are enabled and which operation each one starts.
class TestContentViewScreen : public QObject, protected ScreenTestFixture
{
    Q_OBJECT

public Q_SLOTS:
    // QDesktopServices calls this slot by its name through the meta-object, so the name and the
    // QUrl parameter must stay in step with the string given to setUrlHandler(). Links are
    // recorded here instead of opening a browser.
    void openURL(const QUrl &url) { m_openedURLs.append(url); }

private Q_SLOTS:
    void initTestCase()
    {
        ContentView::setUpPresentation();
        // Diverts https links only; a URL with another scheme would still go to the desktop.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openURL");
    }

    void cleanupTestCase()
    {
        // The handler refers to this object, so it is removed before the object goes away.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void init()
    {
        setUpScreen();
        // One instance of this class runs all the tests, so URLs recorded by an earlier test would
        // otherwise be counted in the next.
        m_openedURLs.clear();
    }

    void cleanup() { tearDownScreen(); }

    void signedOutColumn()
    {
        show();
        QCOMPARE(m_auth->calls, QStringList{QStringLiteral("probe")}); // on appear
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("signInCard"), QStringLiteral("configCard")}));
        verifySpacing(16);
        QVERIFY(!find(QStringLiteral("jsonBox")));

        QQuickItem *card = loaded(QStringLiteral("signInCard"));
        QCOMPARE(texts(card), (QStringList{QStringLiteral("原生 iOS Passkey 登录"), ContentView::signInDescription()}));
        QQuickItem *signIn = find(QStringLiteral("signInButton"));
        QCOMPARE(signIn->property("text").toString(), QStringLiteral("使用 Tarvo ID 通行密钥登录"));
        QVERIFY(signIn->isEnabled());
        // The icon and the spinner replace each other: the idle button has the first, the busy one
        // the second.
        QVERIFY(shownOfType(signIn, "Symbol"));
        QVERIFY(!shownOfType(signIn, "Spinner"));
        QQuickItem *portal = find(QStringLiteral("portalButton"));
        QCOMPARE(portal->property("text").toString(), ContentView::portalButtonText());

        click(signIn);
        click(portal);
        // The portal button adds no call, because it goes through QDesktopServices and not through
        // the manager; its click shows up in the URL list alone.
        QCOMPARE(m_auth->calls, (QStringList{QStringLiteral("probe"), QStringLiteral("signIn")}));
        QCOMPARE(m_openedURLs, QList<QUrl>{OIDCConfig::portalURL()});
    }

    void busySignInCard()
    {
        ScreenFixtures::busy(*m_auth);
        show();
        QQuickItem *signIn = find(QStringLiteral("signInButton"));
        QCOMPARE(signIn->property("text").toString(), QStringLiteral("正在认证..."));
        QVERIFY(!signIn->isEnabled());
        QVERIFY(shownOfType(signIn, "Spinner"));
        QVERIFY(!shownOfType(signIn, "Symbol"));
        QQuickItem *portal = find(QStringLiteral("portalButton"));
        // Busy blocks signing in only; the portal stays reachable.
        QVERIFY(portal->isEnabled());

        // Neither a click nor a screen reader's press reaches a disabled button.
        m_auth->calls.clear();
        click(signIn);
        pressAccessibly(signIn);
        // The list was emptied after showing, since the probe made on appear would otherwise be in
        // it. Anything found now could only come from the disabled button.
        QVERIFY(m_auth->calls.isEmpty());
        QCOMPARE(accessible(signIn)->text(QAccessible::Description), QStringLiteral("不可用"));
        pressAccessibly(portal);
        // The same kind of press works on the enabled portal button, so the missing sign-in call
        // above is due to the disabled state and not to a press that never arrives.
        QCOMPARE(m_openedURLs.size(), 1);

        // The button found earlier is used on purpose: its label, description and enabled state
        // must follow the manager in place, without the card being rebuilt.
        m_auth->setBusy(false);
        QCOMPARE(signIn->property("text").toString(), QStringLiteral("使用 Tarvo ID 通行密钥登录"));
        QVERIFY(accessible(signIn)->text(QAccessible::Description).isEmpty());
        pressAccessibly(signIn);
        QCOMPARE(m_auth->calls, QStringList{QStringLiteral("signIn")});
    }

    void banners()
    {
        m_auth->setErrorMessage(ScreenFixtures::refreshFailure);
        m_auth->setStatusMessage(ScreenFixtures::signInSuccess);
        show();
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("errorBanner"), QStringLiteral("statusBanner"),
                                               QStringLiteral("signInCard"), QStringLiteral("configCard")}));
        verifySpacing(16);
        QQuickItem *error = loaded(QStringLiteral("errorBanner"));
        QQuickItem *status = loaded(QStringLiteral("statusBanner"));
        QCOMPARE(texts(error), QStringList{ScreenFixtures::refreshFailure});
        QCOMPARE(texts(status), QStringList{ScreenFixtures::signInSuccess});
        ContentViewStyle *style = this->style();
        // Compared with the style's own colours rather than fixed values, so the check holds in
        // either colour scheme.
        QCOMPARE(error->property("tint").value<QColor>(), style->red());
        QCOMPARE(status->property("tint").value<QColor>(), style->green());

        // An absent message leaves no gap; an empty one is still a message.
        m_auth->setErrorMessage(QString());
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("statusBanner"),
                                               QStringLiteral("signInCard"), QStringLiteral("configCard")}));
        verifySpacing(16);
        m_auth->setErrorMessage(QStringLiteral(""));
        QVERIFY(find(QStringLiteral("errorBanner"))->isVisible());
    }

    void longMessageWraps()
    {
        m_auth->setStatusMessage(QStringLiteral("本地会话已清除（SSO 登出响应：").repeated(8) + QStringLiteral("）"));
        show();
        QQuickItem *banner = loaded(QStringLiteral("statusBanner"));
        QQuickItem *column = find(QStringLiteral("column"));
        // The banner keeps the column's width however long the message is, which forces the label
        // to wrap instead of widening the card.
        QCOMPARE(banner->width(), column->width());
        QQuickItem *label = banner->childItems().constFirst();
        QVERIFY(label->property("lineCount").toInt() > 2);
        // The height follows the wrapped label plus a fixed 24 pixels: a label 60 high needs a
        // banner of 84.
        QCOMPARE(banner->height(), label->height() + 24);
        QVERIFY(label->property("truncated").toBool() == false);
    }

    void sessionCard()
    {
        m_auth->setProbeState(ServerProbeState::online(12));
        show();
        // Noted while signed out, to check later that the session card takes over exactly the
        // place of the sign-in card.
        const qreal mainCardY = find(QStringLiteral("signInCard"))->y();
        ScreenFixtures::signedIn(*m_auth);
        // The signed-in fixture leaves a status message. Its banner would sit above the card and
        // push it down, so it is cleared before the positions are compared.
        m_auth->setStatusMessage(QString());
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("sessionCard"), QStringLiteral("configCard")}));
        QCOMPARE(find(QStringLiteral("sessionCard"))->y(), mainCardY);
        QVERIFY(!find(QStringLiteral("signInButton")));

        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("林晓雨"));
        QCOMPARE(textOf(QStringLiteral("summarySubtitle")), QStringLiteral("用户名: xiaoyu · 邮箱: lin.xiaoyu@example.com"));
        // Expected text comes from the same function for the same instant, so this checks that the
        // card shows its result, not how the line is worded.
        QCOMPARE(textOf(QStringLiteral("expiryLine")), ContentView::expiryLine(ScreenFixtures::expiresAt()));
        QCOMPARE(find(QStringLiteral("keychainBadge"))->property("text").toString(), QStringLiteral("已保存 Keychain"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), ScreenFixtures::userInfoJSON());

        QQuickItem *refresh = find(QStringLiteral("refreshButton"));
        QQuickItem *local = find(QStringLiteral("signOutLocalButton"));
        QQuickItem *global = find(QStringLiteral("signOutGlobalButton"));
        QCOMPARE(refresh->property("text").toString(), QStringLiteral("刷新 Token"));
        QCOMPARE(local->property("text").toString(), QStringLiteral("仅退出本地"));
        QCOMPARE(global->property("text").toString(), QStringLiteral("全局单点登出 (SSO Logout)"));
        // The two buttons share their row equally although their labels differ in length.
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
        QCOMPARE(m_auth->calls, (QStringList{QStringLiteral("signOutLocal"), QStringLiteral("signOutGlobal")}));
        m_auth->setBusy(false);
        click(refresh);
        // Only the last entry is compared, as the two sign-outs are still in the list.
        QCOMPARE(m_auth->calls.last(), QStringLiteral("refresh"));

        // A summary that cannot be read still shows the stored text unchanged.
        m_auth->signIn(QStringLiteral("Bad Gateway"), ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("已登录用户"));
        QCOMPARE(textOf(QStringLiteral("summarySubtitle")), QStringLiteral("-"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), QStringLiteral("Bad Gateway"));

        m_auth->signOut();
        // The status message was cleared above, so no banner is expected here, unlike in
        // cardsBuiltAhead().
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("signInCard"), QStringLiteral("configCard")}));
    }

    // After the first frame the card not shown is built too, off the window, so that signing in
    // or out only swaps the two: the same items come back, neither the scene nor the
    // accessibility tree has the hidden one, and a new session's document starts scrolled to
    // its leading edge with nothing selected, as a newly built card's would.
    void cardsBuiltAhead()
    {
        show();
        // Looked up with findChild() because the test needs both slots at once, while find() does
        // not return what is off the screen, as the checks for hidden buttons below rely on.
        QQuickItem *signInSlot = m_window->rootObject()->findChild<QQuickItem *>(QStringLiteral("signInCard"));
        QQuickItem *sessionSlot = m_window->rootObject()->findChild<QQuickItem *>(QStringLiteral("sessionCard"));
        // The second card is built only after a frame has been drawn, so its item may still be
        // null right after show() and has to be waited for.
        QTRY_VERIFY(sessionSlot->property("item").value<QQuickItem *>());
        auto *signInCard = signInSlot->property("item").value<QQuickItem *>();
        auto *sessionCard = sessionSlot->property("item").value<QQuickItem *>();
        // An item without a parent item belongs to no scene: it exists but is neither drawn nor
        // reachable by input.
        QVERIFY(!sessionCard->parentItem());
        QVERIFY(!find(QStringLiteral("keychainBadge")));

        ScreenFixtures::signedIn(*m_auth);
        // Compares pointers: equal content in a newly built card would not pass.
        QCOMPARE(loaded(QStringLiteral("sessionCard")), sessionCard);
        QVERIFY(!signInCard->parentItem());
        QVERIFY(!find(QStringLiteral("signInButton")));
        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("林晓雨"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), ScreenFixtures::userInfoJSON());
        QQuickItem *text = find(QStringLiteral("jsonText"));
        // The text's parent is the content item of the sideways-scrolling box, and that item's
        // parent is the box itself, which holds contentX. Another item wrapped around the text
        // would break this climb.
        QQuickItem *sideways = text->parentItem()->parentItem();
        // Scroll position and selection are disturbed on purpose. Since the card is reused, they
        // would carry over into the next session unless reset.
        sideways->setProperty("contentX", 40);
        QMetaObject::invokeMethod(text, "selectAll");
        // Confirms that there is a selection to lose; without it the final check for an empty one
        // would prove nothing.
        QVERIFY(!text->property("selectedText").toString().isEmpty());

        m_auth->signOut();
        QCOMPARE(loaded(QStringLiteral("signInCard")), signInCard);
        QVERIFY(!sessionCard->parentItem());
        QVERIFY(!find(QStringLiteral("keychainBadge")));
        // The status banner comes from the signed-in fixture, whose message is still set after
        // signing out.
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("statusBanner"),
                                               QStringLiteral("signInCard"), QStringLiteral("configCard")}));

        m_auth->signIn(QStringLiteral("Bad Gateway"), ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        QCOMPARE(loaded(QStringLiteral("sessionCard")), sessionCard);
        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("已登录用户"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), QStringLiteral("Bad Gateway"));
        // Both pointers date from the first session and are still valid because the same card came
        // back. The 40 set before must now read 0.
        QCOMPARE(sideways->property("contentX").toReal(), 0.0);
        QVERIFY(text->property("selectedText").toString().isEmpty());
    }

    void reloadButton()
    {
        show();
        QQuickItem *reload = find(QStringLiteral("reloadButton"));
        QCOMPARE(accessible(reload)->text(QAccessible::Name), QStringLiteral("重新探测"));
        m_auth->calls.clear();
        for (int i = 0; i < 3; ++i)
            click(reload);
        pressAccessibly(reload);
        // Three clicks and one accessible press give four probes: quick repeats are neither merged
        // nor dropped, and the button stays enabled throughout. The probe made on appear was
        // cleared beforehand.
        QCOMPARE(m_auth->calls, QStringList(4, QStringLiteral("probe")));
        QVERIFY(reload->isEnabled());
    }

    void probeOnEachShow()
    {
        // Loading the screen in init() must not probe; only becoming visible does.
        QVERIFY(m_auth->calls.isEmpty());
        show();
        QCOMPARE(m_auth->calls.size(), 1);
        m_window->hide();
        QCOMPARE(m_auth->calls.size(), 1);
        show();
        // The count goes 0, 1 on the first show, still 1 after hiding, and 2 on the second show,
        // so a window brought back gets a fresh result.
        QCOMPARE(m_auth->calls, QStringList(2, QStringLiteral("probe")));
    }

    // The color and fill columns hold names of style properties, not colours. They are resolved in
    // the test once the scheme is set, so the light and dark rows can share the same names and
    // still expect different colours.
    void probeBadge_data()
    {
        QTest::addColumn<ServerProbeState>("state");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("fill");
        QTest::addColumn<double>("fillOpacity");
        // This state carries a reason, which the end of the test looks for among the texts on
        // screen.
        const ServerProbeState offline = ServerProbeState::offline(QStringLiteral("Host localhost not found"));
        QTest::newRow("checking, light") << ServerProbeState::checking() << false << QStringLiteral("探测中...")
                                         << QStringLiteral("label") << QStringLiteral("secondaryLabel") << 0.15;
        QTest::newRow("checking, dark") << ServerProbeState::checking() << true << QStringLiteral("探测中...")
                                        << QStringLiteral("label") << QStringLiteral("secondaryLabel") << 0.15;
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
        // The scheme is set before any expected colour is read from the style; reading first would
        // compare the badge with colours of the other scheme.
        style->setDark(dark);
        show();
        QQuickItem *badge = find(QStringLiteral("probeBadge"));
        QCOMPARE(badge->property("text").toString(), text);
        QCOMPARE(badge->property("textColor").value<QColor>(), style->property(color.toLatin1()).value<QColor>());
        // The pill is the fill colour at the badge's opacity, over whatever alpha it has.
        const QColor expected = style->property(fill.toLatin1()).value<QColor>();
        const QColor drawn = badge->property("color").value<QColor>();
        // rgb() ignores alpha, so the hue is compared here and the opacity separately below.
        QCOMPARE(drawn.rgb(), expected.rgb());
        // The two opacities multiply: a fill with alpha 0.5 at 0.14 should be drawn at 0.07. The
        // allowance is half of one step of an 8-bit alpha channel, about 0.002.
        QVERIFY2(qAbs(drawn.alphaF() - expected.alphaF() * fillOpacity) < 0.5 / 255,
                 qPrintable(QStringLiteral("alpha %1, expected %2").arg(drawn.alphaF()).arg(expected.alphaF() * fillOpacity)));
        // The badge sits at the card's trailing edge; the reason is shown nowhere.
        QQuickItem *header = find(QStringLiteral("headerCard"));
        // Maps the badge's right edge into the header's coordinates, so the 16 pixel margin is
        // checked whatever items lie between them.
        QCOMPARE(badge->mapToItem(header, QPointF(badge->width(), 0)).x(), header->width() - 16);
        // The guard is needed because contains() is true for an empty string: a state without a
        // reason would fail on the first text.
        if (!state.reason().isEmpty()) {
            for (const QString &shown : texts(m_window->rootObject()))
                QVERIFY(!shown.contains(state.reason()));
        }
    }

private:
    // Filled by openURL() in the order the links were opened.
    QList<QUrl> m_openedURLs;
};

// Supplies main(), which creates the application object before the tests. The moc include after it
// is needed because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestContentViewScreen)
#include "tst_contentview_screen.moc"
