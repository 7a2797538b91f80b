import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit

Item {
    id: stage
    width: 1200
    height: 1400

    Component { id: fakeApp; FakeApp {} }
    Component {
        id: screenComponent
        TunerStatusView {
            width: 1100
            height: 1300
        }
    }

    ScreenTestCase {
        name: "Tuner"
        when: windowShown

        function init() {
            ODAppearance.mode = 2
        }
        function make(app, extra) {
            const s = createTemporaryObject(screenComponent, stage, Object.assign({ app: app }, extra || {}))
            waitForFrame(s)
            return s
        }
        function textOf(item, name) {
            return findChild(item, name).text
        }
        function slotCard(n) {
            return { chip: "DIRECT", station: n + " · Station " + n, client: "192.168.1.30", detail: "DIRECT PLAY",
                     elapsed: "12:00", fraction: 0.5, rate: "3.0 Mb/s" }
        }
        function sameColour(a, b) {
            return Qt.colorEqual(a, b)
        }
        function press(item) {
            mouseClick(item, item.width / 2, item.height / 2)
        }
        function type(field, text) {
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Backspace)
            for (const c of text)
                keyClick(c)
        }

        function test_builtWithFreshStateAndTheGuideRefreshed() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            compare(app.tuner.calls[0], "begin")
            verify(app.tuner.sampling)
            compare(app.calls, ["refreshGuide:false"])
            compare(textOf(s, "headerTitle"), "ZU Vizuv")
            compare(textOf(s, "headerSubtitle"), "DEVICE 0012ABCD · HDTC-2US")
            compare(app.tuner.asked[0], app.clock, "the timeline date is the model's clock")
            s.destroy()
            wait(0)
            compare(app.tuner.calls[app.tuner.calls.length - 1], "end")
            verify(!app.tuner.sampling)
        }

        function test_pools_data() {
            return [
                { tag: "4 with 1 slot", count: 4, active: 1, cards: 4, tile: "1 / 4", serving: true },
                { tag: "0 tuners", count: 0, active: 0, cards: 1, tile: "0 / 0", serving: true },
                { tag: "5 slots over 4", count: 4, active: 5, cards: 4, tile: "5 / 4", serving: true },
                { tag: "8 busy", count: 8, active: 8, cards: 8, tile: "8 / 8", serving: true },
                // A stopped server's tuners offer nothing.
                { tag: "stopped", count: 4, active: 0, cards: 4, tile: "0 / 4", serving: false }
            ]
        }
        function test_pools(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.tuner.tunerCount = data.count
            app.tuner.serving = data.serving
            const slots = []
            for (let i = 0; i < data.active; ++i)
                slots.push(slotCard(101 + i))
            app.tuner.slots = slots
            const s = make(app)
            compare(findChild(s, "poolGrid").count, data.cards)
            for (let i = 0; i < data.cards; ++i) {
                const card = findChild(s, "tunerCard_" + i)
                verify(card !== null, "card " + i)
                compare(textOf(card, "tunerTitle"), "TUNER " + (i + 1))
                const busy = i < data.active
                compare(findChild(card, "tunerChip").visible, busy)
                verify(sameColour(findChild(card, "tunerDot").color, busy ? ODPalette.signalRed : ODPalette.textQuaternary))
                verify(sameColour(card.fill, busy ? ODPalette.card : ODPalette.subtleFill))
                if (busy) {
                    compare(textOf(card, "tunerStation"), (101 + i) + " · Station " + (101 + i))
                } else {
                    compare(textOf(card, "tunerAvailable"), data.serving ? "Available" : "Off the air")
                    compare(textOf(card, "tunerReady"),
                            data.serving ? "Ready for the next client" : "Start the server to take clients")
                }
            }
            compare(findChild(s, "tunerCard_" + data.cards), null)
            const tile = textOf(s, "tunersValue").replace(/<[^>]*>/g, "")
            compare(tile, data.tile)
        }

        // On a narrow card the engine's title is cut and the codecs after it stay whole.
        function test_detailKeepsItsCodecs() {
            const app = createTemporaryObject(fakeApp, stage)
            app.tuner.serving = true
            app.tuner.tunerCount = 8
            app.tuner.slots = [Object.assign(slotCard(101), { detail: "DIRECT PLAY — CLIP FOUR OF A LONG SERIES NAME",
                                                              detailTail: " (H264+AAC)" })]
            const s = make(app, { width: 806 })
            const card = findChild(s, "tunerCard_0")
            const head = findChild(card, "tunerDetail")
            const tail = findChild(card, "tunerDetailTail")
            verify(head.width < head.implicitWidth, "the title is cut: " + head.width)
            compare(tail.width, tail.implicitWidth, "the codecs are whole")
            compare(tail.text, " (H264+AAC)")
            verify(tail.mapToItem(card, 0, 0).x + tail.width <= card.width - 14, "inside the card")
        }

        // Eight tuners on the narrowest detail area wrap into rows; no card is narrower than the rule.
        function test_poolWrapsAtTheMinimumWidth_data() {
            return [{ tag: "minimum", width: 806, columns: 4 }, { tag: "wide", width: 1600, columns: 8 }]
        }
        function test_poolWrapsAtTheMinimumWidth(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.tuner.tunerCount = 8
            const slots = []
            for (let i = 0; i < 8; ++i)
                slots.push(slotCard(101 + i))
            app.tuner.slots = slots
            const s = make(app, { width: data.width })
            const grid = findChild(s, "poolGrid")
            compare(grid.columns, data.columns)
            for (let i = 0; i < 8; ++i)
                verify(findChild(s, "tunerCard_" + i).width >= TunerRules.minimumCardWidth)
            // The card after the first row starts the next one; with all eight in a row, one row.
            const last = findChild(s, "tunerCard_" + Math.min(data.columns, 7))
            compare(last.y > findChild(s, "tunerCard_0").y, data.columns < 8)
        }

        function test_serverControls() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            const restart = findChild(s, "restartButton")
            const server = findChild(s, "serverButton")
            verify(!restart.enabled, "nothing to restart while stopped")
            compare(server.text, "Start Server")
            compare(textOf(s, "servingText"), "Stopped")
            compare(findChild(s, "statusBar").rightText, "SERVER STOPPED")
            verify(!findChild(s, "servingDot").animating, "a stopped server's dot is still")
            press(server)
            compare(app.tuner.calls.slice(-1), ["startServer"])
            app.serverRunning = true
            app.tuner.serving = true
            verify(restart.enabled)
            compare(server.text, "Stop Server")
            compare(textOf(s, "servingText"), "Serving")
            compare(findChild(s, "statusBar").rightText, "ON THE AIR")
            verify(findChild(s, "servingDot").animating, "a server started while the screen shows pulses")
            press(restart)
            compare(app.tuner.calls.slice(-2), ["stopServer", "startServer"], "stop before start")
            press(findChild(s, "settingsButton"))
            compare(app.calls.slice(-1), ["openSettings"])
        }

        function test_copyButtonsShareTheMark() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            const tile = findChild(s, "addressCopy")
            const row = findChild(findChild(s, "connectionRow_0"), "connectionCopy")
            const guide = findChild(findChild(s, "connectionRow_1"), "connectionCopy")
            compare(findChild(tile, "copySymbol").symbol, "square.on.square")
            press(row)
            compare(app.tuner.calls.slice(-1), ["copy:http://192.168.1.20:5004"])
            compare(findChild(tile, "copySymbol").symbol, "checkmark", "the same address marks both")
            compare(findChild(row, "copySymbol").symbol, "checkmark")
            compare(findChild(guide, "copySymbol").symbol, "square.on.square")
            press(guide)
            compare(app.tuner.calls.slice(-1), ["copy:http://192.168.1.20:5004/xmltv.xml"])
            compare(findChild(tile, "copySymbol").symbol, "square.on.square")
            app.tuner.copied = ""
            compare(findChild(guide, "copySymbol").symbol, "square.on.square")
        }

        function test_connectionRowsFollowTheOutsideAddress() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            verify(findChild(s, "connectionRow_2") !== null)
            compare(findChild(s, "connectionRow_3"), null)
            app.tuner.commitExternalAddress("tv.example.org")
            compare(textOf(findChild(s, "connectionRow_3"), "connectionValue"), "https://tv.example.org")
            verify(textOf(s, "connectionHint").startsWith("LAN CLIENTS USE THE ADDRESSES ABOVE."))
            app.tuner.commitExternalAddress("")
            compare(findChild(s, "connectionRow_3"), null)
        }

        // The port field: Return commits, a refusal says why and shows the stored port, leaving the
        // field or Escape shows the stored port, and an unchanged port restarts nothing.
        function test_portField_data() {
            return [
                { tag: "new port", typed: "6000", key: Qt.Key_Return, shown: "6000", restarts: true, refused: false },
                { tag: "same port", typed: "+5004", key: Qt.Key_Return, shown: "+5004", restarts: false, refused: false },
                { tag: "zero", typed: "0", key: Qt.Key_Return, shown: "5004", restarts: false, refused: true },
                { tag: "too big", typed: "65536", key: Qt.Key_Return, shown: "5004", restarts: false, refused: true },
                { tag: "inner space", typed: "5 004", key: Qt.Key_Return, shown: "5004", restarts: false, refused: true },
                { tag: "escape", typed: "6000", key: Qt.Key_Escape, shown: "5004", restarts: false, refused: false },
                { tag: "blur", typed: "6000", key: Qt.Key_Tab, shown: "5004", restarts: false, refused: false }
            ]
        }
        function test_portField(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            const field = findChild(s, "portField")
            compare(field.text, "5004")
            type(field, data.typed)
            keyClick(data.key)
            if (data.key === Qt.Key_Tab)
                field.focus = false
            compare(field.text, data.shown)
            compare(app.tuner.calls.includes("stopServer"), data.restarts)
            if (data.restarts)
                compare(app.tuner.calls.slice(-2), ["stopServer", "startServer"])
            compare(findChild(s, "portRefusal").visible, data.refused)
            if (data.refused)
                verify(textOf(s, "portRefusal").includes("1 to 65535"))
        }

        // A port another program holds is refused once the check answers: the field shows the
        // stored port again, and why.
        function test_aPortInUseIsRefusedLater() {
            const app = createTemporaryObject(fakeApp, stage)
            app.tuner.heldPort = 6001
            const s = make(app)
            const field = findChild(s, "portField")
            type(field, "6001")
            keyClick(Qt.Key_Return)
            tryCompare(findChild(s, "portRefusal"), "visible", true)
            compare(textOf(s, "portRefusal"), "Port 6001 is already in use; the port stays 5004.")
            compare(field.text, "5004")
            verify(!app.tuner.calls.includes("stopServer"))
        }

        function test_privilegedPortIsKeptWithANote() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            type(findChild(s, "portField"), "80")
            keyClick(Qt.Key_Return)
            compare(app.tuner.port, 80)
            verify(findChild(s, "portNote").visible)
            verify(textOf(s, "portNote").includes("below 1024"))
            compare(textOf(s, "connectionHint"), "PLEX AND EMBY: ADD A DVR AND PASTE THE TUNER ADDRESS…")
        }

        // The address field commits on Return and on leaving it; Escape shows the stored address.
        function test_externalField_data() {
            return [
                { tag: "return", stored: "", typed: "tv.example.org", key: Qt.Key_Return, committed: "tv.example.org" },
                { tag: "blur", stored: "", typed: "tv.example.org", key: Qt.Key_Tab, committed: "tv.example.org" },
                { tag: "cleared", stored: "tv.example.org", typed: "", key: Qt.Key_Return, committed: "" },
                { tag: "spaces only", stored: "tv.example.org", typed: "  tv.example.org ", key: Qt.Key_Return, committed: null },
                { tag: "escape", stored: "tv.example.org", typed: "other.org", key: Qt.Key_Escape, committed: null }
            ]
        }
        function test_externalField(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.tuner.externalDomain = data.stored
            const s = make(app)
            const field = findChild(s, "externalField")
            compare(field.text, data.stored)
            type(field, data.typed)
            keyClick(data.key)
            if (data.key === Qt.Key_Tab || data.key === Qt.Key_Escape)
                field.focus = false
            const commits = app.tuner.calls.filter(c => c.startsWith("commitExternalAddress:"))
            compare(commits, data.committed === null ? [] : ["commitExternalAddress:" + data.committed])
            if (data.key === Qt.Key_Escape)
                compare(field.text, data.stored)
        }

        function test_gridControls() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            compare(textOf(s, "discoveryText"), "Answering on UDP 65001")
            press(findChild(s, "discoverySwitch"))
            compare(app.tuner.calls.slice(-3), ["setDiscovery:false", "stopServer", "startServer"])
            compare(textOf(s, "discoveryText"), "Off")
            verify(!findChild(s, "discoverySwitch").checked)

            const count = findChild(s, "tunerCountMenu")
            press(count)
            const countPopup = findChild(count, "menuPopup")
            tryVerify(() => countPopup.opened)
            press(findChild(countPopup.contentItem, "choice_4"))
            compare(app.tuner.calls.slice(-1), ["setTunerCount:8"])
            compare(textOf(count, "menuValue"), "8")

            const window = findChild(s, "guideWindowMenu")
            compare(textOf(window, "menuValue"), "14 days")
            press(window)
            const windowPopup = findChild(window, "menuPopup")
            tryVerify(() => windowPopup.opened)
            compare(windowPopup.contentItem.children.length - 1, 3, "3, 7 and 14 days: nothing past the guide's 14")
            press(findChild(windowPopup.contentItem, "choice_1"))
            compare(app.tuner.calls.slice(-1), ["setGuideDays:7"])
            compare(textOf(window, "menuValue"), "7 days")

            const appearance = findChild(s, "appearanceMenu")
            press(appearance)
            const appearancePopup = findChild(appearance, "menuPopup")
            tryVerify(() => appearancePopup.opened)
            press(findChild(appearancePopup.contentItem, "choice_1"))
            compare(app.calls.slice(-1), ["setAppearanceMode:light"])

            press(findChild(s, "watchSwitch"))
            compare(app.tuner.calls.slice(-1), ["setWatchFolders:false"])
            press(findChild(s, "loginSwitch"))
            compare(app.tuner.calls.slice(-1), ["setLaunchAtLogin:true"])
            verify(!app.tuner.calls.slice(-3).includes("stopServer"), "only the port and discovery restart")
            compare(textOf(s, "deviceIDText"), "0012ABCD · HDTC-2US")
            compare(textOf(s, "authenticationText"), "None — open to anyone who reaches it")
            compare(textOf(s, "engineText"), "Native engine — MP4, MOV, MKV, WebM")
        }

        function test_lineupCard() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            compare(textOf(s, "lineupRule"), "Tuner channels keep their broadcast numbers, your stations follow from 100, and imported sources from 1000.")
            const card = findChild(s, "lineupCard")
            const rule = findChild(s, "lineupRule")
            const inCard = rule.mapToItem(card, 0, 0)
            verify(inCard.x >= 14 && inCard.y >= 14, "padded like the other cards")
            const virtualField = findChild(findChild(s, "virtualBase"), "baseInput")
            type(virtualField, "0")
            keyClick(Qt.Key_Return)
            compare(virtualField.text, "1")
            type(virtualField, "ten")
            keyClick(Qt.Key_Return)
            compare(virtualField.text, "1", "a text that is not a number shows the stored base")
            const organize = findChild(s, "organizeButton")
            press(organize)
            compare(organize.text, "Organizing…")
            verify(!organize.enabled)
            verify(!findChild(s, "lineupResult").visible)
            app.tuner.finishOrganizing("2 tuner · 5 stations · 40 imported · 3 kept by hand")
            compare(organize.text, "Organize Lineup")
            compare(textOf(s, "lineupResult"), "2 tuner · 5 stations · 40 imported · 3 kept by hand")
            press(organize)
            app.tuner.finishOrganizing("Organizing failed: nothing was renumbered.")
            compare(textOf(s, "lineupResult"), "Organizing failed: nothing was renumbered.")
        }

        // After a commit, by Return or by leaving the field, the field shows the stored base: also
        // when what was typed stored nothing new (a base kept within its range).
        function test_baseFieldShowsTheStoredBase_data() {
            return [
                { tag: "below the range, at its floor", field: "virtualBase", stored: 1, typed: "-5", shows: "1" },
                { tag: "zero, at the floor", field: "virtualBase", stored: 1, typed: "0", shows: "1" },
                { tag: "below the range, left", field: "virtualBase", stored: 1, typed: "-5", shows: "1", blur: true },
                { tag: "above the range, at its ceiling", field: "externalBase", stored: 99999, typed: "100000",
                  shows: "99999" },
                { tag: "below the range", field: "virtualBase", stored: 100, typed: "-5", shows: "1" },
                { tag: "not a number", field: "externalBase", stored: 1000, typed: "ten", shows: "1000" },
                { tag: "within the range", field: "virtualBase", stored: 100, typed: "250", shows: "250" }
            ]
        }
        function test_baseFieldShowsTheStoredBase(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.tuner[data.field] = data.stored
            const s = make(app)
            const field = findChild(findChild(s, data.field), "baseInput")
            compare(field.text, String(data.stored))
            type(field, data.typed)
            if (data.blur)
                findChild(findChild(s, data.field === "virtualBase" ? "externalBase" : "virtualBase"),
                          "baseInput").forceActiveFocus()
            else
                keyClick(Qt.Key_Return)
            compare(app.tuner.calls.slice(-1), ["setLineupBase:" + (data.field === "virtualBase" ? "virtual" : "external")
                                                + ":" + data.typed])
            compare(field.text, data.shows)
            compare(String(app.tuner[data.field]), data.shows)
        }

        function test_timelineTicks() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app, { tickInterval: 50 })
            const before = app.tuner.asked.length
            app.clock = new Date(app.clock.getTime() + 15000)
            tryVerify(() => app.tuner.asked.length > before && app.tuner.asked[app.tuner.asked.length - 1].getTime() === app.clock.getTime())
            compare(textOf(s, "uptimeText"), "UP 1h 40m")
        }
    }
}
