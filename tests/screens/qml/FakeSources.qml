import QtQuick

// The Sources values as the bridge hands them to the screen, from values a test sets: `values`
// overrides any of the defaults below (no folders, no sources), `folders`, `tuners` and `outside`
// are the rows. Every action is kept in `calls`; `removed`, when set, is called with each removal
// (a test makes it fail there).
QtObject {
    property var values: ({})
    property var folders: []
    property var tuners: []
    property var outside: []
    property var calls: []
    property var removed: null
    property int revision: 0

    function record(call) {
        calls = calls.concat([call])
    }
    function state(now) {
        const empty = folders.length === 0 && tuners.length === 0 && outside.length === 0
        const shown = {
            subtitle: folders.length + " FOLDERS", empty: empty, rescanEnabled: folders.length > 0,
            watchStatus: folders.length === 0 ? "ADD A MEDIA FOLDER TO BEGIN"
                                              : "WATCHING " + folders.length + " FOLDERS FOR CHANGES",
            attention: "", itemsValue: "0", itemsCaption: "across " + folders.length + " folders",
            channelsEnabled: 0, channelsTotal: 0, channelsCaption: "all sources healthy", hasTuner: tuners.length > 0,
            tunerCaption: "live count unavailable", tunerInUse: "—", tunerTotal: "4", lastScan: "",
            lastScanCaption: "ago", watching: true, watchingValue: "On", watchingCaption: "new files index automatically"
        }
        Object.assign(shown, values)
        shown.folders = folders
        shown.tuners = tuners
        shown.outside = outside
        return shown
    }
    function rescanAll() { record("rescanAll") }
    function rescanFolder(id) { record("rescanFolder:" + id) }
    function removeFolder(id) {
        record("removeFolder:" + id)
        if (removed)
            removed("folder", id)
    }
    function addFolder(url) { record("addFolder:" + url) }
    function reconnectFolder(id, url) { record("reconnectFolder:" + id + ":" + url) }
    function refreshSource(id) { record("refreshSource:" + id) }
    function removeSource(id) {
        record("removeSource:" + id)
        if (removed)
            removed("source", id)
    }
}
