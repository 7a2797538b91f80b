import QtQuick
import Ondaro.Screens

// The station settings pane's calls as the bridge takes them: each is recorded in `calls` as
// "name:station:value", and answers `done(stored)` at once, or when the test calls `answer`
// while `answersAtOnce` is off. A number in `refusedNumbers` or a name with a line break is
// refused. Preview loads wait in `previews` until `answerPreview` fills the newest (or a given) one.
QtObject {
    property var calls: []
    property bool answersAtOnce: true
    property var pending: []
    property var refusedNumbers: []
    property var previews: []

    function record(entry, done, stored) {
        calls = calls.concat([entry])
        if (!done)
            return
        if (answersAtOnce)
            done(stored)
        else
            pending = pending.concat([() => done(stored)])
    }
    function answer() {
        const waiting = pending
        pending = []
        for (const reply of waiting)
            reply()
    }
    function rename(requester, stationID, name, done) {
        record("rename:" + stationID + ":" + name, done, !/[\n\r]/.test(name))
    }
    function renumber(requester, stationID, number, done) {
        record("renumber:" + stationID + ":" + number, done, refusedNumbers.indexOf(number) < 0)
    }
    function setOrderingMode(requester, stationID, mode, done) {
        record("order:" + stationID + ":" + mode, done, true)
    }
    function setOption(requester, stationID, option, value, done) {
        record(option + ":" + stationID + ":" + value, done, true)
    }
    function chooseLogo(requester, stationID, image, done) {
        record("logo:" + stationID + ":" + image, done, true)
    }
    function reroll(requester, stationID, done) {
        record("reroll:" + stationID, done, true)
    }
    function loadPreview(model, stationID) {
        calls = calls.concat(["preview:" + stationID])
        previews = previews.concat([{ model: model, ticket: model.beginRequest(), stationID: stationID }])
    }
    // Answers a load (the newest by default) with [{title, rows}]; false when the preview dropped
    // it or is gone.
    function answerPreview(sections, index) {
        const load = previews[index === undefined ? previews.length - 1 : index]
        // A preview that is gone leaves a wrapper without methods.
        if (!load.model || typeof load.model.assign !== "function")
            return false
        return load.model.assign(load.ticket, sections)
    }
}
