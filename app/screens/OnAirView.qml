import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Ondaro.ViewKit

// The On Air screen: the KPI strip, one card per station on the air, the next two programmes, one
// tile per tuner and the newest activity, over the tuner's status bar. Every value comes worked
// out from `app.onAir.state(displayDate)`; the screen lays it out. The display date is the
// model's clock at the latest 15-s tick; the scrolling content is evaluated again at each tick and
// whenever the model's values change.
Item {
    id: screen
    objectName: "screen_onAir"

    required property var app
    property int tickInterval: 15000
    // Set from the clock when the screen is built and at each tick, never bound to it.
    property date displayDate
    property bool started: false
    readonly property var onAir: {
        if (!app || !started)
            return nothing
        app.onAir.revision
        return app.onAir.state(displayDate)
    }
    // Before the first display date, and while the model goes away before the screen does.
    readonly property var nothing: ({ cards: [], stationCount: 0, tuned: 0, tuners: 0, broadcasting: "", freeCaption: "",
                                      output: "", transcoding: "", directCaption: "", scheduleValue: "",
                                      scheduleCaption: "", nextUp: [], tunersText: "", tileColumns: 1, tiles: [],
                                      activity: [], statusText: "", statusRight: "", serving: false })
    readonly property var cards: onAir.cards
    // Both time columns are as wide as the widest text they show, so that an hour-long programme
    // reads "1:02:03" and "−1:02:03" in full and every card's bar keeps the same place.
    readonly property real elapsedWidth: Math.max(44, Math.ceil(elapsedMetrics.advanceWidth))
    readonly property real remainingWidth: Math.max(48, Math.ceil(remainingMetrics.advanceWidth))

    readonly property font timeFont: ODFont.mono(9.5, Font.Normal, 0.6)

    function tick() {
        if (app)
            displayDate = app.now()
    }
    function longest(key: string): string {
        let widest = ""
        for (const card of cards) {
            if (card[key].length > widest.length)
                widest = card[key]
        }
        return widest
    }

    // Brings the guide up to date each time the screen is built; an answer after it has gone is
    // dropped by the bridge.
    Component.onCompleted: {
        tick()
        started = true
        app.refreshGuide(screen, false)
    }

    Timer {
        objectName: "tickTimer"
        interval: screen.tickInterval
        repeat: true
        running: true
        onTriggered: screen.tick()
    }
    TextMetrics {
        id: elapsedMetrics
        font: screen.timeFont
        text: screen.longest("elapsed")
    }
    TextMetrics {
        id: remainingMetrics
        font: screen.timeFont
        text: screen.longest("remaining")
    }

    component SectionLabel: Text {
        textFormat: Text.PlainText
        font: ODFont.spaced(ODFont.monoLabel, 1.2)
        color: ODPalette.textTertiary
    }

    ODScreenHeader {
        id: header
        objectName: "screenHeader"
        width: parent.width
        title: "On Air"
        accessory: ODHeaderClock {
            objectName: "headerClock"
            timeSource: () => screen.app.now()
        }
        trailing: ODHeaderIconButton {
            objectName: "settingsButton"
            symbol: "gearshape"
            toolTipText: "Settings"
            onClicked: screen.app.openSettings()
        }
    }

    // The header, the card rows and the footer below are components of this list and read the
    // screen's values by id. qmllint can only check that for bound components, and Qt 6.4 cannot
    // create a list's header and footer from bound components ("pragma ComponentBehavior: Bound"
    // leaves them empty), so the check is off for the list alone.
    // qmllint disable unqualified
    ListView {
        id: body
        objectName: "body"
        anchors.top: header.bottom
        anchors.bottom: statusBar.top
        width: parent.width
        clip: true
        spacing: 9
        boundsBehavior: Flickable.StopAtBounds
        // The cards two by two: only the rows in view are built.
        model: Math.ceil(screen.cards.length / 2)

        T.ScrollBar.vertical: T.ScrollBar {
            id: scrollBar
            objectName: "scrollBar"
            policy: T.ScrollBar.AsNeeded
            padding: 2
            contentItem: Rectangle {
                implicitWidth: 6
                radius: 3
                color: ODPalette.textQuaternary
                opacity: scrollBar.size < 1 ? 1 : 0
            }
        }

        header: Column {
            width: body.width
            topPadding: 16
            bottomPadding: 9
            spacing: 14

            ODCard {
                objectName: "kpiStrip"
                x: 22
                width: body.width - 44
                height: 76
                fill: ODPalette.card
                radius: 8

                RowLayout {
                    anchors.fill: parent
                    spacing: 0

                    ODKPICell {
                        objectName: "kpi_tuners"
                        Layout.fillHeight: true
                        label: "TUNERS IN USE"
                        caption: screen.onAir.freeCaption
                        value: ODFormats.fractionText(screen.onAir.tuned, screen.onAir.tuners, ODPalette.textTertiary)
                    }
                    ODKPIDivider {}
                    ODKPICell {
                        objectName: "kpi_output"
                        Layout.fillHeight: true
                        label: "OUTPUT"
                        caption: "combined"

                        Row {
                            Text {
                                id: outputNumber
                                objectName: "outputValue"
                                textFormat: Text.PlainText
                                text: screen.onAir.output === "" ? "—" : screen.onAir.output
                                font: ODFont.spaced(ODFont.kpiValue, -0.22)
                                color: screen.onAir.output === "" ? ODPalette.textTertiary : ODPalette.textPrimary
                            }
                            Text {
                                objectName: "outputUnit"
                                textFormat: Text.PlainText
                                anchors.baseline: outputNumber.baseline
                                visible: screen.onAir.output !== ""
                                text: " Mb/s"
                                font: ODFont.text(13, Font.Normal, 0)
                                color: ODPalette.textTertiary
                            }
                        }
                    }
                    ODKPIDivider {}
                    ODKPICell {
                        objectName: "kpi_transcoding"
                        Layout.fillHeight: true
                        label: "TRANSCODING"
                        caption: screen.onAir.directCaption
                        value: screen.onAir.transcoding
                    }
                    ODKPIDivider {}
                    ODKPICell {
                        objectName: "kpi_schedule"
                        Layout.fillHeight: true
                        label: "SCHEDULE"
                        caption: screen.onAir.scheduleCaption

                        Row {
                            Text {
                                objectName: "scheduleValue"
                                textFormat: Text.PlainText
                                text: screen.onAir.scheduleValue
                                font: ODFont.spaced(ODFont.kpiValue, -0.22)
                                color: ODPalette.textPrimary
                            }
                            Text {
                                textFormat: Text.PlainText
                                text: " out"
                                font: ODFont.spaced(ODFont.kpiValue, -0.22)
                                color: ODPalette.textTertiary
                            }
                        }
                    }
                }
            }
            Row {
                x: 22
                spacing: 8

                PulsingDot {
                    objectName: "broadcastingDot"
                    anchors.verticalCenter: parent.verticalCenter
                    color: screen.onAir.serving ? ODPalette.signalRedText : ODPalette.textQuaternary
                    size: 6
                    pulsing: screen.onAir.serving
                    // A server started while the screen shows brings the dot to life, and a
                    // stopped one stills it.
                    onPulsingChanged: shown()
                }
                SectionLabel {
                    objectName: "broadcastingText"
                    text: screen.onAir.broadcasting
                }
            }
        }

        delegate: Row {
            id: pair
            required property int index
            readonly property int count: Math.min(2, screen.cards.length - pair.index * 2)
            // A card alone in its row takes the row: half of it would stay empty while the
            // card's texts are cut.
            readonly property real cardWidth: count === 1 ? body.width - 44 : (body.width - 44 - 9) / 2

            objectName: "cardRow_" + index
            x: 22
            spacing: 9

            Repeater {
                model: pair.count

                OnAirCard {
                    required property int index
                    objectName: "card_" + (pair.index * 2 + index)
                    width: pair.cardWidth
                    card: screen.cards[pair.index * 2 + index]
                    elapsedWidth: screen.elapsedWidth
                    remainingWidth: screen.remainingWidth
                }
            }
        }

        footer: Column {
            width: body.width
            topPadding: 14
            bottomPadding: 16
            spacing: 14

            Column {
                objectName: "nextUp"
                x: 22
                width: body.width - 44
                spacing: 8

                SectionLabel {
                    text: "NEXT UP"
                }
                Repeater {
                    model: screen.onAir.nextUp

                    Rectangle {
                        id: line
                        required property var modelData
                        required property int index
                        objectName: "nextUp_" + index
                        width: parent.width
                        height: 28
                        radius: 6
                        color: ODPalette.subtleFill

                        Row {
                            x: 15
                            width: parent.width - 30
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 14

                            Text {
                                objectName: "nextTime"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.max(52, implicitWidth)
                                text: line.modelData.time
                                font: screen.timeFont
                                color: ODPalette.textTertiary
                            }
                            Text {
                                objectName: "nextNumber"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.max(40, implicitWidth)
                                text: line.modelData.number
                                font: screen.timeFont
                                color: ODPalette.textTertiary
                            }
                            Text {
                                id: nextTitle
                                objectName: "nextTitle"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, parent.width - x)
                                text: line.modelData.title
                                font: ODFont.text(12, Font.Normal, 0)
                                color: ODPalette.textPrimary
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Text {
                                objectName: "nextDetail"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                visible: line.modelData.detail !== ""
                                width: Math.max(0, Math.min(implicitWidth, parent.width - x))
                                text: line.modelData.detail
                                font: ODFont.text(11.5, Font.Normal, 0)
                                color: ODPalette.textSecondary
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                        }
                    }
                }
            }

            Column {
                objectName: "tuners"
                x: 22
                width: body.width - 44
                spacing: 8

                SectionLabel {
                    objectName: "tunersText"
                    text: screen.onAir.tunersText
                }
                Grid {
                    id: tiles
                    objectName: "tiles"
                    readonly property int columnCount: screen.onAir.tileColumns
                    width: parent.width
                    columns: columnCount
                    columnSpacing: 12
                    rowSpacing: 12

                    Repeater {
                        model: screen.onAir.tiles

                        ODCard {
                            id: tile
                            required property var modelData
                            required property int index
                            objectName: "tile_" + index
                            width: (tiles.width - 12 * (tiles.columnCount - 1)) / tiles.columnCount
                            height: tileRow.implicitHeight + 18
                            fill: modelData.busy ? ODPalette.card : ODPalette.subtleFill
                            radius: 8

                            Row {
                                id: tileRow
                                x: 12
                                y: 9
                                width: parent.width - 24
                                spacing: 10

                                Rectangle {
                                    objectName: "tileDot"
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 6
                                    height: 6
                                    radius: 3
                                    color: tile.modelData.busy ? ODPalette.signalRed : ODPalette.textQuaternary
                                }
                                Column {
                                    width: parent.width - 16
                                    spacing: 1

                                    Text {
                                        objectName: "tileTitle"
                                        textFormat: Text.PlainText
                                        width: parent.width
                                        text: tile.modelData.title
                                        font: ODFont.text(11.5, Font.Medium, 0)
                                        color: tile.modelData.busy ? ODPalette.textPrimary : ODPalette.textTertiary
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                    }
                                    Text {
                                        objectName: "tileMode"
                                        textFormat: Text.PlainText
                                        width: parent.width
                                        text: tile.modelData.mode
                                        font: ODFont.mono(9, Font.Normal, 0.6)
                                        color: ODPalette.textTertiary
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                    }
                                }
                            }
                        }
                    }
                }
            }

            Column {
                objectName: "activity"
                x: 22
                width: body.width - 44
                spacing: 8

                SectionLabel {
                    text: "ACTIVITY"
                }
                ODCard {
                    width: parent.width
                    height: activityLines.implicitHeight
                    fill: ODPalette.card
                    radius: 8

                    Column {
                        id: activityLines
                        width: parent.width

                        Repeater {
                            model: screen.onAir.activity

                            Column {
                                id: entry
                                required property var modelData
                                required property int index
                                width: activityLines.width

                                Row {
                                    objectName: "activityLine_" + entry.index
                                    x: 15
                                    width: parent.width - 30
                                    height: 24
                                    spacing: 16

                                    Text {
                                        objectName: "activityTime"
                                        textFormat: Text.PlainText
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: Math.max(58, implicitWidth)
                                        text: entry.modelData.time
                                        font: ODFont.mono(9.5, Font.Normal, 0.5)
                                        color: ODPalette.textTertiary
                                    }
                                    Text {
                                        objectName: "activityKind"
                                        textFormat: Text.PlainText
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: Math.max(66, implicitWidth)
                                        text: entry.modelData.kind
                                        font: ODFont.mono(9.5, Font.Normal, 0.5)
                                        color: entry.modelData.emphasized ? ODPalette.signalRed : ODPalette.textTertiary
                                    }
                                    Text {
                                        objectName: "activityMessage"
                                        textFormat: Text.PlainText
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: Math.max(0, parent.width - x)
                                        text: entry.modelData.message
                                        font: ODFont.mono(9.5, Font.Normal, 0.5)
                                        color: ODPalette.textSecondary
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                    }
                                }
                                Rectangle {
                                    objectName: "activityRule_" + entry.index
                                    visible: entry.index < screen.onAir.activity.length - 1
                                    width: parent.width
                                    height: 1
                                    color: ODPalette.hairline
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // qmllint enable unqualified

    ODStatusBar {
        id: statusBar
        objectName: "statusBar"
        anchors.bottom: parent.bottom
        width: parent.width
        leftText: screen.onAir.statusText
        rightText: screen.onAir.statusRight
        showsDot: true
        dotColor: screen.onAir.serving ? ODPalette.signalRedText : ODPalette.textQuaternary
    }
}
