// SPDX-License-Identifier: MIT
#include "ContentView.h"
#include "FakeAuthManager.h"
#include "OIDCConfig.h"
#include "ScreenFixtures.h"

#include <QAccessible>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QWheelEvent>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <functional>
#include <memory>

// The screen driven by a stand-in manager: which cards and banners are shown in which
// order, what they say, which buttons are enabled and which operation each one starts.
class TestContentViewScreen : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void openURL(const QUrl &url) { m_openedURLs.append(url); }

private Q_SLOTS:
    void initTestCase()
    {
        ContentView::setUpPresentation();
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openURL");
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void init()
    {
        m_auth = std::make_unique<FakeAuthManager>();
        m_window = std::make_unique<QQuickView>();
        QVERIFY(ContentView::load(*m_window, m_auth.get()));
        m_openedURLs.clear();
    }

    void cleanup()
    {
        m_window.reset();
        m_auth.reset();
    }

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
        QVERIFY(shownOfType(signIn, "Symbol"));
        QVERIFY(!shownOfType(signIn, "Spinner"));
        QQuickItem *portal = find(QStringLiteral("portalButton"));
        QCOMPARE(portal->property("text").toString(), ContentView::portalButtonText());

        click(signIn);
        click(portal);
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
        QVERIFY(portal->isEnabled());

        // Neither a click nor a screen reader's press reaches a disabled button.
        m_auth->calls.clear();
        click(signIn);
        pressAccessibly(signIn);
        QVERIFY(m_auth->calls.isEmpty());
        QCOMPARE(accessible(signIn)->text(QAccessible::Description), QStringLiteral("不可用"));
        pressAccessibly(portal);
        QCOMPARE(m_openedURLs.size(), 1);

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
        auto *style = m_window->engine()->singletonInstance<ContentViewStyle *>(qmlTypeId("TarvoID", 1, 0, "Style"));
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
        QCOMPARE(banner->width(), column->width());
        QQuickItem *label = banner->childItems().constFirst();
        QVERIFY(label->property("lineCount").toInt() > 2);
        QCOMPARE(banner->height(), label->height() + 24);
        QVERIFY(label->property("truncated").toBool() == false);
    }

    void sessionCard()
    {
        m_auth->setProbeState(ServerProbeState::online(12));
        show();
        const qreal mainCardY = find(QStringLiteral("signInCard"))->y();
        ScreenFixtures::signedIn(*m_auth);
        m_auth->setStatusMessage(QString());
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("sessionCard"), QStringLiteral("configCard")}));
        QCOMPARE(find(QStringLiteral("sessionCard"))->y(), mainCardY);
        QVERIFY(!find(QStringLiteral("signInButton")));

        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("林晓雨"));
        QCOMPARE(textOf(QStringLiteral("summarySubtitle")), QStringLiteral("用户名: xiaoyu · 邮箱: lin.xiaoyu@example.com"));
        QCOMPARE(textOf(QStringLiteral("expiryLine")), ContentView::expiryLine(ScreenFixtures::expiresAt()));
        QCOMPARE(find(QStringLiteral("keychainBadge"))->property("text").toString(), QStringLiteral("已保存 Keychain"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), ScreenFixtures::userInfoJSON());

        QQuickItem *refresh = find(QStringLiteral("refreshButton"));
        QQuickItem *local = find(QStringLiteral("signOutLocalButton"));
        QQuickItem *global = find(QStringLiteral("signOutGlobalButton"));
        QCOMPARE(refresh->property("text").toString(), QStringLiteral("刷新 Token"));
        QCOMPARE(local->property("text").toString(), QStringLiteral("仅退出本地"));
        QCOMPARE(global->property("text").toString(), QStringLiteral("全局单点登出 (SSO Logout)"));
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
        QCOMPARE(m_auth->calls.last(), QStringLiteral("refresh"));

        // A summary that cannot be read still shows the stored text unchanged.
        m_auth->signIn(QStringLiteral("Bad Gateway"), ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("已登录用户"));
        QCOMPARE(textOf(QStringLiteral("summarySubtitle")), QStringLiteral("-"));
        QCOMPARE(textOf(QStringLiteral("jsonText")), QStringLiteral("Bad Gateway"));

        m_auth->signOut();
        QCOMPARE(shownInColumn(), (QStringList{QStringLiteral("headerCard"), QStringLiteral("signInCard"), QStringLiteral("configCard")}));
    }

    void documentSelector()
    {
        ScreenFixtures::signedIn(*m_auth);
        show();
        QQuickItem *selector = find(QStringLiteral("documentSelector"));
        QCOMPARE(selector->property("segments").toStringList(), (QStringList{QStringLiteral("UserInfo"), QStringLiteral("ID Token Claims")}));
        QCOMPARE(accessible(selector)->text(QAccessible::Name), QStringLiteral("JSON View"));
        QCOMPARE(m_window->rootObject()->property("selectedTab").toInt(), 0);

        // Tapping the second segment changes only the JSON box.
        QQuickItem *claims = segment(selector, 1);
        click(claims);
        QCOMPARE(m_window->rootObject()->property("selectedTab").toInt(), 1);
        QCOMPARE(textOf(QStringLiteral("jsonText")), ScreenFixtures::idTokenClaimsJSON());
        QCOMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("林晓雨"));
        QVERIFY(accessible(claims)->state().checked);

        // The choice belongs to the screen: it outlives a sign-out and a new sign-in.
        m_auth->signOut();
        ScreenFixtures::signedIn(*m_auth);
        QCOMPARE(textOf(QStringLiteral("jsonText")), ScreenFixtures::idTokenClaimsJSON());

        pressAccessibly(segment(find(QStringLiteral("documentSelector")), 0));
        QCOMPARE(m_window->rootObject()->property("selectedTab").toInt(), 0);
        QCOMPARE(textOf(QStringLiteral("jsonText")), ScreenFixtures::userInfoJSON());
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
        QCOMPARE(m_auth->calls, QStringList(4, QStringLiteral("probe")));
        QVERIFY(reload->isEnabled());
    }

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
        auto *style = m_window->engine()->singletonInstance<ContentViewStyle *>(qmlTypeId("TarvoID", 1, 0, "Style"));
        style->setDark(dark);
        show();
        QQuickItem *badge = find(QStringLiteral("probeBadge"));
        QCOMPARE(badge->property("text").toString(), text);
        QCOMPARE(badge->property("textColor").value<QColor>(), style->property(color.toLatin1()).value<QColor>());
        // The pill is the fill colour at the badge's opacity, over whatever alpha it has.
        const QColor expected = style->property(fill.toLatin1()).value<QColor>();
        const QColor drawn = badge->property("color").value<QColor>();
        QCOMPARE(drawn.rgb(), expected.rgb());
        QVERIFY2(qAbs(drawn.alphaF() - expected.alphaF() * fillOpacity) < 0.5 / 255,
                 qPrintable(QStringLiteral("alpha %1, expected %2").arg(drawn.alphaF()).arg(expected.alphaF() * fillOpacity)));
        // The badge sits at the card's trailing edge; the reason is shown nowhere.
        QQuickItem *header = find(QStringLiteral("headerCard"));
        QCOMPARE(badge->mapToItem(header, QPointF(badge->width(), 0)).x(), header->width() - 16);
        if (!state.reason().isEmpty()) {
            for (const QString &shown : texts(m_window->rootObject()))
                QVERIFY(!shown.contains(state.reason()));
        }
    }

    void jsonBox()
    {
        const QString longLine = QStringLiteral("{\n  \"groups\" : \"") + QStringLiteral("tarvo-id-admins,").repeated(20) + QStringLiteral("\"\n}");
        m_auth->signIn(longLine, ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        m_window->resize(430, 600);
        show();
        QQuickItem *box = find(QStringLiteral("jsonBox"));
        auto *flick = box->childItems().constFirst();
        QQuickItem *text = find(QStringLiteral("jsonText"));
        QCOMPARE(text->property("text").toString(), longLine);
        QCOMPARE(text->property("lineCount").toInt(), 3); // not wrapped
        QVERIFY(flick->property("contentWidth").toReal() > flick->width());
        QCOMPARE(box->height(), text->height());

        // Sideways wheel turns scroll the box; vertical ones scroll the page.
        wheel(box, QPoint(-120, 0));
        QTRY_VERIFY(flick->property("contentX").toReal() > 0);
        QQuickItem *page = find(QStringLiteral("page"));
        QCOMPARE(page->property("contentY").toReal(), 0.0);
        wheel(box, QPoint(0, -120));
        QTRY_VERIFY(page->property("contentY").toReal() > 0);

        // The box grows with its lines.
        const qreal threeLines = box->height();
        m_auth->signIn(ScreenFixtures::userInfoJSON(), ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        QQuickItem *grown = find(QStringLiteral("jsonBox"));
        QCOMPARE(find(QStringLiteral("jsonText"))->property("lineCount").toInt(), 7);
        QVERIFY(grown->height() > threeLines + 3 * 12);
        QCOMPARE(grown->height(), find(QStringLiteral("jsonText"))->height());

        // Selectable and read-only, line feeds included.
        QQuickItem *selectable = find(QStringLiteral("jsonText"));
        QVERIFY(selectable->property("selectByMouse").toBool());
        QVERIFY(selectable->property("readOnly").toBool());
        // A drag along the second line selects it rather than scrolling the box.
        const qreal secondLine = 12 + (selectable->height() - 24) / 7 * 1.5;
        const QPointF from = selectable->mapToScene(QPointF(14, secondLine));
        const QPointF to = selectable->mapToScene(QPointF(200, secondLine));
        QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, from.toPoint());
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(m_window.get(), (from + (to - from) * step / 10).toPoint());
        QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, to.toPoint());
        QVERIFY(selectable->property("selectedText").toString().size() > 10);

        QMetaObject::invokeMethod(selectable, "selectAll");
        QCOMPARE(selectable->property("selectedText").toString().replace(QChar::ParagraphSeparator, QLatin1Char('\n')),
                 ScreenFixtures::userInfoJSON());
    }

    // A document too long for one text is drawn as rows, those under the page's viewport only:
    // all of it is reachable by scrolling the page, and the button copies all of it.
    void largeDocument()
    {
        QString large = QStringLiteral("{\n  \"first\" : \"林晓雨\",\n");
        for (int i = 0; large.size() < 4 * 1024 * 1024; ++i)
            large += QStringLiteral("  \"member-%1\" : \"value-%1\",\n").arg(i, 6, 10, QLatin1Char('0'));
        large += QStringLiteral("  \"last\" : \"") + QStringLiteral("tarvo-id-admins,").repeated(40) + QStringLiteral("\"\n}");
        const qsizetype lineCount = large.count(QLatin1Char('\n')) + 1;
        m_auth->signIn(large, ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        show();

        QQuickItem *box = find(QStringLiteral("jsonBox"));
        QVERIFY(!find(QStringLiteral("jsonText")));
        const qreal rowHeight = box->property("rowHeight").toReal();
        QVERIFY(rowHeight > 10);
        QCOMPARE(box->height(), box->property("rowsTop").toReal() + lineCount * rowHeight + 12);
        QList<QQuickItem *> rows = shownRows();
        QVERIFY(rows.size() < 200);
        QCOMPARE(rows.constFirst()->property("text").toString(), QStringLiteral("{"));
        QCOMPARE(rows.at(1)->property("text").toString(), QStringLiteral("  \"first\" : \"林晓雨\","));
        QVERIFY(rows.constFirst()->property("selectByMouse").toBool());
        QVERIFY(rows.constFirst()->property("readOnly").toBool());
        QTRY_COMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("Tarvo ID 用户"));

        // At the bottom of the page the last lines are drawn, in view, one row apart.
        QQuickItem *page = find(QStringLiteral("page"));
        page->setProperty("contentY", page->property("contentHeight").toReal() - page->height());
        rows = shownRows();
        QVERIFY(rows.size() < 200);
        QQuickItem *last = rows.constLast();
        QCOMPARE(last->property("text").toString(), QStringLiteral("}"));
        QCOMPARE(rows.at(rows.size() - 2)->property("text").toString(), large.section(QLatin1Char('\n'), -2, -2));
        const qreal lastY = last->mapToItem(page, QPointF()).y();
        QVERIFY(lastY > 0 && lastY + rowHeight <= page->height());
        QCOMPARE(last->y() - rows.at(rows.size() - 2)->y(), rowHeight);
        // The long line scrolls sideways.
        auto *flick = box->childItems().constFirst();
        QVERIFY(flick->property("contentWidth").toReal() > 40 * 16 * 7);

        QQuickItem *copy = find(QStringLiteral("copyDocumentButton"));
        QVERIFY(copy);
        QGuiApplication::clipboard()->clear();
        page->setProperty("contentY", box->mapToItem(page->childItems().constFirst(), QPointF()).y());
        click(copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), large);

        // A normal document afterwards is one text again, without the button, its (Latin) lines
        // as far apart as the rows were.
        const QString normal = QStringLiteral("{\n  \"sub\" : \"user-1\"\n}");
        m_auth->signIn(normal, ScreenFixtures::idTokenClaimsJSON(), ScreenFixtures::expiresAt());
        QCOMPARE(textOf(QStringLiteral("jsonText")), normal);
        QCOMPARE(find(QStringLiteral("jsonBox"))->height(), 24 + 3 * rowHeight);
        QVERIFY(!find(QStringLiteral("copyDocumentButton")));
        QVERIFY(shownRows().isEmpty());
    }

    void configCard()
    {
        ScreenFixtures::signedIn(*m_auth);
        m_window->resize(320, 700);
        show();
        QQuickItem *page = find(QStringLiteral("page"));
        QQuickItem *card = find(QStringLiteral("configCard"));
        // Scrolled so that the configuration card is in view, with room to scroll further.
        page->setProperty("contentY", card->y() - 100);
        QQuickItem *body = find(QStringLiteral("configurationText"));
        QCOMPARE(body->property("text").toString(), ContentView::configurationText());
        QVERIFY(body->inherits("QQuickTextEdit"));
        QVERIFY(body->property("selectByMouse").toBool());
        QVERIFY(body->property("lineCount").toInt() > 4); // wraps in a narrow window
        QVERIFY(body->width() <= card->width() - 32);

        // A drag down over the body selects several lines rather than scrolling the page.
        const QPointF from = body->mapToScene(QPointF(2, 4));
        const QPointF to = body->mapToScene(QPointF(body->width() / 2, body->height() - 4));
        QTest::mousePress(m_window.get(), Qt::LeftButton, Qt::NoModifier, from.toPoint());
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(m_window.get(), (from + (to - from) * step / 10).toPoint());
        QTest::mouseRelease(m_window.get(), Qt::LeftButton, Qt::NoModifier, to.toPoint());
        QVERIFY(body->property("selectedText").toString().contains(QStringLiteral("Client ID:")));
        QCOMPARE(page->property("contentY").toReal(), card->y() - 100);

        // The whole body copies, line feeds included.
        QMetaObject::invokeMethod(body, "selectAll");
        QMetaObject::invokeMethod(body, "copy");
        QCOMPARE(QGuiApplication::clipboard()->text(), ContentView::configurationText());

        // The heading is a plain text, not selectable.
        const QList<QQuickItem *> headings = shownTextItems(card);
        QCOMPARE(headings.constFirst()->property("text").toString(), QStringLiteral("OIDC 客户端配置参数"));
        QVERIFY(headings.constFirst()->inherits("QQuickText"));
    }

    // Screen readers find every text under its own text, and every button under its label.
    void accessibleNames()
    {
        ScreenFixtures::signedInWithBanners(*m_auth);
        show();
        for (QQuickItem *item : shownTextItems(m_window->rootObject())) {
            if (insideButton(item))
                continue;
            QAccessibleInterface *iface = accessible(item);
            QVERIFY(iface);
            QCOMPARE(iface->text(QAccessible::Name), item->property("text").toString());
        }
        const QList<QQuickItem *> buttons = allItems(m_window->rootObject(), [](QQuickItem *item) {
            return item->inherits("QQuickAbstractButton") && item->isVisible();
        });
        QVERIFY(buttons.size() >= 6);
        for (QQuickItem *button : buttons) {
            const QString expected = button->objectName() == QLatin1String("reloadButton")
                ? QStringLiteral("重新探测")
                : button->property("text").toString();
            QCOMPARE(accessible(button)->text(QAccessible::Name), expected);
            QVERIFY(accessible(button)->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        }
        QQuickItem *json = find(QStringLiteral("jsonText"));
        QCOMPARE(accessible(json)->role(), QAccessible::EditableText);
        QVERIFY(accessible(json)->state().readOnly);
    }

private:
    /// Shows the window and waits for its first frame, after which the screen probes.
    void show()
    {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTRY_VERIFY(m_window->rootObject()->property("framePresented").toBool());
    }

    /// The shown item of that name, once the layouts have caught up with the last change. A
    /// card that a Loader has just dropped lingers until it is deleted, but hidden.
    QQuickItem *find(const QString &name) const
    {
        settle();
        const QList<QQuickItem *> items = m_window->rootObject()->findChildren<QQuickItem *>(name);
        for (QQuickItem *item : items) {
            if (item->isVisible())
                return item;
        }
        return nullptr;
    }

    void settle() const
    {
        if (m_window->isVisible())
            QVERIFY(QQuickTest::qWaitForPolish(m_window.get()));
    }

    /// The JSON box's drawn rows, top to bottom.
    QList<QQuickItem *> shownRows() const
    {
        settle();
        QList<QQuickItem *> rows = allItems(m_window->rootObject(), [](QQuickItem *item) {
            return item->objectName() == QLatin1String("jsonRow");
        });
        std::sort(rows.begin(), rows.end(), [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        return rows;
    }

    /// The item a Loader of the column made, or null while it is inactive.
    QQuickItem *loaded(const QString &name) const
    {
        QQuickItem *loader = find(name);
        return loader ? loader->property("item").value<QQuickItem *>() : nullptr;
    }

    QString textOf(const QString &name) const { return find(name)->property("text").toString(); }

    /// The column's shown children, top to bottom, by object name.
    QStringList shownInColumn() const
    {
        QStringList names;
        for (QQuickItem *child : columnChildren())
            names.append(child->objectName());
        return names;
    }

    QList<QQuickItem *> columnChildren() const
    {
        settle();
        QList<QQuickItem *> shown;
        for (QQuickItem *child : find(QStringLiteral("column"))->childItems()) {
            if (child->isVisible())
                shown.append(child);
        }
        std::sort(shown.begin(), shown.end(), [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        return shown;
    }

    void verifySpacing(qreal spacing) const
    {
        const QList<QQuickItem *> children = columnChildren();
        for (qsizetype i = 1; i < children.size(); ++i) {
            const QQuickItem *above = children.at(i - 1);
            QCOMPARE(children.at(i)->y() - (above->y() + above->height()), spacing);
            QVERIFY(above->height() > 0);
        }
    }

    template<typename Predicate>
    static QList<QQuickItem *> allItems(QQuickItem *root, Predicate predicate)
    {
        QList<QQuickItem *> found;
        const std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
            if (!item->isVisible())
                return;
            if (predicate(item))
                found.append(item);
            for (QQuickItem *child : item->childItems())
                walk(child);
        };
        walk(root);
        return found;
    }

    /// Shown texts (plain and selectable) under `root`, top to bottom.
    static QList<QQuickItem *> shownTextItems(QQuickItem *root)
    {
        QList<QQuickItem *> items = allItems(root, [](QQuickItem *item) {
            return (item->inherits("QQuickText") || item->inherits("QQuickTextEdit"))
                && !item->property("text").toString().isEmpty() && !isSymbol(item);
        });
        std::stable_sort(items.begin(), items.end(), [](QQuickItem *a, QQuickItem *b) {
            return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
        });
        return items;
    }

    static QStringList texts(QQuickItem *root)
    {
        QStringList shown;
        for (QQuickItem *item : shownTextItems(root)) {
            if (!insideButton(item))
                shown.append(item->property("text").toString());
        }
        return shown;
    }

    static bool isSymbol(QQuickItem *item)
    {
        return QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String("Symbol"));
    }

    static bool insideButton(QQuickItem *item)
    {
        for (QQuickItem *parent = item->parentItem(); parent; parent = parent->parentItem()) {
            if (parent->inherits("QQuickAbstractButton"))
                return true;
        }
        return false;
    }

    /// Whether a shown item of the QML type `type` lies under `root`.
    static bool shownOfType(QQuickItem *root, const char *type)
    {
        return !allItems(root, [type](QQuickItem *item) {
                    return QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String(type));
                }).isEmpty();
    }

    static QQuickItem *segment(QQuickItem *selector, int index)
    {
        const QList<QQuickItem *> segments = allItems(selector, [](QQuickItem *item) { return item->inherits("QQuickAbstractButton"); });
        return segments.value(index);
    }

    static QAccessibleInterface *accessible(QQuickItem *item) { return QAccessible::queryAccessibleInterface(item); }

    static void pressAccessibly(QQuickItem *item)
    {
        accessible(item)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }

    void click(QQuickItem *item)
    {
        QVERIFY(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QVERIFY(QRectF(QPointF(), QSizeF(m_window->size())).contains(centre));
        QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    void wheel(QQuickItem *over, QPoint angleDelta)
    {
        const QPointF position = over->mapToScene(QPointF(over->width() / 2, over->height() / 2));
        QWheelEvent event(position, m_window->mapToGlobal(position), QPoint(), angleDelta, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(m_window.get(), &event);
    }

    std::unique_ptr<FakeAuthManager> m_auth;
    std::unique_ptr<QQuickView> m_window;
    QList<QUrl> m_openedURLs;
};

QTEST_MAIN(TestContentViewScreen)
#include "tst_contentview_screen.moc"
