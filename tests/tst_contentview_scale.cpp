// SPDX-License-Identifier: MIT
#include "ContentView.h"
#include "FakeAuthManager.h"
#include "ScreenFixtures.h"
#include "ScreenTesting.h"
#include "WebAuthSheet.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <functional>
#include <memory>

/// A state of the stand-in manager.
using ScreenState = std::function<void(FakeAuthManager &)>;
// Lets a state be a column of a test table: addColumn and QFETCH handle their values through Qt's
// meta-type system.
Q_DECLARE_METATYPE(ScreenState)

// The screen at the desktop's text scale. CTest runs this test once per way a desktop sets
// that scale (see tests/CMakeLists.txt) and names the scale it set in TARVOID_TEST_TEXT_SCALE:
// the text must come out that much larger than its nominal size, and nothing may be clipped
// or overlap.
class TestContentViewScale : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once, ahead of the first init(), so the presentation is set up before any view is
    // loaded.
    void initTestCase()
    {
        ContentView::setUpPresentation();
        bool ok = false;
        // Unset, the variable counts as 1, so the test also runs outside CTest at the nominal
        // sizes. Text that is not a number, zero or a negative value stops the run here, since
        // every expected size below is multiplied by this factor.
        m_expectedScale = qEnvironmentVariable("TARVOID_TEST_TEXT_SCALE", QStringLiteral("1")).toDouble(&ok);
        QVERIFY2(ok && m_expectedScale > 0, "TARVOID_TEST_TEXT_SCALE is not a number");
        const QScreen *screen = QGuiApplication::primaryScreen();
        // The log shows which way the scale arrived, through the logical DPI or through the device
        // pixel ratio, which helps when a size check fails.
        qInfo("platform %s, logical DPI %.1f, device pixel ratio %.2f, expected text scale %.2f",
              qPrintable(QGuiApplication::platformName()), screen->logicalDotsPerInch(), screen->devicePixelRatio(),
              m_expectedScale);
    }

    // Each test function, and each row of a data-driven one, gets a new manager and view, so no
    // state, tab or window size carries over.
    void init()
    {
        failOnScreenWarnings();
        m_auth = std::make_unique<FakeAuthManager>();
        m_window = std::make_unique<QQuickView>();
        QVERIFY(ContentView::load(*m_window, m_auth.get()));
    }

    void cleanup()
    {
        // The view was loaded with a plain pointer to the manager, so it has to go first; the
        // other order would leave it holding a dangling pointer.
        m_window.reset();
        m_auth.reset();
    }

    // Text is drawn at its nominal size times the desktop's scale, in device pixels: the
    // window's device pixel ratio and the screen's text scale together give exactly that
    // scale, whichever of the two Qt used.
    void textFollowsTheDesktop()
    {
        show();
        const qreal ratio = m_window->devicePixelRatio();
        const qreal textScale = style()->textScale();
        // With 1.5 expected, a ratio of 1.5 with text scale 1 passes, and so does a ratio of 1
        // with text scale 1.5; 1.5 in both gives 2.25 and fails, the scale having been applied
        // twice.
        QVERIFY2(qAbs(ratio * textScale - m_expectedScale) < 0.01,
                 qPrintable(QStringLiteral("device pixel ratio %1 × text scale %2").arg(ratio).arg(textScale)));

        // The strings are the search keys as well: each has to be on screen, in full and visible,
        // with the manager as newly made, or textItem() finds nothing.
        const QList<QPair<QString, int>> nominal{
            {QStringLiteral("Passkey 统一身份认证"), 17}, // headline
            {QStringLiteral("原生 iOS Passkey 登录"), 20}, // title 3
            {ContentView::signInDescription(), 15},       // subheadline
            {ContentView::headerSubtitle(), 12},          // caption
        };
        for (const auto &[text, size] : nominal) {
            QQuickItem *item = textItem(text);
            QVERIFY2(item, qPrintable(text));
            // pixelSize() is a whole number of logical pixels, so the result may be off by up to
            // one of them, which is one ratio in device pixels. For size 17 at scale 1.25 and
            // ratio 1 the target is 21.25: 21 passes, 20 is 1.25 away and fails.
            const qreal drawn = item->property("font").value<QFont>().pixelSize() * ratio;
            QVERIFY2(qAbs(drawn - size * m_expectedScale) <= ratio,
                     qPrintable(QStringLiteral("%1: %2 device pixels, not %3").arg(text).arg(drawn).arg(size * m_expectedScale)));
        }
        // The configuration body, a selectable text, follows as well.
        QQuickItem *body = m_window->rootObject()->findChild<QQuickItem *>(QStringLiteral("configurationText"));
        // Looked up by object name because textItem() matches QQuickText items only, and this one
        // is a text edit.
        QVERIFY(qAbs(body->property("font").value<QFont>().pixelSize() * ratio - 11 * m_expectedScale) <= ratio);
    }

    void nothingClipsOrOverlaps_data()
    {
        QTest::addColumn<ScreenState>("state");
        QTest::addColumn<int>("selectedTab");
        QTest::addColumn<int>("width");
        // Leaves the manager untouched, so this row shows the screen as it is before any sign-in
        // result.
        const ScreenState checking = [](FakeAuthManager &) {};
        for (const int width : {430, 320}) {
            const QByteArray at = " at " + QByteArray::number(width);
            QTest::newRow("checking" + at) << checking << 0 << width;
            // The explicit conversion is needed: a value streamed into a row must have exactly the
            // column's type, and a bare function would arrive as a function pointer.
            QTest::newRow("signed out" + at) << ScreenState(ScreenFixtures::signedOut) << 0 << width;
            QTest::newRow("busy" + at) << ScreenState(ScreenFixtures::busy) << 0 << width;
            QTest::newRow("signed in, banners" + at) << ScreenState(ScreenFixtures::signedInWithBanners) << 0 << width;
            QTest::newRow("signed in, claims" + at) << ScreenState(ScreenFixtures::signedIn) << 1 << width;
        }
    }

    // Every text fits its item, every button its label, every layout its parent, and the
    // items side by side in a layout do not overlap.
    void nothingClipsOrOverlaps()
    {
        QFETCH(ScreenState, state);
        QFETCH(int, selectedTab);
        QFETCH(int, width);
        // State, tab and width are all set before show(), whose wait for polishing then covers the
        // layout they lead to.
        state(*m_auth);
        m_window->rootObject()->setProperty("selectedTab", selectedTab);
        m_window->resize(width, 900);
        show();

        // Misfits are collected instead of failing at the first, so one run lists them all for
        // this row, one to a line.
        QStringList problems;
        checkTree(m_window->rootObject(), problems);

        // The navigation bar: its title and the reload button side by side, inside the bar.
        QQuickItem *root = m_window->rootObject();
        QQuickItem *reload = root->findChild<QQuickItem *>(QStringLiteral("reloadButton"));
        QQuickItem *title = textItem(QStringLiteral("Tarvo ID 演示"));
        // The button's parent serves as the bar, and both rectangles are mapped into its
        // coordinates, so the title may be nested at another depth.
        QQuickItem *bar = reload->parentItem();
        if (!inside(rectIn(reload, bar), QRectF(QPointF(), bar->size())))
            problems.append(describe(reload) + QStringLiteral(" sticks out of the navigation bar"));
        if (overlap(rectIn(title, bar), rectIn(reload, bar)))
            problems.append(QStringLiteral("the title overlaps the reload button"));
        QVERIFY2(!title->property("truncated").toBool(), "the title is elided");

        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    void sheetFits_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("430 × 900") << 430 << 900;
        QTest::newRow("320 × 480") << 320 << 480;
    }

    // The browser sheet over the screen: its texts at their nominal sizes times the desktop's
    // scale, each fitting its item, and the title, the message and 取消 inside the panel,
    // none over another.
    void sheetFits()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        ScreenFixtures::signedIn(*m_auth);
        m_window->resize(width, height);
        show();
        // The sheet is local to the test, so it is destroyed before cleanup() takes away the
        // window it was created on.
        const std::unique_ptr<WebAuthSheet> sheet = WebAuthSheet::create(m_window.get(), {});
        QVERIFY(sheet);
        sheet->show();
        QVERIFY(QQuickTest::qWaitForPolish(m_window.get()));

        QStringList problems;
        checkTree(sheet->item(), problems);
        const qreal ratio = m_window->devicePixelRatio();
        QList<QQuickItem *> parts;
        for (const auto &[name, size] : QList<QPair<QString, int>>{
                 {QStringLiteral("sheetTitle"), 17}, {QStringLiteral("sheetMessage"), 14}, {QStringLiteral("cancelButton"), 14}}) {
            auto *part = sheet->item()->findChild<QQuickItem *>(name);
            QVERIFY2(part, qPrintable(name));
            parts.append(part);
            QQuickItem *text = part;
            // Title and message can be texts themselves; for a part that is not, such as a button,
            // the font is read from the first text found inside it.
            if (!text->inherits("QQuickText")) {
                const QList<QQuickItem *> inner = part->findChildren<QQuickItem *>();
                const auto label = std::find_if(inner.begin(), inner.end(), [](QQuickItem *item) { return item->inherits("QQuickText"); });
                QVERIFY2(label != inner.end(), qPrintable(name));
                text = *label;
            }
            const qreal drawn = text->property("font").value<QFont>().pixelSize() * ratio;
            if (qAbs(drawn - size * m_expectedScale) > ratio)
                problems.append(QStringLiteral("%1: %2 device pixels, not %3").arg(name).arg(drawn).arg(size * m_expectedScale));
        }
        // The title's parent is taken as the panel's content area, and all the parts are compared
        // in its coordinates.
        QQuickItem *content = parts.constFirst()->parentItem();
        const QRectF area(QPointF(), content->size());
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (!inside(rectIn(parts.at(i), content), area))
                problems.append(describe(parts.at(i)) + QStringLiteral(" sticks out of the sheet"));
            // Starting at i + 1 compares each pair once and no part with itself: for three parts,
            // 0-1, 0-2 and 1-2.
            for (qsizetype j = i + 1; j < parts.size(); ++j) {
                if (overlap(rectIn(parts.at(i), content), rectIn(parts.at(j), content)))
                    problems.append(QStringLiteral("%1 overlaps %2").arg(describe(parts.at(i)), describe(parts.at(j))));
            }
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

private:
    // Slack in logical pixels, since scaled layouts give fractional positions and sizes.
    static constexpr qreal tolerance = 0.5;

    ContentViewStyle *style() const
    {
        // A QML singleton exists once per engine, so it must come from this window's engine. The
        // module, version and name have to match the registration, or qmlTypeId() gives -1.
        return m_window->engine()->singletonInstance<ContentViewStyle *>(qmlTypeId("TarvoID", 1, 0, "Style"));
    }

    // Layouts get their final geometry during polishing, so sizes and positions are read only
    // after this. The tests that set a state or resize the window do so first.
    void show()
    {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QVERIFY(QQuickTest::qWaitForPolish(m_window.get()));
    }

    // Wants the whole text to match and skips hidden items; returns null if there is none, and the
    // first if there are several.
    QQuickItem *textItem(const QString &text) const
    {
        const QList<QQuickItem *> items = m_window->rootObject()->findChildren<QQuickItem *>();
        for (QQuickItem *item : items) {
            if (item->isVisible() && item->inherits("QQuickText") && item->property("text").toString() == text)
                return item;
        }
        return nullptr;
    }

    static QRectF rectIn(const QQuickItem *item, const QQuickItem *ancestor)
    {
        return item->mapRectToItem(ancestor, QRectF(QPointF(), item->size()));
    }

    // Touching the edge counts as inside. In an area 100 wide, a right edge at 100.4 passes and
    // one at 100.6 does not.
    static bool inside(const QRectF &inner, const QRectF &outer)
    {
        return inner.left() >= outer.left() - tolerance && inner.top() >= outer.top() - tolerance
            && inner.right() <= outer.right() + tolerance && inner.bottom() <= outer.bottom() + tolerance;
    }

    // Both rectangles shrink by the tolerance on every side, so neighbours that touch, or intrude
    // by less than a pixel, do not count. If one ends at 100, another starting at 99.2 passes
    // (99.5 against 99.7), while one starting at 98.8 overlaps (99.5 against 99.3).
    static bool overlap(const QRectF &a, const QRectF &b)
    {
        return a.adjusted(tolerance, tolerance, -tolerance, -tolerance).intersects(b.adjusted(tolerance, tolerance, -tolerance, -tolerance));
    }

    // Falls back to the first 24 characters of the text for an item without an object name, so the
    // report can still be traced to it.
    static QString describe(const QQuickItem *item)
    {
        QString name = item->objectName();
        if (name.isEmpty())
            name = item->property("text").toString().left(24);
        return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(item->metaObject()->className()), name);
    }

    static bool shown(const QQuickItem *item) { return item->isVisible() && item->width() > 0 && item->height() > 0; }

    // Walks the visual tree depth first and leaves out hidden subtrees. It appends to the list
    // rather than using QVERIFY, which would return from just this level of the recursion.
    static void checkTree(QQuickItem *item, QStringList &problems)
    {
        if (!item->isVisible())
            return;
        // Matched by class name, as these C++ classes are private to Qt Quick; inherits() also
        // accepts types derived from them.
        const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
        if (isText && !item->property("text").toString().isEmpty()) {
            const qreal contentWidth = item->property("contentWidth").toReal();
            const qreal contentHeight = item->property("contentHeight").toReal();
            if (contentWidth > item->width() + tolerance || contentHeight > item->height() + tolerance)
                problems.append(QStringLiteral("%1: text of %2×%3 in an item of %4×%5")
                                    .arg(describe(item))
                                    .arg(contentWidth)
                                    .arg(contentHeight)
                                    .arg(item->width())
                                    .arg(item->height()));
            // Needed besides the size check: eliding shortens the text until it fits, so its
            // content size looks right. A text edit has no such property, which reads as false.
            if (item->property("truncated").toBool())
                problems.append(describe(item) + QStringLiteral(" is elided"));
        }

        // A button's label lies within the button.
        if (isButton(item)) {
            if (auto *content = item->property("contentItem").value<QQuickItem *>(); content && shown(content)) {
                if (!inside(rectIn(content, item), QRectF(QPointF(), item->size())))
                    problems.append(describe(item) + QStringLiteral(": its label sticks out"));
            }
        }

        // A layout lies within its parent, its items within it and not over each other.
        if (item->inherits("QQuickLayout") || item->inherits("QQuickBasePositioner")) {
            // Covers both families, the layouts such as RowLayout and the positioners such as Row.
            if (QQuickItem *parent = item->parentItem(); parent && !inside(rectIn(item, parent), QRectF(QPointF(), parent->size())))
                problems.append(QStringLiteral("%1 sticks out of %2").arg(describe(item), describe(parent)));
            QList<QQuickItem *> children;
            // Hidden or sizeless children, a Repeater for instance, take no room and are left out
            // of the comparisons.
            for (QQuickItem *child : item->childItems()) {
                if (shown(child))
                    children.append(child);
            }
            for (qsizetype i = 0; i < children.size(); ++i) {
                if (!inside(rectIn(children.at(i), item), QRectF(QPointF(), item->size())))
                    problems.append(QStringLiteral("%1 sticks out of its layout").arg(describe(children.at(i))));
                for (qsizetype j = i + 1; j < children.size(); ++j) {
                    if (overlap(rectIn(children.at(i), item), rectIn(children.at(j), item)))
                        problems.append(QStringLiteral("%1 overlaps %2").arg(describe(children.at(i)), describe(children.at(j))));
                }
            }
        }

        // Goes on below texts, buttons and layouts alike, so nested layouts are each checked
        // against their own parent.
        for (QQuickItem *child : item->childItems())
            checkTree(child, problems);
    }

    double m_expectedScale = 1.0;
    // Declared before the window, so that if both are still alive when the test object is
    // destroyed, the window again goes first.
    std::unique_ptr<FakeAuthManager> m_auth;
    std::unique_ptr<QQuickView> m_window;
};

// Creates the application object before any test function runs; the screen and the windows used
// above depend on it.
QTEST_MAIN(TestContentViewScale)
#include "tst_contentview_scale.moc"
