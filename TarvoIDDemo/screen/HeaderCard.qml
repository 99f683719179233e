// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Layouts
import TarvoID
import "controls"

// What the app demonstrates, which provider it talks to, and the probe badge.
CardSurface {
    id: card
    /// The manager's probe state.
    property serverProbeState probeState

    padding: 16

    RowLayout {
        width: parent.width
        spacing: 12

        // Icon tile: the accent colour's gradient under a white key.
        Rectangle {
            Layout.minimumWidth: 44
            Layout.maximumWidth: 44
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            Layout.alignment: Qt.AlignVCenter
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

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            StyledText {
                Layout.fillWidth: true
                text: "Passkey 统一身份认证"
                textStyle: "headline"
                wrapMode: Text.Wrap
            }
            StyledText {
                Layout.fillWidth: true
                text: ScreenText.headerSubtitle
                textStyle: "caption"
                color: Style.secondaryLabel
                wrapMode: Text.Wrap
            }
        }

        // The spacer's minimum length.
        Item { Layout.minimumWidth: 8; Layout.preferredWidth: 8 }

        Badge {
            objectName: "probeBadge"
            Layout.alignment: Qt.AlignVCenter
            Layout.minimumWidth: implicitWidth
            readonly property int tone: ScreenText.badgeTone(card.probeState)
            text: ScreenText.badgeText(card.probeState)
            textColor: tone === ScreenText.Online ? Style.green : tone === ScreenText.Offline ? Style.red : Style.label
            fill: tone === ScreenText.Online ? Style.green : tone === ScreenText.Offline ? Style.red : Style.secondaryLabel
            fillOpacity: tone === ScreenText.Checking ? 0.15 : 0.14
        }
    }
}
