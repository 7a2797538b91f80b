import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A context or row menu in the palette's colours.
T.Menu {
    id: menu

    padding: 4
    implicitWidth: Math.max(180, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding

    contentItem: ListView {
        implicitWidth: 180
        implicitHeight: contentHeight
        model: menu.contentModel
        interactive: false
    }
    background: Rectangle {
        radius: 6
        color: ODPalette.card
        border.width: 1
        border.color: ODPalette.hairline
    }
}
