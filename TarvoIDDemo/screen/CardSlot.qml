// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// A place in the screen's column for one card, as a Loader would hold it, except that the card
// is kept once built. It is built at once when it is first shown, or ahead of time, hidden, a
// little at a time between frames (incubated) once `prepare` is set. While not shown the card
// is taken off the window altogether, so that neither the scene nor the accessibility tree has
// it; showing it again only puts it back.
Item {
    id: slot
    /// The card.
    required property Component sourceComponent
    /// The screen, which owns the card while it is off the window.
    required property ContentViewRoot screen
    /// Whether the card is shown.
    property bool active: false
    /// Whether to build the card ahead of time, while it is not shown.
    property bool prepare: false
    /// The card, once built.
    property Item item: null
    property var incubator: null

    /// The card was taken off the window with the keyboard focus in it.
    signal focusLeft()

    visible: active
    implicitWidth: item ? item.implicitWidth : 0
    implicitHeight: item ? item.implicitHeight : 0

    function take(card) {
        screen.adopt(card)
        card.width = Qt.binding(() => slot.width)
        card.height = Qt.binding(() => slot.height)
        item = card
        place()
    }
    function place() {
        if (active && !item) {
            if (incubator)
                incubator.forceCompletion()
            else
                take(sourceComponent.createObject(null))
        }
        if (item) {
            const hadFocus = !active && item.parent === slot && screen.holdsFocus(item)
            item.parent = active ? slot : null
            item.visible = active
            if (hadFocus)
                focusLeft()
        }
    }
    function build() {
        if (!prepare || item || incubator)
            return
        incubator = sourceComponent.incubateObject(null)
        if (incubator.status === Component.Ready) {
            take(incubator.object)
            incubator = null
            return
        }
        incubator.onStatusChanged = (status) => {
            if (status === Component.Ready) {
                const card = incubator.object
                incubator = null
                take(card)
            }
        }
    }

    onActiveChanged: place()
    onPrepareChanged: build()
    Component.onCompleted: {
        place()
        build()
    }
}
