import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The secondary button: an outline, no fill. The whole padded rectangle takes the clicks.
T.Button {
    id: control

    property string symbol

    leftPadding: 11
    rightPadding: 11
    topPadding: 4
    bottomPadding: 4
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    font: ODFont.text(11.5, Font.Normal, 0)
    opacity: !enabled ? 0.4 : down ? 0.6 : 1

    contentItem: ODButtonLabel {
        text: control.text
        symbol: control.symbol
        font: control.font
        color: ODPalette.textPrimary
    }
    background: Rectangle {
        objectName: "buttonBackground"
        radius: 6
        color: "transparent"
        border.width: 1
        border.color: ODPalette.controlBorder
    }
}
