import QtQuick
import Ondaro.ViewKit

// A card around its content: the fill behind it, a 1-px hairline over its edge. It adds no
// padding and takes the size of its content unless the caller sizes it.
Item {
    id: card

    property color fill: ODPalette.card
    property real radius: 8
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.x + holder.childrenRect.width
    implicitHeight: holder.childrenRect.y + holder.childrenRect.height

    Rectangle {
        objectName: "cardFill"
        anchors.fill: parent
        radius: card.radius
        color: card.fill
    }
    Item {
        id: holder
        anchors.fill: parent
    }
    Rectangle {
        objectName: "cardBorder"
        anchors.fill: parent
        radius: card.radius
        color: "transparent"
        border.width: 1
        border.color: ODPalette.hairline
    }
}
