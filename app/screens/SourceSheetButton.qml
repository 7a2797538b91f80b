import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A plain text button in the accent colour (the tuner sheet's "Enter IP address…").
T.Button {
    id: control

    padding: 2
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    font: ODFont.text(12, Font.Normal, 0)
    opacity: !enabled ? 0.4 : down ? 0.6 : 1

    contentItem: Text {
        textFormat: Text.PlainText
        text: control.text
        font: control.font
        color: ODPalette.accent
    }
    background: Item {}
}
