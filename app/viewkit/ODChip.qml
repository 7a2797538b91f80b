import QtQuick
import Ondaro.ViewKit

// An outlined tag: the text as given (no change of case) and a 1-px outline, never a fill.
Text {
    id: chip
    textFormat: Text.PlainText

    property color borderColor: ODPalette.controlBorder

    color: ODPalette.textSecondary
    font: ODFont.mono(9, Font.Normal, 0.7)
    leftPadding: 6
    rightPadding: 6
    topPadding: 2
    bottomPadding: 2

    Rectangle {
        objectName: "chipOutline"
        anchors.fill: parent
        radius: 3
        color: "transparent"
        border.width: 1
        border.color: chip.borderColor
    }
}
