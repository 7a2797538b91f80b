import QtQuick
import Ondaro.Screens

// The app model as the screens see it, with values a test sets and the calls it records.
QtObject {
    property bool serverRunning: false
    property int stationCount: 0
    property int folderCount: 0
    property int remoteSourceCount: 0
    property int tunerCount: 4
    property ListModel activeSlots: ListModel {}
    property string baseURL: "http://192.168.1.20:5004"
    property date launchedAt: new Date(2026, 0, 1, 8, 0, 0)
    property var alerts: []
    readonly property string alertText: alerts.length > 0 ? alerts[0] : ""
    property string appShapeMode: "windowAndMenuBar"
    property string appearanceMode: "dark"
    property var calls: []

    function record(name) {
        calls = calls.concat([name])
    }
    function startServer() { record("startServer") }
    function stopServer() { record("stopServer") }
    function toggleServer() { record("toggleServer") }
    function dismissAlert() {
        record("dismissAlert")
        alerts = alerts.slice(1)
    }
    function openMainWindow() { record("openMainWindow") }
    function openSettings() { record("openSettings") }
    function quit() { record("quit") }
    // The live guide: rows a test assigns, a fixed clock, and the operations' replies held until
    // the test lets them go (`answer`), unless `answersAtOnce`.
    property GuideData guide: GuideData {}
    property int stationsRevision: 0
    property int xmltvWindowHours: 336
    property date clock: new Date(2026, 11, 9, 21, 40, 0)
    property bool answersAtOnce: true
    property var pending: []
    signal stationsChanged()
    // On Air: the screen's values, and the guide refreshes asked for.
    property FakeOnAir onAir: FakeOnAir {}
    // Station settings pane: its edits and guide previews.
    property FakeStationSettings stationSettings: FakeStationSettings {}
    property int guideRefreshes: 0
    property var guideRequester: null
    // Sources: the screen's values and the actions asked for.
    property FakeSources sources: FakeSources {}
    function now() { return clock }
    function reply(requester, done) {
        if (!done)
            return
        if (answersAtOnce)
            done()
        else
            pending = pending.concat([done])
    }
    function refreshGuide(requester, force, done) {
        record("refreshGuide:" + force)
        guideRefreshes += 1
        guideRequester = requester
        reply(requester, done)
    }
    function rerollAllStations(requester, done) {
        record("rerollAllStations")
        reply(requester, done)
    }
    function answer() {
        const waiting = pending
        pending = []
        for (const done of waiting)
            done()
    }
    function changeStations() {
        stationsRevision += 1
        stationsChanged()
    }

    // Stations: the list, the workbench's playlist and the media picker.
    property FakeStations stationList: FakeStations {}
    // The Tuner screen and the settings window: their presenters, and the appearance they set.
    property FakeTuner tuner: FakeTuner {}
    property FakeSettings settings: FakeSettings {}
    function setAppearanceMode(raw) {
        record("setAppearanceMode:" + raw)
        appearanceMode = raw
    }
    // The Sources screen's sheets: their calls and the store behind them.
    property FakeSourceSheets sourceSheets: FakeSourceSheets {}

    function addSlot(number, name) {
        activeSlots.append({ slotID: "slot-" + number, guideNumber: number, stationName: name, clientAddress: "192.168.1.30", detail: "Direct Play" })
    }
}
