// SPDX-License-Identifier: MIT
// The small sheet over the app's window while a page is open in the system browser. The
// browser does not tell the app when its tab is closed, so this is where the user cancels.
import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import QtQuick.Templates as T

Window {
    id: sheet

    signal cancelRequested()

    title: "正在浏览器中继续"
    width: 340
    height: 180
    minimumWidth: 280
    minimumHeight: 160
    flags: Qt.Dialog
    modality: Qt.WindowModal
    color: systemPalette.window

    SystemPalette { id: systemPalette }

    // Closing the sheet with the window manager counts as cancelling.
    onClosing: sheet.cancelRequested()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        Text {
            objectName: "sheetTitle"
            text: sheet.title
            color: systemPalette.windowText
            font.pixelSize: 17
            font.bold: true
            Accessible.name: text
        }

        Text {
            objectName: "sheetMessage"
            Layout.fillWidth: true
            color: systemPalette.windowText
            text: "页面已在你的浏览器中打开。请在浏览器中完成，之后会自动回到本应用。"
            font.pixelSize: 14
            wrapMode: Text.Wrap
            Accessible.name: text
        }

        Item { Layout.fillHeight: true }

        // A plain push button on the templates alone: the sheet loads no Controls style.
        T.Button {
            id: cancelButton
            objectName: "cancelButton"
            Layout.alignment: Qt.AlignRight
            implicitWidth: Math.max(100, implicitContentWidth + leftPadding + rightPadding)
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            padding: 8
            leftPadding: 16
            rightPadding: 16
            text: "取消"
            font.pixelSize: 14
            contentItem: Text {
                text: cancelButton.text
                font: cancelButton.font
                color: systemPalette.buttonText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                Accessible.ignored: true
            }
            background: Rectangle {
                radius: 4
                color: cancelButton.down ? systemPalette.mid : systemPalette.button
                border.width: cancelButton.visualFocus ? 2 : 1
                border.color: cancelButton.visualFocus ? systemPalette.highlight : systemPalette.mid
            }
            Accessible.name: text
            Accessible.onPressAction: cancelButton.clicked()
            onClicked: sheet.cancelRequested()
        }
    }
}
