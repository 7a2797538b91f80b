pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// One outside source's channels: show or hide each, or all, and give a channel a number of its
// own that later refreshes keep. Every change is written at once; the list is the store's, read
// again after "Show All" / "Hide All", after each renumbering and after a switch the store did not
// take. Opens itself when made, emits `closed` however it is dismissed, and then has the sources
// reloaded so the screen's counts follow.
Item {
    id: sheet
    objectName: "remoteChannelsSheet"

    // However the dialog was dismissed.
    signal closed()

    property var source: null
    // The bridge: given by whoever makes the sheet, else the nearest ancestor's.
    property var app: nearestApp(parent)
    readonly property var sourceID: source && source.id !== undefined && source.id !== null ? source.id : null
    // The last refused renumbering, or the last channel kept hidden because its number is taken;
    // it replaces the hint until a number is taken.
    property string numberError: ""
    readonly property RemoteChannelList channels: channelList

    function nearestApp(item) {
        for (let at = item; at; at = at.parent) {
            if (at.app !== undefined)
                return at.app
        }
        return null
    }
    function reloadChannels() {
        if (app)
            app.sourceSheets.loadChannels(sheet, sourceID === null ? 0 : sourceID, channelList)
    }
    function setEnabled(channelID, enabled, guideNumber) {
        if (channelID === undefined || channelID === null || !channelList.setEnabled(channelID, enabled))
            return
        app.sourceSheets.setChannelEnabled(sheet, channelID, enabled, function (stored, keptHidden) {
            if (keptHidden > 0)
                sheet.numberError = SourceSheetRules.showRefusal(guideNumber)
            // A write the store did not take: show what it holds.
            if (!stored)
                sheet.reloadChannels()
        })
    }
    function setAll(enabled) {
        if (sourceID === null)
            return
        app.sourceSheets.setAllChannelsEnabled(sheet, sourceID, enabled, function (keptHidden) {
            if (keptHidden > 0)
                sheet.numberError = SourceSheetRules.showAllRefusal(keptHidden)
            sheet.reloadChannels()
        })
    }
    function commitNumber(channelID) {
        if (channelID === undefined || channelID === null)
            return
        const number = channelList.numberToCommit(channelID)
        if (number === undefined)
            return
        app.sourceSheets.renumberChannel(sheet, channelID, number, function (accepted) {
            if (accepted) {
                sheet.numberError = ""
            } else {
                sheet.numberError = SourceSheetRules.renumberRefusal(number)
                channelList.dropDraft(channelID)
            }
            sheet.reloadChannels()
        })
    }

    T.Popup {
        id: dialog
        objectName: "sheetDialog"
        modal: true
        focus: true
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: 560
        height: 520
        padding: 0
        closePolicy: T.Popup.CloseOnEscape

        Component.onCompleted: {
            sheet.reloadChannels()
            open()
        }
        onClosed: {
            if (sheet.app)
                sheet.app.sourceSheets.reloadSources()
            sheet.closed()
        }

        RemoteChannelList {
            id: channelList
            search: searchField.text
        }

        background: Rectangle {
            objectName: "sheetBackground"
            radius: 10
            color: ODPalette.card
            border.width: 1
            border.color: ODPalette.hairline
        }
        T.Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.35)
        }

        // The popup's one child: it fills the popup.
        FocusScope {
            width: dialog.availableWidth
            height: dialog.availableHeight
            focus: true
            // Return outside a number field is "Done".
            Keys.onReturnPressed: dialog.close()
            Keys.onEnterPressed: dialog.close()

            Column {
                anchors.fill: parent
                spacing: 0

                Item {
                    width: parent.width
                    height: header.height + 32

                    Row {
                        id: header
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 8

                        Text {
                            objectName: "channelsTitle"
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            width: header.width - buttons.width - header.spacing
                            elide: Text.ElideRight
                            text: SourceSheetRules.channelsTitle(sheet.source ? sheet.source.name : "")
                            font: ODFont.text(15, Font.Bold, 0)
                            color: ODPalette.textPrimary
                        }
                        Row {
                            id: buttons
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8

                            ODBorderedButton {
                                objectName: "showAllButton"
                                text: "Show All"
                                onClicked: sheet.setAll(true)
                            }
                            ODBorderedButton {
                                objectName: "hideAllButton"
                                text: "Hide All"
                                onClicked: sheet.setAll(false)
                            }
                            ODProminentButton {
                                objectName: "doneButton"
                                text: "Done"
                                onClicked: dialog.close()
                            }
                        }
                    }
                }

                SourceSheetField {
                    id: searchField
                    objectName: "searchField"
                    x: 16
                    width: parent.width - 32
                    placeholderText: "Search channels"
                    // The search has no action of its own: Return there neither closes nor commits.
                    Keys.onReturnPressed: event => event.accepted = true
                    Keys.onEnterPressed: event => event.accepted = true
                }

                Item {
                    width: parent.width
                    height: hint.implicitHeight + 4 + 6

                    Text {
                        id: hint
                        objectName: "hintLine"
                        textFormat: Text.PlainText
                        x: 16
                        y: 4
                        width: parent.width - 32
                        elide: Text.ElideRight
                        text: sheet.numberError !== "" ? sheet.numberError : SourceSheetRules.channelsHint()
                        font: ODFont.text(11, Font.Normal, 0)
                        color: sheet.numberError !== "" ? ODPalette.signalRedText : ODPalette.textSecondary
                    }
                }

                Rectangle {
                    width: parent.width
                    height: 1
                    color: ODPalette.hairline
                }

                ListView {
                    id: list
                    objectName: "channelList"
                    width: parent.width
                    height: dialog.availableHeight - y
                    clip: true
                    model: channelList
                    boundsBehavior: Flickable.StopAtBounds
                    reuseItems: true

                    T.ScrollBar.vertical: T.ScrollBar {
                        id: scrollBar
                        policy: T.ScrollBar.AsNeeded
                        padding: 2
                        contentItem: Rectangle {
                            implicitWidth: 6
                            radius: 3
                            color: ODPalette.textTertiary
                            opacity: scrollBar.active ? 1 : 0.5
                        }
                    }

                    delegate: Item {
                        id: row

                        required property int index
                        required property var channelID
                        required property string guideNumber
                        required property string numberText
                        required property string name
                        required property string groupTitle
                        required property bool isEnabled
                        required property bool numberIsManual

                        objectName: "channelRow_" + index
                        width: ListView.view.width
                        height: 28

                        Connections {
                            target: channelList
                            function onDraftDropped(channelID) {
                                if (channelID === row.channelID)
                                    numberField.text = Qt.binding(() => row.numberText)
                            }
                        }

                        Row {
                            x: 16
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8

                            SourceSheetCheckBox {
                                objectName: "enableToggle"
                                anchors.verticalCenter: parent.verticalCenter
                                checked: row.isEnabled
                                onClicked: sheet.setEnabled(row.channelID, !row.isEnabled, row.guideNumber)
                            }
                            T.TextField {
                                id: numberField
                                objectName: "numberField"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 56
                                implicitHeight: contentHeight + topPadding + bottomPadding
                                topPadding: 1
                                bottomPadding: 1
                                leftPadding: 4
                                rightPadding: 4
                                horizontalAlignment: TextInput.AlignRight
                                font: ODFont.mono(12, Font.Normal, 0)
                                color: ODPalette.textPrimary
                                selectionColor: ODPalette.accent
                                selectedTextColor: "white"
                                selectByMouse: true
                                text: row.numberText
                                onTextEdited: sheet.channels.setDraft(row.channelID, text)
                                // Return commits this number and nothing else; leaving the field commits nothing.
                                Keys.onReturnPressed: event => {
                                    event.accepted = true
                                    sheet.commitNumber(row.channelID)
                                }
                                Keys.onEnterPressed: event => {
                                    event.accepted = true
                                    sheet.commitNumber(row.channelID)
                                }
                                background: Rectangle {
                                    radius: 4
                                    color: ODPalette.textQuaternary
                                    opacity: 0.4
                                    border.width: numberField.activeFocus ? 1 : 0
                                    border.color: ODPalette.accent
                                }
                            }
                            ODIcon {
                                id: pin
                                objectName: "pinMark"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: row.numberIsManual
                                symbol: "pin.fill"
                                size: 10
                                color: ODPalette.textSecondary

                                HoverHandler {
                                    id: pinHover
                                }
                                ODToolTip {
                                    objectName: "pinHelp"
                                    text: "Hand-edited — survives refreshes"
                                    visible: pinHover.hovered
                                }
                            }
                            Text {
                                objectName: "channelName"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.name
                                font: ODFont.text(12.5, Font.Normal, 0)
                                color: row.isEnabled ? ODPalette.textPrimary : ODPalette.textSecondary
                            }
                            Text {
                                objectName: "groupTitle"
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                visible: row.groupTitle !== ""
                                text: row.groupTitle
                                font: ODFont.text(11, Font.Normal, 0)
                                color: ODPalette.textSecondary
                            }
                        }
                    }
                }
            }
        }
    }
}
