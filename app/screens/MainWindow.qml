import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The main window's content: the sidebar that picks one of five screens, the screen, the
// settings row, the CPU/MEM/UPTIME footer and the alert that shows the model's error texts.
Rectangle {
    id: root
    objectName: "mainWindow"

    // The bridge (or a test's fake) and this window's own process statistics.
    required property var app
    required property var stats
    // The footer's schedule: the uptime is shown to this moment, moved on every 30 s.
    property date now: new Date()
    property bool ticking: true
    property string selection: "onAir"

    readonly property int slotCount: app.activeSlots ? app.activeSlots.count : 0

    function screenTitle(key: string): string {
        const titles = { onAir: "On Air", guide: "Guide", sources: "Sources", stations: "Stations", tuner: "ZU Vizuv" }
        return titles[key] || ""
    }

    color: ODPalette.sidebar
    implicitWidth: 1020
    implicitHeight: 620

    // Station settings pane: its host hands it only the station; it finds the app model here.
    Binding {
        target: StationSettingsLink
        property: "app"
        value: root.app
    }

    Component.onCompleted: {
        stats.start(2.0)
        showScreen()
        showAlert()
    }
    // The statistics object may already be gone when the window is torn down with its owner.
    Component.onDestruction: {
        if (stats && stats.stop)
            stats.stop()
    }

    Timer {
        interval: 30000
        repeat: true
        running: root.ticking
        onTriggered: root.now = new Date()
    }

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        width: 214
        height: parent.height
        color: ODPalette.sidebar

        Column {
            id: groups
            objectName: "groups"
            y: 52
            width: parent.width

            component GroupHeader: Item {
                id: header
                property string text
                property real above: 16
                width: 214
                height: above + label.implicitHeight + 6

                Text {
                    id: label
                    textFormat: Text.PlainText
                    x: 18
                    y: header.above
                    text: header.text
                    font: ODFont.spaced(ODFont.monoLabel, 1.2)
                    color: ODPalette.textTertiary
                }
            }

            GroupHeader {
                objectName: "group_BROADCAST"
                text: "BROADCAST"
                above: 8
            }
            SidebarItem {
                objectName: "item_onAir"
                x: 8
                width: 198
                title: "On Air"
                symbol: "dot.radiowaves.left.and.right"
                selected: root.selection === "onAir"
                showsDot: root.slotCount > 0
                onActivated: root.selection = "onAir"
            }
            SidebarItem {
                objectName: "item_guide"
                x: 8
                width: 198
                title: "Guide"
                symbol: "calendar.day.timeline.left"
                selected: root.selection === "guide"
                onActivated: root.selection = "guide"
            }
            GroupHeader {
                objectName: "group_LIBRARY"
                text: "LIBRARY"
            }
            SidebarItem {
                objectName: "item_sources"
                x: 8
                width: 198
                title: "Sources"
                symbol: "folder"
                selected: root.selection === "sources"
                mark: String(root.app.folderCount + root.app.remoteSourceCount)
                onActivated: root.selection = "sources"
            }
            SidebarItem {
                objectName: "item_stations"
                x: 8
                width: 198
                title: "Stations"
                symbol: "tv"
                selected: root.selection === "stations"
                mark: String(root.app.stationCount)
                onActivated: root.selection = "stations"
            }
            GroupHeader {
                objectName: "group_OUTPUT"
                text: "OUTPUT"
            }
            SidebarItem {
                objectName: "item_tuner"
                x: 8
                width: 198
                title: "ZU Vizuv"
                symbol: "antenna.radiowaves.left.and.right"
                selected: root.selection === "tuner"
                mark: root.slotCount + "/" + root.app.tunerCount
                onActivated: root.selection = "tuner"
            }
        }

        Item {
            id: settingsRow
            objectName: "settingsRow"
            x: 8
            width: parent.width - 16
            height: 30
            anchors.bottom: footer.top
            anchors.bottomMargin: 6
            Accessible.role: Accessible.Button
            Accessible.name: "Settings"

            Row {
                x: 10
                spacing: 9
                anchors.verticalCenter: parent.verticalCenter

                ODIcon {
                    width: 15
                    symbol: "gearshape"
                    size: 13
                    color: ODPalette.textSecondary
                }
                Text {
                    textFormat: Text.PlainText
                    text: "Settings"
                    font: ODFont.text(12.5, Font.Normal, 0)
                    color: ODPalette.textSecondary
                }
            }
            Text {
                objectName: "settingsShortcut"
                textFormat: Text.PlainText
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: "Ctrl+,"
                font: ODFont.mono(9.5, Font.Normal, 0)
                color: ODPalette.textTertiary
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.app.openSettings()
            }
        }

        Item {
            id: footer
            objectName: "footer"
            anchors.bottom: parent.bottom
            width: parent.width
            height: footerRows.implicitHeight + 24

            Rectangle {
                width: parent.width
                height: 1
                color: ODPalette.hairline
            }
            Column {
                id: footerRows
                x: 16
                y: 12
                width: parent.width - 32
                spacing: 5

                FooterRow {
                    objectName: "footer_CPU"
                    width: parent.width
                    label: "CPU"
                    value: ODFormats.cpuText(root.stats.cpuPercent)
                }
                FooterRow {
                    objectName: "footer_MEM"
                    width: parent.width
                    label: "MEM"
                    value: ODFormats.memoryText(root.stats.memoryBytes)
                }
                FooterRow {
                    objectName: "footer_UPTIME"
                    width: parent.width
                    label: "UPTIME"
                    value: ODFormats.uptimeText(root.app.launchedAt, root.now)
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

    Rectangle {
        id: detail
        objectName: "detail"
        x: sidebar.width
        width: parent.width - sidebar.width
        height: parent.height
        color: ODPalette.canvas

        // Built anew when the selection changes, so a screen left behind loses its state.
        Loader {
            id: screenLoader
            objectName: "screenLoader"
            anchors.fill: parent
        }
    }

    function showScreen() {
        // On Air.
        if (selection === "onAir") {
            screenLoader.setSource("OnAirView.qml", { app: root.app })
            return
        }
        // The live guide.
        if (selection === "guide") {
            screenLoader.setSource("GuideScreen.qml", { objectName: "screen_guide", app: root.app })
            return
        }
        // Stations.
        if (selection === "stations") {
            screenLoader.setSource("StationsView.qml", { app: root.app })
            return
        }
        // Sources.
        if (selection === "sources") {
            screenLoader.setSource("SourcesView.qml", { app: root.app })
            return
        }
        // The Tuner screen.
        if (selection === "tuner") {
            screenLoader.setSource("TunerStatusView.qml", { app: root.app })
            return
        }
        screenLoader.setSource("PlaceholderScreen.qml", { objectName: "screen_" + selection, title: screenTitle(selection) })
    }
    onSelectionChanged: showScreen()

    // The alert: title "Ondaro", the error text and one "OK". Any way out (OK, Return, Escape)
    // drops the text shown; the next one in line opens it again.
    T.Popup {
        id: alert
        objectName: "alert"
        modal: true
        focus: true
        anchors.centerIn: parent
        // A card as tall as its title, text and button: the template sizes nothing by itself.
        implicitWidth: 360
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 20
        closePolicy: T.Popup.CloseOnEscape

        background: Rectangle {
            objectName: "alertCard"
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
                objectName: "alertTitle"
                textFormat: Text.PlainText
                text: "Ondaro"
                font: ODFont.text(13, Font.DemiBold, 0)
                color: ODPalette.textPrimary
            }
            Text {
                objectName: "alertMessage"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: root.app.alertText
                font: ODFont.text(12, Font.Normal, 0)
                color: ODPalette.textSecondary
            }
            ODProminentButton {
                objectName: "alertOK"
                anchors.right: parent.right
                text: "OK"
                focus: true
                onClicked: alert.close()
                Keys.onReturnPressed: alert.close()
                Keys.onEnterPressed: alert.close()
            }
        }

        onClosed: root.app.dismissAlert()
    }

    Connections {
        target: root.app
        function onAlertTextChanged() {
            root.showAlert()
        }
    }
    function showAlert() {
        if (app.alertText !== "" && !alert.opened)
            Qt.callLater(() => alert.open())
    }
}
