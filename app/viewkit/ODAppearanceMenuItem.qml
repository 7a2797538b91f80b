import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// One mode in the appearance toggle's menu: its name, with a check mark when it is the current
// mode. Choosing it chooses the mode even when it is already current.
T.MenuItem {
    id: item

    property int mode
    readonly property bool current: mode === ODAppearance.mode

    objectName: "appearanceItem" + mode
    text: ODAppearance.nameOf(mode)
    implicitWidth: 112
    implicitHeight: 22
    leftPadding: 6
    hoverEnabled: true
    onTriggered: ODAppearance.choose(mode)

    contentItem: Row {
        spacing: 6

        ODIcon {
            objectName: "appearanceCheck"
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            symbol: "checkmark"
            size: 12
            color: ODPalette.textPrimary
            opacity: item.current ? 1 : 0
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            font: ODFont.text(12, Font.Normal, 0)
            color: ODPalette.textPrimary
        }
    }
    background: Rectangle {
        radius: 4
        color: item.hovered ? ODPalette.controlFill : "transparent"
    }
}
