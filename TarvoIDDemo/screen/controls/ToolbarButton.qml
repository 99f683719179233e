// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// A navigation bar button whose whole label is one symbol in the accent colour. The
// accessible name says what it does.
ButtonBase {
    id: control
    property string symbolName
    property string accessibleName

    implicitWidth: 44 * Style.textScale
    implicitHeight: 44 * Style.textScale

    contentItem: symbol

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        radius: 8
        border.width: control.visualFocus ? 2 : 0
        border.color: Style.accent
    }
    Symbol {
        id: symbol
        anchors.fill: parent
        name: control.symbolName
        textSize: 19
        color: Style.accent
        opacity: control.down ? 0.5 : 1
    }

    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.description: enabled ? "" : "不可用"
    Accessible.onPressAction: {
        if (control.enabled)
            control.clicked()
    }
}
