import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The compact one-line field of the station settings pane. Its text is a draft, copied from the
// owner's `value` when the field is made and whenever that value changes. Return, and leaving the
// field (Tab, a click elsewhere), hand the trimmed draft to `commit` unless it is blank or equal to
// `value`. The owner calls `showStored` when it refused the value, so that the field shows what is
// stored rather than what was typed.
T.TextField {
    id: field

    property string value
    signal commit(string committed)
    // What was last handed on and has not yet come back as `value`: leaving the field right after
    // Return must not hand it on twice.
    property var handedOn: undefined

    function commitDraft() {
        const committed = StationSettingsText.committedValue(text, value)
        if (committed === undefined || committed === handedOn)
            return
        handedOn = committed
        field.commit(committed)
    }
    function showStored() {
        handedOn = undefined
        text = value
        if (!activeFocus)
            cursorPosition = 0
    }
    // A text wider than the field shows its start while nobody edits it.
    Component.onCompleted: {
        text = value
        cursorPosition = 0
    }
    onValueChanged: showStored()
    onTextEdited: handedOn = undefined
    onAccepted: commitDraft()
    onActiveFocusChanged: {
        if (!activeFocus) {
            commitDraft()
            cursorPosition = 0
        }
    }

    implicitWidth: 150
    implicitHeight: contentHeight + topPadding + bottomPadding
    leftPadding: 8
    rightPadding: 8
    topPadding: 3
    bottomPadding: 3
    font: ODFont.text(11.5, Font.Normal, 0)
    color: ODPalette.textPrimary
    selectionColor: ODPalette.accent
    selectedTextColor: "#FFFFFF"
    horizontalAlignment: TextInput.AlignRight
    verticalAlignment: TextInput.AlignVCenter
    selectByMouse: true
    clip: true

    background: Rectangle {
        objectName: "fieldBackground"
        radius: 5
        color: ODPalette.fieldFill
        border.width: 1
        border.color: ODPalette.controlBorder
    }
}
