pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// Finds the tuners on the network and adds one as an outside source, or one typed by address when
// it sits on another subnet. One add runs at a time, discovered or typed: while it runs every "Add"
// is disabled and a spinner stands by the row or the typed address. A refused add (unreachable,
// not a tuner, already added) shows in red. Opens itself when made and emits `closed` however it is
// dismissed.
Item {
    id: sheet
    objectName: "addHDHomeRunSheet"

    // However the dialog was dismissed.
    signal closed()

    // The bridge: given by whoever makes the sheet, else the nearest ancestor's.
    property var app: nearestApp(parent)
    property var found: []
    property bool scanning: true
    // The add that runs: a discovered tuner's device id, or "" for a typed address.
    property bool adding: false
    property string addingID: ""
    property var addedIDs: ({})
    property string failure: ""
    property bool showingManualEntry: false
    // Only the newest discovery's answer is shown; the spinner waits for the newest scan's.
    property int discovery: 0
    property int scans: 0

    function nearestApp(item) {
        for (let at = item; at; at = at.parent) {
            if (at.app !== undefined)
                return at.app
        }
        return null
    }
    // `then` runs for every answer, shown or not: whoever waits on it (the spinner, an add) must
    // not wait for ever because a newer discovery was asked meanwhile.
    function discover(then) {
        const asked = ++discovery
        app.sourceSheets.discoverTuners(sheet, function (tuners) {
            if (asked === sheet.discovery)
                sheet.found = tuners
            then()
        })
    }
    function scan() {
        if (!app)
            return
        const asked = ++scans
        scanning = true
        failure = ""
        discover(function () {
            if (asked === sheet.scans)
                sheet.scanning = false
        })
    }
    function addTuner(address, deviceID) {
        if (adding || !app)
            return
        adding = true
        addingID = deviceID
        failure = ""
        app.sourceSheets.addTuner(sheet, address, function (error) {
            if (error !== "") {
                sheet.failure = error
                sheet.adding = false
                sheet.addingID = ""
                return
            }
            if (deviceID !== "") {
                const added = Object.assign({}, sheet.addedIDs)
                added[deviceID] = true
                sheet.addedIDs = added
            } else {
                addressField.text = ""
                sheet.showingManualEntry = false
            }
            sheet.discover(function () {
                sheet.adding = false
                sheet.addingID = ""
            })
        })
    }
    function addManual() {
        if (!SourceSheetRules.canAddTypedAddress(addressField.text, adding))
            return
        addTuner(SourceSheetRules.trimBlanks(addressField.text), "")
    }
    function toggleManualEntry() {
        if (showingManualEntry) {
            showingManualEntry = false
            scan()
        } else {
            showingManualEntry = true
            addressField.forceActiveFocus()
        }
    }

    T.Popup {
        id: dialog
        objectName: "sheetDialog"
        modal: true
        focus: true
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: 620
        implicitHeight: implicitContentHeight
        padding: 0
        closePolicy: T.Popup.CloseOnEscape

        onClosed: sheet.closed()
        Component.onCompleted: {
            sheet.scan()
            open()
        }

        background: Rectangle {
            objectName: "sheetBackground"
            radius: 10
            color: ODPalette.canvas
            border.width: 1
            border.color: ODPalette.hairline
        }
        T.Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.35)
        }

        component Divider: Rectangle {
            width: parent ? parent.width : 0
            height: 1
            color: ODPalette.hairline
        }

        // The popup's one child: it sizes the popup's content.
        FocusScope {
            focus: true
            width: dialog.availableWidth
            implicitWidth: sheetColumn.implicitWidth
            implicitHeight: sheetColumn.implicitHeight
            // Return outside the address field is "Done".
            Keys.onReturnPressed: dialog.close()
            Keys.onEnterPressed: dialog.close()

            Column {
                id: sheetColumn
                spacing: 0

                Item {
                    width: dialog.width
                    height: headerColumn.height + 18 + 12

                    Column {
                        id: headerColumn
                        x: 20
                        y: 18
                        spacing: 6

                        Text {
                            objectName: "sheetTitle"
                            textFormat: Text.PlainText
                            text: "Add HDHomeRun Tuner"
                            font: ODFont.text(15, Font.Bold, 0)
                            color: ODPalette.textPrimary
                        }
                        Row {
                            spacing: 7

                            Item {
                                width: 8
                                height: 8
                                anchors.verticalCenter: parent.verticalCenter

                                SourceSheetSpinner {
                                    objectName: "scanSpinner"
                                    anchors.centerIn: parent
                                    width: 11
                                    height: 11
                                    visible: sheet.scanning
                                }
                                Rectangle {
                                    objectName: "statusDot"
                                    anchors.centerIn: parent
                                    width: 6
                                    height: 6
                                    radius: 3
                                    visible: !sheet.scanning
                                    color: sheet.found.length > 0 ? ODPalette.accent : ODPalette.textTertiary
                                }
                            }
                            Text {
                                objectName: "statusText"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                text: SourceSheetRules.discoveryStatusText(sheet.scanning, sheet.found.length)
                                font: ODFont.mono(9.5, Font.Normal, 0.9)
                                color: ODPalette.textTertiary
                            }
                        }
                    }
                }

                Divider {}

                Column {
                    objectName: "nothingAnswered"
                    width: dialog.width
                    topPadding: 26
                    bottomPadding: 26
                    spacing: 8
                    visible: sheet.found.length === 0 && !sheet.scanning

                    Text {
                        textFormat: Text.PlainText
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "NOTHING ANSWERED ON THIS NETWORK"
                        font: ODFont.mono(9.5, Font.Normal, 1)
                        color: ODPalette.textTertiary
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "A tuner on another subnet won't hear a broadcast. Enter its address below."
                        font: ODFont.text(11, Font.Normal, 0)
                        color: ODPalette.textSecondary
                    }
                }

                Flickable {
                    id: devices
                    objectName: "deviceList"
                    width: dialog.width
                    height: Math.min(240, deviceColumn.height)
                    visible: !(sheet.found.length === 0 && !sheet.scanning)
                    contentHeight: deviceColumn.height
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds

                    T.ScrollBar.vertical: T.ScrollBar {
                        id: deviceScroll
                        policy: devices.contentHeight > devices.height ? T.ScrollBar.AlwaysOn : T.ScrollBar.AsNeeded
                        padding: 2
                        contentItem: Rectangle {
                            implicitWidth: 6
                            radius: 3
                            color: ODPalette.textTertiary
                        }
                    }

                    Column {
                        id: deviceColumn
                        width: dialog.width

                        Repeater {
                            model: sheet.found

                            delegate: Column {
                                id: deviceRow

                                required property int index
                                required property var modelData
                                readonly property string tunerState: modelData.state
                                readonly property string rowEnd: SourceSheetRules.tunerRowEnd(tunerState, sheet.addedIDs[modelData.deviceID] === true,
                                                                                              sheet.addingID !== "" && sheet.addingID === modelData.deviceID)

                                objectName: "tunerRow_" + index
                                width: dialog.width

                                Item {
                                    width: parent.width
                                    height: Math.max(textColumn.height, trailing.height) + 22

                                    ODIcon {
                                        objectName: "tunerIcon"
                                        x: 20
                                        width: 20
                                        anchors.verticalCenter: parent.verticalCenter
                                        symbol: SourceSheetRules.tunerIconSymbol(deviceRow.tunerState)
                                        size: 15
                                        weight: Font.Light
                                        color: ODPalette.textTertiary
                                    }
                                    Column {
                                        id: textColumn
                                        x: 20 + 20 + 12
                                        width: trailing.x - x - 8
                                        anchors.verticalCenter: parent.verticalCenter
                                        spacing: 3

                                        Row {
                                            spacing: 7

                                            Text {
                                                objectName: "tunerName"
                                                textFormat: Text.PlainText
                                                anchors.verticalCenter: parent.verticalCenter
                                                text: deviceRow.modelData.friendlyName
                                                font: ODFont.text(13, Font.Medium, 0)
                                                color: ODPalette.textPrimary
                                            }
                                            ODChip {
                                                objectName: "tunerChip"
                                                anchors.verticalCenter: parent.verticalCenter
                                                visible: text !== ""
                                                text: SourceSheetRules.tunerChipText(deviceRow.modelData)
                                                color: ODPalette.textTertiary
                                                borderColor: ODPalette.hairline
                                            }
                                        }
                                        Text {
                                            objectName: "tunerDetails"
                                            textFormat: Text.PlainText
                                            width: parent.width
                                            elide: Text.ElideRight
                                            maximumLineCount: 1
                                            text: SourceSheetRules.tunerDetailsText(deviceRow.modelData)
                                            font: ODFont.mono(9.5, Font.Normal, 0.5)
                                            color: ODPalette.textTertiary
                                        }
                                    }
                                    Item {
                                        id: trailing
                                        x: parent.width - 20 - width
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: Math.max(addedLabel.visible ? addedLabel.width : 0,
                                                        servingLabel.visible ? servingLabel.width : 0,
                                                        rowSpinner.visible ? rowSpinner.width : 0,
                                                        addButton.visible ? addButton.width : 0)
                                        height: Math.max(addedLabel.height, addButton.height)

                                        Text {
                                            id: addedLabel
                                            objectName: "addedLabel"
                                            textFormat: Text.PlainText
                                            anchors.right: parent.right
                                            anchors.verticalCenter: parent.verticalCenter
                                            visible: deviceRow.rowEnd === "added"
                                            text: "ADDED"
                                            font: ODFont.mono(9, Font.Normal, 1)
                                            color: ODPalette.textTertiary
                                        }
                                        Text {
                                            id: servingLabel
                                            objectName: "servingLabel"
                                            textFormat: Text.PlainText
                                            anchors.right: parent.right
                                            anchors.verticalCenter: parent.verticalCenter
                                            visible: deviceRow.rowEnd === "servingStations"
                                            text: "Already serving your stations"
                                            font: ODFont.text(11, Font.Normal, 0)
                                            color: ODPalette.textSecondary
                                        }
                                        SourceSheetSpinner {
                                            id: rowSpinner
                                            objectName: "rowSpinner"
                                            anchors.right: parent.right
                                            anchors.verticalCenter: parent.verticalCenter
                                            visible: deviceRow.rowEnd === "spinner"
                                        }
                                        ODProminentButton {
                                            id: addButton
                                            objectName: "addButton"
                                            anchors.right: parent.right
                                            anchors.verticalCenter: parent.verticalCenter
                                            visible: deviceRow.rowEnd === "addButton"
                                            enabled: !sheet.adding
                                            text: "Add"
                                            onClicked: sheet.addTuner(deviceRow.modelData.baseURL, deviceRow.modelData.deviceID)
                                        }
                                    }
                                }
                                Rectangle {
                                    width: parent.width
                                    height: 1
                                    visible: deviceRow.index < sheet.found.length - 1
                                    color: ODPalette.hairline
                                }
                            }
                        }
                    }
                }

                Divider {}

                Column {
                    width: dialog.width
                    leftPadding: 20
                    rightPadding: 20
                    topPadding: 14
                    bottomPadding: 14
                    spacing: 8

                    Text {
                        objectName: "footnote"
                        textFormat: Text.PlainText
                        width: dialog.width - 40
                        wrapMode: Text.Wrap
                        text: "Channels are proxied through Ondaro and keep their broadcast guide data. A real tuner has a fixed number of tuners — anything you stream from it competes with your other DVR clients for that pool, unless they come through here, in which case one stream serves them all."
                        font: ODFont.text(11, Font.Normal, 0)
                        color: ODPalette.textSecondary
                    }
                    Text {
                        objectName: "failureLine"
                        textFormat: Text.PlainText
                        width: dialog.width - 40
                        visible: sheet.failure !== ""
                        wrapMode: Text.Wrap
                        text: sheet.failure
                        font: ODFont.text(11, Font.Normal, 0)
                        color: ODPalette.signalRedText
                    }
                    Row {
                        objectName: "manualEntry"
                        visible: sheet.showingManualEntry
                        spacing: 8

                        SourceSheetField {
                            id: addressField
                            objectName: "addressField"
                            width: 260
                            anchors.verticalCenter: parent.verticalCenter
                            placeholderText: "10.13.31.22"
                            // Return adds this address and nothing else.
                            Keys.onReturnPressed: event => {
                                event.accepted = true
                                sheet.addManual()
                            }
                            Keys.onEnterPressed: event => {
                                event.accepted = true
                                sheet.addManual()
                            }
                        }
                        ODBorderedButton {
                            objectName: "manualAddButton"
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Add"
                            enabled: SourceSheetRules.canAddTypedAddress(addressField.text, sheet.adding)
                            onClicked: sheet.addManual()
                        }
                        SourceSheetSpinner {
                            objectName: "addressSpinner"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: sheet.adding && sheet.addingID === ""
                        }
                    }
                }

                Item {
                    width: dialog.width
                    height: buttonBar.height + 18

                    Row {
                        id: buttonBar
                        x: 20
                        width: dialog.width - 40
                        spacing: 8

                        SourceSheetButton {
                            id: entryLink
                            objectName: "entryLink"
                            anchors.verticalCenter: parent.verticalCenter
                            text: sheet.showingManualEntry ? "Scan again" : "Enter IP address…"
                            onClicked: sheet.toggleManualEntry()
                        }
                        Item {
                            width: buttonBar.width - entryLink.width - cancelButton.width - doneButton.width - 3 * buttonBar.spacing
                            height: 1
                        }
                        ODBorderedButton {
                            id: cancelButton
                            objectName: "cancelButton"
                            text: "Cancel"
                            onClicked: dialog.close()
                        }
                        ODProminentButton {
                            id: doneButton
                            objectName: "doneButton"
                            text: "Done"
                            onClicked: dialog.close()
                        }
                    }
                }
            }
        }
    }
}
