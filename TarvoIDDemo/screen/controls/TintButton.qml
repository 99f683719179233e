// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// A bordered button: "prominent" is filled with the tint and has a white label, "bordered"
// has the tint at low opacity behind a tint-coloured label. The label is an optional symbol
// (or, while `busy`, a spinner) followed by the text, centred in the button's full width.
ButtonBase {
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

    readonly property real leftPadding: 12 * Style.textScale
    readonly property real rightPadding: 12 * Style.textScale
    readonly property real topPadding: (7 + labelPadding) * Style.textScale
    readonly property real bottomPadding: (7 + labelPadding) * Style.textScale

    implicitWidth: content.implicitWidth + leftPadding + rightPadding
    implicitHeight: content.implicitHeight + topPadding + bottomPadding
    opacity: enabled ? (down ? 0.7 : 1) : 0.4
    // The application font (the screen's one family), as every other text of the screen.
    font.family: Qt.application.font.family
    font.pixelSize: Math.round(17 * Style.textScale)
    font.weight: textWeight

    contentItem: content

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: control.kind === "prominent"
            ? control.tint
            : Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.12)
        border.width: control.visualFocus ? 2 : 0
        border.color: control.kind === "prominent" ? Style.label : control.tint
    }

    // The label within the paddings, centred; the text wraps when the button is narrower.
    Item {
        id: content
        x: control.leftPadding
        y: control.topPadding
        width: Math.max(0, control.width - control.leftPadding - control.rightPadding)
        height: Math.max(0, control.height - control.topPadding - control.bottomPadding)
        // The label's whole width, however narrow the button is; each part takes whole pixels.
        implicitWidth: (spinner.visible ? spinner.width + row.spacing : 0)
            + (symbol.visible ? symbol.width + row.spacing : 0) + Math.ceil(labelWidth.advanceWidth)
        implicitHeight: row.implicitHeight

        // The text's width on one line, measured apart from the text, whose width follows it.
        TextMetrics {
            id: labelWidth
            font: control.font
            text: control.text
        }

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8 * Style.textScale
            // Each part is centred on the row's height, its offset rounded to the nearest
            // pixel (a centring anchor would round it down).

            // Made only while busy: most buttons never are, and a spinner is some twenty
            // objects that every card would otherwise create with each button.
            Loader {
                id: spinner
                y: Math.round((row.height - height) / 2)
                width: Math.ceil(implicitWidth)
                height: Math.ceil(implicitHeight)
                active: control.busy
                visible: active
                sourceComponent: Spinner {
                    size: 20 * Style.textScale
                    color: control.foreground
                }
            }
            Symbol {
                id: symbol
                y: Math.round((row.height - height) / 2)
                width: Math.ceil(implicitWidth)
                height: Math.ceil(implicitHeight)
                visible: !control.busy && control.symbolName !== ""
                name: control.symbolName
                color: control.foreground
            }
            Text {
                id: label
                y: Math.round((row.height - height) / 2)
                // What the row leaves beside the spinner or the symbol.
                width: Math.min(Math.ceil(labelWidth.advanceWidth), content.width - (spinner.visible ? spinner.width + row.spacing : 0)
                                - (symbol.visible ? symbol.width + row.spacing : 0))
                height: Math.ceil(implicitHeight)
                renderType: Text.NativeRendering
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
