// SPDX-License-Identifier: MIT
import QtQuick

// A rounded rectangle as large as its parent. Where the parent reaches far down the scrolling
// page (a card with a very long document, or one below it), only the part under the page's
// viewport is drawn, as a rectangle that ends a little beyond the viewport's edges, so that its
// own rounded corners show only where the whole rectangle's do. Qt Quick's renderer does not
// merge what it draws with anything that lies more than a million pixels from the window, and
// software OpenGL then builds new pipelines for that frame; a piece of a rectangle never lies
// that far.
Item {
    id: area
    property alias color: piece.color
    property alias radius: piece.radius

    /// Whether the parent reaches so far down the page that only the part in view is drawn.
    readonly property bool windowed: spanLimit > 0
    /// Whether nothing of the parent is under the page's viewport (only when windowed).
    readonly property bool outOfView: windowed && spanBottom <= spanTop
    /// Which part of the parent is drawn, in its coordinates.
    property real spanTop: 0
    property real spanBottom: height
    /// How far down the page the parent reaches, when that is beyond the limit; 0 otherwise.
    property real spanLimit: 0

    /// The scrolling page the rectangle is in (its nearest Flickable ancestor).
    property Flickable page: null
    /// Up to how far down the page a rectangle is drawn whole: well below a million pixels.
    readonly property real wholeLimit: 100000

    anchors.fill: parent

    function place() {
        if (!page) {
            for (let item = area.parent; item; item = item.parent) {
                if (item instanceof Flickable) {
                    page = item
                    break
                }
            }
        }
        const top = page ? area.mapToItem(page.contentItem, 0, 0).y : 0
        if (!page || top + height <= wholeLimit) {
            spanLimit = 0
            spanTop = 0
            spanBottom = height
            return
        }
        spanLimit = top + height
        // The viewport in the parent's coordinates, widened by more than a corner.
        const margin = piece.radius + 16
        const viewTop = page.contentY - top - margin
        const viewBottom = page.contentY + page.height - top + margin
        spanTop = Math.max(0, Math.floor(viewTop))
        spanBottom = Math.max(spanTop, Math.min(height, Math.ceil(viewBottom)))
    }

    onHeightChanged: place()
    Component.onCompleted: place()
    Connections {
        target: area.parent
        function onYChanged() { area.place() }
    }
    Connections {
        target: area.page
        function onContentYChanged() { area.place() }
        function onHeightChanged() { area.place() }
        function onContentHeightChanged() { area.place() }
    }

    Rectangle {
        id: piece
        y: area.spanTop
        width: area.width
        height: area.spanBottom - area.spanTop
    }
}
