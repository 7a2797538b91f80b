pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The settings window's content: five tabs of forms over `app.settings`. General, Guide and
// Streaming apply each change at once; the Tuner tab edits a draft that only "Apply & Restart
// Tuner" stores, and closing the window with a draft asks what to do with it (`requestClose`,
// which the shell asks before the window closes). The window is titled by its tab. Escape and
// Ctrl+W close it, as they do a desktop's other settings windows, once no sheet, prompt or chooser
// over it has taken Escape.
Rectangle {
    id: view
    objectName: "settingsView"

    required property var app
    readonly property var settings: app ? app.settings : null
    readonly property var shown: {
        if (!settings)
            return ({})
        settings.revision
        return settings.state()
    }
    property int current: 0
    property bool showingLicense: false
    readonly property var tabs: [{ title: "General", symbol: "gearshape" },
                                 { title: "Tuner", symbol: "antenna.radiowaves.left.and.right" },
                                 { title: "Guide", symbol: "calendar" },
                                 { title: "Streaming", symbol: "play.rectangle" },
                                 { title: "About", symbol: "info.circle" }]
    readonly property string title: tabs[current].title

    width: 520 + 40
    height: tabBar.y + tabBar.height + 20 + pages.height + 20
    color: ODPalette.canvas
    // Keys that no control takes come here.
    focus: true

    Keys.onPressed: event => {
        const closing = (event.key === Qt.Key_Escape && event.modifiers === Qt.NoModifier)
                        || (event.key === Qt.Key_W && event.modifiers === Qt.ControlModifier)
        if (!closing)
            return
        event.accepted = true
        if (requestClose())
            closeWindow()
    }

    onTitleChanged: {
        if (Window.window)
            Window.window.title = title
    }

    // False while a Tuner draft waits: the prompt opens, and the window stays.
    function requestClose() {
        if (!settings || !settings.unapplied)
            return true
        current = 1
        closePrompt.open()
        return false
    }
    // What was open over the view has gone: the keys come back to it (the next Escape closes).
    function takeKeysBack(stillOpen) {
        if (!stillOpen)
            view.forceActiveFocus()
    }
    function closeWindow() {
        if (Window.window)
            Window.window.close()
    }

    component Caption: Text {
        textFormat: Text.PlainText
        width: parent ? parent.width : 0
        wrapMode: Text.Wrap
        font: ODFont.text(11, Font.Normal, 0)
        color: ODPalette.textSecondary
    }
    component FormRow: Item {
        id: formRow
        property string label
        default property alias control: holder.data
        width: parent ? parent.width : 0
        height: Math.max(28, holder.implicitHeight)

        Text {
            objectName: "formLabel"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, formRow.width - holder.width - 12)
            text: formRow.label
            font: ODFont.text(12.5, Font.Normal, 0)
            color: ODPalette.textPrimary
            elide: Text.ElideRight
        }
        Row {
            id: holder
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
        }
    }
    component Stepper: Row {
        id: stepper
        signal step(int direction)
        spacing: 4

        ODBorderedButton {
            objectName: "stepDown"
            text: "−"
            onClicked: stepper.step(-1)
        }
        ODBorderedButton {
            objectName: "stepUp"
            text: "+"
            onClicked: stepper.step(1)
        }
    }
    component Refusal: Text {
        textFormat: Text.PlainText
        visible: text !== ""
        width: parent ? parent.width : 0
        wrapMode: Text.Wrap
        font: ODFont.text(11, Font.Normal, 0)
        color: ODPalette.signalRedText
    }
    component SectionTitle: Text {
        textFormat: Text.PlainText
        topPadding: 6
        font: ODFont.text(12.5, Font.DemiBold, 0)
        color: ODPalette.textPrimary
    }

    Row {
        id: tabBar
        objectName: "tabBar"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 12
        spacing: 4

        Repeater {
            model: view.tabs

            Rectangle {
                id: tab
                required property var modelData
                required property int index
                objectName: "tab_" + modelData.title
                width: 78
                height: 48
                radius: 6
                color: view.current === index ? ODPalette.selectionFill : "transparent"
                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.title

                Column {
                    anchors.centerIn: parent
                    spacing: 3

                    ODIcon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        symbol: tab.modelData.symbol
                        size: 16
                        color: view.current === tab.index ? ODPalette.accent : ODPalette.textSecondary
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: tab.modelData.title
                        font: ODFont.text(11, Font.Normal, 0)
                        color: ODPalette.textPrimary
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: view.current = tab.index
                }
            }
        }
    }
    Rectangle {
        anchors.top: tabBar.bottom
        anchors.topMargin: 8
        width: parent.width
        height: 1
        color: ODPalette.hairline
    }

    Item {
        id: pages
        x: 20
        anchors.top: tabBar.bottom
        anchors.topMargin: 20
        width: 520
        height: [general, tuner, guide, streaming, about][view.current].implicitHeight

        // General.
        Column {
            id: general
            objectName: "page_General"
            visible: view.current === 0
            width: parent.width
            spacing: 10

            FormRow {
                label: "Show Ondaro in"
                TunerMenu {
                    objectName: "shapeMenu"
                    readonly property var names: ({ windowAndMenuBar: "Window and tray", windowOnly: "Window only",
                                                    menuBarOnly: "Tray only" })
                    text: names[view.shown.appShapeMode] || ""
                    choices: [{ text: "Window and tray", value: "windowAndMenuBar" },
                              { text: "Window only", value: "windowOnly" },
                              { text: "Tray only", value: "menuBarOnly" }]
                    onChosen: value => view.settings.setAppShapeMode(value)
                }
            }
            FormRow {
                label: "Launch at login"
                TunerSwitch {
                    objectName: "loginSwitch"
                    on: view.shown.launchAtLogin === true
                    onSwitched: state => view.settings.setLaunchAtLogin(state)
                }
            }
            FormRow {
                label: "Watch folders for changes"
                TunerSwitch {
                    objectName: "watchSwitch"
                    on: view.shown.watchFolders === true
                    onSwitched: state => view.settings.setWatchFolders(state)
                }
            }
            Caption {
                text: "Takes effect immediately — no restart. In tray-only mode the window leaves the task bar (reopen it from the tray icon); the tuner keeps serving in every mode. With folder watching on, files added to or removed from your media folders are indexed automatically."
            }
        }

        // Tuner: a draft until applied.
        Column {
            id: tuner
            objectName: "page_Tuner"
            visible: view.current === 1
            width: parent.width
            spacing: 10

            FormRow {
                label: "HTTP port"
                TunerField {
                    id: portField
                    objectName: "portField"
                    width: 80
                    value: view.shown.port || ""
                    commitsOnBlur: true
                    onCommit: entry => {
                        view.settings.editPort(entry)
                        portField.revert()
                    }
                }
            }
            Refusal {
                objectName: "portRefusal"
                text: view.shown.portRefusal || ""
            }
            Caption {
                objectName: "portNote"
                visible: text !== ""
                text: view.shown.portNote || ""
            }
            FormRow {
                objectName: "tunerCountRow"
                label: view.shown.tunerCountLabel || ""
                Stepper {
                    objectName: "tunerCountStepper"
                    onStep: direction => view.settings.stepTunerCount(direction)
                }
            }
            FormRow {
                label: "Answer HDHomeRun discovery (UDP 65001)"
                TunerSwitch {
                    objectName: "discoverySwitch"
                    on: view.shown.discovery === true
                    onSwitched: state => view.settings.setDiscovery(state)
                }
            }
            FormRow {
                objectName: "guideWindowRow"
                label: view.shown.guideWindowLabel || ""
                Stepper {
                    objectName: "guideWindowStepper"
                    onStep: direction => view.settings.stepGuideWindow(direction)
                }
            }
            FormRow {
                label: "Base URL override (optional)"
                TunerField {
                    id: baseURLField
                    objectName: "baseURLField"
                    width: 260
                    value: view.shown.baseURL || ""
                    commitsOnBlur: true
                    placeholderText: "http://192.168.1.20:5004"
                    onCommit: entry => {
                        view.settings.editBaseURL(entry)
                        baseURLField.revert()
                    }
                }
            }
            Refusal {
                objectName: "baseURLRefusal"
                text: view.shown.baseURLRefusal || ""
            }
            FormRow {
                label: "Device ID"
                Text {
                    objectName: "deviceID"
                    textFormat: Text.PlainText
                    text: view.shown.deviceID || ""
                    font: ODFont.mono(12, Font.Normal, 0)
                    color: ODPalette.textSecondary
                }
            }
            Item {
                width: parent.width
                height: applyButton.height

                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    visible: view.shown.unapplied === true

                    Text {
                        objectName: "unappliedMark"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Not applied yet"
                        font: ODFont.text(11.5, Font.Medium, 0)
                        color: ODPalette.signalRedText
                    }
                    ODBorderedButton {
                        objectName: "discardButton"
                        text: "Discard"
                        onClicked: view.settings.discardTunerDraft()
                    }
                }
                ODProminentButton {
                    id: applyButton
                    objectName: "applyButton"
                    anchors.right: parent.right
                    text: "Apply & Restart Tuner"
                    onClicked: view.settings.applyTunerDraft()
                }
            }
            Caption {
                text: "ChannelsDVR requires discovery to stay on — it has no manual-add option. If a firewall runs on this computer, let UDP port 65001 and the HTTP port through, or clients will not find the tuner."
            }
        }

        // Guide.
        Column {
            id: guide
            objectName: "page_Guide"
            visible: view.current === 2
            width: parent.width
            spacing: 10

            FormRow {
                label: "Merge duplicate channels"
                TunerSwitch {
                    objectName: "mergeSwitch"
                    on: view.shown.mergeDuplicates === true
                    onSwitched: state => view.settings.setMergeDuplicates(state)
                }
            }
            Caption {
                text: "When two sources carry the same station, publish it once and use the others automatically if the first is unavailable. Off, every source's copy appears as its own channel."
            }
            FormRow {
                label: "Strict XMLTV"
                TunerSwitch {
                    objectName: "strictSwitch"
                    on: view.shown.strictXMLTV === true
                    onSwitched: state => view.settings.setStrictXMLTV(state)
                }
            }
            Caption {
                text: "Publish only elements the XMLTV standard defines. Leave off unless a client rejects the guide: the extras — the channel number as <lcn>, and the live marker on sports — are read by Channels DVR, Jellyfin and Emby, and no server refuses a guide for carrying them."
                textFormat: Text.PlainText
            }
            SectionTitle {
                text: "Guide Health"
            }
            Item {
                width: parent.width
                height: checkButton.height

                ODBorderedButton {
                    id: checkButton
                    objectName: "checkButton"
                    text: view.shown.checking ? "Checking…" : "Check Guide Now"
                    enabled: !view.shown.checking
                    onClicked: view.settings.checkGuide()
                }
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: view.shown.hasReport === true
                    spacing: 6

                    Text {
                        objectName: "summary"
                        textFormat: Text.PlainText
                        text: view.shown.summary || ""
                        font: ODFont.text(12.5, Font.Medium, 0)
                        color: view.shown.passes ? "#30A14E" : ODPalette.signalRedText
                    }
                    ODIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: view.shown.passes ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                        size: 13
                        color: view.shown.passes ? "#30A14E" : ODPalette.signalRedText
                    }
                }
            }
            Column {
                objectName: "reportRows"
                visible: view.shown.hasReport === true
                width: parent.width
                spacing: 6

                FormRow {
                    label: "Channels"
                    Text {
                        objectName: "channelCount"
                        textFormat: Text.PlainText
                        text: view.shown.channels || ""
                        font: ODFont.text(12.5, Font.Normal, 0)
                        color: ODPalette.textPrimary
                    }
                }
                FormRow {
                    label: "Programmes"
                    Text {
                        objectName: "programmeCount"
                        textFormat: Text.PlainText
                        text: view.shown.programmes || ""
                        font: ODFont.text(12.5, Font.Normal, 0)
                        color: ODPalette.textPrimary
                    }
                }
                FormRow {
                    label: "Listings ahead"
                    Text {
                        objectName: "coverage"
                        textFormat: Text.PlainText
                        text: view.shown.coverage || ""
                        font: ODFont.text(12.5, Font.Normal, 0)
                        color: ODPalette.textPrimary
                    }
                }
                Repeater {
                    model: view.shown.findings || []

                    Row {
                        id: finding
                        required property var modelData
                        required property int index
                        objectName: "finding_" + index
                        width: parent.width
                        spacing: 8

                        ODIcon {
                            objectName: "findingSymbol"
                            symbol: finding.modelData.symbol
                            size: 12
                            color: finding.modelData.severity === "error" ? ODPalette.signalRedText
                                 : finding.modelData.severity === "warning" ? "#E8890C" : ODPalette.textSecondary
                        }
                        Text {
                            objectName: "findingMessage"
                            textFormat: Text.PlainText
                            width: parent.width - 20
                            wrapMode: Text.Wrap
                            text: finding.modelData.message
                            font: ODFont.text(11, Font.Normal, 0)
                            color: ODPalette.textSecondary
                        }
                    }
                }
            }
            Caption {
                text: "Reads the guide exactly as Plex, Emby, Jellyfin and Channels DVR receive it, and reports what would stop one of them importing it — channels with no listings, programmes that overlap or leave holes, and playlist entries that don't match a channel."
            }
        }

        // Streaming.
        Column {
            id: streaming
            objectName: "page_Streaming"
            visible: view.current === 3
            width: parent.width
            spacing: 10

            FormRow {
                objectName: "boostRow"
                label: view.shown.audioBoostLabel || ""
                Stepper {
                    objectName: "boostStepper"
                    onStep: direction => view.settings.stepAudioBoost(direction)
                }
            }
            Caption {
                text: "Transcoding loses loudness (surround tracks especially — their dialogue normalization pulls the level down). This boost applies whenever ZU Vizuv re-encodes audio; Direct Play passthrough is never altered. New streams pick it up on the next programme."
            }
            FormRow {
                label: "ffmpeg"
                Column {
                    spacing: 2

                    Text {
                        objectName: "ffmpegPath"
                        textFormat: Text.PlainText
                        anchors.right: parent.right
                        width: Math.min(implicitWidth, 340)
                        text: view.shown.ffmpegFound ? view.shown.ffmpegPath : "Not found"
                        font: ODFont.text(12.5, Font.Normal, 0)
                        color: view.shown.ffmpegFound ? ODPalette.textPrimary : "#E8890C"
                        elide: Text.ElideMiddle
                    }
                    Text {
                        objectName: "ffmpegSource"
                        textFormat: Text.PlainText
                        anchors.right: parent.right
                        visible: view.shown.ffmpegFound === true
                        text: view.shown.ffmpegSource || ""
                        font: ODFont.text(11, Font.Normal, 0)
                        color: ODPalette.textSecondary
                    }
                }
            }
            Row {
                spacing: 8

                ODBorderedButton {
                    objectName: "chooseFFmpeg"
                    text: "Choose ffmpeg…"
                    onClicked: fileDialog.show(view.Window.window)
                }
                ODBorderedButton {
                    objectName: "chooseFFmpegFolder"
                    text: "Choose Folder…"
                    onClicked: folderDialog.show(view.Window.window)
                }
            }
            Caption {
                objectName: "ffmpegCaption"
                text: "MP4, M4V, MOV, MKV and WebM with H.264 or HEVC, MPEG-TS, and XviD or DivX AVI stream out of the box with the built-in native engine — no setup needed. ffmpeg plays the rest: other video in MKV and WebM (VP9, AV1, MPEG-2), TrueHD and Vorbis sound, other AVI, and formats no native reader takes, such as WMV. Pick the ffmpeg binary itself, or a folder that contains it."
            }
        }

        // About.
        Column {
            id: about
            objectName: "page_About"
            visible: view.current === 4
            width: parent.width
            spacing: 10

            FormRow {
                label: "Version"
                Text {
                    objectName: "version"
                    textFormat: Text.PlainText
                    text: view.shown.version || ""
                    font: ODFont.text(12.5, Font.Normal, 0)
                    color: ODPalette.textSecondary
                }
            }
            FormRow {
                label: "Copyright"
                Text {
                    objectName: "ownership"
                    textFormat: Text.PlainText
                    text: view.shown.ownership || ""
                    font: ODFont.text(12.5, Font.Normal, 0)
                    color: ODPalette.textSecondary
                }
            }
            SectionTitle {
                text: "Privacy"
            }
            Caption {
                text: "Ondaro runs entirely on this computer: your media never leaves your network, and the app collects no data. Streams are served unauthenticated on your local network, like a hardware tuner."
            }
            SectionTitle {
                text: "Open Source Credits"
            }
            Text {
                objectName: "engineCredits"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: "Ondaro's media engine links the system's FFmpeg libraries (Debian's build, which has GPL parts) and libx264, so Ondaro as a whole is free software under the GNU General Public License, version 2 or later."
                font: ODFont.text(12.5, Font.Normal, 0)
                color: ODPalette.textPrimary
            }
            Row {
                spacing: 12

                ODBorderedButton {
                    objectName: "viewLicense"
                    text: "View FFmpeg License"
                    onClicked: view.showingLicense = true
                }
                Text {
                    objectName: "sourceLink"
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "FFmpeg Source Code"
                    font: ODFont.text(12.5, Font.Normal, 0)
                    color: ODPalette.accent
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: Qt.openUrlExternally("https://ffmpeg.org/download.html")
                    }
                }
            }
            Caption {
                text: "Source offer: the corresponding FFmpeg source and the exact build configuration are available at https://ffmpeg.org and from the developer on request."
            }
        }
    }

    // The window is made around this view after the dialogs are: they open in it when asked.
    FileChooser {
        id: fileDialog
        objectName: "ffmpegChooser"
        title: "Choose the ffmpeg binary"
        onAccepted: view.settings.chooseFFmpeg(selectedFile)
        onVisibleChanged: view.takeKeysBack(visible)
    }
    FolderChooser {
        id: folderDialog
        title: "Choose a folder containing ffmpeg (e.g. /usr/local/bin)"
        onAccepted: view.settings.chooseFFmpeg(selectedFolder)
        onVisibleChanged: view.takeKeysBack(visible)
    }

    // The licence sheet's content; ids inside a popup's content would be created at once.
    component LicenseContent: Item {
        id: sheetContent
        property string text
        signal done()
        // Holds the keys while the sheet shows, so that Return presses Done.
        focus: true

        Keys.onReturnPressed: sheetContent.done()
        Keys.onEnterPressed: sheetContent.done()

        Item {
            id: sheetHeader
            x: 16
            y: 12
            width: parent.width - 32
            height: doneButton.height

            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "FFmpeg License"
                font: ODFont.text(13, Font.DemiBold, 0)
                color: ODPalette.textPrimary
            }
            ODProminentButton {
                id: doneButton
                objectName: "licenseDone"
                anchors.right: parent.right
                text: "Done"
                onClicked: sheetContent.done()
            }
        }
        Flickable {
            id: licenseScroll
            x: 16
            anchors.top: sheetHeader.bottom
            anchors.topMargin: 12
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            width: parent.width - 32
            clip: true
            contentWidth: width
            contentHeight: licenseText.implicitHeight
            boundsBehavior: Flickable.StopAtBounds

            T.ScrollBar.vertical: T.ScrollBar {
                id: licenseBar
                policy: T.ScrollBar.AlwaysOn
                contentItem: Rectangle {
                    implicitWidth: 6
                    radius: 3
                    color: ODPalette.textQuaternary
                    opacity: licenseBar.size < 1 ? 1 : 0
                }
            }

            TextEdit {
                id: licenseText
                objectName: "licenseText"
                textFormat: TextEdit.PlainText
                width: licenseScroll.width - 10
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                text: sheetContent.text
                font: ODFont.mono(10, Font.Normal, 0)
                color: ODPalette.textPrimary
                selectionColor: ODPalette.selectionFill
            }
        }
    }

    // The licence sheet.
    T.Popup {
        id: licenseSheet
        objectName: "licenseSheet"
        visible: view.showingLicense
        modal: true
        focus: true
        anchors.centerIn: parent
        width: Math.min(560, view.width - 20)
        height: Math.min(480, view.height - 20)
        padding: 0
        closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
        onClosed: {
            view.showingLicense = false
            view.takeKeysBack(false)
        }

        background: Rectangle {
            radius: 10
            color: ODPalette.card
            border.width: 1
            border.color: ODPalette.hairline
        }
        T.Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.35)
        }
        contentItem: LicenseContent {
            // Read again each time the sheet opens.
            text: view.showingLicense && view.settings ? view.settings.licenseText() : ""
            onDone: view.showingLicense = false
        }
    }

    // Closing with a Tuner draft: apply it, drop it, or stay.
    T.Popup {
        id: closePrompt
        objectName: "closePrompt"
        modal: true
        focus: true
        anchors.centerIn: parent
        implicitWidth: 380
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 18
        closePolicy: T.Popup.CloseOnEscape
        onClosed: view.takeKeysBack(false)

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
            width: closePrompt.availableWidth
            spacing: 12

            Text {
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: "The tuner settings have changes that are not applied."
                font: ODFont.text(13, Font.DemiBold, 0)
                color: ODPalette.textPrimary
            }
            Row {
                anchors.right: parent.right
                spacing: 8

                ODBorderedButton {
                    objectName: "promptCancel"
                    text: "Keep Editing"
                    onClicked: closePrompt.close()
                }
                ODBorderedButton {
                    objectName: "promptDiscard"
                    text: "Discard"
                    onClicked: {
                        view.settings.discardTunerDraft()
                        closePrompt.close()
                        view.closeWindow()
                    }
                }
                ODProminentButton {
                    objectName: "promptApply"
                    text: "Apply & Restart Tuner"
                    onClicked: {
                        view.settings.applyTunerDraft()
                        closePrompt.close()
                        view.closeWindow()
                    }
                }
            }
        }
    }
}
