import QtQuick
import Ondaro.ViewKit

// The header on top of every screen: the title, the subtitle (an empty one stands for none) and
// the accessory at the left; the trailing views and always, last, the appearance toggle at the
// right; a hairline along the bottom.
Item {
    id: header

    property string title
    property string subtitle
    property alias accessory: accessoryRow.data
    property alias trailing: trailingRow.data

    implicitWidth: 22 + leftGroup.implicitWidth + rightGroup.implicitWidth + 20
    implicitHeight: 52
    height: 52

    Row {
        id: leftGroup
        x: 22
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        Text {
            id: titleText
            objectName: "headerTitle"
            textFormat: Text.PlainText
            text: header.title
            font: ODFont.spaced(ODFont.screenTitle, -0.18)
            color: ODPalette.textPrimary
        }
        Text {
            objectName: "headerSubtitle"
            textFormat: Text.PlainText
            anchors.baseline: titleText.baseline
            visible: header.subtitle !== ""
            text: header.subtitle
            font: ODFont.mono(10, Font.Normal, 1.1)
            color: ODPalette.textTertiary
        }
        Row {
            id: accessoryRow
            objectName: "headerAccessory"
            anchors.verticalCenter: titleText.verticalCenter
        }
    }
    Row {
        id: rightGroup
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Row {
            id: trailingRow
            objectName: "headerTrailing"
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
        }
        ODAppearanceToggle {
            objectName: "appearanceToggle"
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Rectangle {
        objectName: "headerRule"
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: ODPalette.hairline
    }
}
