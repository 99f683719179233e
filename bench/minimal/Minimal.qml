// SPDX-License-Identifier: MIT
import QtQuick

// The floor: one rectangle and one text.
Rectangle {
    color: "#f2f2f7"

    Text {
        anchors.centerIn: parent
        text: "Tarvo ID 演示"
        font.pixelSize: 17
    }
}
