import QtQuick
import Ondaro.Screens

// The Sources sheets' calls as the bridge takes them, against a store a test fills: `channels` by
// source id, `tuners` for discovery. A test sets the failures (`saveError`, `failSwitch`,
// `addError`, `takenNumbers`: numbers a station has, so that channels with them stay hidden) and
// may hold the answers until it lets them go (`answersAtOnce` false, `answer()`).
// Every call is kept in `calls` as "name:arguments".
QtObject {
    property var calls: []
    property var channels: ({})
    property var tuners: []
    property string saveError: ""
    property bool failSwitch: false
    property var takenNumbers: []
    property string addError: ""
    property bool answersAtOnce: true
    property var pending: []

    function record(call) {
        calls = calls.concat([call])
    }
    function count(prefix) {
        return calls.filter(call => call.startsWith(prefix)).length
    }
    function hold(answerNow) {
        if (answersAtOnce)
            answerNow()
        else
            pending = pending.concat([answerNow])
    }
    function answer() {
        const waiting = pending
        pending = []
        for (const answerNow of waiting)
            answerNow()
    }
    // Lets one held answer go, by its place among those held.
    function answerAt(index) {
        const answerNow = pending[index]
        pending = pending.filter((_, at) => at !== index)
        answerNow()
    }
    function stored(channelID) {
        for (const list of Object.values(channels)) {
            for (const channel of list) {
                if (channel.id === channelID)
                    return channel
            }
        }
        return null
    }

    function saveSource(requester, source, name, m3uURL, guideURL, numberBaseText, done) {
        record("saveSource:" + (source ? source.id : "new") + "|" + name + "|" + m3uURL + "|" + guideURL + "|" + numberBaseText)
        hold(() => done(saveError))
    }
    function loadChannels(requester, sourceID, list, done) {
        record("loadChannels:" + sourceID)
        const ticket = list.beginLoad()
        const copy = (channels[sourceID] || []).map(channel => Object.assign({}, channel))
        hold(() => {
            if (list.isNewestLoad(ticket))
                list.assign(copy)
            if (done)
                done()
        })
    }
    function keptHidden(channel, enabled) {
        return enabled && !channel.isEnabled && takenNumbers.includes(channel.guideNumber)
    }
    function setChannelEnabled(requester, channelID, enabled, done) {
        record("setChannelEnabled:" + channelID + "|" + enabled)
        const channel = stored(channelID)
        const refused = channel !== null && keptHidden(channel, enabled)
        if (channel && !failSwitch && !refused)
            channel.isEnabled = enabled
        const ok = !failSwitch && !refused
        hold(() => done(ok, refused ? 1 : 0))
    }
    function setAllChannelsEnabled(requester, sourceID, enabled, done) {
        record("setAllChannelsEnabled:" + sourceID + "|" + enabled)
        let refused = 0
        for (const channel of channels[sourceID] || []) {
            if (keptHidden(channel, enabled))
                ++refused
            else
                channel.isEnabled = enabled
        }
        hold(() => done(refused))
    }
    function renumberChannel(requester, channelID, number, done) {
        record("renumberChannel:" + channelID + "|" + number)
        const channel = stored(channelID)
        let taken = number.trim() === "" || !channel
        for (const list of Object.values(channels)) {
            for (const other of list) {
                if (other !== channel && other.guideNumber === number)
                    taken = true
            }
        }
        if (!taken) {
            channel.guideNumber = number
            channel.numberIsManual = true
        }
        hold(() => done(!taken))
    }
    function reloadSources() {
        record("reloadSources")
    }
    function discoverTuners(requester, done) {
        record("discoverTuners")
        const answerWith = tuners.slice()
        hold(() => done(answerWith))
    }
    function addTuner(requester, address, done) {
        record("addTuner:" + address)
        const error = addError
        hold(() => done(error))
    }
}
