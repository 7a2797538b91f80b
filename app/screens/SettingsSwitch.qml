import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A mini switch that shows `on` and never changes it: a click (or Space) asks for the other state
// through `flipped`, and the switch follows once its owner hands in the stored value. A Switch
// would flip itself on a click and so lose its binding to the stored value.
T.AbstractButton {
    id: control

    property bool on: false
    signal flipped(bool wanted)

    checkable: false
    implicitWidth: 26
    implicitHeight: 15
    padding: 0
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: on
    opacity: !enabled ? 0.4 : 1

    onClicked: flipped(!on)

    contentItem: null
    background: Rectangle {
        objectName: "switchTrack"
        radius: height / 2
        color: control.on ? ODPalette.accent : ODPalette.controlFill
        border.width: control.on ? 0 : 1
        border.color: ODPalette.controlBorder

        Rectangle {
            objectName: "switchKnob"
            width: control.height - 4
            height: width
            radius: width / 2
            y: 2
            x: control.on ? control.width - width - 2 : 2
            color: control.on ? "#FFFFFF" : ODPalette.textSecondary
        }
        Rectangle {
            // The keyboard focus ring.
            anchors.fill: parent
            anchors.margins: -2
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: ODPalette.accent
            visible: control.visualFocus
        }
    }
}
