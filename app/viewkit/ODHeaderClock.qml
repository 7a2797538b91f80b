import QtQuick
import Ondaro.ViewKit

// The live clock of screen headers: the time "HH:mm:ss" (24-hour, local time), redrawn every
// second while shown. `timeSource` gives the moment of each tick; tests fix it and call tick().
Text {
    id: clock
    textFormat: Text.PlainText

    property var timeSource: null
    property date shownTime: new Date()

    function tick() {
        shownTime = timeSource ? timeSource.call(clock) : new Date()
    }

    text: ODFormats.clockText(shownTime)
    font: ODFont.mono(10, Font.Normal, 1.1)
    color: ODPalette.textTertiary

    Timer {
        interval: 1000
        repeat: true
        running: clock.visible
        triggeredOnStart: true
        onTriggered: clock.tick()
    }
}
