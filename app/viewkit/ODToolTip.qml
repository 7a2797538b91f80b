import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A tooltip in the palette's colours; the Controls style's own never shows. It stands below its
// control, never over it, is kept inside the window, and takes no input: a click meant for the
// control reaches it while the tooltip shows.
T.ToolTip {
    id: tip

    delay: 600
    padding: 6
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? parent.height + 4 : 0
    margins: 4
    enabled: false
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    contentItem: Text {
        textFormat: Text.PlainText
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
