import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A text field of the sources sheets: the field fill, an outline that turns accent with focus (and
// red without it while `faulty`: its text cannot be used), and the prompt in grey while the field
// is empty.
T.TextField {
    id: field

    property bool faulty: false

    implicitWidth: 200
    implicitHeight: Math.max(24, contentHeight + topPadding + bottomPadding)
    leftPadding: 7
    rightPadding: 7
    topPadding: 4
    bottomPadding: 4
    font: ODFont.text(12, Font.Normal, 0)
    color: ODPalette.textPrimary
    placeholderTextColor: ODPalette.textTertiary
    selectionColor: ODPalette.accent
    selectedTextColor: "white"
    verticalAlignment: TextInput.AlignVCenter
    selectByMouse: true

    Text {
        objectName: "fieldPrompt"
        textFormat: Text.PlainText
        x: field.leftPadding
        width: field.width - field.leftPadding - field.rightPadding
        height: field.height
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: field.horizontalAlignment
        visible: field.length === 0 && field.preeditText === ""
        text: field.placeholderText
        font: field.font
        color: field.placeholderTextColor
        elide: Text.ElideRight
    }
    background: Rectangle {
        objectName: "fieldBorder"
        radius: 5
        color: ODPalette.fieldFill
        border.width: 1
        border.color: field.activeFocus ? ODPalette.accent : field.faulty ? ODPalette.signalRedText : ODPalette.controlBorder
    }
}
