// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// One symbol of the icon font, by its symbol name ("key.fill", ...). Decorative: the text or
// the accessible name next to it says what it means.
Text {
    renderType: Text.NativeRendering
    /// The symbol name.
    property string name
    /// The size of the text the symbol stands beside; the glyph is drawn a little larger so
    /// that its ink matches the letters.
    property real textSize: 17
    /// Whether the symbol grows with the desktop's text scale, as the text beside it does.
    property bool followsTextScale: true

    text: ScreenText.symbol(name)
    font.family: Style.symbolFamily
    font.pixelSize: Math.round(textSize * 1.2 * (followsTextScale ? Style.textScale : 1))
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
    Accessible.ignored: true
}
