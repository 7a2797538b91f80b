pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The outside source form: adds a playlist source (no `source`) or edits the one given (a map
// keyed by the source record's member names). Opens itself over the window when made and emits
// `closed` however it is dismissed. A save the store refuses keeps the form open, with what was
// typed and the error in red; a save that stored the source closes it, also when the source's
// first download failed (its row shows that). The sheet keeps still while it is filled in: a field
// that cannot be used is outlined in red and its hint takes the help text's place, which holds
// room for either, and the sheet's top stays where it opened.
Item {
    id: sheet
    objectName: "addRemoteSourceSheet"

    // However the dialog was dismissed.
    signal closed()

    property var source: null
    // The bridge: given by whoever makes the sheet, else the nearest ancestor's.
    property var app: nearestApp(parent)
    readonly property bool editing: source !== null && source !== undefined
    property bool importing: false
    property string failure: ""
    readonly property bool canSubmit: SourceSheetRules.canSubmitSource(m3uField.text, guideField.text, numberBaseField.text,
                                                                       importing)

    function nearestApp(item) {
        for (let at = item; at; at = at.parent) {
            if (at.app !== undefined)
                return at.app
        }
        return null
    }
    function prefill() {
        if (!editing)
            return
        nameField.text = source.name || ""
        m3uField.text = source.m3uURL || ""
        guideField.text = source.guideURL || ""
        numberBaseField.text = source.numberBase === undefined || source.numberBase === null ? "" : String(source.numberBase)
    }
    function submit() {
        if (!canSubmit || !app)
            return
        importing = true
        failure = ""
        app.sourceSheets.saveSource(sheet, editing ? source : null, nameField.text, m3uField.text, guideField.text,
                                    numberBaseField.text, function (error) {
                                        if (error === "") {
                                            dialog.close()
                                            return
                                        }
                                        sheet.failure = error
                                        sheet.importing = false
                                    })
    }

    T.Popup {
        id: dialog
        objectName: "sheetDialog"
        modal: true
        focus: true
        parent: T.Overlay.overlay
        // Centred as it opened: a failure line that comes later grows it downwards.
        property real openedHeight: 0
        x: Math.round((parent.width - width) / 2)
        y: Math.max(0, Math.round((parent.height - (openedHeight > 0 ? openedHeight : height)) / 2))
        width: 480
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 20
        closePolicy: T.Popup.CloseOnEscape

        onClosed: sheet.closed()
        Component.onCompleted: {
            sheet.prefill()
            open()
        }
        onOpened: {
            openedHeight = height
            nameField.forceActiveFocus()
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

        // The popup's one child: it sizes the popup's content.
        Column {
            width: dialog.availableWidth
            spacing: 14
            // Return anywhere in the form is the submit button's.
            Keys.onReturnPressed: sheet.submit()
            Keys.onEnterPressed: sheet.submit()

            Text {
                objectName: "sheetTitle"
                textFormat: Text.PlainText
                text: SourceSheetRules.sourceSheetTitle(sheet.editing)
                font: ODFont.text(15, Font.Bold, 0)
                color: ODPalette.textPrimary
            }

            Grid {
                id: form
                columns: 2
                columnSpacing: 10
                rowSpacing: 8
                verticalItemAlignment: Grid.AlignVCenter

                // As wide as the widest label, so that none runs under its field.
                readonly property real labelWidth: Math.ceil(Math.max(nameLabel.implicitWidth, m3uLabel.implicitWidth,
                                                                      guideLabel.implicitWidth, baseLabel.implicitWidth))
                readonly property real fieldWidth: dialog.availableWidth - labelWidth - columnSpacing

                component FormLabel: Text {
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignRight
                    font: ODFont.text(12, Font.Normal, 0)
                    color: ODPalette.textPrimary
                }

                FormLabel {
                    id: nameLabel
                    width: form.labelWidth
                    text: "Name"
                }
                SourceSheetField {
                    id: nameField
                    objectName: "nameField"
                    width: form.fieldWidth
                    placeholderText: "Living Room DVR"
                    KeyNavigation.tab: m3uField
                }
                FormLabel {
                    id: m3uLabel
                    width: form.labelWidth
                    text: "Channels (M3U)"
                }
                SourceSheetField {
                    id: m3uField
                    objectName: "m3uField"
                    width: form.fieldWidth
                    placeholderText: "http://dvr.local:9999/channels.m3u"
                    faulty: playlistAddressHint.text !== ""
                    KeyNavigation.tab: guideField
                }
                FormLabel {
                    id: guideLabel
                    width: form.labelWidth
                    text: "Guide (XMLTV, optional)"
                }
                SourceSheetField {
                    id: guideField
                    objectName: "guideField"
                    width: form.fieldWidth
                    placeholderText: "http://dvr.local:9999/guide.xml"
                    faulty: guideAddressHint.text !== ""
                    KeyNavigation.tab: numberBaseField
                }
                FormLabel {
                    id: baseLabel
                    width: form.labelWidth
                    text: "Start numbering at (optional)"
                }
                SourceSheetField {
                    id: numberBaseField
                    objectName: "numberBaseField"
                    width: form.fieldWidth
                    placeholderText: "60"
                    faulty: numberBaseHint.text !== ""
                    KeyNavigation.tab: nameField
                }
            }

            // The help text, or in its place the hint of a field that cannot be used (the one being
            // typed in, else the first), in a room as tall as the taller of them.
            Item {
                id: notes
                readonly property Item shownHint: {
                    const hints = [[m3uField, playlistAddressHint], [guideField, guideAddressHint],
                                   [numberBaseField, numberBaseHint]].filter(pair => pair[1].text !== "")
                    const typed = hints.find(pair => pair[0].activeFocus)
                    return typed ? typed[1] : hints.length > 0 ? hints[0][1] : null
                }
                width: dialog.availableWidth
                height: Math.max(helpText.implicitHeight, shownHint ? shownHint.implicitHeight : 0)

                Text {
                    id: helpText
                    objectName: "helpText"
                    textFormat: Text.PlainText
                    width: notes.width
                    visible: notes.shownHint === null
                    wrapMode: Text.Wrap
                    text: "Works with anything that serves an M3U playlist — Channels DVR, dizqueTV, Tvheadend, restreamers. Channels are proxied straight through and keep their guide data. Leave numbering blank to use the playlist's own channel numbers."
                    font: ODFont.text(11, Font.Normal, 0)
                    color: ODPalette.textSecondary
                }
                Text {
                    id: playlistAddressHint
                    objectName: "playlistAddressHint"
                    textFormat: Text.PlainText
                    width: notes.width
                    visible: notes.shownHint === playlistAddressHint
                    text: SourceSheetRules.playlistAddressHint(m3uField.text)
                    wrapMode: Text.Wrap
                    font: ODFont.text(11, Font.Normal, 0)
                    color: ODPalette.signalRedText
                }
                Text {
                    id: guideAddressHint
                    objectName: "guideAddressHint"
                    textFormat: Text.PlainText
                    width: notes.width
                    visible: notes.shownHint === guideAddressHint
                    text: SourceSheetRules.guideAddressHint(guideField.text)
                    wrapMode: Text.Wrap
                    font: ODFont.text(11, Font.Normal, 0)
                    color: ODPalette.signalRedText
                }
                Text {
                    id: numberBaseHint
                    objectName: "numberBaseHint"
                    textFormat: Text.PlainText
                    width: notes.width
                    visible: notes.shownHint === numberBaseHint
                    text: SourceSheetRules.numberBaseHint(numberBaseField.text)
                    wrapMode: Text.Wrap
                    font: ODFont.text(11, Font.Normal, 0)
                    color: ODPalette.signalRedText
                }
            }

            Text {
                objectName: "saveFailure"
                textFormat: Text.PlainText
                width: dialog.availableWidth
                visible: sheet.failure !== ""
                wrapMode: Text.Wrap
                text: sheet.failure
                font: ODFont.text(11, Font.Normal, 0)
                color: ODPalette.signalRedText
            }

            Row {
                anchors.right: parent.right
                spacing: 8

                ODBorderedButton {
                    objectName: "cancelButton"
                    text: "Cancel"
                    onClicked: dialog.close()
                }
                ODProminentButton {
                    objectName: "submitButton"
                    text: SourceSheetRules.submitLabel(sheet.editing, sheet.importing)
                    enabled: sheet.canSubmit
                    onClicked: sheet.submit()
                }
            }
        }
    }
}
