import QtQuick
import Ondaro.ViewKit

// One symbol of the icon table, drawn as its Material Icons glyph `size` pixels high.
Text {
    id: icon
    textFormat: Text.PlainText

    property string symbol
    property real size: 13
    property int weight: Font.Normal

    text: ODIcons.glyph(symbol)
    font.family: ODIcons.family
    font.pointSize: ODFont.points(size)
    font.weight: weight
    color: ODPalette.textPrimary
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
