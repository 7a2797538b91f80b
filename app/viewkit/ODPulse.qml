pragma Singleton
import QtQuick

// The one clock every pulsing dot reads. A dot fades too slowly and is too small to need the
// display's rate: a few steps a second look the same, and since every dot steps on the same tick a
// window with several dots draws one small frame per tick, not one per display refresh. The tick
// runs only while some dot pulses.
QtObject {
    id: pulse

    // Milliseconds between steps.
    readonly property int interval: 200
    // The time of the latest step (Date.now()), for the dots to place themselves in their cycle.
    property real time: Date.now()
    // How many dots pulse now.
    property int dots: 0

    function join() {
        time = Date.now()
        dots += 1
    }
    function leave() {
        dots = Math.max(0, dots - 1)
    }

    property Timer ticker: Timer {
        interval: pulse.interval
        repeat: true
        running: pulse.dots > 0
        onTriggered: pulse.time = Date.now()
    }
}
