// SPDX-License-Identifier: MIT
import QtQuick

// A scroll bar along one edge of a Flickable, on Qt Quick alone. It lies over the Flickable's
// trailing edge (vertical) or its bottom edge (horizontal), shows the visible part of the
// content as a thumb (`contentItem`, at least `minimumSize` of the track) and scrolls it: a
// press on the track brings the thumb's middle under the pointer, and dragging moves it
// with the pointer, also off the bar.
Item {
    id: bar

    /// The Flickable the bar scrolls; the bar puts itself over its edge.
    required property Flickable flickable
    property int orientation: Qt.Vertical
    /// The thumb, placed by the bar within its paddings.
    property Item contentItem: null
    property real padding: 0
    property real leftPadding: padding
    property real rightPadding: padding
    property real topPadding: padding
    property real bottomPadding: padding
    /// The smallest thumb, as a part of the track.
    property real minimumSize: 0
    /// Whether the bar takes presses.
    property bool interactive: true
    property bool hoverEnabled: Qt.styleHints.useHoverEffects

    readonly property bool vertical: orientation === Qt.Vertical
    readonly property real availableWidth: Math.max(0, width - leftPadding - rightPadding)
    readonly property real availableHeight: Math.max(0, height - topPadding - bottomPadding)
    readonly property real implicitContentWidth: contentItem ? contentItem.implicitWidth : 0
    readonly property real implicitContentHeight: contentItem ? contentItem.implicitHeight : 0
    /// The visible part of the content and where it starts, both as parts of the whole.
    readonly property real size: Math.min(1, Math.max(0, vertical ? flickable.visibleArea.heightRatio : flickable.visibleArea.widthRatio))
    readonly property real position: vertical ? flickable.visibleArea.yPosition : flickable.visibleArea.xPosition
    /// The thumb's place and length on the track, at least minimumSize long.
    readonly property real visualPosition: visual.position
    readonly property real visualSize: visual.size
    readonly property bool pressed: pointer.pressed
    readonly property bool hovered: hoverEnabled && pointer.containsMouse
    /// While the content moves, or the bar is pressed or hovered.
    readonly property bool active: (vertical ? flickable.movingVertically : flickable.movingHorizontally)
        || (interactive && (pressed || hovered))

    parent: flickable
    x: vertical ? flickable.width - width : 0
    y: vertical ? 0 : flickable.height - height
    width: vertical ? implicitWidth : flickable.width
    height: vertical ? flickable.height : implicitHeight

    Accessible.role: Accessible.ScrollBar

    QtObject {
        id: visual
        // The thumb is stretched to minimumSize and moves over the rest of the track in
        // proportion; at the ends it does not overshoot.
        readonly property real stretched: bar.minimumSize > bar.size && bar.size !== 1.0
            ? bar.position / (1.0 - bar.size) * (1.0 - bar.minimumSize) : bar.position
        readonly property real size: Math.max(0, Math.min(Math.max(bar.size, bar.minimumSize) + Math.min(0, stretched),
                                                          Math.max(0, 1.0 - stretched)))
        readonly property real position: Math.max(0, Math.min(stretched, Math.max(0, 1.0 - size)))
        /// Where a press started, from the thumb's start, as a part of the content.
        property real offset: 0
    }

    /// A distance along the track, as a part of the content (the inverse of the thumb's stretch).
    function logical(distance) {
        return minimumSize > size && minimumSize !== 1.0 ? distance * (1.0 - size) / (1.0 - minimumSize) : distance
    }
    function positionAt(point) {
        return vertical ? logical(point.y - topPadding) / availableHeight : logical(point.x - leftPadding) / availableWidth
    }
    function scrollTo(point) {
        const target = Math.max(0, Math.min(positionAt(point) - visual.offset, 1.0 - size))
        if (vertical)
            flickable.contentY = target * flickable.contentHeight + flickable.originY
        else
            flickable.contentX = target * flickable.contentWidth + flickable.originX
    }

    Binding {
        target: bar.contentItem
        property: "parent"
        value: bar
        when: bar.contentItem !== null
    }
    Binding {
        target: bar.contentItem
        property: "x"
        value: bar.leftPadding + (bar.vertical ? 0 : bar.visualPosition * bar.availableWidth)
        when: bar.contentItem !== null
    }
    Binding {
        target: bar.contentItem
        property: "y"
        value: bar.topPadding + (bar.vertical ? bar.visualPosition * bar.availableHeight : 0)
        when: bar.contentItem !== null
    }
    Binding {
        target: bar.contentItem
        property: "width"
        value: bar.vertical ? bar.availableWidth : bar.availableWidth * bar.visualSize
        when: bar.contentItem !== null
    }
    Binding {
        target: bar.contentItem
        property: "height"
        value: bar.vertical ? bar.availableHeight * bar.visualSize : bar.availableHeight
        when: bar.contentItem !== null
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: bar.interactive
        hoverEnabled: bar.hoverEnabled
        // The page under the bar must not take a drag along it for a flick.
        preventStealing: true
        onPressed: (mouse) => {
            // A press on the thumb holds it where it was pressed; one beside it brings the
            // thumb's middle under the pointer.
            const thumb = Math.max(bar.size, bar.logical(bar.minimumSize))
            const offset = bar.positionAt(mouse) - bar.position
            visual.offset = offset < 0 || offset > thumb ? thumb / 2 : offset
            bar.scrollTo(mouse)
        }
        onPositionChanged: (mouse) => bar.scrollTo(mouse)
        onReleased: (mouse) => {
            bar.scrollTo(mouse)
            visual.offset = 0
        }
    }
}
