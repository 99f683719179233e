// SPDX-License-Identifier: MIT
// The sheet over the app's window while a page is open in the system browser. The
// browser does not tell the app when its tab is closed, so this is where the user cancels.
//
// It is a modal layer in the window's own scene (WebAuthSheet.cpp puts it there): it covers
// the whole screen, takes every press, wheel turn and key, and holds the keyboard focus until
// it goes. Where there is no Qt Quick window to cover, it fills a small window of its own.
// Its texts are drawn as the screen's are (native glyphs), so that it needs no other shaders.
import QtQuick

FocusScope {
    id: sheet

    signal cancelRequested()

    /// The heading, also the dialog's name for assistive technology and its own window's title.
    readonly property string title: "正在浏览器中继续"
    /// True when the sheet fills a window of its own instead of covering a screen.
    property bool standalone: false
    /// The desktop's text scale where Qt leaves it to the window (its high-DPI scaling off):
    /// the screen's logical DPI over 96, as the screen itself reckons it; 1 where Qt scales
    /// the whole window instead.
    readonly property real textScale: Math.max(0.5, Math.min(Screen.logicalPixelDensity * 25.4 / 96, 4))

    objectName: "webAuthSheet"
    anchors.fill: parent
    // Over everything else the window shows.
    z: 1000000
    implicitWidth: 340
    implicitHeight: Math.max(180, content.implicitHeight + 2 * content.anchors.margins)

    Accessible.role: Accessible.Dialog
    Accessible.name: title

    SystemPalette { id: systemPalette }

    // Escape cancels; no other key reaches the screen underneath, and Tab stays here.
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Escape)
            sheet.cancelRequested()
        event.accepted = true
    }

    // The dimmed screen underneath; it takes every press, wheel turn and hover over it.
    // Antialiased, it is drawn as the screen's translucent badges are, so that a software
    // OpenGL (llvmpipe) has no new pipeline to build for its first frame.
    Rectangle {
        anchors.fill: parent
        visible: !sheet.standalone
        color: Qt.rgba(0, 0, 0, 0.3)
        antialiasing: true
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => wheel.accepted = true
    }

    Rectangle {
        id: panel
        anchors.centerIn: parent
        width: sheet.standalone ? parent.width : Math.min(sheet.implicitWidth, parent.width - 32)
        height: sheet.standalone ? parent.height : Math.min(sheet.implicitHeight, parent.height - 32)
        radius: sheet.standalone ? 0 : 12
        color: systemPalette.window
    }

    Item {
        id: content
        anchors.fill: panel
        anchors.margins: 20
        readonly property real spacing: 10
        // The title, the message and the button, with two spacings' room at least above the button.
        implicitHeight: sheetTitle.implicitHeight + spacing + sheetMessage.implicitHeight + 2 * spacing
            + cancelButton.implicitHeight

        Text {
            id: sheetTitle
            objectName: "sheetTitle"
            renderType: Text.NativeRendering
            text: sheet.title
            color: systemPalette.windowText
            font.pixelSize: Math.round(17 * sheet.textScale)
            font.bold: true
            Accessible.name: text
        }

        Text {
            id: sheetMessage
            objectName: "sheetMessage"
            renderType: Text.NativeRendering
            anchors.top: sheetTitle.bottom
            anchors.topMargin: content.spacing
            width: parent.width
            color: systemPalette.windowText
            text: "页面已在你的浏览器中打开。请在浏览器中完成，之后会自动回到本应用。"
            font.pixelSize: Math.round(14 * sheet.textScale)
            wrapMode: Text.Wrap
            Accessible.name: text
        }

        // At the bottom right, under whatever room the texts leave.
        SheetButton {
            id: cancelButton
            objectName: "cancelButton"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            text: "取消"
            pixelSize: Math.round(14 * sheet.textScale)
            focus: true
            // The sheet's one control keeps the focus: Tab would go on to the screen underneath.
            Keys.onTabPressed: (event) => event.accepted = true
            Keys.onBacktabPressed: (event) => event.accepted = true
            onClicked: sheet.cancelRequested()
        }
    }
}
