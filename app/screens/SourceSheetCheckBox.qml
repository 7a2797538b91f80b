import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A checkbox without a label that shows `checked` and reports clicks; the owner decides what it
// holds, so a click never breaks the binding of `checked`.
T.CheckBox {
    id: box

    checkable: false
    implicitWidth: 16
    implicitHeight: 16
    padding: 0

    indicator: Rectangle {
        objectName: "checkBoxFill"
        implicitWidth: 14
        implicitHeight: 14
        x: (box.width - width) / 2
        y: (box.height - height) / 2
        radius: 3
        color: box.checked ? ODPalette.accent : ODPalette.fieldFill
        border.width: box.checked ? 0 : 1
        border.color: ODPalette.controlBorder
        opacity: box.down ? 0.7 : 1

        ODIcon {
            anchors.centerIn: parent
            visible: box.checked
            symbol: "checkmark"
            size: 12
            color: "white"
        }
    }
}
