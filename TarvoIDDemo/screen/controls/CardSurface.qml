// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// The surface every card shares: its content, padded, on the card background in a
// rectangle with corner radius 16. The content is one positioner (a Column or a Row) that
// takes the inner width. In it, an item whose size follows the text scale is as large as its
// implicit size rounded up to a whole pixel, and an item centred on a row's height lies on a
// whole pixel, so that at any text scale the items stay on whole pixels.
//
// A card far down a long page draws its background only under the viewport, and its content
// only while some of the card is in view (ViewportRectangle).
Item {
    id: surface
    property real padding: 16
    property alias color: background.color
    property alias radius: background.radius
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
        opacity: background.outOfView ? 0 : 1
    }

    // Under the content; declared last, so that the card's first child stays its content.
    ViewportRectangle {
        id: background
        z: -1
    }
}
