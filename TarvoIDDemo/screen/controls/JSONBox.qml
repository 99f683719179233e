// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// A dark box with monospaced, selectable text that is never wrapped: long lines scroll
// sideways under a horizontal scroll bar. The box is as tall as its text; vertical wheel
// turns pass through to the page.
//
// A short document is one selectable text. A long one would take seconds to lay out as one
// text, so it is drawn as rows, only those under the page's viewport (DocumentLines cuts
// them, on a worker thread); each row is selectable on its own, and a button copies the whole
// document. The box's background is drawn only under the page's viewport (ViewportRectangle).
Item {
    id: box
    property string text

    readonly property bool whole: text.length <= ScreenText.maxWholeDocumentLength
    /// The height of a row of monospaced text, as the whole text lays out a line of Latin text.
    readonly property real rowHeight: rowProbe.implicitHeight
    /// Where the first row starts, below the copy button.
    readonly property real rowsTop: copyButton.y + copyButton.height + 8

    implicitHeight: whole ? edit.implicitHeight : rowsTop + lines.count * rowHeight + edit.padding

    DocumentLines {
        id: lines
        text: box.whole ? "" : box.text
    }
    TextMetrics {
        id: widest
        font: edit.font
        text: lines.widestRow
    }

    /// The rows drawn: from firstRow, rowsShown of them, enough to cover the page's viewport.
    property int firstRow: 0
    property int rowsShown: 0
    /// Up to how many rows are made at a time: a screenful of them takes longer than a frame
    /// to make, so rows that appear all at once (a new document) are made over a few steps.
    readonly property int rowsPerStep: 12
    /// Whether all rowsShown rows are made.
    readonly property bool rowsMade: madeRows.count === rowsShown
    /// Whether rows were made since the last frame.
    property bool stepMade: false
    /// The scrolling page the box is in (its nearest Flickable ancestor).
    property Flickable page: null

    function placeRows() {
        if (whole) {
            rowsShown = 0
            makeRows()
            return
        }
        if (!page) {
            for (let item = box.parent; item; item = item.parent) {
                if (item instanceof Flickable) {
                    page = item
                    break
                }
            }
        }
        // Without a page, as many rows as a tall window shows.
        const top = page ? page.contentY - box.mapToItem(page.contentItem, 0, 0).y : 0
        const height = page ? page.height : 2000
        const first = Math.max(0, Math.min(Math.floor((top - rowsTop) / rowHeight), lines.count - 1))
        firstRow = first
        rowsShown = Math.max(0, Math.min(Math.ceil(height / rowHeight) + 2, lines.count - first))
        makeRows()
    }

    /// One step towards rowsShown rows: those past it go at once, at most rowsPerStep more
    /// are made, and the rest in the next steps, one a frame.
    function makeRows() {
        if (madeRows.count > rowsShown)
            madeRows.remove(rowsShown, madeRows.count - rowsShown)
        if (stepMade || madeRows.count === rowsShown)
            return
        const end = Math.min(rowsShown, madeRows.count + rowsPerStep)
        for (let i = madeRows.count; i < end; ++i)
            madeRows.append({})
        stepMade = true
    }
    // One entry for each row made; appending and removing at its end leaves the other rows
    // as they are.
    ListModel {
        id: madeRows
    }
    // Qt Quick emits afterAnimating on this thread before it lays out and draws each frame.
    Connections {
        target: box.Window.window
        enabled: box.stepMade
        function onAfterAnimating() {
            box.stepMade = false
            box.makeRows()
        }
    }

    /// Scrolled back to the leading edge, nothing selected.
    function resetView() {
        flick.contentX = 0
        edit.deselect()
    }

    onWholeChanged: placeRows()
    onHeightChanged: placeRows()
    onYChanged: placeRows()
    Component.onCompleted: placeRows()
    Connections {
        target: lines
        function onRowsChanged() { box.placeRows() }
    }
    Connections {
        target: box.page
        function onContentYChanged() { box.placeRows() }
        function onHeightChanged() { box.placeRows() }
        function onContentHeightChanged() { box.placeRows() }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        clip: true
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        // As wide as the widest line with its paddings, or as the box. Nothing here follows
        // from the content's width (the text keeps its own width), so nothing comes back to it.
        contentWidth: Math.max(width, box.whole ? edit.implicitWidth : widest.advanceWidth + 2 * edit.padding)
        contentHeight: height
        /// Whether a line, with its paddings, is wider than the box.
        readonly property bool scrolls: contentWidth > width

        SelectableText {
            id: edit
            objectName: "jsonText"
            visible: box.whole
            padding: 12 * Style.textScale
            wrapMode: TextEdit.NoWrap
            font.family: Style.monospaceFamily
            font.pixelSize: Math.round(12 * Style.textScale)
            color: Style.codeText
            text: box.whole ? box.text : ""
        }

        Repeater {
            model: madeRows
            SelectableText {
                objectName: "jsonRow"
                readonly property int row: box.firstRow + index
                x: edit.padding
                y: box.rowsTop + row * box.rowHeight
                height: box.rowHeight
                wrapMode: TextEdit.NoWrap
                font: edit.font
                color: Style.codeText
                text: lines.count > 0 ? lines.row(row) : ""
            }
        }

        FlickScrollBar {
            id: bar
            objectName: "jsonScrollBar"
            flickable: flick
            orientation: Qt.Horizontal
            // At the box's bottom edge: drawn only when there is something to scroll to, while
            // that edge is near the viewport.
            visible: flick.scrolls && (!background.windowed || background.spanBottom >= box.height)
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            minimumSize: height / width
            topPadding: 2
            // Clear of the rounded corners.
            leftPadding: 12
            rightPadding: 12
            bottomPadding: 3
            contentItem: Rectangle {
                implicitHeight: 4
                radius: 2
                color: Style.codeText
                opacity: bar.pressed ? 0.7 : 0.45
            }
        }
    }

    // Under the rows; declared last, so that the box's first child stays the sideways scrolling.
    ViewportRectangle {
        id: background
        z: -1
        radius: 12
        color: Style.codeBackground
    }

    // Outside the sideways scrolling, so it stays in view at the box's trailing edge.
    TintButton {
        id: copyButton
        objectName: "copyDocumentButton"
        visible: !box.whole && lines.ready
        anchors.right: parent.right
        anchors.rightMargin: edit.padding
        y: edit.padding
        height: visible ? implicitHeight : 0
        tint: Style.codeText
        font.pixelSize: Math.round(12 * Style.textScale)
        text: "复制全部 (" + lines.count + " 行)"
        onClicked: lines.copy()
    }

    // One line of Latin text, laid out as a row is and as the whole text lays out its lines:
    // its height is the font's line height as the text layout rounds it. Declared after the
    // sideways scrolling, which stays the box's first child.
    TextEdit {
        id: rowProbe
        visible: false
        renderType: edit.renderType
        textFormat: TextEdit.PlainText
        font: edit.font
        text: "0"
    }
}
