import QtQuick
import Ondaro.ViewKit

// One entry of the main window's sidebar: symbol, title and its mark (a count, the tuners in use
// or the on-air dot); the whole 30-pixel row takes the click.
Item {
    id: item

    property string title
    property string symbol
    property bool selected
    property string mark
    property bool showsDot
    signal activated

    height: 30
    Accessible.role: Accessible.Button
    Accessible.name: title

    Rectangle {
        objectName: "selectionBackground"
        anchors.fill: parent
        radius: 6
        color: item.selected ? ODPalette.sidebarSelection : "transparent"
        border.width: 1
        border.color: item.selected ? ODPalette.sidebarSelectionBorder : "transparent"
    }
    // The red bar stands at the sidebar's own left edge, 8 pixels left of the row.
    Rectangle {
        objectName: "selectionBar"
        visible: item.selected
        x: -8
        anchors.verticalCenter: parent.verticalCenter
        width: 2
        height: 18
        radius: 1
        color: ODPalette.signalRedText
    }
    Row {
        x: 10
        spacing: 9
        anchors.verticalCenter: parent.verticalCenter

        ODIcon {
            objectName: "symbol"
            width: 15
            symbol: item.symbol
            size: 13
            weight: item.selected ? Font.Medium : Font.Normal
            color: item.selected ? ODPalette.textPrimary : ODPalette.textSecondary
        }
        Text {
            objectName: "title"
            textFormat: Text.PlainText
            text: item.title
            font: ODFont.text(12.5, item.selected ? Font.Medium : Font.Normal, 0)
            color: item.selected ? ODPalette.textPrimary : ODPalette.textSecondary
        }
    }
    PulsingDot {
        objectName: "onAirDot"
        visible: item.showsDot
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        size: 6
        pulsing: true
        color: ODPalette.signalRedText
    }
    Text {
        objectName: "mark"
        textFormat: Text.PlainText
        visible: item.mark !== ""
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: item.mark
        font: ODFont.mono(9.5, Font.Normal, 0)
        color: ODPalette.textTertiary
    }
    MouseArea {
        anchors.fill: parent
        onClicked: item.activated()
    }
}
