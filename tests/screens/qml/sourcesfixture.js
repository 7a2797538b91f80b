// Rows of the Sources screen as SourcesPresenter hands them out, for the tests and the tour.

function folder(extra) {
    return Object.assign({ id: 1, displayPath: "/media/Films", stale: false, statusLine: "SCANNED 5M AGO · FEEDS 3 STATIONS",
                           statusFailed: false, count: "1,234", countLabel: "ITEMS", scanning: false, probeFraction: 0, showsProgress: false,
                           control: "rescan", confirmTitle: "Remove “Films”?",
                           confirmMessage: "The folder's 1,234 items leave the library, and 3 stations lose them. The files themselves stay on disk.",
                           confirmAction: "Remove Folder" }, extra || {})
}

function record(extra) {
    return Object.assign({ id: 7, name: "Plex Live", m3uURL: "http://iptv.example.com:8080/list.m3u", guideURL: null,
                           isEnabled: true, lastRefreshAt: null, lastStatus: null, numberBase: 2000, kind: "m3u",
                           deviceID: null, deviceModel: null, firmware: null, tunerCount: null, tunersInUse: null }, extra || {})
}

function source(extra, recordExtra) {
    const made = Object.assign({ id: 7, name: "Plex Live", failed: false,
                                 statusLine: "IPTV.EXAMPLE.COM:8080 · NUMBERING FROM 2000 · REFRESHED 2H AGO",
                                 showsUse: false, tunerCount: 0, tunersInUse: -1, useText: "0 TUNERS", shown: "12 / 40",
                                 confirmTitle: "Remove “Plex Live”?",
                                 confirmMessage: "Its 40 channels leave the lineup, with their hand-set numbers and hidden choices.",
                                 confirmAction: "Remove Source" }, extra || {})
    made.source = record(Object.assign({ id: made.id, name: made.name }, recordExtra || {}))
    return made
}

function tuner(extra) {
    return source(Object.assign({ id: 3, name: "Den Tuner", statusLine: "HDHR5-4K · 10A2B3C4 · 10.0.0.5 · REFRESHED 5M AGO",
                                  showsUse: true, tunerCount: 4, tunersInUse: 2, useText: "2 OF 4 IN USE", shown: "30 / 31",
                                  confirmTitle: "Remove “Den Tuner”?", confirmAction: "Remove Tuner" }, extra || {}),
                  { kind: "hdhr", m3uURL: "http://10.0.0.5/lineup.json", tunerCount: 4, tunersInUse: 2 })
}

// A busy screen: folders scanning and idle, two tuners, outside sources; `failing` adds a folder
// whose access was lost, a failed scan and a failed source.
function busy(app, failing) {
    app.folderCount = 4
    app.remoteSourceCount = 4
    app.sources.folders = [
        folder({ id: 1 }),
        folder({ id: 2, displayPath: "/media/Television/Drama and a path long enough to lose its head/Season Collections",
                 statusLine: "PROBING 412 OF 1,200", scanning: true, showsProgress: true, probeFraction: 412 / 1200,
                 control: "scanning", count: "388" }),
        folder({ id: 3, displayPath: "/mnt/usb/Cartoons", stale: true, statusLine: "FOLDER ACCESS LOST — RE-ADD TO RESTORE",
                 statusFailed: true, count: "—", control: "reconnect" }),
        folder({ id: 4, displayPath: "/media/Home Videos", statusLine: "SCAN FAILED — PERMISSION DENIED", statusFailed: true,
                 count: "0" })
    ]
    app.sources.tuners = [tuner(), tuner({ id: 4, name: "Attic Tuner", statusLine: "HDHR3-US · 1040ABCD · 10.0.0.6 · FW 20200101",
                                           tunerCount: 2, tunersInUse: -1, useText: "2 TUNERS", shown: "—" })]
    app.sources.outside = [source(), source({ id: 8, name: "Pluto Mirror", failed: true, statusLine: "FAILED: HTTP 404",
                                              shown: "0 / 0" })]
    if (failing === false) {
        app.sources.folders = app.sources.folders.slice(0, 2)
        app.sources.outside = app.sources.outside.slice(0, 1)
    }
    app.sources.values = {
        subtitle: "4 FOLDERS · 2 HDHOMERUN · 2 EXTERNAL", itemsValue: "1,622", itemsCaption: "across 4 folders",
        channelsEnabled: 72, channelsTotal: 111, channelsCaption: "1 source failing", tunerCaption: "2 free right now",
        tunerInUse: "2", tunerTotal: "4", lastScan: "12m", lastScanCaption: "ago · 1 running now",
        attention: "CARTOONS · FOLDER ACCESS LOST"
    }
    if (failing === false)
        app.sources.values = Object.assign(app.sources.values, {
            subtitle: "2 FOLDERS · 2 HDHOMERUN · 1 EXTERNAL", itemsCaption: "across 2 folders",
            channelsCaption: "all sources healthy", attention: "" })
}
