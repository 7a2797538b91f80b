import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A small switch that always shows `on`, the stored value: a click asks for the other state
// through `switched` and the switch follows once the owner has stored it.
T.Switch {
    id: control

    property bool on
    signal switched(bool state)

    checked: on
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => control.on)
        switched(wanted)
    }
    implicitWidth: 26
    implicitHeight: 15
    padding: 0
    Accessible.name: objectName

    indicator: Rectangle {
        objectName: "switchTrack"
        width: control.width
        height: control.height
        radius: height / 2
        color: control.checked ? ODPalette.accent : ODPalette.controlFill
        border.width: 1
        border.color: ODPalette.controlBorder

        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            width: parent.height - 4
            height: width
            radius: width / 2
            color: "#FFFFFF"
        }
    }
}
