import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The bare symbol button of screen headers: no padding, no background, no disabled look of its
// own. `toolTipText`, when set, shows on hover.
T.Button {
    id: control

    property string symbol
    property string toolTipText

    padding: 0
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    hoverEnabled: true
    font: ODFont.text(15, Font.Normal, 0)
    opacity: down ? 0.6 : 1
    Accessible.name: toolTipText !== "" ? toolTipText : text

    contentItem: ODButtonLabel {
        text: control.text
        symbol: control.symbol
        font: control.font
        color: ODPalette.textSecondary
    }
    background: null

    ODToolTip {
        visible: control.hovered && control.toolTipText !== ""
        text: control.toolTipText
    }
}
