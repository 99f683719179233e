// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// What the screen's buttons share, on Qt Quick alone. A press takes the keyboard focus and
// clicks when it is released over the button (not when it is dragged off first, nor when the
// button is disabled); Space on the focused button presses it and clicks on release. Tab
// reaches every button. The focus ring is drawn only for focus that came from the keyboard
// (`visualFocus`), not after a click or when the screen gives a button the focus itself.
KeyboardFocusItem {
    id: control

    property string text
    property font font
    /// The label, laid out by the button; what a test measures against the button's bounds.
    property Item contentItem: null
    /// Whether the pointer resting over the button counts: only where the desktop asks for
    /// hover effects.
    property bool hoverEnabled: Qt.styleHints.useHoverEffects
    readonly property bool hovered: hoverEnabled && pointer.containsMouse
    /// Held down: by the pointer while it is over the button, or by Space.
    readonly property bool pressed: (pointer.containsPress && !held.lost) || held.space
    readonly property bool down: pressed

    signal clicked()

    activeFocusOnTab: true
    Accessible.pressed: pressed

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

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: control.hoverEnabled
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
