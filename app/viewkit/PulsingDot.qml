import QtQuick
import Ondaro.ViewKit

// A dot that breathes while shown: from full opacity to 0.45 and back, 1 s each way with an
// ease-in-out curve, for as long as it stays visible. The pulse starts only when the dot is shown
// with `pulsing` on; turning `pulsing` on later does not start it, and a dot shown again starts from
// full opacity. It steps with the shared ODPulse clock rather than animating at the display's rate.
Rectangle {
    id: dot

    property real size: 6
    property bool pulsing: true
    readonly property bool animating: joined

    property bool joined: false
    property real shownAt: 0
    readonly property real level: joined ? levelAt(ODPulse.time - shownAt) : 1

    width: size
    height: size
    radius: size / 2
    color: ODPalette.signalRed
    opacity: pulsing ? level : 1

    // 1 at the start of each 2-s cycle, 0.45 half-way.
    function levelAt(ms: real): real {
        const t = Math.max(0, ms) % 2000 / 1000
        const x = t < 1 ? t : 2 - t
        const eased = x < 0.5 ? 2 * x * x : 1 - 2 * (1 - x) * (1 - x)
        return 1 - 0.55 * eased
    }

    function shown() {
        if (joined) {
            joined = false
            ODPulse.leave()
        }
        if (visible && pulsing) {
            shownAt = Date.now()
            ODPulse.join()
            joined = true
        }
    }

    Component.onCompleted: shown()
    Component.onDestruction: {
        if (joined)
            ODPulse.leave()
    }
    onVisibleChanged: shown()
}
