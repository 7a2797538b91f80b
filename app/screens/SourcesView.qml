pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Ondaro.ViewKit

// The Sources screen: the header with the add menu and rescan, the summary strip, the media
// folders, the network tuners and the outside sources, the status bar, and an empty state while
// there is nothing. Every value comes worked out from `app.sources.state(now)`; ages are taken
// when the screen is drawn (it runs no timer). The screen keeps only which sheet is shown; the
// sheets, the chooser and the removal question come and go with it.
Item {
    id: screen
    objectName: "screen_sources"

    required property var app
    // Which sheet is shown.
    property bool showingAddRemote: false
    property bool showingAddTuner: false
    property var editingSource: null
    property var channelSource: null

    readonly property var view: {
        if (!screen.app)
            return screen.nothing
        screen.app.sources.revision
        return screen.app.sources.state(screen.app.now())
    }
    // While the model goes away before the screen does.
    readonly property var nothing: ({ subtitle: "", empty: true, rescanEnabled: false, watchStatus: "", attention: "",
                                      itemsValue: "", itemsCaption: "", channelsEnabled: 0, channelsTotal: 0,
                                      channelsCaption: "", hasTuner: false, tunerCaption: "", tunerInUse: "",
                                      tunerTotal: "", lastScan: "", lastScanCaption: "", watching: false,
                                      watchingValue: "", watchingCaption: "", folders: [], tuners: [], outside: [] })

    // The chooser asks for one folder; what it gives is added folder by folder. With a folder id it
    // re-points that folder instead.
    function pickFolders() {
        chooser.reconnectID = -1
        chooser.show(screen.Window.window)
    }
    function reconnectFolder(folderID: var) {
        chooser.reconnectID = folderID
        chooser.show(screen.Window.window)
    }
    // Asks before a removal ("folder" or "source") runs; Cancel is the default.
    function confirm(row: var, kind: string) {
        confirmation.title = row.confirmTitle
        confirmation.message = row.confirmMessage
        confirmation.actionText = row.confirmAction
        confirmation.kind = kind
        confirmation.targetID = row.id
        confirmation.open()
    }
    function removeConfirmed() {
        const kind = confirmation.kind
        confirmation.kind = ""
        confirmation.close()
        if (kind === "folder")
            screen.app.sources.removeFolder(confirmation.targetID)
        else if (kind === "source")
            screen.app.sources.removeSource(confirmation.targetID)
    }

    // A sheet is let go once its close has run its course.
    function sheetClosed(sheet: string) {
        letGo.sheets.push(sheet)
        letGo.start()
    }
    Timer {
        id: letGo
        property var sheets: []
        interval: 0
        onTriggered: {
            for (const sheet of sheets) {
                if (sheet === "addRemote")
                    screen.showingAddRemote = false
                else if (sheet === "edit")
                    screen.editingSource = null
                else if (sheet === "channels")
                    screen.channelSource = null
                else
                    screen.showingAddTuner = false
            }
            sheets = []
        }
    }

    component SectionHeader: Text {
        textFormat: Text.PlainText
        font: ODFont.spaced(ODFont.monoLabel, 1.2)
        color: ODPalette.textTertiary
    }
    component Divider: Rectangle {
        height: 1
        color: ODPalette.hairline
    }

    ODScreenHeader {
        id: header
        objectName: "screenHeader"
        width: parent.width
        title: "Sources"
        subtitle: screen.view.subtitle
        trailing: [
            ODBorderedButton {
                objectName: "rescanAllButton"
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                text: "Rescan All"
                enabled: screen.view.rescanEnabled
                onClicked: screen.app.sources.rescanAll()
            },
            ODProminentButton {
                id: addButton
                objectName: "addSourceButton"
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                text: "Add Source…"
                onClicked: addMenu.open()

                SourcesMenu {
                    id: addMenu
                    objectName: "addSourceMenu"
                    y: addButton.height

                    SourcesMenuItem {
                        objectName: "menuMediaFolder"
                        text: "Media Folder…"
                        onTriggered: screen.pickFolders()
                    }
                    SourcesMenuItem {
                        objectName: "menuHDHomeRun"
                        text: "HDHomeRun Tuner…"
                        onTriggered: screen.showingAddTuner = true
                    }
                    SourcesMenuItem {
                        objectName: "menuExternal"
                        text: "External Source…"
                        onTriggered: screen.showingAddRemote = true
                    }
                }
            },
            ODHeaderIconButton {
                objectName: "settingsButton"
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                symbol: "gearshape"
                toolTipText: "Settings"
                onClicked: screen.app.openSettings()
            }
        ]
    }

    Flickable {
        id: content
        objectName: "content"
        anchors.top: header.bottom
        anchors.bottom: statusBar.top
        width: parent.width
        visible: !screen.view.empty
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds

        T.ScrollBar.vertical: T.ScrollBar {
            id: scrollBar
            policy: T.ScrollBar.AlwaysOn
            padding: 2
            contentItem: Rectangle {
                implicitWidth: 6
                radius: 3
                color: ODPalette.textQuaternary
                opacity: scrollBar.size < 1 ? 1 : 0
            }
        }

        Column {
            id: column
            objectName: "column"
            x: 22
            y: 16
            width: content.width - 44
            spacing: 14

            ODCard {
                objectName: "summaryStrip"
                width: parent.width
                height: 76
                fill: ODPalette.card
                radius: 8

                RowLayout {
                    anchors.fill: parent
                    spacing: 0

                    ODKPICell {
                        objectName: "kpi_items"
                        Layout.fillHeight: true
                        label: "ITEMS INDEXED"
                        caption: screen.view.itemsCaption
                        value: screen.view.itemsValue
                    }
                    ODKPIDivider {}
                    ODKPICell {
                        objectName: "kpi_channels"
                        Layout.fillHeight: true
                        label: "EXTERNAL CHANNELS"
                        caption: screen.view.channelsCaption
                        value: ODFormats.fractionText(screen.view.channelsEnabled, screen.view.channelsTotal,
                                                      ODPalette.textTertiary)
                    }
                    ODKPIDivider {}
                    ODKPICell {
                        objectName: "kpi_tuners"
                        visible: screen.view.hasTuner
                        Layout.fillHeight: true
                        label: "HDHR TUNERS"
                        caption: screen.view.tunerCaption

                        Row {
                            Text {
                                objectName: "tunerInUse"
                                textFormat: Text.PlainText
                                text: screen.view.tunerInUse === "" ? "—" : screen.view.tunerInUse
                                font: ODFont.spaced(ODFont.kpiValue, -0.22)
                                color: screen.view.tunerInUse === "" ? ODPalette.textTertiary : ODPalette.textPrimary
                            }
                            Text {
                                objectName: "tunerTotal"
                                textFormat: Text.PlainText
                                visible: screen.view.tunerTotal !== ""
                                text: " / " + screen.view.tunerTotal
                                font: ODFont.spaced(ODFont.kpiValue, -0.22)
                                color: ODPalette.textTertiary
                            }
                        }
                    }
                    ODKPIDivider {
                        visible: screen.view.hasTuner
                    }
                    ODKPICell {
                        objectName: "kpi_lastScan"
                        Layout.fillHeight: true
                        label: "LAST SCAN"
                        caption: screen.view.lastScanCaption

                        Text {
                            objectName: "lastScanValue"
                            textFormat: Text.PlainText
                            text: screen.view.lastScan === "" ? "—" : screen.view.lastScan
                            font: ODFont.spaced(ODFont.kpiValue, -0.22)
                            color: screen.view.lastScan === "" ? ODPalette.textTertiary : ODPalette.textPrimary
                        }
                    }
                    ODKPIDivider {}
                    ODKPICell {
                        objectName: "kpi_watching"
                        Layout.fillHeight: true
                        label: "WATCHING"
                        caption: screen.view.watchingCaption
                        value: screen.view.watchingValue
                    }
                }
            }

            Column {
                objectName: "folderSection"
                width: parent.width
                spacing: 8

                SectionHeader {
                    text: "MEDIA FOLDERS"
                }
                ODCard {
                    objectName: "folderCard"
                    width: parent.width
                    height: folderRows.implicitHeight
                    fill: ODPalette.card
                    radius: 8

                    Column {
                        id: folderRows
                        width: parent.width

                        Repeater {
                            model: screen.view.folders

                            Column {
                                id: folderItem
                                required property var modelData
                                required property int index
                                objectName: "folderRow_" + index
                                width: folderRows.width

                                Divider {
                                    objectName: "divider"
                                    width: parent.width
                                    visible: folderItem.index > 0
                                }
                                SourcesFolderRow {
                                    width: parent.width
                                    row: folderItem.modelData
                                    onRescan: screen.app.sources.rescanFolder(folderItem.modelData.id)
                                    onReconnect: screen.reconnectFolder(folderItem.modelData.id)
                                    onRemove: screen.confirm(folderItem.modelData, "folder")
                                }
                            }
                        }
                    }
                }
            }

            Repeater {
                // The tuners, then the outside sources; a list without rows has no section.
                model: [{ key: "tuners", title: "HDHOMERUN TUNERS" }, { key: "outside", title: "EXTERNAL SOURCES" }]

                Column {
                    id: section
                    required property var modelData
                    readonly property var rows: screen.view[modelData.key]
                    objectName: modelData.key + "Section"
                    visible: rows.length > 0
                    width: column.width
                    spacing: 8

                    SectionHeader {
                        text: section.modelData.title
                    }
                    ODCard {
                        width: parent.width
                        height: sourceRows.implicitHeight
                        fill: ODPalette.card
                        radius: 8

                        Column {
                            id: sourceRows
                            width: parent.width

                            Repeater {
                                model: section.rows

                                Column {
                                    id: sourceItem
                                    required property var modelData
                                    required property int index
                                    objectName: section.modelData.key + "Row_" + index
                                    width: sourceRows.width

                                    Divider {
                                        objectName: "divider"
                                        width: parent.width
                                        visible: sourceItem.index > 0
                                    }
                                    SourcesSourceRow {
                                        width: parent.width
                                        row: sourceItem.modelData
                                        tuner: section.modelData.key === "tuners"
                                        onChannels: screen.channelSource = sourceItem.modelData.source
                                        onEdit: screen.editingSource = sourceItem.modelData.source
                                        onRefresh: screen.app.sources.refreshSource(sourceItem.modelData.id)
                                        onRemove: screen.confirm(sourceItem.modelData, "source")
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Column {
        id: emptyState
        objectName: "emptyState"
        visible: screen.view.empty
        anchors.centerIn: content
        spacing: 12

        ODIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "folder.badge.plus"
            size: 26
            weight: Font.Light
            color: ODPalette.textTertiary
        }
        Text {
            objectName: "emptyText"
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            text: "ADD A FOLDER OF MOVIES OR TV — OR AN EXTERNAL IPTV SOURCE"
            font: ODFont.mono(9, Font.DemiBold, 1.1)
            color: ODPalette.textTertiary
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 9

            ODBorderedButton {
                objectName: "emptyAddFolder"
                text: "Add Folder…"
                onClicked: screen.pickFolders()
            }
            ODProminentButton {
                objectName: "emptyAddExternal"
                text: "Add External Source…"
                onClicked: screen.showingAddRemote = true
            }
        }
    }

    ODStatusBar {
        id: statusBar
        objectName: "statusBar"
        anchors.bottom: parent.bottom
        width: parent.width
        leftText: screen.view.watchStatus
        rightText: screen.view.attention
    }

    FolderChooser {
        id: chooser
        objectName: "folderChooser"
        // The folder to re-point, or -1 to add what is chosen.
        property var reconnectID: -1
        title: "Choose a folder containing your movies or TV episodes."
        acceptLabel: "Add"
        onAccepted: {
            // One folder from this chooser; each one chosen is its own addition.
            for (const folder of [selectedFolder]) {
                if (reconnectID >= 0)
                    screen.app.sources.reconnectFolder(reconnectID, folder)
                else
                    screen.app.sources.addFolder(folder)
            }
        }
    }

    // The question before a removal: what goes, then Cancel (the default) and the removal.
    SourcesConfirmation {
        id: confirmation
        objectName: "confirmation"
        onConfirmed: screen.removeConfirmed()
    }

    // The sheets: each opens itself when made and is let go once it has closed.
    Loader {
        id: addRemote
        objectName: "addRemoteLoader"
        active: screen.showingAddRemote
        onActiveChanged: {
            if (active)
                setSource("AddRemoteSourceSheet.qml", { source: null })
        }
    }
    Connections {
        target: addRemote.item
        ignoreUnknownSignals: true
        function onClosed() { screen.sheetClosed("addRemote") }
    }
    Loader {
        id: edit
        objectName: "editLoader"
        active: screen.editingSource !== null
        onActiveChanged: {
            if (active)
                setSource("AddRemoteSourceSheet.qml", { source: screen.editingSource })
        }
    }
    Connections {
        target: edit.item
        ignoreUnknownSignals: true
        function onClosed() { screen.sheetClosed("edit") }
    }
    Loader {
        id: channels
        objectName: "channelsLoader"
        active: screen.channelSource !== null
        onActiveChanged: {
            if (active)
                setSource("RemoteChannelsSheet.qml", { source: screen.channelSource })
        }
    }
    Connections {
        target: channels.item
        ignoreUnknownSignals: true
        function onClosed() { screen.sheetClosed("channels") }
    }
    Loader {
        id: addTuner
        objectName: "addTunerLoader"
        active: screen.showingAddTuner
        onActiveChanged: {
            if (active)
                setSource("AddHDHomeRunSheet.qml", {})
        }
    }
    Connections {
        target: addTuner.item
        ignoreUnknownSignals: true
        function onClosed() { screen.sheetClosed("addTuner") }
    }
}
