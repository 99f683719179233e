// SPDX-License-Identifier: MIT
#include "KeyboardFocusItem.h"

#include <QFocusEvent>

void KeyboardFocusItem::focusInEvent(QFocusEvent *event)
{
    QQuickItem::focusInEvent(event);
    const Qt::FocusReason reason = event->reason();
    // Any other reason, such as a mouse click, turns the flag off.
    setVisualFocus(reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason);
}

void KeyboardFocusItem::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    // Only the loss is handled here; a gain needs the reason, which focusInEvent() has.
    if (change == ItemActiveFocusHasChanged && !value.boolValue)
        setVisualFocus(false);
}

void KeyboardFocusItem::setVisualFocus(bool visualFocus)
{
    if (m_visualFocus == visualFocus)
        return;
    // Stored before the signal, so that handlers reading visualFocus() get the new value.
    m_visualFocus = visualFocus;
    Q_EMIT visualFocusChanged();
}
