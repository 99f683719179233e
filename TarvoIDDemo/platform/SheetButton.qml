// SPDX-License-Identifier: MIT
import QtQuick

// The sheet's push button, on Qt Quick alone: a press takes the keyboard focus and clicks
// when it is released over the button (not after it is dragged off, nor when the button is
// disabled), and Space clicks the focused button on release. Its text is in the application
// font, the screen's one family, as every other text of the sheet.
//
// The sheet gives the button the focus itself and keeps Tab from moving it, so its focus
// never comes from the keyboard: it draws no focus ring.
Item {
    id: control

    property string text
    /// The label's size, in pixels.
    property real pixelSize: 14

    readonly property bool pressed: (pointer.containsPress && !held.lost) || held.space
    readonly property bool down: pressed

    signal clicked()

    implicitWidth: Math.max(100, label.implicitWidth + 32)
    implicitHeight: label.implicitHeight + 16
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.pressed: pressed
    Accessible.onPressAction: {
        if (control.enabled)
            control.clicked()
    }

    SystemPalette { id: palette }

    QtObject {
        id: held
        /// Space is down on the focused button.
        property bool space: false
        /// The focus went elsewhere during the current press, which then clicks no more.
        property bool lost: false
    }

    onActiveFocusChanged: {
        if (!activeFocus) {
            held.space = false
            held.lost = pointer.pressed
        }
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space) {
            held.space = true
            event.accepted = true
        }
    }
    Keys.onReleased: (event) => {
        if (event.key === Qt.Key_Space && held.space) {
            held.space = false
            event.accepted = true
            control.clicked()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: control.down ? palette.mid : palette.button
        border.width: 1
        border.color: palette.mid
    }
    Text {
        id: label
        x: 16
        y: 8
        width: Math.max(0, control.width - 32)
        height: Math.max(0, control.height - 16)
        text: control.text
        font.family: Qt.application.font.family
        font.pixelSize: control.pixelSize
        color: palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        renderType: Text.NativeRendering
        Accessible.ignored: true
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: Qt.styleHints.useHoverEffects
        onPressed: {
            held.lost = false
            control.forceActiveFocus(Qt.MouseFocusReason)
        }
        onClicked: {
            if (!held.lost)
                control.clicked()
        }
    }
}
