// SPDX-License-Identifier: MIT
#pragma once

#include "ContentView.h"
#include "FakeAuthManager.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QList>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QWheelEvent>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <functional>
#include <memory>

/// Whether `item` is something a person presses, as assistive technology reports it: a
/// button, or a segment of a segmented control.
inline bool isButton(QQuickItem *item)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    return iface && (iface->role() == QAccessible::Button || iface->role() == QAccessible::PageTab);
}

/// Makes a warning from the screen's own QML (a binding loop, a failed binding) fail the
/// current test function: for a test's init().
inline void failOnScreenWarnings()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^qrc:/TarvoID/")));
}

/// What the screen's tests share: a window with the screen, driven by a stand-in manager,
/// and ways to find, read, click and scroll what it shows.
class ScreenTestFixture
{
protected:
    /// A new window with the screen over a new stand-in, not yet shown (a test's init()). A
    /// warning from the screen's QML fails the test.
    void setUpScreen()
    {
        failOnScreenWarnings();
        m_auth = std::make_unique<FakeAuthManager>();
        m_window = std::make_unique<QQuickView>();
        QVERIFY(ContentView::load(*m_window, m_auth.get()));
    }

    void tearDownScreen()
    {
        m_window.reset();
        m_auth.reset();
    }

    ContentViewRoot *screen() const { return qobject_cast<ContentViewRoot *>(m_window->rootObject()); }

    ContentViewStyle *style() const
    {
        return m_window->engine()->singletonInstance<ContentViewStyle *>(qmlTypeId("TarvoID", 1, 0, "Style"));
    }

    /// Shows the window and waits for its first frame, after which the screen probes.
    void show()
    {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTRY_VERIFY(screen()->framePresented());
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
            if (isButton(parent))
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
        const QList<QQuickItem *> segments = allItems(selector, [](QQuickItem *item) { return isButton(item); });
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
};
