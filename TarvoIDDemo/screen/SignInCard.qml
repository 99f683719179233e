// SPDX-License-Identifier: MIT
import QtQuick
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
    /// The control that takes the keyboard focus when the card replaces one that had it.
    readonly property Item focusTarget: signInButton

    padding: 18

    Column {
        width: parent.width
        spacing: 14

        StyledText {
            width: parent.width
            text: "原生 iOS Passkey 登录"
            textStyle: "title3"
            bold: true
            wrapMode: Text.Wrap
        }
        StyledText {
            width: parent.width
            text: ScreenText.signInDescription
            textStyle: "subheadline"
            color: Style.secondaryLabel
            wrapMode: Text.Wrap
        }
        TintButton {
            id: signInButton
            objectName: "signInButton"
            width: parent.width
            height: Math.ceil(implicitHeight)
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
            width: parent.width
            height: Math.ceil(implicitHeight)
            symbolName: "safari"
            text: ScreenText.portalButtonText
            labelPadding: 8
            onClicked: card.portalRequested()
        }
    }
}
