// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID
import "controls"

// Shown while a session exists: who is signed in and until when, the refresh and sign-out
// buttons, and the userinfo document or the ID token's claims.
CardSurface {
    id: card
    /// The manager's session.
    property authScreenSession session
    property bool isBusy: false
    /// Which document the box shows: 0 userinfo, anything else the claims.
    property int selectedTab: 0
    signal selectedTabRequested(int tab)
    signal refreshRequested()
    signal signOutLocalRequested()
    signal signOutGlobalRequested()
    /// The control that takes the keyboard focus when the card replaces one that had it.
    readonly property Item focusTarget: refreshButton

    // Read once for each session; a long document on a worker thread (SessionSummary).
    SessionSummary {
        id: summary
        document: card.session.userInfoJSON
    }

    padding: 18

    /// Back to how the card is built: the document at its leading edge, nothing selected.
    function resetView() {
        jsonBox.resetView()
    }

    Column {
        width: parent.width
        spacing: 14

        // Who and until when, beside the badge; both centred on the row's height.
        Row {
            id: summaryRow
            width: parent.width
            spacing: 8

            Column {
                width: Math.max(0, summaryRow.width - (keychainBadge.visible ? keychainBadge.width + summaryRow.spacing : 0))
                y: Math.round((summaryRow.height - height) / 2)
                spacing: 4

                StyledText {
                    objectName: "summaryTitle"
                    width: parent.width
                    text: summary.title
                    textStyle: "title3"
                    bold: true
                    wrapMode: Text.Wrap
                }
                StyledText {
                    objectName: "summarySubtitle"
                    width: parent.width
                    text: summary.subtitle
                    textStyle: "caption"
                    color: Style.secondaryLabel
                    wrapMode: Text.Wrap
                }
                StyledText {
                    objectName: "expiryLine"
                    width: parent.width
                    text: card.session.present ? ScreenText.expiryLine(card.session.expiresAt) : ""
                    textStyle: "caption2"
                    color: Style.secondaryLabel
                    wrapMode: Text.Wrap
                }
            }

            Badge {
                id: keychainBadge
                objectName: "keychainBadge"
                // Only for a session the keychain holds: one whose save failed lasts for this run.
                visible: card.session.stored
                width: Math.ceil(implicitWidth)
                height: Math.ceil(implicitHeight)
                y: Math.round((summaryRow.height - height) / 2)
                symbolName: "checkmark.shield.fill"
                text: "已保存 Keychain"
                textColor: Style.green
            }
        }

        // Two buttons of equal width (the first takes the odd pixel), each centred on the
        // row's height.
        Row {
            id: buttonRow
            width: parent.width
            spacing: 10

            TintButton {
                id: refreshButton
                objectName: "refreshButton"
                width: Math.round((buttonRow.width - buttonRow.spacing) / 2)
                height: Math.ceil(implicitHeight)
                y: Math.round((buttonRow.height - height) / 2)
                symbolName: "arrow.triangle.2.circlepath"
                text: "刷新 Token"
                enabled: !card.isBusy
                onClicked: card.refreshRequested()
            }
            TintButton {
                objectName: "signOutLocalButton"
                width: buttonRow.width - buttonRow.spacing - Math.round((buttonRow.width - buttonRow.spacing) / 2)
                height: Math.ceil(implicitHeight)
                y: Math.round((buttonRow.height - height) / 2)
                text: "仅退出本地"
                onClicked: card.signOutLocalRequested()
            }
        }

        TintButton {
            objectName: "signOutGlobalButton"
            width: parent.width
            height: Math.ceil(implicitHeight)
            tint: Style.red
            symbolName: "rectangle.portrait.and.arrow.right"
            text: "全局单点登出 (SSO Logout)"
            onClicked: card.signOutGlobalRequested()
        }

        SegmentedControl {
            objectName: "documentSelector"
            width: parent.width
            height: Math.ceil(implicitHeight)
            title: "JSON View"
            segments: ["UserInfo", "ID Token Claims"]
            currentIndex: card.selectedTab === 0 ? 0 : 1
            onActivated: (index) => card.selectedTabRequested(index)
        }

        JSONBox {
            id: jsonBox
            objectName: "jsonBox"
            width: parent.width
            height: Math.ceil(implicitHeight)
            text: card.selectedTab === 0 ? card.session.userInfoJSON : card.session.idTokenClaimsJSON
        }
    }
}
