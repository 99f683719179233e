// SPDX-License-Identifier: MIT
import QtQuick

// An indeterminate progress spinner: eight spokes, fading behind the leading one, which goes
// round once a second.
Item {
    id: spinner
    property color color: "white"
    property real size: 20

    implicitWidth: size
    implicitHeight: size

    // The button it sits in says what is going on.
    Accessible.ignored: true

    Repeater {
        model: 8
        Rectangle {
            required property int index
            x: (spinner.width - width) / 2
            y: 0
            width: Math.max(2, spinner.size * 0.11)
            height: spinner.size * 0.3
            radius: width / 2
            color: spinner.color
            opacity: 1 - index * 0.11
            transform: Rotation {
                origin.x: width / 2
                origin.y: spinner.size / 2
                angle: -index * 45
            }
        }
    }

    // The leading spoke steps round, one spoke at a time, as an activity indicator does. A
    // smooth turn would redraw the whole window every frame while the app waits, which on
    // software OpenGL keeps several cores busy and delays the very replies being waited for.
    property int step: 0
    rotation: step * 45

    Timer {
        interval: 125
        repeat: true
        running: spinner.visible
        onTriggered: spinner.step = (spinner.step + 1) % 8
    }
}
