// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID

// Equal segments on a grey track; a light thumb lies under the selected one. The control
// does not keep the selection itself: it shows `currentIndex` and reports taps through
// `activated`, so that the owner of the value decides.
Rectangle {
    id: control
    /// Names the control for screen readers; not drawn.
    property string title
    property var segments: []
    property int currentIndex: 0
    signal activated(int index)

    readonly property real segmentWidth: segments.length > 0 ? width / segments.length : width

    implicitWidth: 240
    implicitHeight: 32 * Style.textScale
    radius: 8
    color: Style.segmentTrack

    Accessible.role: Accessible.PageTabList
    Accessible.name: title

    Rectangle {
        id: thumb
        visible: control.currentIndex >= 0 && control.currentIndex < control.segments.length
        x: Math.max(0, Math.min(control.currentIndex, control.segments.length - 1)) * control.segmentWidth + 2
        y: 2
        width: control.segmentWidth - 4
        height: control.height - 4
        radius: 7
        color: Style.segmentThumb
        border.width: Style.dark ? 0 : 0.5
        border.color: Qt.rgba(0, 0, 0, 0.04)
        Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
    }

    Row {
        anchors.fill: parent
        Repeater {
            model: control.segments
            ButtonBase {
                id: segment
                required property int index
                required property string modelData
                readonly property bool selected: index === control.currentIndex

                width: control.segmentWidth
                height: control.height
                text: modelData
                onClicked: control.activated(index)
                contentItem: label

                Rectangle {
                    anchors.fill: parent
                    color: "transparent"
                    radius: 7
                    border.width: segment.visualFocus ? 2 : 0
                    border.color: Style.accent
                }
                Text {
                    id: label
                    anchors.fill: parent
                    renderType: Text.NativeRendering
                    text: segment.text
                    font.pixelSize: Math.round(13 * Style.textScale)
                    // A label too wide for its segment at a large text scale shrinks, as far
                    // as the nominal size, before it is elided.
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 13
                    font.weight: segment.selected ? Font.DemiBold : Font.Normal
                    color: Style.label
                    opacity: segment.down ? 0.6 : 1
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    Accessible.ignored: true
                }

                Accessible.role: Accessible.PageTab
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: selected
                Accessible.selected: selected
                Accessible.onPressAction: segment.clicked()
            }
        }
    }
}
