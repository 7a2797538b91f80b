import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit

Item {
    id: stage
    width: 1100
    height: 900

    Component { id: fakeApp; FakeApp {} }
    Component {
        id: screenComponent
        OnAirView {
            width: 900
            height: 900
        }
    }

    ScreenTestCase {
        name: "OnAir"
        when: windowShown

        function sameColour(a, b) {
            const x = Qt.color(a)
            const y = Qt.color(b)
            const near = (p, q) => Math.abs(p - q) <= 1 / 255
            return near(x.r, y.r) && near(x.g, y.g) && near(x.b, y.b) && near(x.a, y.a)
        }

        function init() {
            ODAppearance.mode = 2
        }

        function make(app) {
            const s = createTemporaryObject(screenComponent, stage, { app: app })
            waitForFrame(s)
            return s
        }
        function textOf(item, name) {
            return findChild(item, name).text
        }
        // A card that started `before` seconds ago and ends `after` seconds on, on the fake's clock.
        function airing(app, before, after, extra) {
            const now = app.clock.getTime()
            return Object.assign({ number: "101", name: "Movies", idle: true, title: "Bullitt",
                                   detail: "Movies  ·  1968  ·  8:00 PM – 10:00 PM",
                                   start: new Date(now - before * 1000), end: new Date(now + after * 1000) },
                                 extra || {})
        }

        function test_emptyModel() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            compare(textOf(s, "headerTitle"), "On Air")
            compare(textOf(s, "broadcastingText"), "OFF THE AIR · 0 STATIONS · 0 TUNED IN")
            compare(findChild(s, "body").count, 0, "no cards and no placeholder")
            compare(findChild(s, "card_0"), null)
            compare(textOf(findChild(s, "nextUp_0"), "nextTitle"), "Nothing scheduled")
            compare(textOf(findChild(s, "nextUp_0"), "nextTime"), "—")
            verify(!findChild(findChild(s, "nextUp_0"), "nextDetail").visible)
            compare(textOf(s, "tunersText"), "TUNERS · 0 OF 4 IN USE")
            for (let i = 0; i < 4; ++i) {
                const tile = findChild(s, "tile_" + i)
                compare(textOf(tile, "tileTitle"), "Tuner " + (i + 1))
                compare(textOf(tile, "tileMode"), "OFF THE AIR", "a stopped server offers no tuner")
                verify(sameColour(findChild(tile, "tileDot").color, ODPalette.textQuaternary))
            }
            compare(findChild(s, "tile_4"), null)
            compare(textOf(findChild(s, "activityLine_0"), "activityMessage"),
                    "Nothing yet — tunes, scans and source refreshes land here.")
            verify(!findChild(s, "activityRule_0").visible, "one line: no rule")
            compare(textOf(s, "outputValue"), "—")
            verify(sameColour(findChild(s, "outputValue").color, ODPalette.textTertiary))
            verify(!findChild(s, "outputUnit").visible)
            compare(app.guideRefreshes, 1, "the guide is brought up to date when the screen is shown")
            compare(app.guideRequester, s, "for this screen, so that a late answer is dropped")
        }

        function test_statusBarFollowsTheServer_data() {
            return [
                { tag: "stopped", serving: false, left: "TUNER STOPPED · 192.168.1.20:5004", right: "SERVER STOPPED" },
                { tag: "serving", serving: true, left: "TUNER SERVING · 192.168.1.20:5004", right: "ON THE AIR" }
            ]
        }
        function test_statusBarFollowsTheServer(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.values = { serving: data.serving, statusText: data.left, statusRight: data.right }
            const s = make(app)
            const bar = findChild(s, "statusBar")
            compare(textOf(bar, "statusLeft"), data.left)
            compare(textOf(bar, "statusRight"), data.right)
            verify(sameColour(findChild(bar, "statusDot").color,
                              data.serving ? ODPalette.signalRedText : ODPalette.textQuaternary))
            compare(bar.y + bar.height, s.height, "at the foot of the screen")
            // The section's dot: red and breathing only while the server answers.
            const dot = findChild(s, "broadcastingDot")
            verify(sameColour(dot.color, data.serving ? ODPalette.signalRedText : ODPalette.textQuaternary))
            compare(dot.animating, data.serving)
        }

        // A server started while the screen shows brings the dot to life; stopping it stills it.
        function test_broadcastingDotFollowsTheServerWhileShown() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            const dot = findChild(s, "broadcastingDot")
            verify(!dot.animating)
            app.onAir.values = { serving: true }
            app.onAir.revision += 1
            tryVerify(() => dot.animating)
            verify(sameColour(dot.color, ODPalette.signalRedText))
            app.onAir.values = { serving: false }
            app.onAir.revision += 1
            tryVerify(() => !dot.animating)
            compare(dot.opacity, 1)
        }

        // Past an hour both time columns hold their whole text, and every card's bar keeps the same
        // place.
        function test_timesPastAnHourAreNotClipped() {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.cards = [airing(app, 3723, 3723), airing(app, 65, 30, { number: "102" }),
                               airing(app, 36000, 20, { number: "103" }), airing(app, 60, 60, { number: "104" })]
            const s = make(app)
            const expected = [["1:02:03", "−1:02:03"], ["01:05", "−00:30"], ["10:00:00", "−00:20"]]
            const bars = []
            for (let i = 0; i < expected.length; ++i) {
                const card = findChild(s, "card_" + i)
                const elapsed = findChild(card, "cardElapsed")
                const remaining = findChild(card, "cardRemaining")
                compare(elapsed.text, expected[i][0])
                compare(remaining.text, expected[i][1])
                verify(elapsed.width >= elapsed.implicitWidth, elapsed.text + " fits " + elapsed.width)
                verify(remaining.width >= remaining.implicitWidth, remaining.text + " fits " + remaining.width)
                verify(elapsed.width >= 44 && remaining.width >= 48)
                const bar = findChild(card, "cardProgress")
                bars.push([bar.mapToItem(card, 0, 0).x, bar.width])
            }
            compare(bars[1], bars[0])
            compare(bars[2], bars[0])
        }

        function test_shortTimesKeepTheirColumns() {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.cards = [airing(app, 425, 300)]
            const s = make(app)
            const card = findChild(s, "card_0")
            compare(findChild(card, "cardElapsed").width, 44)
            compare(findChild(card, "cardRemaining").width, 48)
        }

        // The content moves on at the 15-s tick, not before, with the clock's new time.
        function test_theTickAfterTheClockMoves() {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.cards = [airing(app, 600, 1200)]
            const s = make(app)
            const timer = findChild(s, "tickTimer")
            compare(timer.interval, 15000)
            verify(timer.running && timer.repeat)
            const card = findChild(s, "card_0")
            compare(textOf(card, "cardElapsed"), "10:00")
            fuzzyCompare(findChild(card, "cardProgress").fraction, 1 / 3, 1e-9)

            app.clock = new Date(app.clock.getTime() + 90 * 1000)
            compare(textOf(card, "cardElapsed"), "10:00", "nothing moves between ticks")
            timer.triggered()
            compare(s.displayDate.getTime(), app.clock.getTime())
            compare(textOf(card, "cardElapsed"), "11:30")
            compare(textOf(card, "cardRemaining"), "−18:30")
            fuzzyCompare(findChild(card, "cardProgress").fraction, 690 / 1800, 1e-9)
            compare(app.onAir.asked[app.onAir.asked.length - 1].getTime(), app.clock.getTime())
        }

        function test_idleAndTunedCards() {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.cards = [
                airing(app, 60, 60),
                airing(app, 60, 60, { number: "1003", name: "News", idle: false, title: "Evening News", detail: "IPTV",
                                      clientAddress: "192.168.1.30", mode: "DIRECT PLAY · 4.2 Mb/s" }),
                { number: "104", name: "Empty", idle: true, title: "Empty", detail: "manual playlist" }
            ]
            const s = make(app)
            const idle = findChild(s, "card_0")
            const tuned = findChild(s, "card_1")
            const none = findChild(s, "card_2")
            compare(textOf(idle, "cardName"), "MOVIES")
            verify(!findChild(idle, "cardPill").visible)
            compare(textOf(idle, "cardClient"), "No clients tuned")
            compare(textOf(idle, "cardMode"), "SCHEDULE RUNNING")
            verify(sameColour(findChild(idle, "cardProgress").fill, ODPalette.textTertiary))
            verify(sameColour(findChild(idle, "cardFill").color, ODPalette.subtleFill))
            verify(findChild(tuned, "cardPill").visible)
            compare(textOf(tuned, "cardClient"), "192.168.1.30")
            // With room for both, the client column shows in full beside the title.
            for (const name of ["cardClient", "cardTitle"]) {
                const part = findChild(tuned, name)
                verify(part.width >= part.implicitWidth && part.implicitWidth > 0, name + " " + part.width)
            }
            compare(textOf(tuned, "cardMode"), "DIRECT PLAY · 4.2 Mb/s")
            verify(sameColour(findChild(tuned, "cardProgress").fill, ODPalette.signalRed))
            verify(sameColour(findChild(tuned, "cardFill").color, ODPalette.card))
            compare(textOf(none, "cardElapsed"), "—")
            compare(textOf(none, "cardRemaining"), "")
            compare(findChild(none, "cardProgress").fraction, 0)
            compare(textOf(none, "cardDetail"), "manual playlist")
            // Two columns of 80-high cards, 9 apart.
            compare(idle.height, 80)
            compare(tuned.mapToItem(s, 0, 0).y, idle.mapToItem(s, 0, 0).y)
            compare(tuned.mapToItem(s, 0, 0).x - idle.mapToItem(s, 0, 0).x, idle.width + 9)
            compare(none.mapToItem(s, 0, 0).y - idle.mapToItem(s, 0, 0).y, 89)
        }

        // Two cards in a row, the first as the case gives it: the title column takes the width it
        // wants first, the client column gives it up (its address shortened in the middle, its
        // mode at its end) but never goes while the card is wider than its fixed columns, and the
        // detail line cuts what comes before its times. 966 is the screen at the window's default
        // size (1180), 806 at its smallest (1020).
        function test_theTitleColumnTakesTheWidthFirst_data() {
            const tuned = { idle: false, clientAddress: "127.0.0.1", mode: "DIRECT PLAY · 0.1 Mb/s" }
            const harbour = Object.assign({}, tuned, { title: "Harbour", detail: "Channel 2  ·  1979  ·  6:53 AM – 6:53 PM",
                                                        detailLead: "Channel 2  ·  1979  ·  ", detailTime: "6:53 AM – 6:53 PM" })
            return [
                { tag: "an ordinary title at the default size", width: 966, card: harbour,
                  whole: ["cardTitle", "cardDetail", "cardDetailTime", "cardClient"], cut: ["cardMode"] },
                { tag: "an ordinary title at the smallest size", width: 806, card: harbour,
                  whole: ["cardTitle", "cardDetailTime"], cut: ["cardDetail", "cardClient", "cardMode"] },
                { tag: "a long title", width: 966,
                  card: Object.assign({}, tuned, { title: "The Extraordinarily Long Adventures of Captain Marvelous",
                                                   detail: "Marvelous  ·  10:30 AM – 11:40 AM", detailLead: "Marvelous  ·  ",
                                                   detailTime: "10:30 AM – 11:40 AM", clientAddress: "192.168.100.200" }),
                  whole: ["cardDetailTime"], cut: ["cardTitle", "cardClient", "cardMode"] },
                { tag: "a long address", width: 966,
                  card: Object.assign({}, tuned, { title: "Long Programme", detail: "Movies  ·  8:00 PM – 10:00 PM",
                                                   detailLead: "Movies  ·  ", detailTime: "8:00 PM – 10:00 PM",
                                                   clientAddress: "fe80::1c2a:44ff:fe19:7a01%en0" }),
                  whole: ["cardTitle", "cardDetail", "cardDetailTime"], cut: ["cardClient", "cardMode"] },
                { tag: "an idle card at the default size", width: 966,
                  card: { title: "The Long Night", detail: "Night Shift  ·  S02E03  ·  7:50 PM – 8:20 PM" },
                  whole: ["cardTitle", "cardDetail"], cut: ["cardClient", "cardMode"] }
            ]
        }
        function test_theTitleColumnTakesTheWidthFirst(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.cards = [airing(app, 60, 60, Object.assign({ number: "101", name: "Movies" }, data.card)),
                               airing(app, 60, 60, { number: "102" })]
            const s = createTemporaryObject(screenComponent, stage, { app: app, width: data.width })
            waitForFrame(s)
            const card = findChild(s, "card_0")
            compare(card.width, (data.width - 44 - 9) / 2, "two cards in the row")
            const part = name => findChild(card, name)
            const left = name => part(name).mapToItem(card, 0, 0).x
            for (const name of data.whole)
                verify(part(name).implicitWidth > 0 && part(name).width >= part(name).implicitWidth,
                       name + " \"" + part(name).text + "\" is cut to " + part(name).width + " of " + part(name).implicitWidth)
            for (const name of data.cut)
                verify(part(name).width < part(name).implicitWidth, name + " \"" + part(name).text + "\" is whole")
            for (const name of ["cardClient", "cardMode"]) {
                verify(part(name).width >= 24, name + " keeps a letter or two: " + part(name).width)
                verify(left(name) + part(name).width <= card.width - 15 + 0.5, name + " stays inside the card")
            }
            compare(part("cardClient").elide, data.card.idle === false ? Text.ElideMiddle : Text.ElideRight)
            compare(part("cardMode").elide, Text.ElideRight)
            const titleEnd = left("cardTitle") + part("cardTitle").width + (part("cardPill").visible ? 8 + part("cardPill").width : 0)
            verify(titleEnd <= left("cardClient") - 14 + 0.5, "the title row stays clear of the client column")
            verify(left("cardDetailTime") + part("cardDetailTime").width <= left("cardMode") - 14 + 0.5,
                   "the detail line stays clear of the client column")
        }

        // A card alone in its row takes the row.
        function test_aCardAloneTakesTheRow() {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.cards = [airing(app, 60, 60, { number: "102" }), airing(app, 60, 60, { number: "101" }),
                               airing(app, 60, 60, { number: "103", title: "The Long Goodbye",
                                                     detail: "Classics  ·  1973  ·  7:15 PM – 9:09 PM" })]
            const s = createTemporaryObject(screenComponent, stage, { app: app, width: 966 })
            waitForFrame(s)
            const alone = findChild(s, "card_2")
            compare(alone.width, 966 - 44)
            const detail = findChild(alone, "cardDetail")
            verify(detail.width >= detail.implicitWidth)
            for (const name of ["cardClient", "cardMode"]) {
                const part = findChild(alone, name)
                verify(part.width >= part.implicitWidth, name + " is whole beside a short title")
            }
        }

        function test_tilesInAtMostFourColumns() {
            const app = createTemporaryObject(fakeApp, stage)
            const tiles = [{ title: "Tuner 1 · 101", mode: "TRANSCODE", busy: true }]
            for (let i = 2; i <= 6; ++i)
                tiles.push({ title: "Tuner " + i, mode: "AVAILABLE", busy: false })
            app.onAir.values = { tiles: tiles, tileColumns: 4, tunersText: "TUNERS · 1 OF 6 IN USE" }
            const s = make(app)
            const first = findChild(s, "tile_0")
            const fifth = findChild(s, "tile_4")
            compare(fifth.x, first.x, "a row of four, then a row of two")
            compare(fifth.y, first.y + first.height + 12)
            compare(findChild(s, "tile_3").x, 3 * (first.width + 12))
            verify(sameColour(findChild(first, "tileDot").color, ODPalette.signalRed))
            verify(sameColour(findChild(first, "cardFill").color, ODPalette.card))
            compare(textOf(first, "tileTitle"), "Tuner 1 · 101")
        }

        function test_activityShowsItsLines_data() {
            const six = []
            for (let i = 0; i < 6; ++i)
                six.push({ time: "20:0" + i + ":00", kind: i % 2 ? "TUNE" : "SCAN", emphasized: i % 2 === 1, message: "entry " + i })
            return [
                { tag: "one", lines: six.slice(0, 1), rules: 0 },
                { tag: "six", lines: six, rules: 5 }
            ]
        }
        function test_activityShowsItsLines(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.values = { activity: data.lines }
            const s = make(app)
            let rules = 0
            for (let i = 0; i < data.lines.length; ++i) {
                const line = findChild(s, "activityLine_" + i)
                compare(textOf(line, "activityTime"), data.lines[i].time)
                compare(textOf(line, "activityMessage"), data.lines[i].message)
                const kind = findChild(line, "activityKind")
                compare(kind.text, data.lines[i].kind)
                verify(sameColour(kind.color, data.lines[i].emphasized ? ODPalette.signalRed : ODPalette.textTertiary))
                compare(line.height, 24)
                rules += findChild(s, "activityRule_" + i).visible ? 1 : 0
            }
            compare(rules, data.rules)
        }

        function test_kpiValues() {
            const app = createTemporaryObject(fakeApp, stage)
            app.onAir.values = { tuned: 5, tuners: 4, freeCaption: "0 free", output: "5.7", transcoding: "1",
                                 directCaption: "4 direct play", scheduleValue: "1d", scheduleCaption: "rolls to Dec 11" }
            const s = make(app)
            const tuners = findChild(s, "kpi_tuners")
            verify(textOf(tuners, "kpiValue").startsWith("5<font"), textOf(tuners, "kpiValue"))
            compare(textOf(tuners, "kpiCaption"), "0 free")
            compare(textOf(s, "outputValue"), "5.7")
            verify(findChild(s, "outputUnit").visible)
            compare(textOf(findChild(s, "kpi_transcoding"), "kpiValue"), "1")
            compare(textOf(findChild(s, "kpi_transcoding"), "kpiCaption"), "4 direct play")
            compare(textOf(s, "scheduleValue"), "1d")
            compare(textOf(findChild(s, "kpi_schedule"), "kpiCaption"), "rolls to Dec 11")
            compare(findChild(s, "kpiStrip").height, 76)
        }

        function test_headerSettingsAndClock() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            compare(textOf(s, "headerClock"), "21:40:00")
            const settings = findChild(s, "settingsButton")
            compare(settings.toolTipText, "Settings")
            mouseClick(settings)
            compare(app.calls.filter(call => !call.startsWith("refreshGuide:")), ["openSettings"])
        }
    }
}
