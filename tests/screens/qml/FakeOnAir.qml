import QtQuick
import Ondaro.ViewKit

// The On Air values as the bridge hands them to the screen, from values a test sets: `values`
// overrides any of the defaults below (an empty model, server stopped, four tuners). A card given
// `start` and `end` dates has its times and progress worked out at the display date asked for, as
// the bridge does; every display date asked for is kept in `asked`.
QtObject {
    property var values: ({})
    property var cards: []
    property var asked: []
    property int revision: 0

    function timed(card, at) {
        const made = Object.assign({ number: "", name: "", idle: true, title: "", detail: "", elapsed: "—",
                                     remaining: "", fraction: 0, artwork: "", clientAddress: "", mode: "" }, card)
        if (card.start && card.end) {
            const start = card.start.getTime()
            const end = card.end.getTime()
            made.elapsed = ODFormats.elapsedText((at.getTime() - start) / 1000)
            made.remaining = "−" + ODFormats.elapsedText((end - at.getTime()) / 1000)
            made.fraction = (at.getTime() - start) / (end - start)
        }
        // The detail line in its two parts, as the bridge gives it: what may be cut, and the times.
        if (card.detailLead === undefined) {
            const at = made.detail.lastIndexOf("  ·  ")
            const tail = at < 0 ? made.detail : made.detail.slice(at + 5)
            const timed = tail.indexOf(" – ") >= 0
            made.detailTime = timed ? tail : ""
            made.detailLead = timed ? made.detail.slice(0, made.detail.length - tail.length) : made.detail
        }
        delete made.start
        delete made.end
        return made
    }

    function freeTiles(count) {
        const tiles = []
        for (let i = 0; i < count; ++i)
            tiles.push({ title: "Tuner " + (i + 1), mode: "OFF THE AIR", busy: false })
        return tiles
    }

    function state(at) {
        asked.push(at)
        const shown = {
            stationCount: 0, tuned: 0, tuners: 4,
            broadcasting: "OFF THE AIR · 0 STATIONS · 0 TUNED IN",
            freeCaption: "off the air", output: "", transcoding: "0", directCaption: "0 direct play",
            scheduleValue: "14d", scheduleCaption: "rolls to Dec 23",
            nextUp: [{ time: "—", number: "", title: "Nothing scheduled", detail: "" }],
            tunersText: "TUNERS · 0 OF 4 IN USE", tileColumns: 4, tiles: freeTiles(4),
            activity: [{ time: "—", kind: "", emphasized: false,
                         message: "Nothing yet — tunes, scans and source refreshes land here." }],
            statusText: "TUNER STOPPED · 192.168.1.20:5004", statusRight: "SERVER STOPPED", serving: false
        }
        Object.assign(shown, values)
        shown.cards = cards.map(card => timed(card, at))
        return shown
    }
}
