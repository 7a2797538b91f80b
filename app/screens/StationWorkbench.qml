pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// One station's editor: the playlist pane (header, filter bar, bulk bar, rows, footer) and, on
// the right, the settings pane. The playlist is loaded when the workbench is built and whenever
// the station is handed in again; edits are sent as intents and wait for a load. Texts and rules
// come from the PlaylistData list.
Item {
    id: bench
    objectName: "stationWorkbench"

    required property var app
    property var station
    property string rightTab: "settings"
    property string cycleLengthText: "—"
    // Only the newest cycle-length answer is shown.
    property int cycleAsks: 0
    readonly property bool loaded: playlist.state === "loaded"
    readonly property int tunedIn: {
        if (!app || !station || !app.stationList)
            return 0
        app.stationList.revision
        return app.stationList.tunedCount(station.guideNumber)
    }
    // Removal waits for a confirmation that names what goes.
    property var pendingRemoval: []

    PlaylistData {
        id: playlist
        objectName: "playlistData"
        station: bench.station ? bench.station : ({})
        artworkFolder: bench.app ? bench.app.stationList.artworkFolder : ""
        cycleLengthText: bench.cycleLengthText
        tunedIn: bench.tunedIn
        serving: bench.app ? bench.app.serverRunning : false
        airingItemID: {
            if (!bench.station || !bench.app)
                return undefined
            bench.app.guide.revision
            return bench.app.stationList.airingItemID(bench.station.guideNumber)
        }
    }

    function reload() {
        app.stationList.loadPlaylist(playlist)
        const asked = ++cycleAsks
        app.stationList.cycleLength(bench, station.id, text => {
            if (asked === bench.cycleAsks)
                bench.cycleLengthText = text
        })
    }
    // Set once built: the station handed in at creation is not a change.
    property bool ready: false
    Component.onCompleted: {
        ready = true
        reload()
    }
    onStationChanged: {
        if (ready && station)
            reload()
    }

    function askRemoval(ids) {
        if (!loaded || ids.length === 0)
            return
        pendingRemoval = ids
        removeDialog.title = playlist.removalTitle(ids.length)
        removeDialog.open()
    }
    function removeConfirmed() {
        const ids = pendingRemoval
        pendingRemoval = []
        const wholeSelection = ids.length === playlist.selectedCount && ids.every(id => playlist.isSelected(id))
        app.stationList.removeEntries(playlist, ids, () => {
            if (wholeSelection)
                playlist.deselect()
        })
    }
    function move(ids, toTop) {
        if (loaded && playlist.offersMoves)
            app.stationList.moveEntries(playlist, ids, toTop)
    }
    function addItems(ids) {
        if (loaded)
            app.stationList.appendItems(playlist, ids)
    }

    Item {
        id: pane
        objectName: "playlistPane"
        width: parent.width - 296
        height: parent.height

        Item {
            id: paneHeader
            objectName: "playlistHeader"
            width: parent.width
            height: 66

            Column {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: addButton.x - 12 - x
                spacing: 4

                Row {
                    id: titleRow
                    width: parent.width
                    spacing: 9

                    // The name gives way first; the number and the badge keep their width.
                    // The name keeps a few characters; past them the badge gives way too.
                    Text {
                        id: name
                        objectName: "stationName"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, Math.max(72, titleRow.width - number.width - badge.implicitWidth - 18))
                        text: bench.station ? bench.station.name : ""
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: ODFont.text(16, Font.DemiBold, -0.19)
                        color: ODPalette.textPrimary
                    }
                    Text {
                        id: number
                        objectName: "stationNumber"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: bench.station ? bench.station.guideNumber : ""
                        font: ODFont.mono(11, Font.Light, 0)
                        color: ODPalette.textSecondary
                    }
                    ODChip {
                        id: badge
                        objectName: "statusBadge"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, Math.max(0, titleRow.width - name.width - number.width - 18))
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        text: playlist.statusText
                        font: ODFont.mono(8, Font.Bold, 0.6)
                        leftPadding: 5
                        rightPadding: 5
                    }
                }
                Text {
                    objectName: "summaryLine"
                    textFormat: Text.PlainText
                    width: parent.width
                    elide: Text.ElideRight
                    text: playlist.summaryText
                    font: ODFont.mono(9.5, Font.Normal, 0.6)
                    color: ODPalette.textTertiary
                }
            }
            ODBorderedButton {
                id: addButton
                objectName: "addMediaButton"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "Add Media…"
                enabled: !playlist.smart && bench.loaded
                onClicked: picker.open()
            }
            // A disabled button takes no hover, so the help follows a passive handler over it.
            Item {
                anchors.fill: addButton
                HoverHandler {
                    id: addHover
                }
                ODToolTip {
                    objectName: "addMediaToolTip"
                    visible: addHover.hovered
                    text: playlist.smart ? "Smart stations follow their rules" : "Add items to the playlist"
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: ODPalette.hairline
            }
        }

        Item {
            id: filterBar
            objectName: "filterBar"
            anchors.top: paneHeader.bottom
            width: parent.width
            height: 40

            Rectangle {
                id: searchBox
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(190, Math.max(110, (parent.width - 32) * 0.45))
                height: 24
                radius: 5
                color: ODPalette.controlFill

                ODIcon {
                    id: glass
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "magnifyingglass"
                    size: 10
                    color: ODPalette.textTertiary
                }
                TextInput {
                    id: searchField
                    objectName: "searchField"
                    anchors.left: glass.right
                    anchors.leftMargin: 6
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    clip: true
                    font: ODFont.text(11.5, Font.Normal, 0)
                    color: ODPalette.textPrimary
                    selectByMouse: true
                    onTextChanged: playlist.search = text

                    Text {
                        objectName: "searchPlaceholder"
                        textFormat: Text.PlainText
                        visible: searchField.text === ""
                        text: playlist.searchPlaceholder
                        font: searchField.font
                        color: ODPalette.textTertiary
                        elide: Text.ElideRight
                        width: parent.width
                    }
                }
            }
            component FilterChip: T.Button {
                id: chip
                property bool active: false
                leftPadding: 9
                rightPadding: 9
                topPadding: 3
                bottomPadding: 3
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                font: ODFont.text(11, chip.active ? Font.Medium : Font.Normal, 0)
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: chip.text
                    font: chip.font
                    color: chip.active ? ODPalette.prominentText : ODPalette.textSecondary
                }
                background: Rectangle {
                    radius: height / 2
                    color: chip.active ? ODPalette.prominentFill : ODPalette.controlFill
                }
            }
            // The chips scroll sideways when the pane is narrow: one per season, however many.
            Flickable {
                id: chips
                objectName: "chipStrip"
                anchors.left: searchBox.right
                anchors.leftMargin: 9
                anchors.right: skippedChip.visible ? skippedChip.left : parent.right
                anchors.rightMargin: skippedChip.visible ? 9 : 16
                height: parent.height
                clip: true
                contentWidth: chipRow.implicitWidth
                contentHeight: height
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentWidth > width

                WheelHandler {
                    orientation: Qt.Vertical
                    onWheel: event => chips.contentX = Math.max(0, Math.min(chips.contentWidth - chips.width,
                                                                            chips.contentX - event.angleDelta.y))
                }
                Row {
                    id: chipRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 9

                    FilterChip {
                        objectName: "chip_all"
                        text: playlist.allLabel
                        active: playlist.seasonFilter < 0 && !playlist.skippedOnly
                        onClicked: playlist.showAll()
                    }
                    Repeater {
                        model: playlist.seasons
                        FilterChip {
                            id: seasonChip
                            required property var modelData
                            objectName: "chip_season_" + seasonChip.modelData
                            text: "Season " + seasonChip.modelData
                            active: playlist.seasonFilter === seasonChip.modelData
                            onClicked: playlist.pressSeason(seasonChip.modelData)
                        }
                    }
                }
            }
            // The warning stays in view, whole, however many season chips scroll beside it.
            T.Button {
                id: skippedChip
                objectName: "chip_skipped"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                visible: playlist.skippedCount > 0
                leftPadding: 9
                rightPadding: 9
                topPadding: 3
                bottomPadding: 3
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                contentItem: ODButtonLabel {
                    text: playlist.skippedLabel
                    symbol: "exclamationmark.triangle"
                    font: ODFont.text(11, Font.Normal, 0)
                    color: ODPalette.signalRed
                }
                background: Rectangle {
                    radius: height / 2
                    color: playlist.skippedOnly ? ODPalette.selectionFill : ODPalette.controlFill
                }
                onClicked: playlist.pressSkipped()
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: ODPalette.hairline
            }
        }

        // The bulk bar's place is kept while nothing is selected, so that the first click does not
        // push the rows down under the pointer, where a quick Ctrl-click would land on the row
        // above the one meant.
        Item {
            id: bulkPlace
            objectName: "bulkPlace"
            anchors.top: filterBar.bottom
            width: parent.width
            height: 32

            Text {
                objectName: "bulkHint"
                visible: !bulkBar.visible && playlist.shownCount > 0
                x: 16
                width: parent.width - 32
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                text: "Click a row to select it · Ctrl-click to select more"
                font: ODFont.text(11.5, Font.Normal, 0)
                color: ODPalette.textTertiary
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: ODPalette.hairline
            }
        }
        Rectangle {
            id: bulkBar
            objectName: "bulkBar"
            anchors.fill: bulkPlace
            visible: playlist.selectedCount > 0
            color: ODPalette.selectionFill

            component BarButton: T.Button {
                id: barButton
                property color tint: ODPalette.accent
                padding: 0
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                font: ODFont.text(11.5, Font.Normal, 0)
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: barButton.text
                    font: barButton.font
                    color: barButton.tint
                    opacity: barButton.down ? 0.6 : 1
                }
                background: null
            }
            // A narrow pane scrolls the bar sideways; Deselect keeps to the right edge while it fits.
            Flickable {
                id: bulkStrip
                objectName: "bulkStrip"
                anchors.fill: parent
                clip: true
                contentWidth: Math.max(width, bulkRow.implicitWidth + 12 + deselect.implicitWidth + 32)
                contentHeight: height
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentWidth > width

                Row {
                    id: bulkRow
                    x: 16
                    height: parent.height
                    spacing: 12

                    Text {
                        objectName: "selectedText"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: playlist.selectedCount + " selected"
                        font: ODFont.text(11.5, Font.Medium, 0)
                        color: ODPalette.textPrimary
                    }
                    BarButton {
                        objectName: "bulkRemove"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Remove from station"
                        onClicked: bench.askRemoval(playlist.selectedIDs())
                    }
                    BarButton {
                        objectName: "bulkMoveTop"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: playlist.offersMoves
                        text: "Move to top"
                        onClicked: bench.move(playlist.selectedIDs(), true)
                    }
                    BarButton {
                        objectName: "bulkMoveBottom"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: playlist.offersMoves
                        text: "Move to bottom"
                        onClicked: bench.move(playlist.selectedIDs(), false)
                    }
                }
                BarButton {
                    id: deselect
                    objectName: "bulkDeselect"
                    x: bulkStrip.contentWidth - 16 - width
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Deselect"
                    tint: ODPalette.textSecondary
                    onClicked: playlist.deselect()
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: ODPalette.hairline
            }
        }

        TextMetrics {
            id: numberMetrics
            font: ODFont.mono(9.5, Font.Normal, 0)
            text: playlist.numberWidthText
        }

        ListView {
            id: rows
            objectName: "playlistRows"
            anchors.top: bulkPlace.bottom
            anchors.bottom: footer.top
            width: parent.width
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            reuseItems: true
            model: playlist
            T.ScrollBar.vertical: T.ScrollBar {
                policy: T.ScrollBar.AsNeeded
                contentItem: Rectangle {
                    implicitWidth: 5
                    radius: 2.5
                    color: ODPalette.textQuaternary
                }
            }
            delegate: PlaylistRow {
                width: rows.width
                numberWidth: Math.max(24, Math.ceil(numberMetrics.advanceWidth) + 2)
                offersMoves: playlist.offersMoves
                onClickedRow: (entryID, toggle) => playlist.click(entryID, toggle)
                onRemoveRequested: entryID => bench.askRemoval([entryID])
                onMoveRequested: (entryID, toTop) => bench.move([entryID], toTop)
            }
        }
        Text {
            objectName: "loadFailure"
            textFormat: Text.PlainText
            anchors.centerIn: rows
            visible: playlist.state === "failed"
            text: "Could not load the playlist."
            font: ODFont.text(12, Font.Normal, 0)
            color: ODPalette.textSecondary
        }

        Item {
            id: footer
            objectName: "playlistFooter"
            anchors.bottom: parent.bottom
            width: parent.width
            height: 30

            Rectangle {
                width: parent.width
                height: 1
                color: ODPalette.hairline
            }
            Text {
                objectName: "footerCount"
                textFormat: Text.PlainText
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                text: playlist.footerText
                font: ODFont.mono(9.5, Font.Normal, 0.6)
                color: ODPalette.textTertiary
            }
            Text {
                objectName: "footerMode"
                textFormat: Text.PlainText
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, parent.width - 140)
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignRight
                text: playlist.footerModeText
                font: ODFont.mono(9.5, Font.Normal, 0.6)
                color: ODPalette.textTertiary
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
        objectName: "rightPane"
        anchors.right: parent.right
        width: 296
        height: parent.height
        color: ODPalette.canvas

        StationSettingsPane {
            objectName: "settingsPane"
            anchors.fill: parent
            station: bench.station
            cycleLengthText: bench.cycleLengthText
            rightTab: bench.rightTab
            onRightTabChanged: bench.rightTab = rightTab
        }
    }

    MediaPickerSheet {
        id: picker
        objectName: "mediaPicker"
        app: bench.app
        onAdd: ids => bench.addItems(ids)
    }

    ConfirmDialog {
        id: removeDialog
        objectName: "removeDialog"
        message: playlist.removalMessage()
        actionText: "Remove"
        onConfirmed: bench.removeConfirmed()
    }
}
