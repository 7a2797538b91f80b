import QtQuick
import Ondaro.ViewKit

// A button's label: its symbol, its text, or both side by side, in the button's font.
Row {
    id: label

    property string text
    property string symbol
    property font font
    property color color

    spacing: 4

    ODIcon {
        objectName: "buttonSymbol"
        anchors.verticalCenter: parent.verticalCenter
        visible: label.symbol !== ""
        symbol: label.symbol
        size: label.font.pointSize / 0.75
        color: label.color
    }
    Text {
        objectName: "buttonText"
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        visible: label.text !== ""
        text: label.text
        font: label.font
        color: label.color
    }
}
