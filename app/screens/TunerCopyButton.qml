import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The copy button: a check mark while the screen's copied text is this button's text.
T.Button {
    id: control

    property string value
    property string copied
    readonly property bool marked: copied !== "" && copied === value
    signal copy(string value)

    padding: 0
    implicitWidth: 16
    implicitHeight: 16
    hoverEnabled: true
    opacity: down ? 0.6 : 1
    Accessible.name: "Copy"
    onClicked: copy(value)

    contentItem: ODIcon {
        objectName: "copySymbol"
        symbol: control.marked ? "checkmark" : "square.on.square"
        size: 11
        color: control.marked ? ODPalette.textPrimary : ODPalette.textTertiary
    }
    background: null

    ODToolTip {
        visible: control.hovered
        text: "Copy"
    }
}
