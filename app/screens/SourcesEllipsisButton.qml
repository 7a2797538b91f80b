import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The "ellipsis" button that opens a row's menu.
T.Button {
    id: control

    implicitWidth: 22
    implicitHeight: 22
    padding: 0
    hoverEnabled: true
    Accessible.name: "More"

    contentItem: ODIcon {
        symbol: "ellipsis"
        size: 15
        color: ODPalette.textTertiary
    }
    background: Rectangle {
        radius: 4
        color: control.hovered ? ODPalette.controlFill : "transparent"
    }
}
