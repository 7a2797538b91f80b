import QtQuick
import Ondaro.ViewKit

// One row of the sidebar's status footer: the label at the left, the value at the right.
Item {
    id: row

    property string label
    property string value

    height: labelText.implicitHeight

    Text {
        id: labelText
        textFormat: Text.PlainText
        text: row.label
        font: ODFont.mono(9.5, Font.Normal, 0.5)
        color: ODPalette.textTertiary
    }
    Text {
        objectName: "value"
        textFormat: Text.PlainText
        anchors.right: parent.right
        text: row.value
        font: ODFont.mono(9.5, Font.Normal, 0.5)
        color: ODPalette.textTertiary
    }
}
