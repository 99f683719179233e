// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Templates as T
import TarvoID

// A navigation bar button whose whole label is one symbol in the accent colour. The
// accessible name says what it does.
T.AbstractButton {
    id: control
    property string symbolName
    property string accessibleName

    implicitWidth: 44 * Style.textScale
    implicitHeight: 44 * Style.textScale

    contentItem: Symbol {
        name: control.symbolName
        textSize: 19
        color: Style.accent
        opacity: control.down ? 0.5 : 1
    }
    background: Rectangle {
        color: "transparent"
        radius: 8
        border.width: control.visualFocus ? 2 : 0
        border.color: Style.accent
    }

    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.description: enabled ? "" : "不可用"
    Accessible.onPressAction: {
        if (control.enabled)
            control.clicked()
    }
}
