import QtQuick
import Ondaro.ViewKit
import Ondaro.Screens

// One channel on the rail: its number and name; when selected, the card fill, the bar at the
// left edge and the play mark. Clicks are taken by the rail under it.
Item {
    id: row

    required property int rowIndex
    required property string rowID
    required property string name
    required property real rowY
    required property bool selected

    objectName: "rail_" + rowID
    y: rowY
    width: 124
    height: 48
    Accessible.role: Accessible.Button
    Accessible.name: "Channel " + rowID + ", " + name

    Rectangle {
        objectName: "railBackground"
        anchors.fill: parent
        visible: row.selected
        color: ODPalette.card
    }
    Rectangle {
        objectName: "railSelectionBar"
        visible: row.selected
        width: 2
        height: parent.height
        color: ODPalette.selectionIndicator
    }
    Column {
        x: 12
        width: parent.width - 24
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1

        Text {
            objectName: "railNumber"
            text: row.rowID
            textFormat: Text.PlainText
            font: GuideFonts.railNumber
            color: row.selected ? ODPalette.textPrimary : ODPalette.textSecondary
        }
        Text {
            objectName: "railName"
            width: parent.width
            text: row.name
            textFormat: Text.PlainText
            font: GuideFonts.railName
            color: ODPalette.textTertiary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    ODIcon {
        objectName: "railPlayMark"
        visible: row.selected
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        symbol: "play.fill"
        size: 8
        color: ODPalette.signalRedText
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: ODPalette.hairline
    }
}
