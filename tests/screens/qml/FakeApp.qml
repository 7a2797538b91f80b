import QtQuick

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
    // On Air: the one clock, the screen's values, and the guide refreshes asked for.
    property date clock: new Date(2026, 11, 9, 20, 0, 0)
    property FakeOnAir onAir: FakeOnAir {}
    property int guideRefreshes: 0
    property var guideRequester: null
    function now() { return clock }
    function refreshGuide(force, done, requester) {
        guideRefreshes += 1
        guideRequester = requester
    }

    function addSlot(number, name) {
        activeSlots.append({ slotID: "slot-" + number, guideNumber: number, stationName: name, clientAddress: "192.168.1.30", detail: "Direct Play" })
    }
}
