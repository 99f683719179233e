// SPDX-License-Identifier: MIT
#include "WebAuthSheet.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>

namespace {

/// The engine the anchor's own QML runs in: a QQuickView's, or the engine that made a
/// window declared in QML. Null for a window made in C++ without QML.
QQmlEngine *anchorEngine(QWindow *anchor)
{
    if (auto *view = qobject_cast<QQuickView *>(anchor))
        return view->engine();
    return qmlEngine(anchor);
}

const QString sheetComponentName = QStringLiteral("tarvoid.webAuthSheet");

/// The sheet's component in `engine`, loaded the first time (its QML is compiled into the
/// binary) and kept as the engine's child. An engine that already runs the app's screen has
/// the Qt Quick modules loaded, so the sheet costs it only its own file; a new engine would
/// load them all again.
QQmlComponent *sheetComponent(QQmlEngine *engine)
{
    auto *component = engine->findChild<QQmlComponent *>(sheetComponentName, Qt::FindDirectChildrenOnly);
    if (!component) {
        component = new QQmlComponent(engine, QUrl(QStringLiteral("qrc:/TarvoIDPlatform/WebAuthSheet.qml")),
                                      QQmlComponent::PreferSynchronous, engine);
        component->setObjectName(sheetComponentName);
        if (component->isError())
            qWarning("%s", qPrintable(component->errorString()));
    }
    return component;
}

/// The item the keyboard focus of `item`'s focus scopes rests on: also one disabled for the
/// moment (the button that started the operation, while the manager is busy), which the
/// scope keeps as its focused child.
QQuickItem *focusedItemBelow(QQuickItem *item)
{
    while (item && item->isFocusScope() && item->scopedFocusItem())
        item = item->scopedFocusItem();
    return item;
}

} // namespace

void WebAuthSheet::prepare(QWindow *anchor)
{
    QQmlEngine *engine = anchorEngine(anchor);
    if (!engine)
        return;
    QQmlComponent *component = sheetComponent(engine);
    // One sheet made and dropped, outside any window: its types, bindings and fonts are then
    // set up in this engine, and the next sheet is made in a fraction of the time.
    if (component->isReady())
        delete component->create();
}

std::unique_ptr<WebAuthSheet> WebAuthSheet::create(QWindow *anchor, const EngineSource &spareEngine)
{
    Q_ASSERT(anchor);
    auto *quickAnchor = qobject_cast<QQuickWindow *>(anchor);
    const bool layer = quickAnchor && quickAnchor->isVisible();
    // A spare engine keeps the sheet independent of how the app loads its screen.
    QQmlEngine *engine = anchorEngine(anchor);
    if (!engine && spareEngine)
        engine = spareEngine();
    if (!engine)
        return nullptr;
    QQmlComponent *component = sheetComponent(engine);
    if (!component->isReady())
        return nullptr;
    QObject *object = component->createWithInitialProperties(
        {{QStringLiteral("standalone"), !layer}, {QStringLiteral("visible"), false}});
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        delete object;
        return nullptr;
    }

    QQuickWindow *window = nullptr;
    QQuickItem *parent = nullptr;
    if (layer) {
        parent = quickAnchor->contentItem();
    } else {
        window = new QQuickWindow;
        // The window goes with the engine its sheet runs in (the QObject parent only: it
        // stays a top-level window).
        static_cast<QObject *>(window)->setParent(engine);
        window->setTitle(item->property("title").toString());
        window->setFlags(Qt::Dialog);
        window->setModality(Qt::WindowModal);
        window->setTransientParent(anchor);
        window->setColor(QGuiApplication::palette().color(QPalette::Window));
        window->resize(int(item->implicitWidth()), int(item->implicitHeight()));
        window->setMinimumSize(QSize(280, 160));
        const QRect area = anchor->geometry();
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
        parent = window->contentItem();
    }
    // The item goes with what it covers if that goes first.
    item->setParentItem(parent);
    item->setParent(parent);
    return std::unique_ptr<WebAuthSheet>(new WebAuthSheet(item, window));
}

WebAuthSheet::WebAuthSheet(QQuickItem *item, QQuickWindow *window)
    : m_item(item)
    , m_window(window)
{
    // The QML's own signal (WebAuthSheet.qml), taken from the item's meta-object.
    const QMetaObject *sheetType = item->metaObject();
    const QMetaMethod requested = sheetType->method(sheetType->indexOfSignal("cancelRequested()"));
    Q_ASSERT(requested.isValid());
    connect(item, requested, this, QMetaMethod::fromSignal(&WebAuthSheet::cancelRequested));
    // Closing the own window with the window manager counts as cancelling. (The signal's
    // argument type is private to Qt Quick, so the connection is made by its meta-methods.)
    if (window)
        connect(window, QMetaMethod::fromSignal(&QQuickWindow::closing), this,
                QMetaMethod::fromSignal(&WebAuthSheet::cancelRequested));
}

WebAuthSheet::~WebAuthSheet()
{
    if (m_item) {
        // The sheet holds the focus of its window also while the window is not active (the
        // browser is); the control given it back then has it when the window is active again.
        // A control disabled for the moment takes the active focus once it is enabled.
        const bool hadFocus = m_item->hasActiveFocus() || m_item->hasFocus();
        m_item->setVisible(false);
        if (hadFocus && m_focusBefore && m_focusBefore->isVisible())
            m_focusBefore->forceActiveFocus(Qt::OtherFocusReason);
        m_item->deleteLater();
    }
    if (m_window) {
        m_window->hide();
        m_window->deleteLater();
    }
}

void WebAuthSheet::show()
{
    if (!m_item)
        return;
    if (!m_window && m_item->window()) {
        QQuickItem *focused = focusedItemBelow(m_item->window()->contentItem());
        if (focused != m_item->window()->contentItem())
            m_focusBefore = focused;
    }
    m_item->setVisible(true);
    m_item->forceActiveFocus(Qt::OtherFocusReason);
    if (m_window) {
        m_window->show();
        m_window->requestActivate();
    }
}
