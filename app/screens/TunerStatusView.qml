pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The Tuner screen: the server's controls, its status strip, one card per tuner, the addresses a
// media server needs beside the device settings, and the lineup numbering, over the process's
// status bar. Its values come worked out from `app.tuner.state(timelineDate)`; the timeline date
// is the model's clock at the latest 15-s tick. The screen is built anew on each visit, and
// starts its own view state and sampler (`begin`) until it goes (`end`).
Item {
    id: screen
    objectName: "screen_tuner"

    required property var app
    readonly property var tuner: app ? app.tuner : null
    property int tickInterval: 15000
    property date timelineDate
    property bool started: false
    readonly property var shown: {
        if (!tuner || !started)
            return nothing
        tuner.revision
        return tuner.state(timelineDate)
    }
    readonly property var nothing: ({ subtitle: "", serving: false, servingText: "", uptime: "", baseURL: "", output: "",
                                      activeCount: 0, tunerCount: "", cards: [], connection: [], hint: "",
                                      discovery: false, discoveryText: "", deviceID: "", port: "", portNote: "",
                                      tunerCountText: "", guideWindowText: "", externalDomain: "", appearance: "",
                                      appearanceText: "", watchFolders: false, launchAtLogin: false,
                                      authentication: "", engine: "", lineupRule: "", virtualBase: "",
                                      externalBase: "", statusRight: "" })
    readonly property string copied: tuner ? tuner.copied : ""

    function tick() {
        if (app)
            timelineDate = app.now()
    }
    function copy(value: string) {
        tuner.copy(value)
    }

    Component.onCompleted: {
        tick()
        tuner.begin()
        started = true
        app.refreshGuide(screen, false)
    }
    // The model's objects may already be gone when the window is torn down with its owner.
    Component.onDestruction: {
        if (tuner && tuner.end)
            tuner.end()
    }

    Timer {
        objectName: "tickTimer"
        interval: screen.tickInterval
        repeat: true
        running: true
        onTriggered: screen.tick()
    }

    component SectionLabel: Text {
        textFormat: Text.PlainText
        font: ODFont.spaced(ODFont.monoLabel, 1.2)
        color: ODPalette.textTertiary
    }
    component Footnote: Text {
        textFormat: Text.PlainText
        topPadding: 2
        wrapMode: Text.Wrap
        lineHeightMode: Text.FixedHeight
        lineHeight: Math.ceil(fontInfo.pixelSize * 1.2) + 3
        font: ODFont.mono(9, Font.Normal, 0.4)
        color: ODPalette.textTertiary
    }
    component Caption: Text {
        textFormat: Text.PlainText
        font: ODFont.mono(9.5, Font.DemiBold, 1.2)
        color: ODPalette.textTertiary
    }
    component Hairline: Rectangle {
        height: 1
        color: ODPalette.hairline
    }
    component GridRow: Item {
        id: gridRow
        property string label
        default property alias control: controlHolder.data
        width: parent ? parent.width : 0
        height: 40

        Text {
            objectName: "rowLabel"
            textFormat: Text.PlainText
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, gridRow.width - 28 - 10 - controlHolder.width)
            text: gridRow.label
            font: ODFont.text(11.5, Font.Normal, 0)
            color: ODPalette.textSecondary
            elide: Text.ElideRight
        }
        Row {
            id: controlHolder
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
        }
    }
    component ValueText: Text {
        textFormat: Text.PlainText
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        font: ODFont.text(11.5, Font.Normal, 0)
        color: ODPalette.textPrimary
        elide: Text.ElideMiddle
        maximumLineCount: 1
    }

    ODScreenHeader {
        id: header
        objectName: "screenHeader"
        width: parent.width
        title: "ZU Vizuv"
        subtitle: screen.shown.subtitle
        trailing: [
            ODBorderedButton {
                objectName: "restartButton"
                text: "Restart"
                enabled: screen.app ? screen.app.serverRunning : false
                onClicked: screen.tuner.restartServer()
            },
            ODBorderedButton {
                objectName: "serverButton"
                text: screen.app && screen.app.serverRunning ? "Stop Server" : "Start Server"
                onClicked: screen.tuner.toggleServer()
            },
            ODHeaderIconButton {
                objectName: "settingsButton"
                symbol: "gearshape"
                toolTipText: "Settings"
                onClicked: screen.app.openSettings()
            }
        ]
    }

    Flickable {
        id: body
        objectName: "body"
        anchors.top: header.bottom
        anchors.bottom: statusBar.top
        width: parent.width
        clip: true
        contentWidth: width
        contentHeight: content.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds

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

        Column {
            id: content
            x: 22
            y: 16
            width: body.width - 44
            spacing: 14

            // The status strip.
            ODCard {
                objectName: "statusStrip"
                width: parent.width
                height: 92

                Row {
                    id: stripRow
                    x: 20
                    width: parent.width - 40
                    height: parent.height
                    spacing: 20

                    Row {
                        id: serving
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 11

                        PulsingDot {
                            objectName: "servingDot"
                            anchors.verticalCenter: parent.verticalCenter
                            size: 10
                            color: screen.shown.serving ? ODPalette.signalRedText : ODPalette.textQuaternary
                            pulsing: screen.shown.serving
                            // A server started while the screen shows brings the dot to life.
                            onPulsingChanged: shown()
                        }
                        Column {
                            spacing: 2

                            Text {
                                objectName: "servingText"
                                textFormat: Text.PlainText
                                text: screen.shown.servingText
                                font: ODFont.text(20, Font.Medium, -0.28)
                                color: ODPalette.textPrimary
                            }
                            Text {
                                objectName: "uptimeText"
                                textFormat: Text.PlainText
                                text: screen.shown.uptime
                                font: ODFont.mono(9.5, Font.Normal, 0.7)
                                color: ODPalette.textTertiary
                            }
                        }
                    }
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 1
                        height: 48
                        color: ODPalette.hairline
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.max(0, stripRow.width - serving.width - output.width - tuners.width - 1 - 4 * 20)
                        spacing: 5

                        Caption {
                            text: "TUNER ADDRESS"
                        }
                        Row {
                            width: parent.width
                            spacing: 9

                            Text {
                                objectName: "tunerAddress"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, parent.width - 25)
                                text: screen.shown.baseURL
                                font: ODFont.mono(16, Font.Light, -0.16)
                                color: ODPalette.textPrimary
                                elide: Text.ElideMiddle
                                maximumLineCount: 1
                            }
                            TunerCopyButton {
                                objectName: "addressCopy"
                                anchors.verticalCenter: parent.verticalCenter
                                value: screen.shown.baseURL
                                copied: screen.copied
                                onCopy: value => screen.copy(value)
                            }
                        }
                    }
                    Column {
                        id: output
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 3

                        Caption {
                            anchors.right: parent.right
                            text: "OUTPUT"
                        }
                        Text {
                            objectName: "outputValue"
                            anchors.right: parent.right
                            textFormat: Text.StyledText
                            text: screen.shown.output === ""
                                  ? "—"
                                  : screen.shown.output + "<font color=\"" + ODPalette.textTertiary + "\"> Mb/s</font>"
                            font: ODFont.spaced(ODFont.kpiValue, -0.22)
                            color: screen.shown.output === "" ? ODPalette.textTertiary : ODPalette.textPrimary
                        }
                    }
                    Column {
                        id: tuners
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 3

                        Caption {
                            anchors.right: parent.right
                            text: "TUNERS"
                        }
                        Text {
                            objectName: "tunersValue"
                            anchors.right: parent.right
                            textFormat: Text.StyledText
                            text: screen.shown.activeCount + "<font color=\"" + ODPalette.textTertiary + "\"> / "
                                  + screen.shown.tunerCount + "</font>"
                            font: ODFont.spaced(ODFont.kpiValue, -0.22)
                            color: ODPalette.textPrimary
                        }
                    }
                }
            }

            // The tuner pool: rows of cards no narrower than the rule allows.
            Column {
                objectName: "tunerPool"
                width: parent.width
                spacing: 8

                SectionLabel {
                    text: "TUNER POOL"
                }
                Grid {
                    id: pool
                    objectName: "poolGrid"
                    readonly property int count: screen.shown.cards.length
                    width: parent.width
                    columns: TunerRules.poolColumns(count, width)
                    columnSpacing: TunerRules.cardSpacing
                    rowSpacing: TunerRules.cardSpacing

                    Repeater {
                        model: screen.shown.cards

                        TunerCard {
                            required property var modelData
                            required property int index
                            objectName: "tunerCard_" + index
                            tuner: modelData
                            width: (pool.width - (pool.columns - 1) * pool.columnSpacing) / pool.columns
                            height: 132
                        }
                    }
                }
            }

            Row {
                width: parent.width
                spacing: 18

                // Where a media server finds the tuner.
                Column {
                    objectName: "connectionSection"
                    width: (parent.width - 18) / 2
                    spacing: 8

                    SectionLabel {
                        text: "CONNECT YOUR MEDIA SERVER"
                    }
                    ODCard {
                        width: parent.width
                        height: connectionRows.implicitHeight

                        Column {
                            id: connectionRows
                            width: parent.width

                            Repeater {
                                model: screen.shown.connection

                                Column {
                                    id: connectionRow
                                    required property var modelData
                                    required property int index
                                    objectName: "connectionRow_" + index
                                    width: connectionRows.width

                                    Hairline {
                                        visible: connectionRow.index > 0
                                        width: parent.width
                                    }
                                    Item {
                                        width: parent.width
                                        height: 46

                                        Text {
                                            objectName: "connectionLabel"
                                            textFormat: Text.PlainText
                                            x: 14
                                            width: 150
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: connectionRow.modelData.label
                                            font: ODFont.text(11.5, Font.Normal, 0)
                                            color: ODPalette.textSecondary
                                            elide: Text.ElideRight
                                        }
                                        Text {
                                            objectName: "connectionValue"
                                            textFormat: Text.PlainText
                                            x: 14 + 150 + 11
                                            width: Math.max(0, parent.width - x - 11 - 16 - 14)
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: connectionRow.modelData.value
                                            font: ODFont.mono(11, Font.Normal, 0)
                                            color: ODPalette.textPrimary
                                            elide: Text.ElideMiddle
                                            maximumLineCount: 1
                                        }
                                        TunerCopyButton {
                                            objectName: "connectionCopy"
                                            anchors.right: parent.right
                                            anchors.rightMargin: 14
                                            anchors.verticalCenter: parent.verticalCenter
                                            value: connectionRow.modelData.value
                                            copied: screen.copied
                                            onCopy: value => screen.copy(value)
                                        }
                                    }
                                }
                            }
                        }
                    }
                    Footnote {
                        objectName: "connectionHint"
                        width: parent.width
                        text: screen.shown.hint
                    }
                }

                // The device and engine settings.
                Column {
                    objectName: "deviceSection"
                    width: (parent.width - 18) / 2
                    spacing: 8

                    SectionLabel {
                        text: "DEVICE & ENGINE"
                    }
                    ODCard {
                        width: parent.width
                        height: gridRows.implicitHeight

                        Column {
                            id: gridRows
                            width: parent.width

                            GridRow {
                                objectName: "row_discovery"
                                label: "Discovery"
                                ValueText {
                                    objectName: "discoveryText"
                                    text: screen.shown.discoveryText
                                }
                                TunerSwitch {
                                    objectName: "discoverySwitch"
                                    anchors.verticalCenter: parent.verticalCenter
                                    on: screen.shown.discovery
                                    onSwitched: state => screen.tuner.setDiscovery(state)
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_deviceID"
                                label: "Device ID"
                                ValueText {
                                    objectName: "deviceIDText"
                                    text: screen.shown.deviceID
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_port"
                                label: "HTTP port"
                                TunerField {
                                    id: portField
                                    objectName: "portField"
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 70
                                    value: screen.shown.port
                                    onCommit: entry => {
                                        if (screen.tuner.commitPort(entry) !== "")
                                            portField.revert()
                                    }
                                    // A port the server could not listen on is refused later.
                                    Connections {
                                        target: screen.tuner
                                        function onPortRefused() { portField.revert() }
                                    }
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_tunerCount"
                                label: "Tuner count"
                                TunerMenu {
                                    objectName: "tunerCountMenu"
                                    text: screen.shown.tunerCountText
                                    choices: [{ text: "2", value: 2 }, { text: "3", value: 3 }, { text: "4", value: 4 },
                                              { text: "6", value: 6 }, { text: "8", value: 8 }]
                                    onChosen: value => screen.tuner.setTunerCount(value)
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_guideWindow"
                                label: "Guide window"
                                TunerMenu {
                                    objectName: "guideWindowMenu"
                                    text: screen.shown.guideWindowText
                                    // Nothing past the 14 days the guide reaches anywhere.
                                    choices: [{ text: "3 days", value: 3 }, { text: "7 days", value: 7 },
                                              { text: "14 days", value: 14 }]
                                    onChosen: value => screen.tuner.setGuideDays(value)
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_externalAddress"
                                label: "External address"
                                TunerField {
                                    objectName: "externalField"
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(206, Math.max(70, gridRows.width * 0.5))
                                    value: screen.shown.externalDomain
                                    commitsOnBlur: true
                                    placeholderText: "tv.example.org"
                                    onCommit: entry => screen.tuner.commitExternalAddress(entry)
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_appearance"
                                label: "Appearance"
                                TunerMenu {
                                    objectName: "appearanceMenu"
                                    text: screen.shown.appearanceText
                                    choices: [{ text: "System", value: "system" }, { text: "Light", value: "light" },
                                              { text: "Dark", value: "dark" }]
                                    onChosen: value => screen.app.setAppearanceMode(value)
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_watchFolders"
                                label: "Watch folders"
                                TunerSwitch {
                                    objectName: "watchSwitch"
                                    anchors.verticalCenter: parent.verticalCenter
                                    on: screen.shown.watchFolders
                                    onSwitched: state => screen.tuner.setWatchFolders(state)
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_launchAtLogin"
                                label: "Launch at login"
                                TunerSwitch {
                                    objectName: "loginSwitch"
                                    anchors.verticalCenter: parent.verticalCenter
                                    on: screen.shown.launchAtLogin
                                    onSwitched: state => screen.tuner.setLaunchAtLogin(state)
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_authentication"
                                label: "Authentication"
                                ValueText {
                                    objectName: "authenticationText"
                                    width: Math.min(implicitWidth, gridRows.width * 0.6)
                                    text: screen.shown.authentication
                                }
                            }
                            Hairline { width: parent.width }
                            GridRow {
                                objectName: "row_engine"
                                label: "Engine"
                                ODIcon {
                                    anchors.verticalCenter: parent.verticalCenter
                                    symbol: "bolt"
                                    size: 11
                                    color: ODPalette.textPrimary
                                }
                                ValueText {
                                    objectName: "engineText"
                                    width: Math.min(implicitWidth, gridRows.width * 0.6)
                                    text: screen.shown.engine
                                }
                            }
                        }
                    }
                    Text {
                        objectName: "portRefusal"
                        textFormat: Text.PlainText
                        visible: text !== ""
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: screen.tuner ? screen.tuner.portRefusal : ""
                        font: ODFont.mono(9, Font.Normal, 0.4)
                        color: ODPalette.signalRedText
                    }
                    Footnote {
                        objectName: "portNote"
                        visible: text !== ""
                        width: parent.width
                        text: screen.shown.portNote
                    }
                    Footnote {
                        width: parent.width
                        text: "PORT AND DISCOVERY CHANGES RESTART THE TUNER. CLIENTS RECONNECT ON THEIR NEXT POLL."
                    }
                }
            }

            // The lineup's numbering.
            Column {
                objectName: "lineupSection"
                width: parent.width
                spacing: 8

                SectionLabel {
                    text: "CHANNEL LINEUP"
                }
                ODCard {
                    objectName: "lineupCard"
                    width: parent.width
                    height: lineupContent.implicitHeight + 28

                    Column {
                        id: lineupContent
                        x: 14
                        y: 14
                        width: parent.width - 28
                        spacing: 10

                        Text {
                            objectName: "lineupRule"
                            textFormat: Text.PlainText
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: screen.shown.lineupRule
                            font: ODFont.text(11.5, Font.Normal, 0)
                            color: ODPalette.textSecondary
                        }
                        Item {
                            width: parent.width
                            height: bases.height

                            Row {
                                id: bases
                                spacing: 10

                                component BaseField: Column {
                                    id: baseField
                                    property string caption
                                    property string which
                                    property string value
                                    spacing: 3

                                    Text {
                                        textFormat: Text.PlainText
                                        text: baseField.caption.toUpperCase()
                                        font: ODFont.mono(8.5, Font.Normal, 0.6)
                                        color: ODPalette.textTertiary
                                    }
                                    TunerField {
                                        id: baseInput
                                        objectName: "baseInput"
                                        width: 82
                                        value: baseField.value
                                        commitsOnBlur: true
                                        // The stored base, whatever was typed: an entry is kept
                                        // within the bases' range, and one that stores what is
                                        // already there changes no value to show it by.
                                        onCommit: entry => {
                                            screen.tuner.setLineupBase(baseField.which, entry)
                                            baseInput.revert()
                                        }
                                    }
                                }

                                BaseField {
                                    objectName: "virtualBase"
                                    caption: "Stations start at"
                                    which: "virtual"
                                    value: screen.shown.virtualBase
                                }
                                BaseField {
                                    objectName: "externalBase"
                                    caption: "Imported start at"
                                    which: "external"
                                    value: screen.shown.externalBase
                                }
                            }
                            ODProminentButton {
                                objectName: "organizeButton"
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                text: screen.tuner && screen.tuner.organizing ? "Organizing…" : "Organize Lineup"
                                enabled: screen.tuner && !screen.tuner.organizing
                                onClicked: screen.tuner.organizeLineup()
                            }
                        }
                        Text {
                            objectName: "lineupResult"
                            textFormat: Text.PlainText
                            visible: text !== ""
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: screen.tuner ? screen.tuner.lineupResult : ""
                            font: ODFont.mono(9.5, Font.Normal, 0.4)
                            color: ODPalette.textTertiary
                        }
                    }
                }
                Footnote {
                    width: parent.width
                    text: "RENUMBERING CHANGES WHAT CLIENTS SEE. PLEX AND CHANNELS DVR NEED A LINEUP RESCAN AND A GUIDE REFRESH AFTERWARDS. NUMBERS YOU SET BY HAND ARE NEVER MOVED."
                }
            }
        }
    }

    ODStatusBar {
        id: statusBar
        objectName: "statusBar"
        anchors.bottom: parent.bottom
        width: parent.width
        leftText: screen.tuner ? screen.tuner.statsLine : ""
        rightText: screen.shown.statusRight
        showsDot: true
        dotColor: screen.shown.serving ? ODPalette.signalRedText : ODPalette.textQuaternary
    }
}
