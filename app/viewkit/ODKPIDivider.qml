import QtQuick
import QtQuick.Layouts
import Ondaro.ViewKit

// The 1-px rule between the cells of a KPI strip, as tall as the strip.
Rectangle {
    implicitWidth: 1
    width: 1
    Layout.fillHeight: true
    color: ODPalette.hairline
}
