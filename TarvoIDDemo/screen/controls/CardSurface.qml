// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// The surface every card shares: its content, padded, on the card background in a
// rectangle with corner radius 16. The content is one layout that takes the inner width.
Rectangle {
    id: surface
    property real padding: 16
    default property alias content: inner.data

    color: Style.card
    radius: 16
    implicitHeight: inner.height + 2 * padding

    Item {
        id: inner
        x: surface.padding
        y: surface.padding
        width: surface.width - 2 * surface.padding
        height: childrenRect.height
    }
}
