import QtQuick

// The stations presenter as the screens see it, over records a test sets. Station maps have the
// bridge's keys; `playlists` maps a station id to its entries ({id, mediaItem}); `library` is the
// picker's whole library. Every call is kept in `calls`; edits change the fixture as the model
// would and reload the list handed in. `loadFails` makes loads fail, `holdLoads` keeps them
// waiting in `heldLoads` until `releaseLoads`.
QtObject {
    id: fake

    property var records: []
    property var playlists: ({})
    property var library: []
    property var tuned: ({})
    property var airing: ({})
    property var cycles: ({})
    property string artworkFolder: "file:///nonexistent/Artwork"
    property int revision: 0
    property var calls: []
    property bool loadFails: false
    property bool holdLoads: false
    property var heldLoads: []
    property int nextEntryID: 1000

    function record(call) {
        calls = calls.concat([call])
    }
    function callsNamed(prefix) {
        return calls.filter(c => c.startsWith(prefix))
    }
    function bump() {
        revision += 1
    }
    function station(id) {
        const found = records.find(r => r.id === id)
        return found ? Object.assign({}, found) : ({})
    }
    function setStations(list) {
        records = list.map(r => Object.assign({ logoPath: undefined, orderingMode: "ordered", shuffleSeed: 1,
                                                 anchorDate: new Date(2026, 11, 9, 20, 0, 0), padToHalfHour: false,
                                                 alwaysTranscode: false, isEnabled: true, isSmart: false,
                                                 rulesJSON: undefined, excludedJSON: undefined,
                                                 hasSmartRules: false, faceURL: "" }, r))
        bump()
    }
    function list() {
        const key = n => n.split(".").map(Number)
        return records.slice().sort((a, b) => {
            const x = key(a.guideNumber)
            const y = key(b.guideNumber)
            return x[0] !== y[0] ? x[0] - y[0] : (x[1] || -1) - (y[1] || -1)
        })
    }
    function firstStationID() {
        return records.length > 0 ? records[0].id : undefined
    }
    function subtitle() {
        const enabled = records.filter(r => r.isEnabled).length
        let tunedIn = 0
        for (const r of records)
            tunedIn += tuned[r.guideNumber] || 0
        return records.length + (records.length === 1 ? " STATION · " : " STATIONS · ") + enabled + " ENABLED · " + tunedIn + " TUNED IN"
    }
    function deleteTitle(id) {
        const found = records.find(r => r.id === id)
        return "Delete " + (found ? found.name : "station") + "?"
    }
    function tunedCount(number) {
        return tuned[number] || 0
    }
    function airingItemID(number) {
        return airing[number]
    }
    function createStation(requester, done) {
        record("createStation")
        let number = 1
        while (records.some(r => r.guideNumber === String(number)))
            number += 1
        const id = records.reduce((m, r) => Math.max(m, r.id), 0) + 1
        setStations(records.concat([{ id: id, guideNumber: String(number), name: "Channel " + number }]))
        if (done)
            done(id)
    }
    function deleteStation(requester, id, done) {
        record("deleteStation:" + id)
        records = records.filter(r => r.id !== id)
        bump()
        if (done)
            done()
    }
    function cycleLength(requester, id, done) {
        record("cycleLength:" + id)
        done(cycles[id] !== undefined ? cycles[id] : "—")
    }
    function loadPlaylist(data) {
        record("loadPlaylist:" + data.station.id)
        if (holdLoads) {
            heldLoads = heldLoads.concat([() => fake.deliver(data)])
            return
        }
        deliver(data)
    }
    function deliver(data) {
        // A list whose workbench has gone takes no answer, as the bridge drops it.
        if (!data || data.station === undefined)
            return
        if (loadFails)
            data.showFailure()
        else
            data.showEntries(playlists[data.station.id] || [])
    }
    function releaseLoads() {
        const waiting = heldLoads
        heldLoads = []
        for (const deliverHeld of waiting)
            deliverHeld()
    }
    function entriesOf(data) {
        return (playlists[data.station.id] || []).slice()
    }
    function store(data, entries) {
        const all = Object.assign({}, playlists)
        all[data.station.id] = entries
        playlists = all
        bump()
        loadPlaylist(data)
    }
    function appendItems(data, ids, done) {
        record("append:" + ids.join(","))
        const entries = entriesOf(data)
        for (const id of ids) {
            if (entries.some(e => e.mediaItem.id === id))
                continue
            const item = library.find(i => i.id === id) || { id: id, title: "Item " + id }
            entries.push({ id: nextEntryID++, mediaItem: item })
        }
        store(data, entries)
        if (done)
            done()
    }
    function removeEntries(data, ids, done) {
        record("remove:" + ids.slice().sort((a, b) => a - b).join(","))
        store(data, entriesOf(data).filter(e => ids.indexOf(e.id) < 0))
        if (done)
            done()
    }
    function moveEntries(data, ids, toTop, done) {
        record("move:" + ids.slice().sort((a, b) => a - b).join(",") + ":" + (toTop ? "top" : "bottom"))
        const entries = entriesOf(data)
        const moving = entries.filter(e => ids.indexOf(e.id) >= 0)
        const rest = entries.filter(e => ids.indexOf(e.id) < 0)
        store(data, toTop ? moving.concat(rest) : rest.concat(moving))
        if (done)
            done()
    }
    function loadLibrary(picker) {
        record("loadLibrary")
        picker.showItems(library)
    }
}
