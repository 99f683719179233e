// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// A message across the full width: caption text in `tint`, wrapped over as many lines as it
// needs, on the same colour at opacity 0.12 in a rectangle with corner radius 12.
Rectangle {
    id: banner
    property alias text: label.text
    property color tint: Style.green

    implicitHeight: label.implicitHeight + 24 * Style.textScale
    radius: 12
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)

    StyledText {
        id: label
        x: 12 * Style.textScale
        y: 12 * Style.textScale
        width: banner.width - 24 * Style.textScale
        textStyle: "caption"
        color: banner.tint
        wrapMode: Text.Wrap
    }
}
