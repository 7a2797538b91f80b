import QtQuick
import Ondaro.ViewKit

// The framed well that shows a station's or item's picture: exactly width × height, a radius-4
// frame with a 1-pt hairline inside its edge, the "photo.tv" symbol while there is no picture.
Item {
    id: well

    property url url
    property bool idle: false
    readonly property bool hasImage: image.hasImage

    property color wellFill: ODPalette.wellFill
    property color subtleFill: ODPalette.subtleFill
    property color hairline: ODPalette.hairline
    property color wellSymbol: ODPalette.wellSymbol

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
