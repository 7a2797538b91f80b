import QtQuick
import Ondaro.Screens

// The Tuner screen's presenter as the screens see it: stored values a test sets, the calls it
// records, and the screen's values worked out from them. Ports go through the real rule.
QtObject {
    id: fake

    property var calls: []
    property int revision: 0
    property string copied: ""
    property bool organizing: false
    property string lineupResult: ""
    property string portRefusal: ""
    property bool sampling: false
    // Stored settings and model values.
    property bool serving: false
    property int port: 5004
    // A port another program holds: committing it is refused once the check answers.
    property int heldPort: 0
    signal portRefused()
    property bool discovery: true
    property int tunerCount: 4
    property int guideHours: 336
    property string externalDomain: ""
    property string appearance: "dark"
    property bool watchFolders: true
    property bool launchAtLogin: false
    property int virtualBase: 100
    property int externalBase: 1000
    property bool ffmpegFound: false
    property string baseURL: "http://192.168.1.20:5004"
    property string output: ""
    property string statsLine: "CPU 3% · MEM 84.2 MB"
    // [{chip, station, client, detail, detailTail, elapsed, fraction, rate}], in the slot manager's order.
    property var slots: []
    // Overrides of any value of the state.
    property var values: ({})
    property var asked: []

    function record(name) {
        calls = calls.concat([name])
    }
    function changed() {
        revision += 1
    }
    onServingChanged: changed()

    function state(at) {
        asked.push(at)
        const count = Math.max(1, tunerCount)
        const cards = []
        for (let i = 0; i < count; ++i) {
            // An idle card's two lines, as the presenter gives them.
            const card = { title: "TUNER " + (i + 1), busy: i < slots.length,
                           station: serving ? "Available" : "Off the air",
                           client: serving ? "Ready for the next client" : "Start the server to take clients" }
            cards.push(i < slots.length ? Object.assign(card, slots[i]) : card)
        }
        const connection = [{ label: "Tuner (Plex, Emby)", value: baseURL },
                            { label: "Guide (XMLTV)", value: baseURL + "/xmltv.xml" },
                            { label: "Playlist (M3U)", value: baseURL + "/playlist.m3u" }]
        const outside = externalDomain === "" ? "" : (externalDomain.startsWith("http") ? externalDomain : "https://" + externalDomain)
        if (outside !== "")
            connection.push({ label: "Outside the house", value: outside })
        const shown = {
            subtitle: "DEVICE 0012ABCD · HDTC-2US", serving: serving, servingText: serving ? "Serving" : "Stopped",
            uptime: "UP 1h 40m", baseURL: baseURL, output: output, activeCount: slots.length,
            tunerCount: String(tunerCount), cards: cards, connection: connection,
            hint: outside !== "" ? "LAN CLIENTS USE THE ADDRESSES ABOVE. REMOTE CLIENTS USE " + outside.toUpperCase()
                                 : "PLEX AND EMBY: ADD A DVR AND PASTE THE TUNER ADDRESS…",
            discovery: discovery, discoveryText: discovery ? "Answering on UDP 65001" : "Off",
            deviceID: "0012ABCD · HDTC-2US", port: String(port), portNote: TunerRules.portEntry(String(port)).note,
            tunerCountText: String(tunerCount), guideWindowText: Math.floor(guideHours / 24) + " days",
            externalDomain: externalDomain, appearance: appearance,
            appearanceText: appearance.charAt(0).toUpperCase() + appearance.slice(1),
            watchFolders: watchFolders, launchAtLogin: launchAtLogin,
            authentication: "None — open to anyone who reaches it",
            engine: ffmpegFound ? "Native + ffmpeg — all formats" : "Native engine — MP4, MOV, MKV, WebM",
            lineupRule: "Tuner channels keep their broadcast numbers, your stations follow from " + virtualBase
                        + ", and imported sources from " + externalBase + ".",
            virtualBase: String(virtualBase), externalBase: String(externalBase),
            statusRight: serving ? "ON THE AIR" : "SERVER STOPPED"
        }
        return Object.assign(shown, values)
    }

    function begin() {
        record("begin")
        sampling = true
        copied = ""
        organizing = false
        lineupResult = ""
        portRefusal = ""
        changed()
    }
    function end() {
        record("end")
        sampling = false
    }
    function restart() {
        record("stopServer")
        record("startServer")
    }
    function restartServer() { restart() }
    function toggleServer() { record(serving ? "stopServer" : "startServer") }
    function copy(text) {
        record("copy:" + text)
        copied = text
    }
    function setDiscovery(on) {
        record("setDiscovery:" + on)
        discovery = on
        changed()
        restart()
    }
    function commitPort(text) {
        record("commitPort:" + text)
        const entry = TunerRules.portEntry(text)
        portRefusal = entry.refusal
        if (entry.port !== 0 && entry.port === heldPort) {
            Qt.callLater(() => {
                portRefusal = "Port " + heldPort + " is already in use; the port stays " + port + "."
                changed()
                portRefused()
            })
        } else if (entry.port !== 0 && entry.port !== port) {
            port = entry.port
            restart()
        }
        changed()
        return portRefusal
    }
    function setTunerCount(n) {
        record("setTunerCount:" + n)
        tunerCount = n
        changed()
    }
    function setGuideDays(days) {
        record("setGuideDays:" + days)
        guideHours = days * 24
        changed()
    }
    function commitExternalAddress(draft) {
        const entry = TunerRules.addressCommit(draft, externalDomain)
        if (!entry.committed)
            return
        record("commitExternalAddress:" + entry.value)
        externalDomain = entry.value
        changed()
    }
    function setWatchFolders(on) {
        record("setWatchFolders:" + on)
        watchFolders = on
        changed()
    }
    function setLaunchAtLogin(on) {
        record("setLaunchAtLogin:" + on)
        launchAtLogin = on
        changed()
    }
    function setLineupBase(which, text) {
        record("setLineupBase:" + which + ":" + text)
        const value = parseInt(text.trim(), 10)
        if (isNaN(value) || String(value) !== text.trim().replace(/^\+/, "")) {
            changed()
            return false
        }
        if (which === "virtual")
            virtualBase = Math.max(1, Math.min(99999, value))
        else
            externalBase = Math.max(1, Math.min(99999, value))
        changed()
        return true
    }
    // The run answers when the test calls `finishOrganizing`.
    function organizeLineup() {
        record("organizeLineup")
        organizing = true
    }
    function finishOrganizing(result) {
        organizing = false
        lineupResult = result
    }
}
