import QtQuick
import Ondaro.ViewKit

// The red "ON AIR" pill, with a white pulsing dot unless `showsDot` is off.
Rectangle {
    id: pill

    property bool compact: false
    property bool showsDot: true

    readonly property real sidePadding: compact ? 4 : 5

    implicitWidth: row.implicitWidth + 2 * sidePadding
    implicitHeight: row.implicitHeight + 4
    radius: 3
    color: ODPalette.signalRed

    Row {
        id: row
        x: pill.sidePadding
        y: 2
        spacing: 5

        Loader {
            objectName: "pillDotLoader"
            anchors.verticalCenter: parent.verticalCenter
            active: pill.showsDot
            visible: active
            sourceComponent: PulsingDot {
                objectName: "pillDot"
                color: "white"
                size: 5
                pulsing: true
            }
        }
        Text {
            objectName: "pillText"
            textFormat: Text.PlainText
            text: "ON AIR"
            font: ODFont.text(pill.compact ? 7.5 : 8.5, Font.Bold, pill.compact ? 0.6 : 0.7)
            color: "white"
        }
    }
}
