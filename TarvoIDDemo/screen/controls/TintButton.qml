// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Templates as T
import QtQuick.Layouts
import TarvoID

// A bordered button: "prominent" is filled with the tint and has a white label, "bordered"
// has the tint at low opacity behind a tint-coloured label. The label is an optional symbol
// (or, while `busy`, a spinner) followed by the text, centred in the button's full width.
T.Button {
    id: control

    /// "prominent" or "bordered".
    property string kind: "bordered"
    property color tint: Style.accent
    /// The symbol before the text; none when empty.
    property string symbolName: ""
    /// Shows a spinner in place of the symbol.
    property bool busy: false
    /// Extra space above and below the label.
    property real labelPadding: 0
    property int textWeight: Font.Normal

    readonly property color foreground: kind === "prominent" ? "white" : tint

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 12 * Style.textScale
    rightPadding: 12 * Style.textScale
    topPadding: (7 + labelPadding) * Style.textScale
    bottomPadding: (7 + labelPadding) * Style.textScale
    opacity: enabled ? (down ? 0.7 : 1) : 0.4
    // The application font (the screen's one family), as every other text of the screen.
    font.family: Qt.application.font.family
    font.pixelSize: Math.round(17 * Style.textScale)
    font.weight: textWeight

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        RowLayout {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 8 * Style.textScale

            // Made only while busy: most buttons never are, and a spinner is some twenty
            // objects that every card would otherwise create with each button.
            Loader {
                active: control.busy
                visible: active
                sourceComponent: Spinner {
                    size: 20 * Style.textScale
                    color: control.foreground
                }
            }
            Symbol {
                visible: !control.busy && control.symbolName !== ""
                name: control.symbolName
                color: control.foreground
            }
            Text {
                renderType: Text.NativeRendering
                Layout.fillWidth: true
                text: control.text
                font: control.font
                color: control.foreground
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
                Accessible.ignored: true
            }
        }
    }

    background: Rectangle {
        radius: 10
        color: control.kind === "prominent"
            ? control.tint
            : Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.12)
        border.width: control.visualFocus ? 2 : 0
        border.color: control.kind === "prominent" ? Style.label : control.tint
    }

    // Screen readers: the button is named by its text, says when it is disabled, and its
    // press action clicks it only when it is enabled.
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: enabled ? "" : "不可用"
    Accessible.onPressAction: {
        if (control.enabled)
            control.clicked()
    }
}
