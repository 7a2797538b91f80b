import QtQuick
import Ondaro.ViewKit

// The tray's panel: whether the tuner is on the air, its address and the tuners in use, and the
// few actions a user needs without the main window.
Rectangle {
    id: panel
    objectName: "trayPanel"

    required property var app

    width: 260
    implicitHeight: content.implicitHeight + 24
    height: implicitHeight
    color: ODPalette.card
    border.width: 1
    border.color: ODPalette.hairline
    radius: 8

    readonly property bool running: app.serverRunning
    readonly property int slotCount: app.activeSlots ? app.activeSlots.count : 0
    // The system green and red.
    readonly property color green: "#30D158"
    readonly property color red: "#FF453A"

    component Divider: Rectangle {
        width: 236
        height: 1
        color: ODPalette.hairline
    }
    component PanelButton: Text {
        id: button
        textFormat: Text.PlainText
        signal activated
        width: 236
        font: ODFont.text(13, Font.Normal, 0)
        color: area.containsMouse ? ODPalette.textPrimary : ODPalette.textSecondary
        Accessible.role: Accessible.Button
        Accessible.name: text
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: button.activated()
        }
    }

    Column {
        id: content
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 10

        Row {
            spacing: 8
            Rectangle {
                objectName: "statusDot"
                width: 9
                height: 9
                radius: 4.5
                anchors.verticalCenter: parent.verticalCenter
                color: panel.running ? panel.green : panel.red
            }
            Text {
                objectName: "statusText"
                textFormat: Text.PlainText
                text: panel.running ? "ZU Vizuv is on the air" : "ZU Vizuv is stopped"
                font: ODFont.text(13, Font.DemiBold, 0)
                color: ODPalette.textPrimary
            }
        }
        Text {
            objectName: "address"
            textFormat: Text.PlainText
            visible: panel.running
            text: panel.app.baseURL
            font: ODFont.mono(11, Font.Normal, 0)
            color: ODPalette.textSecondary
        }
        Divider {
            objectName: "slotsDivider"
            visible: panel.slotCount > 0
        }
        Repeater {
            objectName: "slotRows"
            model: panel.app.activeSlots

            delegate: Row {
                id: slotRow
                required property string guideNumber
                required property string stationName
                spacing: 6
                ODIcon {
                    symbol: "dot.radiowaves.left.and.right"
                    size: 12
                    color: "#30D158"
                }
                Text {
                    objectName: "slotText"
                    textFormat: Text.PlainText
                    text: "Ch " + slotRow.guideNumber + " · " + slotRow.stationName
                    font: ODFont.text(12, Font.Normal, 0)
                    color: ODPalette.textPrimary
                }
            }
        }
        Divider {}
        PanelButton {
            objectName: "serverButton"
            text: panel.running ? "Stop Server" : "Start Server"
            onActivated: panel.app.toggleServer()
        }
        PanelButton {
            objectName: "openButton"
            text: "Open Ondaro"
            onActivated: panel.app.openMainWindow()
        }
        PanelButton {
            objectName: "settingsButton"
            text: "Settings…"
            onActivated: panel.app.openSettings()
        }
        Divider {}
        PanelButton {
            objectName: "quitButton"
            text: "Quit Ondaro"
            onActivated: panel.app.quit()
        }
    }
}
