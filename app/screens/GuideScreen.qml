import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The live guide: the header with its four actions, the card of the selected programme over the
// grid of channels and programmes (or the empty state), and the status bar with the published
// horizon. The screen has no timer: its moment is read from the app's clock whenever it redraws
// (the guide, the stations or the server changed) or handles the user's input.
Item {
    id: screen

    required property var app

    property bool shuffling: false
    property int jumpToNow: 0
    // Whether the grid holds the keyboard focus; a click on it gives it the focus.
    readonly property bool gridFocused: grid.keyFocus
    readonly property alias view: guideView
    readonly property bool hasRows: guideView.guide !== null && guideView.guide.rowCount > 0

    function redraw() {
        guideView.now = app.now()
    }
    function rerollAllStations() {
        shuffling = true
        app.rerollAllStations(screen, () => {
            screen.shuffling = false
            screen.redraw()
        })
    }

    GuideView {
        id: guideView
        // Read once as the screen is made (before the grid opens at now); redraws read it again.
        now: screen.app ? screen.app.now() : new Date()
        // The app can go before the screen when both are torn down.
        guide: screen.app ? screen.app.guide : null
        windowHours: screen.app ? screen.app.xmltvWindowHours : 0
    }

    Component.onCompleted: {
        redraw()
        app.refreshGuide(screen, false, () => {
            screen.redraw()
            guideView.ensureSelection()
        })
    }

    Connections {
        target: screen.app
        function onStationsChanged() {
            // Not tied to the screen: the model decides whether anything is rebuilt.
            screen.app.refreshGuide(null, false)
        }
        function onServerRunningChanged() {
            screen.redraw()
        }
    }
    Connections {
        target: guideView.guide
        function onChanged() {
            screen.redraw()
        }
        function onRowIDsChanged() {
            guideView.ensureSelection()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: ODPalette.canvas
    }

    ODScreenHeader {
        id: header
        objectName: "screenHeader"
        width: parent.width
        title: "Guide"
        subtitle: guideView.headerDate
        trailing: [
            ODBorderedButton {
                objectName: "jumpToNowButton"
                focusPolicy: Qt.NoFocus
                anchors.verticalCenter: parent.verticalCenter
                text: "Jump to now"
                onClicked: {
                    screen.redraw()
                    screen.jumpToNow += 1
                }
            },
            ODHeaderIconButton {
                objectName: "shuffleButton"
                focusPolicy: Qt.NoFocus
                anchors.verticalCenter: parent.verticalCenter
                symbol: "shuffle"
                toolTipText: "Re-roll every station's timeline from now"
                enabled: !screen.shuffling
                onClicked: rerollConfirmation.open()
            },
            ODHeaderIconButton {
                objectName: "recomputeButton"
                focusPolicy: Qt.NoFocus
                anchors.verticalCenter: parent.verticalCenter
                symbol: "arrow.clockwise"
                toolTipText: "Recompute the guide"
                onClicked: screen.app.refreshGuide(null, true)
            },
            ODHeaderIconButton {
                objectName: "settingsButton"
                focusPolicy: Qt.NoFocus
                anchors.verticalCenter: parent.verticalCenter
                symbol: "gearshape"
                Accessible.name: "Settings"
                onClicked: screen.app.openSettings()
            }
        ]
    }

    Item {
        id: body
        objectName: "guideBody"
        y: header.height
        width: parent.width
        height: parent.height - header.height - statusBar.height

        Item {
            objectName: "guideContent"
            visible: screen.hasRows
            x: 22
            y: 16
            width: parent.width - 44
            height: parent.height - 32

            GuideCard {
                id: card
                objectName: "guideCard"
                width: parent.width
                height: 232
                card: guideView.card
                onTuneRequested: {
                    screen.redraw()
                    guideView.tuneSelected()
                }
            }
            GuideGrid {
                id: grid
                objectName: "guideGrid"
                y: card.height + 14
                width: parent.width
                height: parent.height - y
                app: screen.app
                view: guideView
                jumpToNow: screen.jumpToNow
            }
        }

        Column {
            objectName: "emptyState"
            visible: !screen.hasRows
            anchors.centerIn: parent
            spacing: 9

            ODIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                symbol: "calendar.day.timeline.left"
                size: 26
                weight: Font.Light
                color: ODPalette.textTertiary
            }
            Text {
                objectName: "emptyText"
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                text: "NO CHANNELS YET — ADD STATIONS OR AN EXTERNAL SOURCE"
                font: ODFont.mono(9, Font.DemiBold, 1.1)
                color: ODPalette.textTertiary
            }
        }
    }

    ODStatusBar {
        id: statusBar
        objectName: "statusBar"
        anchors.bottom: parent.bottom
        width: parent.width
        leftText: guideView.horizonText
        readonly property bool serving: screen.app ? screen.app.serverRunning : false
        rightText: serving ? "ON THE AIR" : "SERVER STOPPED"
        showsDot: true
        dotColor: serving ? ODPalette.signalRedText : ODPalette.textQuaternary
    }

    // Asks before a re-roll: every station's timeline, and every guide clients hold, change.
    T.Popup {
        id: rerollConfirmation
        objectName: "rerollConfirmation"
        modal: true
        focus: true
        anchors.centerIn: parent
        width: 380
        // The template sizes nothing by itself: without this the dialog has no height, and no fill.
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 20
        closePolicy: T.Popup.CloseOnEscape

        background: Rectangle {
            radius: 10
            color: ODPalette.card
            border.width: 1
            border.color: ODPalette.hairline
        }
        T.Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.35)
        }
        contentItem: Column {
            spacing: 12

            Text {
                objectName: "rerollTitle"
                textFormat: Text.PlainText
                text: "Re-roll every station?"
                font: ODFont.text(13, Font.DemiBold, 0)
                color: ODPalette.textPrimary
            }
            Text {
                objectName: "rerollMessage"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: "Each enabled station starts a new timeline from now; guides clients already read no longer match. Playlists and media files are not touched."
                font: ODFont.text(12, Font.Normal, 0)
                color: ODPalette.textSecondary
            }
            Row {
                anchors.right: parent.right
                spacing: 8

                ODBorderedButton {
                    objectName: "rerollCancel"
                    text: "Cancel"
                    onClicked: rerollConfirmation.close()
                }
                T.Button {
                    objectName: "rerollConfirm"
                    text: "Re-roll"
                    leftPadding: 11
                    rightPadding: 11
                    topPadding: 4
                    bottomPadding: 4
                    implicitWidth: implicitContentWidth + leftPadding + rightPadding
                    implicitHeight: implicitContentHeight + topPadding + bottomPadding
                    font: ODFont.text(11.5, Font.Medium, 0)
                    opacity: down ? 0.7 : 1
                    contentItem: Text {
                        textFormat: Text.PlainText
                        text: "Re-roll"
                        font: ODFont.text(11.5, Font.Medium, 0)
                        color: "white"
                    }
                    background: Rectangle {
                        objectName: "rerollConfirmBackground"
                        radius: 6
                        color: ODPalette.signalRedText
                    }
                    onClicked: {
                        rerollConfirmation.close()
                        screen.rerollAllStations()
                    }
                }
            }
        }
    }
}
