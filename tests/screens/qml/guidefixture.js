// Guide rows for the screens' tests and the tour, around 21:40 on 9 December 2026 (local time).
.pragma library

function at(hour, minute) {
    return new Date(2026, 11, 9, hour, minute, 0)
}

function programme(start, end, title, extra) {
    const block = { start: start, end: end, title: title, isFlex: false }
    for (const key in extra)
        block[key] = extra[key]
    return block
}

function flex(start, end, title) {
    return { start: start, end: end, title: title, isFlex: true }
}

const longSynopsis = "The evening's headlines from home and abroad, with the markets, the weather for the "
    + "week ahead and a long interview that runs well past the point where any card could hold it; "
    + "a second paragraph follows with more detail on every story, so that the text needs far more "
    + "than four lines at the card's width, and more again on a narrow window. After the break the "
    + "programme returns to the studio for a panel on the week's politics, a report from the coast "
    + "on the storm that closed the harbour, the sport with the late results, and a look at the "
    + "papers before the night's close, all of which the guide's description spells out at length."

// 101: filler, an episode, a film airing now, filler, a late film. 102: a bulletin airing now.
// 105: filler now. 1003: an outside programme with a long synopsis. 1004: no guide data.
function rows() {
    return [
        { id: "101", name: "Movies", blocks: [
            flex(at(21, 0), at(21, 10), "Movies"),
            programme(at(21, 10), at(21, 30), "The Show", { subtitle: "S01E02", episodeTitle: "Pilot", codecLine: "H264 · 1080P · AAC", originLabel: "Series", mediaItemID: 7 }),
            programme(at(21, 30), at(22, 15), "Heat", { subtitle: "1999", originLabel: "Films", codecLine: "HEVC · 2160P · EAC3", mediaItemID: 8 }),
            flex(at(22, 15), at(22, 20), "Movies"),
            programme(at(22, 20), at(23, 20), "Late Film", {})
        ] },
        { id: "102", name: "News", blocks: [
            programme(at(21, 0), at(22, 0), "Bulletin", {}),
            programme(at(22, 0), at(23, 0), "Weather", {})
        ] },
        { id: "105", name: "Filler", blocks: [
            flex(at(21, 30), at(22, 0), "Filler"),
            programme(at(22, 0), at(22, 30), "Next", {})
        ] },
        { id: "1003", name: "World News", blocks: [
            programme(at(21, 30), at(22, 0), "Evening News", { subtitle: "IPTV Box", desc: longSynopsis })
        ] },
        { id: "1004", name: "Outside Channel", blocks: [] }
    ]
}

// `count` rows of half-hour programmes over the window, numbered from 200.
function manyRows(count) {
    const made = []
    for (let r = 0; r < count; ++r) {
        const blocks = []
        for (let m = 0; m < 13 * 60; m += 30)
            blocks.push(programme(new Date(at(21, 10).getTime() + m * 60000), new Date(at(21, 10).getTime() + (m + 30) * 60000), "Programme " + r + "." + m, {}))
        made.push({ id: String(200 + r), name: "Channel " + (200 + r), blocks: blocks })
    }
    return made
}

function windowStart() {
    return at(21, 10)
}

function windowEnd() {
    return new Date(at(21, 10).getTime() + 45000 * 1000)
}

function load(app, list) {
    app.guide.assign(list, windowStart(), windowEnd())
}
