import QtQuick
import Ondaro.ViewKit

// The framed well that shows a station's or item's picture: exactly width × height, a radius-4
// frame with a 1-pt hairline inside its edge, the "photo.tv" symbol while there is no picture.
Item {
    id: well

    property url url
    property bool idle: false
    readonly property bool hasImage: image.hasImage

    // The palette's dark values until the well binds to the palette itself.
    property color wellFill: "#1B1E23"
    property color subtleFill: Qt.rgba(1, 1, 1, 0.015)
    property color hairline: Qt.rgba(1, 1, 1, 0.09)
    property color wellSymbol: Qt.rgba(1, 1, 1, 0.14)

    ArtworkWellImage {
        id: image
        objectName: "artworkWellImage"
        anchors.fill: parent
        url: well.url
        backgroundColor: well.idle ? well.subtleFill : well.wellFill
        borderColor: well.hairline
        symbolColor: well.wellSymbol
    }
}
