// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID
import "controls"

// The client configuration the app signs in with. The body can be selected and copied.
CardSurface {
    padding: 16

    Column {
        width: parent.width
        spacing: 8

        StyledText {
            width: parent.width
            text: "OIDC 客户端配置参数"
            textStyle: "subheadline"
            bold: true
            wrapMode: Text.Wrap
        }
        SelectableText {
            objectName: "configurationText"
            width: parent.width
            text: ScreenText.configurationText
            font.family: Style.monospaceFamily
            font.pixelSize: Math.round(11 * Style.textScale)
            color: Style.secondaryLabel
            wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        }
    }
}
