pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The Stations screen: every station in channel-number order on a narrow column, the selected
// station's workbench beside it, New Station in the header and Delete Station (after a
// confirmation) in each row's context menu. Values and texts come from `app.stationList`.
Item {
    id: screen
    objectName: "screen_stations"

    required property var app
    // Undefined while no station is selected.
    property var selectedStationID
    readonly property var stations: app ? app.stationList : null
    readonly property var list: {
        if (!stations)
            return []
        stations.revision
        return stations.list()
    }

    function select(id) {
        selectedStationID = id
    }
    // A selection whose station went away moves to the model's first station.
    function repairSelection() {
        if (selectedStationID === undefined)
            return
        if (Object.keys(stations.station(selectedStationID)).length === 0)
            selectedStationID = stations.firstStationID()
    }
    function createStation() {
        stations.createStation(screen, id => {
            if (id !== undefined)
                screen.select(id)
        })
    }
    function confirmDelete(id) {
        select(id)
        deleteDialog.title = stations.deleteTitle(id)
        deleteDialog.open()
    }
    function deleteSelectedStation() {
        if (selectedStationID === undefined)
            return
        stations.deleteStation(screen, selectedStationID)
    }

    Component.onCompleted: {
        const first = stations.firstStationID()
        if (selectedStationID === undefined && first !== undefined)
            selectedStationID = first // builds the workbench
        else
            showWorkbench()
    }
    Connections {
        target: screen.stations
        function onRevisionChanged() {
            screen.repairSelection()
            screen.handStation()
        }
    }
    onSelectedStationIDChanged: showWorkbench()

    // A new workbench per station, so its view state starts afresh; the same station's edits hand
    // the open workbench the reloaded record.
    function showWorkbench() {
        const station = selectedStationID === undefined ? ({}) : stations.station(selectedStationID)
        if (Object.keys(station).length === 0) {
            workbench.setSource("")
            return
        }
        workbench.setSource("StationWorkbench.qml", { app: screen.app, station: station })
    }
    function handStation() {
        if (!workbench.item || selectedStationID === undefined)
            return
        const station = stations.station(selectedStationID)
        const open = workbench.item as StationWorkbench
        if (Object.keys(station).length > 0 && JSON.stringify(station) !== JSON.stringify(open.station))
            open.station = station
    }

    Rectangle {
        anchors.fill: parent
        color: ODPalette.canvas
    }

    ODScreenHeader {
        id: header
        objectName: "screenHeader"
        width: parent.width
        title: "Stations"
        subtitle: {
            screen.list
            return screen.stations ? screen.stations.subtitle() : ""
        }
        trailing: [
            ODProminentButton {
                objectName: "newStationButton"
                text: "New Station"
                onClicked: screen.createStation()
            },
            ODHeaderIconButton {
                objectName: "settingsButton"
                symbol: "gearshape"
                toolTipText: "Settings"
                onClicked: screen.app.openSettings()
            }
        ]
    }

    Item {
        id: body
        anchors.top: header.bottom
        anchors.bottom: statusBar.top
        width: parent.width

        Rectangle {
            id: column
            objectName: "stationColumn"
            width: 176
            height: parent.height
            color: ODPalette.sidebar

            Item {
                id: caption
                width: parent.width
                height: 30

                Text {
                    textFormat: Text.PlainText
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: "ALL STATIONS"
                    font: ODFont.mono(9.5, Font.DemiBold, 1.2)
                    color: ODPalette.textTertiary
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: ODPalette.hairline
                }
            }
            ListView {
                id: stationList
                objectName: "stationList"
                anchors.top: caption.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: screen.list
                T.ScrollBar.vertical: T.ScrollBar {
                    policy: T.ScrollBar.AsNeeded
                    contentItem: Rectangle {
                        implicitWidth: 4
                        radius: 2
                        color: ODPalette.textQuaternary
                    }
                }
                delegate: Item {
                    id: row
                    required property var modelData
                    readonly property bool selected: screen.selectedStationID !== undefined
                                                     && modelData.id === screen.selectedStationID
                    readonly property bool serving: {
                        screen.list
                        return screen.stations.tunedCount(row.modelData.guideNumber) > 0
                    }
                    objectName: "stationRow_" + row.modelData.id
                    width: ListView.view.width
                    height: 56

                    Rectangle {
                        anchors.fill: parent
                        color: row.selected ? ODPalette.card : "transparent"
                    }
                    Rectangle {
                        visible: row.selected
                        width: 2
                        height: parent.height
                        color: ODPalette.selectionIndicator
                    }
                    ODArtworkWell {
                        id: face
                        x: 11
                        anchors.verticalCenter: parent.verticalCenter
                        width: 38
                        height: 24
                        url: row.modelData.faceURL
                    }
                    Column {
                        anchors.left: face.right
                        anchors.leftMargin: 9
                        anchors.right: mark.left
                        anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 1

                        Text {
                            objectName: "stationNumber"
                            textFormat: Text.PlainText
                            text: row.modelData.guideNumber
                            font: ODFont.mono(12, Font.Light, 0)
                            color: row.selected ? ODPalette.textPrimary : ODPalette.textSecondary
                        }
                        Row {
                            width: parent.width
                            spacing: 4

                            Text {
                                objectName: "stationName"
                                textFormat: Text.PlainText
                                width: Math.min(implicitWidth, parent.width - (sparkle.visible ? sparkle.width + 4 : 0))
                                text: row.modelData.name
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font: ODFont.text(11, Font.Normal, 0)
                                color: !row.modelData.isEnabled ? ODPalette.textTertiary
                                     : row.selected ? ODPalette.textPrimary : ODPalette.textSecondary
                            }
                            ODIcon {
                                id: sparkle
                                objectName: "smartMark"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: row.modelData.isSmart && row.modelData.hasSmartRules
                                symbol: "sparkle"
                                size: 8
                                color: ODPalette.textTertiary

                                HoverHandler {
                                    id: sparkleHover
                                }
                                ODToolTip {
                                    visible: sparkleHover.hovered
                                    text: "Smart station — playlist follows your library"
                                }
                            }
                        }
                    }
                    Item {
                        id: mark
                        anchors.right: parent.right
                        anchors.rightMargin: 11
                        anchors.verticalCenter: parent.verticalCenter
                        width: offMark.visible ? offMark.implicitWidth : 5
                        height: 12

                        Rectangle {
                            objectName: "servingDot"
                            anchors.centerIn: parent
                            visible: row.serving
                            width: 5
                            height: 5
                            radius: 2.5
                            color: ODPalette.signalRed

                            HoverHandler {
                                id: dotHover
                            }
                            ODToolTip {
                                visible: dotHover.hovered
                                text: "A tuner is serving this station"
                            }
                        }
                        Text {
                            id: offMark
                            objectName: "offMark"
                            textFormat: Text.PlainText
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            visible: !row.serving && !row.modelData.isEnabled
                            text: "OFF"
                            font: ODFont.mono(8.5, Font.Normal, 0.7)
                            color: ODPalette.textTertiary
                        }
                    }
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: ODPalette.hairline
                    }
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.LeftButton | Qt.RightButton
                        onClicked: mouse => {
                            if (mouse.button === Qt.RightButton) {
                                rowMenu.stationID = row.modelData.id
                                rowMenu.popup()
                                return
                            }
                            screen.select(row.modelData.id)
                        }
                    }
                }
            }
            Rectangle {
                anchors.right: parent.right
                width: 1
                height: parent.height
                color: ODPalette.hairline
            }
        }

        Item {
            id: detail
            objectName: "stationDetail"
            anchors.left: column.right
            anchors.right: parent.right
            height: parent.height

            Loader {
                id: workbench
                objectName: "workbenchLoader"
                anchors.fill: parent
            }
            Column {
                objectName: "emptyState"
                anchors.centerIn: parent
                visible: !workbench.item
                spacing: 12

                ODIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "tv"
                    size: 26
                    weight: Font.Light
                    color: ODPalette.textTertiary
                }
                Text {
                    objectName: "emptyText"
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: screen.list.length > 0 ? "SELECT A STATION TO EDIT ITS PROGRAMMING"
                                                 : "CREATE A STATION — CLIENTS SEE IT AS A LIVE TV CHANNEL"
                    font: ODFont.mono(9, Font.DemiBold, 1.1)
                    color: ODPalette.textTertiary
                }
            }
        }
    }

    ODStatusBar {
        id: statusBar
        objectName: "statusBar"
        anchors.bottom: parent.bottom
        width: parent.width
        leftText: "EDITING THE PLAYLIST RESTARTS THAT STATION'S TIMELINE FROM NOW"
        rightText: screen.app && screen.app.serverRunning ? "ON THE AIR" : "SERVER STOPPED"
        showsDot: true
        dotColor: screen.app && screen.app.serverRunning ? ODPalette.signalRedText : ODPalette.textQuaternary
    }

    ActionMenu {
        id: rowMenu
        objectName: "stationMenu"
        property var stationID

        MenuEntry {
            objectName: "deleteStationItem"
            text: "Delete Station"
            destructive: true
            onTriggered: screen.confirmDelete(rowMenu.stationID)
        }
    }

    ConfirmDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        message: "The channel leaves the lineup and guide. Your media files are not touched."
        actionText: "Delete Station"
        onConfirmed: screen.deleteSelectedStation()
    }
}
