import QtQuick
import Ondaro.Screens

// The settings window's presenter as the window sees it: stored settings and a Tuner draft a test
// can read, the calls it records, and guide checks that answer when the test says (`answerCheck`).
QtObject {
    id: fake

    property var calls: []
    property int revision: 0
    // Stored settings.
    property var stored: ({ appShapeMode: "windowAndMenuBar", launchAtLogin: false, watchFolders: true,
                            mergeDuplicates: true, strictXMLTV: false, port: 5004, tunerCount: 4,
                            discovery: true, guideHours: 336, baseURL: "", audioBoost: 0 })
    // The Tuner tab's draft, or null.
    property var draft: null
    property string portRefusal: ""
    property string baseURLRefusal: ""
    readonly property bool unapplied: draft !== null && JSON.stringify(draft) !== JSON.stringify(tunerOf(stored))
    property bool checking: false
    property var report: null
    property bool ffmpegFound: true
    property string license: "Format: copyright\nLicense: GPL-2+"

    function record(name) {
        calls = calls.concat([name])
    }
    function changed() {
        revision += 1
    }
    function tunerOf(s) {
        return { port: s.port, tunerCount: s.tunerCount, discovery: s.discovery, guideHours: s.guideHours, baseURL: s.baseURL }
    }
    function shownDraft() {
        return draft !== null ? draft : tunerOf(stored)
    }
    function store(key, value) {
        const next = Object.assign({}, stored)
        next[key] = value
        stored = next
        changed()
    }
    function edit(key, value) {
        const next = Object.assign({}, shownDraft())
        next[key] = value
        draft = next
        changed()
    }

    function state() {
        const d = shownDraft()
        const shown = {
            appShapeMode: stored.appShapeMode, launchAtLogin: stored.launchAtLogin, watchFolders: stored.watchFolders,
            mergeDuplicates: stored.mergeDuplicates, strictXMLTV: stored.strictXMLTV,
            port: String(d.port), portRefusal: portRefusal, portNote: TunerRules.portEntry(String(d.port)).note,
            tunerCount: d.tunerCount, tunerCountLabel: "Tuner count: " + d.tunerCount, discovery: d.discovery,
            guideHours: d.guideHours, guideWindowLabel: "Guide window: " + Math.floor(d.guideHours / 24) + " days",
            baseURL: d.baseURL, baseURLRefusal: baseURLRefusal, deviceID: "0012ABCD", unapplied: unapplied,
            checking: checking, hasReport: report !== null, findings: [],
            audioBoost: stored.audioBoost, audioBoostLabel: "Transcoded audio boost: +" + stored.audioBoost + " dB",
            ffmpegFound: ffmpegFound, ffmpegPath: ffmpegFound ? "/usr/bin/ffmpeg" : "",
            ffmpegSource: ffmpegFound ? "Source: wellKnownPath · ffprobe found" : "",
            version: "0.1.0 (1)", ownership: "© 2026 The Ondaro developers"
        }
        if (report !== null)
            Object.assign(shown, report)
        return shown
    }

    function setAppShapeMode(raw) { record("setAppShapeMode:" + raw); store("appShapeMode", raw) }
    function setLaunchAtLogin(on) { record("setLaunchAtLogin:" + on); store("launchAtLogin", on) }
    function setWatchFolders(on) { record("setWatchFolders:" + on); store("watchFolders", on) }
    function setMergeDuplicates(on) { record("setMergeDuplicates:" + on); report = null; store("mergeDuplicates", on) }
    function setStrictXMLTV(on) { record("setStrictXMLTV:" + on); report = null; store("strictXMLTV", on) }
    function stepAudioBoost(direction) {
        record("stepAudioBoost:" + direction)
        store("audioBoost", Math.max(0, Math.min(12, stored.audioBoost + 3 * direction)))
    }
    function chooseFFmpeg(url) { record("chooseFFmpeg:" + url) }

    function editPort(text) {
        record("editPort:" + text)
        const entry = TunerRules.portEntry(text)
        portRefusal = entry.refusal
        if (entry.port !== 0)
            edit("port", entry.port)
        else
            changed()
    }
    function stepTunerCount(direction) {
        record("stepTunerCount:" + direction)
        edit("tunerCount", Math.max(1, Math.min(8, shownDraft().tunerCount + direction)))
    }
    function setDiscovery(on) { record("setDiscovery:" + on); edit("discovery", on) }
    function stepGuideWindow(direction) {
        record("stepGuideWindow:" + direction)
        edit("guideHours", Math.max(24, Math.min(336, shownDraft().guideHours + 24 * direction)))
    }
    function editBaseURL(text) {
        record("editBaseURL:" + text)
        const trimmed = text.trim()
        baseURLRefusal = trimmed === "" || /^https?:\/\/[^\/\s]+/i.test(trimmed) ? "" : "The base URL must start with http:// or https://, like http://192.168.1.20:5004."
        if (baseURLRefusal === "")
            edit("baseURL", trimmed)
        else
            changed()
    }
    function applyTunerDraft() {
        record("applyTunerDraft")
        stored = Object.assign(Object.assign({}, stored), shownDraft())
        draft = null
        portRefusal = ""
        baseURLRefusal = ""
        changed()
    }
    function discardTunerDraft() {
        record("discardTunerDraft")
        draft = null
        portRefusal = ""
        baseURLRefusal = ""
        changed()
    }
    function checkGuide() {
        record("checkGuide")
        checking = true
        changed()
    }
    function answerCheck(result) {
        checking = false
        report = result
        changed()
    }
    function licenseText() {
        return license
    }
}
