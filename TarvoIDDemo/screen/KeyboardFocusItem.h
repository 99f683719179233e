// SPDX-License-Identifier: MIT
#pragma once

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

/// An item that knows how its active focus came: the base of the screen's buttons, which draw
/// a focus ring only for a person moving through the screen with the keyboard, not after a
/// click or when the screen gives a control the focus itself.
class KeyboardFocusItem : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    /// Whether the item has the active focus and it came by Tab, Backtab or a shortcut.
    Q_PROPERTY(bool visualFocus READ visualFocus NOTIFY visualFocusChanged)

public:
    using QQuickItem::QQuickItem;

    bool visualFocus() const { return m_visualFocus; }

Q_SIGNALS:
    void visualFocusChanged();

protected:
    void focusInEvent(QFocusEvent *event) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void setVisualFocus(bool visualFocus);

    bool m_visualFocus = false;
};
