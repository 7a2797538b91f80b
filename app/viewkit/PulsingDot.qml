import QtQuick
import Ondaro.ViewKit

// A dot that breathes while shown: from full opacity to 0.45 and back, 1 s each way, for as long
// as it stays visible. The pulse starts only when the dot is shown with `pulsing` on; turning
// `pulsing` on later does not start it, and a dot shown again starts from full opacity.
Rectangle {
    id: dot

    property real size: 6
    property bool pulsing: true
    readonly property bool animating: pulse.running

    property real level: 1

    width: size
    height: size
    radius: size / 2
    color: ODPalette.signalRed
    opacity: pulsing ? level : 1

    function shown() {
        pulse.stop()
        level = 1
        if (visible && pulsing)
            pulse.start()
    }

    Component.onCompleted: shown()
    onVisibleChanged: shown()

    SequentialAnimation {
        id: pulse
        loops: Animation.Infinite
        NumberAnimation {
            target: dot
            property: "level"
            from: 1
            to: 0.45
            duration: 1000
            easing.type: Easing.InOutQuad
        }
        NumberAnimation {
            target: dot
            property: "level"
            from: 0.45
            to: 1
            duration: 1000
            easing.type: Easing.InOutQuad
        }
    }
}
