import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// One item of the Sources screen's menus; a destructive one reads in red.
T.MenuItem {
    id: item

    property bool destructive: false

    implicitWidth: Math.max(150, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: 24
    leftPadding: 10
    rightPadding: 10
    hoverEnabled: true

    contentItem: Text {
        objectName: "menuItemText"
        textFormat: Text.PlainText
        text: item.text
        verticalAlignment: Text.AlignVCenter
        font: ODFont.text(12, Font.Normal, 0)
        color: item.destructive ? ODPalette.signalRedText : ODPalette.textPrimary
    }
    background: Rectangle {
        radius: 4
        color: item.hovered ? ODPalette.controlFill : "transparent"
    }
}
