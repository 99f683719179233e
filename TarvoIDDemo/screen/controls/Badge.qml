// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Layouts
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

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 4 * Style.textScale

        Symbol {
            visible: badge.symbolName !== ""
            name: badge.symbolName
            textSize: 11
            color: badge.textColor
        }
        StyledText {
            id: label
            textStyle: "caption2"
            bold: true
            color: badge.textColor
        }
    }
}
