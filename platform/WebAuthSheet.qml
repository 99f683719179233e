// SPDX-License-Identifier: MIT
// The small sheet over the app's window while a page is open in the system browser. The
// browser does not tell the app when its tab is closed, so this is where the user cancels.
import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import QtQuick.Controls.Basic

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

        Label {
            objectName: "sheetTitle"
            text: sheet.title
            font.pixelSize: 17
            font.bold: true
            Accessible.name: text
        }

        Label {
            objectName: "sheetMessage"
            Layout.fillWidth: true
            text: "页面已在你的浏览器中打开。请在浏览器中完成，之后会自动回到本应用。"
            font.pixelSize: 14
            wrapMode: Text.Wrap
            Accessible.name: text
        }

        Item { Layout.fillHeight: true }

        Button {
            id: cancelButton
            objectName: "cancelButton"
            Layout.alignment: Qt.AlignRight
            text: "取消"
            Accessible.name: text
            Accessible.onPressAction: cancelButton.clicked()
            onClicked: sheet.cancelRequested()
        }
    }
}
