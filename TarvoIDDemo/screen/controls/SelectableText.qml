// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// Read-only text that the user can select and copy with the mouse or the keyboard.
TextEdit {
    renderType: TextEdit.NativeRendering
    readOnly: true
    selectByMouse: true
    persistentSelection: false
    textFormat: TextEdit.PlainText
    color: Style.label
    selectionColor: Style.accent
    selectedTextColor: "white"

    Accessible.role: Accessible.EditableText
    Accessible.name: text
    Accessible.readOnly: true
    Accessible.multiLine: true
}
