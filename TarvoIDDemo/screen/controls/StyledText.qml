// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// A text in one of the platform's text styles, shown verbatim (never as rich text), and
// read out by screen readers under its own text.
Text {
    renderType: Text.NativeRendering
    /// "title3", "headline", "body", "subheadline", "caption" or "caption2".
    property string textStyle: "body"
    /// The style's bold variant.
    property bool bold: false

    // size, line height, weight at 100 %
    readonly property var metrics: ({
        title3: [20, 25, Font.Normal],
        headline: [17, 22, Font.DemiBold],
        body: [17, 22, Font.Normal],
        subheadline: [15, 20, Font.Normal],
        caption: [12, 16, Font.Normal],
        caption2: [11, 13, Font.Normal]
    })[textStyle]

    font.pixelSize: Math.round(metrics[0] * Style.textScale)
    font.weight: bold ? Font.Bold : metrics[2]
    lineHeightMode: Text.FixedHeight
    lineHeight: Math.round(metrics[1] * Style.textScale)
    verticalAlignment: Text.AlignVCenter
    textFormat: Text.PlainText
    color: Style.label

    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
