// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Layouts
import TarvoID
import "controls"

// Shown while nobody is signed in: what the sign-in does, the passkey sign-in button and
// the web portal button.
CardSurface {
    id: card
    /// The manager's busy flag.
    property bool isBusy: false
    signal signInRequested()
    signal portalRequested()

    padding: 18

    ColumnLayout {
        width: parent.width
        spacing: 14

        StyledText {
            Layout.fillWidth: true
            text: "原生 iOS Passkey 登录"
            textStyle: "title3"
            bold: true
            wrapMode: Text.Wrap
        }
        StyledText {
            Layout.fillWidth: true
            text: ScreenText.signInDescription
            textStyle: "subheadline"
            color: Style.secondaryLabel
            wrapMode: Text.Wrap
        }
        TintButton {
            objectName: "signInButton"
            Layout.fillWidth: true
            kind: "prominent"
            busy: card.isBusy
            symbolName: "faceid"
            text: card.isBusy ? "正在认证..." : "使用 Tarvo ID 通行密钥登录"
            textWeight: Font.DemiBold
            labelPadding: 12
            enabled: !card.isBusy
            onClicked: card.signInRequested()
        }
        TintButton {
            objectName: "portalButton"
            Layout.fillWidth: true
            symbolName: "safari"
            text: ScreenText.portalButtonText
            labelPadding: 8
            onClicked: card.portalRequested()
        }
    }
}
