import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A tooltip in the palette's colours; the Controls style's own never shows.
T.ToolTip {
    id: tip

    delay: 600
    padding: 6
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    contentItem: Text {
        text: tip.text
        font: ODFont.text(11, Font.Normal, 0)
        color: ODPalette.textPrimary
    }
    background: Rectangle {
        radius: 4
        color: ODPalette.card
        border.width: 1
        border.color: ODPalette.hairline
    }
}
