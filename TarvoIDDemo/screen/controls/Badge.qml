// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// A small pill: caption 2 bold text, with an optional symbol before it, on a capsule of
// `fill` at `fillOpacity`.
Rectangle {
    id: badge
    property alias text: label.text
    property color textColor: Style.label
    property color fill: textColor
    property real fillOpacity: 0.14
    property string symbolName: ""

    implicitWidth: row.implicitWidth + 20 * Style.textScale
    implicitHeight: row.implicitHeight + 10 * Style.textScale
    radius: height / 2
    color: Qt.rgba(fill.r, fill.g, fill.b, fill.a * fillOpacity)

    // The symbol and the text side by side, each centred on the row's height and as wide as
    // its text rounded up to a whole pixel.
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4 * Style.textScale

        Symbol {
            visible: badge.symbolName !== ""
            width: Math.ceil(implicitWidth)
            y: Math.round((row.height - height) / 2)
            name: badge.symbolName
            textSize: 11
            color: badge.textColor
        }
        StyledText {
            id: label
            width: Math.ceil(implicitWidth)
            y: Math.round((row.height - height) / 2)
            textStyle: "caption2"
            bold: true
            color: badge.textColor
        }
    }
}
