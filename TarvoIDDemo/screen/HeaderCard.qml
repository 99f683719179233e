// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID
import "controls"

// What the app demonstrates, which provider it talks to, and the probe badge.
CardSurface {
    id: card
    /// The manager's probe state.
    property serverProbeState probeState

    padding: 16

    // The tile, the two lines and the badge side by side, each centred on the row's height;
    // the lines take the width the others leave.
    Row {
        id: row
        width: parent.width
        spacing: 12

        // Icon tile: the accent colour's gradient under a white key.
        Rectangle {
            width: 44
            height: 44
            y: Math.round((row.height - height) / 2)
            radius: 12
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.lighter(Style.accent, 1.25) }
                GradientStop { position: 1; color: Style.accent }
            }
            Symbol {
                anchors.centerIn: parent
                name: "key.fill"
                color: "white"
                // The tile keeps its size, so its symbol does too.
                followsTextScale: false
            }
        }

        Column {
            // What the tile, the spacer, the badge and the three gaps leave.
            width: Math.max(0, row.width - 44 - spacer.width - badge.width - 3 * row.spacing)
            y: Math.round((row.height - height) / 2)
            spacing: 2

            StyledText {
                width: parent.width
                text: "Passkey 统一身份认证"
                textStyle: "headline"
                wrapMode: Text.Wrap
            }
            StyledText {
                width: parent.width
                text: ScreenText.headerSubtitle
                textStyle: "caption"
                color: Style.secondaryLabel
                wrapMode: Text.Wrap
            }
        }

        // The spacer's minimum length. A positioner leaves out an item with no height.
        Item {
            id: spacer
            width: 8
            height: 1
        }

        Badge {
            id: badge
            objectName: "probeBadge"
            width: Math.ceil(implicitWidth)
            height: Math.ceil(implicitHeight)
            y: Math.round((row.height - height) / 2)
            readonly property int tone: ScreenText.badgeTone(card.probeState)
            text: ScreenText.badgeText(card.probeState)
            textColor: tone === ScreenText.Online ? Style.green : tone === ScreenText.Offline ? Style.red : Style.label
            fill: tone === ScreenText.Online ? Style.green : tone === ScreenText.Offline ? Style.red : Style.secondaryLabel
            fillOpacity: tone === ScreenText.Checking ? 0.15 : 0.14
        }
    }
}
