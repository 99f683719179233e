// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Layouts
import TarvoID
import "controls"

// The client configuration the app signs in with. The body can be selected and copied.
CardSurface {
    padding: 16

    ColumnLayout {
        width: parent.width
        spacing: 8

        StyledText {
            Layout.fillWidth: true
            text: "OIDC 客户端配置参数"
            textStyle: "subheadline"
            bold: true
            wrapMode: Text.Wrap
        }
        SelectableText {
            objectName: "configurationText"
            Layout.fillWidth: true
            text: ScreenText.configurationText
            font.family: Style.monospaceFamily
            font.pixelSize: Math.round(11 * Style.textScale)
            color: Style.secondaryLabel
            wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        }
    }
}
