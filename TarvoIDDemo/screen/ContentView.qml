// SPDX-License-Identifier: MIT
import QtQuick
import TarvoID
import "controls"

// The one screen: a navigation bar with the reload button over a scrolling column of the
// header card, the two message banners, the sign-in or session card and the configuration
// card. It reads only the manager's published state and calls its operations.
ContentViewRoot {
    id: root

    /// The screen's manager, set once when the screen is created.
    required property AuthScreenModel auth
    /// Which JSON document the session card shows: 0 userinfo, 1 ID-token claims. Kept
    /// across sign-outs and new sign-ins.
    property int selectedTab: 0

    readonly property bool signedIn: auth.session.present
    /// Whether the card not shown is built too, hidden: from a moment after the first frame.
    property bool bothCards: false

    // Each new session's card starts as a newly built one would: the document scrolled to
    // its leading edge, nothing selected.
    onSignedInChanged: {
        if (signedIn && sessionCard.item)
            sessionCard.item.resetView()
    }

    // The keyboard focus in a card that goes (its button gone with a sign-in or a sign-out)
    // moves to the card in its place, once both slots have changed.
    function focusReplacingCard() {
        const card = (root.signedIn ? sessionCard : signInCard).item
        if (card)
            card.focusTarget.forceActiveFocus(Qt.OtherFocusReason)
    }

    Rectangle {
        anchors.fill: parent
        color: Style.groupedBackground
    }

    // Probe each time the screen is shown. The first probe waits for the first frame: setting
    // up the network (the TLS library, the HTTP thread) would otherwise delay that frame.
    readonly property bool shown: Window.window !== null && Window.window.visible && framePresented
    onShownChanged: whenShown()
    Component.onCompleted: whenShown()
    function whenShown() {
        if (shown) {
            auth.startProbe()
            otherCardTimer.start()
        }
    }
    Timer {
        id: otherCardTimer
        interval: 500
        onTriggered: root.bothCards = true
    }

    Item {
        id: navigationBar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: 44 * Style.textScale
        z: 1

        Rectangle {
            anchors.fill: parent
            color: Style.groupedBackground
        }
        StyledText {
            anchors.centerIn: parent
            // Centred, clear of the reload button on either side.
            width: Math.min(implicitWidth, parent.width - 2 * (reloadButton.width + 10))
            text: "Tarvo ID 演示"
            textStyle: "headline"
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
        ToolbarButton {
            id: reloadButton
            objectName: "reloadButton"
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            symbolName: "arrow.clockwise"
            accessibleName: "重新探测"
            onClicked: root.auth.startProbe()
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Style.separator
            visible: page.contentY > 0
        }
    }

    Flickable {
        id: page
        objectName: "page"
        anchors.top: navigationBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: column.implicitHeight + 32

        // A thin grey thumb, shown while the page scrolls and whenever the column is taller
        // than the page.
        FlickScrollBar {
            id: pageScrollBar
            objectName: "pageScrollBar"
            flickable: page
            readonly property bool alwaysOn: page.height > 0 && page.contentHeight > page.height
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            padding: 2
            minimumSize: width / height
            contentItem: Rectangle {
                implicitWidth: pageScrollBar.interactive ? 6 : 2
                implicitHeight: pageScrollBar.interactive ? 6 : 2
                radius: width / 2
                color: pageScrollBar.pressed ? "#353637" : "#bdbdbd"
                opacity: 0.0
                states: State {
                    name: "active"
                    when: pageScrollBar.alwaysOn || (pageScrollBar.active && pageScrollBar.size < 1.0)
                    PropertyChanges { target: pageScrollBar.contentItem; opacity: 0.75 }
                }
                transitions: Transition {
                    from: "active"
                    SequentialAnimation {
                        PauseAnimation { duration: 450 }
                        NumberAnimation { target: pageScrollBar.contentItem; duration: 200; property: "opacity"; to: 0.0 }
                    }
                }
            }
        }

        // The cards one under another, each as wide as the column; a banner or card not shown
        // takes no room.
        Column {
            id: column
            objectName: "column"
            x: 16
            y: 16
            width: page.width - 32
            spacing: 16

            HeaderCard {
                objectName: "headerCard"
                width: column.width
                probeState: root.auth.probeState
            }

            Loader {
                objectName: "errorBanner"
                width: column.width
                height: Math.ceil(implicitHeight)
                active: root.auth.hasErrorMessage
                visible: active
                sourceComponent: Banner {
                    text: root.auth.errorMessage
                    tint: Style.red
                }
            }

            Loader {
                objectName: "statusBanner"
                width: column.width
                height: Math.ceil(implicitHeight)
                active: root.auth.hasStatusMessage
                visible: active
                sourceComponent: Banner {
                    text: root.auth.statusMessage
                    tint: Style.green
                }
            }

            // Each card is built at once when it is first shown, and the other one ahead of
            // time after the first frame (CardSlot), so that signing in or out only swaps
            // which of the two is on the window.
            CardSlot {
                id: signInCard
                objectName: "signInCard"
                width: column.width
                screen: root
                active: !root.signedIn
                prepare: root.bothCards
                onFocusLeft: Qt.callLater(root.focusReplacingCard)
                sourceComponent: SignInCard {
                    isBusy: root.auth.isBusy
                    onSignInRequested: root.auth.startSignIn()
                    onPortalRequested: Qt.openUrlExternally(ScreenText.portalURL)
                }
            }

            CardSlot {
                id: sessionCard
                objectName: "sessionCard"
                width: column.width
                screen: root
                active: root.signedIn
                prepare: root.bothCards
                onFocusLeft: Qt.callLater(root.focusReplacingCard)
                sourceComponent: SessionCard {
                    session: root.auth.session
                    isBusy: root.auth.isBusy
                    selectedTab: root.selectedTab
                    onSelectedTabRequested: (tab) => root.selectedTab = tab
                    onRefreshRequested: root.auth.startRefresh()
                    onSignOutLocalRequested: root.auth.startSignOutLocal()
                    onSignOutGlobalRequested: root.auth.startSignOutGlobal()
                }
            }

            ConfigCard {
                objectName: "configCard"
                width: column.width
            }
        }
    }
}
