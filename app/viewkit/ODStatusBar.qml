import QtQuick
import Ondaro.ViewKit

// The one-line footer of a panel: a left text, and at the right an optional dot and text. An empty
// `rightText` stands for none. (The texts are not named left and right: those are an Item's anchor
// lines.) A long left text is cut to one line and always keeps 12 px before the
// right group.
Item {
    id: bar

    property string leftText
    property string rightText
    property bool showsDot: false
    property color dotColor: ODPalette.signalRed

    readonly property font textFont: ODFont.mono(9.5, Font.Normal, 0.7)

    implicitWidth: 22 + leftLabel.implicitWidth + 12 + rightGroup.implicitWidth + 22
    implicitHeight: 28
    height: 28

    Rectangle {
        objectName: "statusRule"
        width: parent.width
        height: 1
        color: ODPalette.hairline
    }
    Text {
        id: leftLabel
        objectName: "statusLeft"
        textFormat: Text.PlainText
        x: 22
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, Math.min(implicitWidth, bar.width - 22 - 12 - rightGroup.width - 22))
        text: bar.leftText
        font: bar.textFont
        color: ODPalette.textTertiary
        elide: Text.ElideRight
        maximumLineCount: 1
        wrapMode: Text.NoWrap
    }
    Row {
        id: rightGroup
        anchors.right: parent.right
        anchors.rightMargin: 22
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        Rectangle {
            objectName: "statusDot"
            anchors.verticalCenter: parent.verticalCenter
            visible: bar.showsDot
            width: 6
            height: 6
            radius: 3
            color: bar.dotColor
        }
        Text {
            objectName: "statusRight"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            visible: bar.rightText !== ""
            text: bar.rightText
            font: bar.textFont
            color: ODPalette.textSecondary
            maximumLineCount: 1
            wrapMode: Text.NoWrap
        }
    }
}
