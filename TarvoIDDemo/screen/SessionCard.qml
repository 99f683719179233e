// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Layouts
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

    ColumnLayout {
        width: parent.width
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 4

                StyledText {
                    objectName: "summaryTitle"
                    Layout.fillWidth: true
                    text: summary.title
                    textStyle: "title3"
                    bold: true
                    wrapMode: Text.Wrap
                }
                StyledText {
                    objectName: "summarySubtitle"
                    Layout.fillWidth: true
                    text: summary.subtitle
                    textStyle: "caption"
                    color: Style.secondaryLabel
                    wrapMode: Text.Wrap
                }
                StyledText {
                    objectName: "expiryLine"
                    Layout.fillWidth: true
                    text: card.session.present ? ScreenText.expiryLine(card.session.expiresAt) : ""
                    textStyle: "caption2"
                    color: Style.secondaryLabel
                    wrapMode: Text.Wrap
                }
            }

            Badge {
                objectName: "keychainBadge"
                Layout.alignment: Qt.AlignVCenter
                Layout.minimumWidth: implicitWidth
                symbolName: "checkmark.shield.fill"
                text: "已保存 Keychain"
                textColor: Style.green
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            TintButton {
                objectName: "refreshButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                symbolName: "arrow.triangle.2.circlepath"
                text: "刷新 Token"
                enabled: !card.isBusy
                onClicked: card.refreshRequested()
            }
            TintButton {
                objectName: "signOutLocalButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "仅退出本地"
                onClicked: card.signOutLocalRequested()
            }
        }

        TintButton {
            objectName: "signOutGlobalButton"
            Layout.fillWidth: true
            tint: Style.red
            symbolName: "rectangle.portrait.and.arrow.right"
            text: "全局单点登出 (SSO Logout)"
            onClicked: card.signOutGlobalRequested()
        }

        SegmentedControl {
            objectName: "documentSelector"
            Layout.fillWidth: true
            title: "JSON View"
            segments: ["UserInfo", "ID Token Claims"]
            currentIndex: card.selectedTab === 0 ? 0 : 1
            onActivated: (index) => card.selectedTabRequested(index)
        }

        JSONBox {
            id: jsonBox
            objectName: "jsonBox"
            Layout.fillWidth: true
            text: card.selectedTab === 0 ? card.session.userInfoJSON : card.session.idTokenClaimsJSON
        }
    }
}
