import QtQuick

// A window's process statistics with values the test sets.
QtObject {
    property real cpuPercent: 0
    property real memoryBytes: 0
    property bool running: false
    property real interval: 0

    function start(seconds) {
        if (!running) {
            running = true
            interval = seconds
        }
    }
    function stop() { running = false }
}
