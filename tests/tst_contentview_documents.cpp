// SPDX-License-Identifier: MIT
#include "ContentView.h"
#include "ScreenFixtures.h"
#include "ScreenTesting.h"

#include <QAccessible>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

// The session card's documents and the configuration card driven by a stand-in manager:
// which document is shown, how it scrolls, selects and copies, a document too long for one
// text, and what screen readers find under each text and button.
class TestContentViewDocuments : public QObject, protected ScreenTestFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ContentView::setUpPresentation(); }
    void init() { setUpScreen(); }
    void cleanup() { tearDownScreen(); }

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
        // A drag along the second line selects it rather than scrolling the box, once the box's
        // sideways scrolling from the wheel turn above has run out (a press on a moving box
        // stops it instead).
        QTRY_VERIFY(!grown->childItems().constFirst()->property("moving").toBool());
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
        // The rows are cut on a worker thread: the box takes its full height once they are in.
        QTRY_COMPARE(box->height(), box->property("rowsTop").toReal() + lineCount * rowHeight + 12);
        // A screenful of rows is made over a few steps.
        QTRY_VERIFY(box->property("rowsMade").toBool());
        QList<QQuickItem *> rows = shownRows();
        QVERIFY(rows.size() < 200);
        QCOMPARE(rows.constFirst()->property("text").toString(), QStringLiteral("{"));
        QCOMPARE(rows.at(1)->property("text").toString(), QStringLiteral("  \"first\" : \"林晓雨\","));
        QVERIFY(rows.constFirst()->property("selectByMouse").toBool());
        QVERIFY(rows.constFirst()->property("readOnly").toBool());
        // A row is as tall as its own text.
        QCOMPARE(rows.constFirst()->implicitHeight(), rowHeight);
        QTRY_COMPARE(textOf(QStringLiteral("summaryTitle")), QStringLiteral("Tarvo ID 用户"));

        // At the bottom of the page the last lines are drawn, in view, one row apart.
        QQuickItem *page = find(QStringLiteral("page"));
        page->setProperty("contentY", page->property("contentHeight").toReal() - page->height());
        QTRY_VERIFY(box->property("rowsMade").toBool());
        rows = shownRows();
        QVERIFY(rows.size() < 200);
        QQuickItem *last = rows.constLast();
        QCOMPARE(last->property("text").toString(), QStringLiteral("}"));
        QCOMPARE(rows.at(rows.size() - 2)->property("text").toString(), large.section(QLatin1Char('\n'), -2, -2));
        const qreal lastY = last->mapToItem(page, QPointF()).y();
        QVERIFY(lastY > 0 && lastY + rowHeight <= page->height());
        QCOMPARE(last->y() - rows.at(rows.size() - 2)->y(), rowHeight);
        // The long line scrolls sideways, as far as the font draws it.
        auto *flick = box->childItems().constFirst();
        const QFontMetricsF rowMetrics(last->property("font").value<QFont>());
        QVERIFY(flick->property("contentWidth").toReal() >= rowMetrics.horizontalAdvance(large.section(QLatin1Char('\n'), -2, -2)));
        QVERIFY(find(QStringLiteral("jsonScrollBar")));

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
        QCOMPARE(find(QStringLiteral("jsonBox"))->height(), 2 * find(QStringLiteral("jsonText"))->property("padding").toReal() + 3 * rowHeight);
        QVERIFY(!find(QStringLiteral("copyDocumentButton")));
        QVERIFY(shownRows().isEmpty());
    }

    // The box scrolls sideways, under its scroll bar, only when a line with the box's paddings
    // is wider than the box, by the metrics of the font the text is drawn in: the widest line
    // that fits scrolls nothing, one column more does.
    void scrollsOnlyWhenALineIsWider_data()
    {
        QTest::addColumn<int>("extraColumns");
        QTest::addColumn<int>("windowWidth");
        for (const int width : {430, 320}) {
            const QByteArray at = " at " + QByteArray::number(width);
            QTest::newRow("the widest line that fits" + at) << 0 << width;
            QTest::newRow("one column more" + at) << 1 << width;
        }
    }
    void scrollsOnlyWhenALineIsWider()
    {
        QFETCH(int, extraColumns);
        QFETCH(int, windowWidth);
        ScreenFixtures::signedIn(*m_auth);
        m_window->resize(windowWidth, 700);
        show();
        QQuickItem *box = find(QStringLiteral("jsonBox"));
        QQuickItem *text = find(QStringLiteral("jsonText"));
        const QFontMetricsF metrics(text->property("font").value<QFont>());
        const qreal room = box->width() - 2 * text->property("padding").toReal();
        QString line = QStringLiteral("  \"sub\" : \"");
        while (metrics.horizontalAdvance(line + QLatin1Char('x')) <= room)
            line += QLatin1Char('x');
        line += QString(extraColumns, QLatin1Char('x'));
        m_auth->signIn(QStringLiteral("{\n") + line + QStringLiteral("\n}"), ScreenFixtures::idTokenClaimsJSON(),
                       ScreenFixtures::expiresAt());
        QCOMPARE(find(QStringLiteral("jsonText"))->property("lineCount").toInt(), 3);

        auto *flick = box->childItems().constFirst();
        const bool wider = extraColumns > 0;
        QCOMPARE(flick->property("contentWidth").toReal() > flick->width(), wider);
        QCOMPARE(find(QStringLiteral("jsonScrollBar")) != nullptr, wider);
        if (!wider) {
            // A sideways wheel turn over the box, in view, moves nothing.
            QQuickItem *page = find(QStringLiteral("page"));
            page->setProperty("contentY", box->mapToItem(page->childItems().constFirst(), QPointF()).y());
            wheel(box, QPoint(-120, 0));
            QTest::qWait(50);
            QCOMPARE(flick->property("contentX").toReal(), 0.0);
        }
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
            return isButton(item) && item->isVisible();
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
};

QTEST_MAIN(TestContentViewDocuments)
#include "tst_contentview_documents.moc"
