import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// One item of a context or row menu; a destructive one is drawn in the signal red.
T.MenuItem {
    id: entry

    property bool destructive: false

    implicitWidth: Math.max(170, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: 26
    leftPadding: 12
    rightPadding: 12
    hoverEnabled: true

    contentItem: Text {
        textFormat: Text.PlainText
        text: entry.text
        font: ODFont.text(12, Font.Normal, 0)
        color: entry.destructive ? ODPalette.signalRed : ODPalette.textPrimary
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 4
        color: entry.highlighted || entry.hovered ? ODPalette.selectionFill : "transparent"
    }
}
