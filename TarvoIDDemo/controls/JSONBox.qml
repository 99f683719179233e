// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Templates as T
import TarvoID

// A dark box with one monospaced, selectable text that is never wrapped: long lines scroll
// sideways under a horizontal scroll bar. The box is as tall as its text; vertical wheel
// turns pass through to the page.
Rectangle {
    id: box
    property alias text: edit.text

    implicitHeight: edit.implicitHeight
    radius: 12
    color: Style.codeBackground

    Flickable {
        id: flick
        anchors.fill: parent
        clip: true
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: Math.max(width, edit.implicitWidth)
        contentHeight: height

        SelectableText {
            id: edit
            objectName: "jsonText"
            padding: 12 * Style.textScale
            width: flick.contentWidth
            wrapMode: TextEdit.NoWrap
            font.family: Style.monospaceFamily
            font.pixelSize: Math.round(12 * Style.textScale)
            color: Style.codeText
        }

        T.ScrollBar.horizontal: T.ScrollBar {
            id: bar
            policy: flick.contentWidth > flick.width ? T.ScrollBar.AlwaysOn : T.ScrollBar.AsNeeded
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
}
