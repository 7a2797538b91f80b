import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A menu of the Sources screen: its items stacked on a card, opened below its button.
T.Menu {
    id: menu

    margins: 4
    padding: 4
    implicitWidth: Math.max(160, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding

    delegate: SourcesMenuItem {}
    contentItem: ListView {
        implicitHeight: contentHeight
        implicitWidth: 160
        interactive: false
        model: menu.contentModel
    }
    background: Rectangle {
        radius: 6
        color: ODPalette.card
        border.width: 1
        border.color: ODPalette.hairline
    }
}
