import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A compact edit field of the Tuner screen: plain text on a rounded field, right-aligned. It
// shows `value` when it comes on screen and whenever `value` changes; Return hands the text to
// `commit`. Leaving the field either commits too (`commitsOnBlur`) or shows `value` again, and
// Escape shows `value` again: a text that was not stored never stays on screen as if it was. An
// Escape with nothing to undo goes on to the window (the settings window closes on it).
T.TextField {
    id: field

    property string value
    property bool commitsOnBlur: false
    signal commit(string entry)

    function revert() {
        text = value
    }

    text: value
    onValueChanged: text = value
    leftPadding: 7
    rightPadding: 7
    topPadding: 3
    bottomPadding: 3
    implicitHeight: contentHeight + topPadding + bottomPadding
    horizontalAlignment: TextInput.AlignRight
    verticalAlignment: TextInput.AlignVCenter
    font: ODFont.mono(11.5, Font.Normal, 0)
    color: ODPalette.textPrimary
    placeholderTextColor: ODPalette.textTertiary
    selectByMouse: true
    selectionColor: ODPalette.selectionFill
    selectedTextColor: ODPalette.textPrimary

    onAccepted: commit(text)
    onActiveFocusChanged: {
        if (activeFocus)
            return
        if (commitsOnBlur)
            commit(text)
        else
            revert()
    }
    Keys.onEscapePressed: event => {
        if (text === value) {
            event.accepted = false
            return
        }
        revert()
    }

    background: Rectangle {
        radius: 5
        color: ODPalette.fieldFill
        border.width: 1
        border.color: ODPalette.controlBorder
    }
}
