pragma ComponentBehavior: Bound
import QtQuick
import Ondaro.ViewKit

// A small busy indicator: eight dots around a circle, turning while visible.
Item {
    id: spinner

    property color color: ODPalette.textSecondary

    implicitWidth: 14
    implicitHeight: 14

    Item {
        id: wheel
        anchors.fill: parent

        Repeater {
            model: 8
            Rectangle {
                required property int index
                width: spinner.width / 5
                height: width
                radius: width / 2
                color: spinner.color
                opacity: 0.25 + 0.75 * index / 7
                x: (spinner.width - width) / 2 + Math.cos(index * Math.PI / 4) * (spinner.width - width) / 2
                y: (spinner.height - height) / 2 + Math.sin(index * Math.PI / 4) * (spinner.height - height) / 2
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
