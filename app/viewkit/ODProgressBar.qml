import QtQuick
import Ondaro.ViewKit

// A thin bar: the trough across the whole width, the fill from the leading edge as wide as the
// fraction (clamped to 0…1) of it. The bar's height is the caller's (4 unless set).
Item {
    id: bar

    property real fraction
    property color fill: ODPalette.textPrimary
    property color trough: ODPalette.controlFill
    property bool rounded: true

    readonly property real shownFraction: fraction > 0 ? Math.min(fraction, 1) : 0
    readonly property real cornerRadius: rounded ? height / 2 : 0

    implicitHeight: 4

    Rectangle {
        objectName: "progressTrough"
        anchors.fill: parent
        radius: bar.cornerRadius
        color: bar.trough
    }
    Rectangle {
        objectName: "progressFill"
        width: bar.width * bar.shownFraction
        height: bar.height
        visible: width > 0
        radius: bar.cornerRadius
        color: bar.fill
    }
}
