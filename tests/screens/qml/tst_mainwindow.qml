import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit

Item {
    id: stage
    width: 1100
    height: 700

    Component { id: fakeApp; FakeApp {} }
    Component { id: fakeStats; FakeStats {} }
    Component {
        id: window
        MainWindow {
            width: 1100
            height: 700
            ticking: false
        }
    }

    TestCase {
        name: "MainWindow"
        when: windowShown

        // Colours as drawn: equal to within one step of eight bits per channel.
        function sameColour(a, b) {
            const x = Qt.color(a)
            const y = Qt.color(b)
            const near = (p, q) => Math.abs(p - q) <= 1 / 255
            return near(x.r, y.r) && near(x.g, y.g) && near(x.b, y.b) && near(x.a, y.a)
        }

        function init() {
            ODAppearance.mode = 2
        }

        // The calls a person's actions made: the screen shown at start asks for its guide itself.
        function userCalls(app) {
            return app.calls.filter(call => !call.startsWith("refreshGuide:"))
        }

        function make(app, stats) {
            return createTemporaryObject(window, stage, {
                app: app || createTemporaryObject(fakeApp, stage),
                stats: stats || createTemporaryObject(fakeStats, stage)
            })
        }
        function markOf(w, key) {
            return findChild(findChild(w, "item_" + key), "mark")
        }

        function test_marksFollowTheModel() {
            const app = createTemporaryObject(fakeApp, stage)
            const w = make(app)
            const dot = findChild(findChild(w, "item_onAir"), "onAirDot")
            verify(!dot.visible, "no tuner in use, no dot")
            compare(markOf(w, "tuner").text, "0/4")
            compare(markOf(w, "sources").text, "0")
            verify(!markOf(w, "onAir").visible)
            verify(!markOf(w, "guide").visible)

            app.addSlot("101", "Movies")
            verify(dot.visible)
            compare(markOf(w, "tuner").text, "1/4")

            app.folderCount = 2
            app.remoteSourceCount = 2
            app.stationCount = 7
            compare(markOf(w, "sources").text, "4", "folders and outside sources of both kinds")
            compare(markOf(w, "stations").text, "7")
        }

        function test_selectionShowsItsScreenAndLook_data() {
            return [
                { tag: "On Air", key: "onAir", title: "On Air" },
                { tag: "Guide", key: "guide", title: "Guide" },
                { tag: "Sources", key: "sources", title: "Sources" },
                { tag: "Stations", key: "stations", title: "Stations" },
                { tag: "Tuner", key: "tuner", title: "ZU Vizuv" }
            ]
        }
        function test_selectionShowsItsScreenAndLook(data) {
            const w = make()
            const item = findChild(w, "item_" + data.key)
            mouseClick(item, 150, 15)
            compare(w.selection, data.key)
            const loader = findChild(w, "screenLoader")
            compare(loader.item.objectName, "screen_" + data.key)
            compare(findChild(loader.item, "screenHeader").title, data.title)
            verify(findChild(item, "selectionBar").visible)
            verify(sameColour(findChild(item, "selectionBar").color, ODPalette.signalRedText))
            verify(sameColour(findChild(item, "selectionBackground").color, ODPalette.sidebarSelection))
            const title = findChild(item, "title")
            verify(sameColour(title.color, ODPalette.textPrimary), title.color + " " + ODPalette.textPrimary)
            for (const other of ["onAir", "guide", "sources", "stations", "tuner"]) {
                if (other !== data.key)
                    verify(!findChild(findChild(w, "item_" + other), "selectionBar").visible, other)
            }
        }

        function test_anotherItemStartsItsScreenAfresh() {
            const w = make()
            const first = findChild(w, "screenLoader").item
            mouseClick(findChild(w, "item_onAir"), 20, 15)
            compare(findChild(w, "screenLoader").item, first, "clicking the selected item changes nothing")
            mouseClick(findChild(w, "item_guide"), 20, 15)
            mouseClick(findChild(w, "item_onAir"), 20, 15)
            verify(findChild(w, "screenLoader").item !== first, "coming back builds the screen anew")
        }

        function test_footerShowsStatisticsAndUptime_data() {
            return [
                { tag: "59 s", seconds: 59, uptime: "0m" },
                { tag: "an hour", seconds: 3600, uptime: "1h 00m" },
                { tag: "a day", seconds: 86400, uptime: "1d 00h" },
                { tag: "10 days 5 hours", seconds: 10 * 86400 + 5 * 3600, uptime: "10d 05h" }
            ]
        }
        function test_footerShowsStatisticsAndUptime(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            const w = make(app, stats)
            w.now = new Date(app.launchedAt.getTime() + data.seconds * 1000)
            compare(findChild(findChild(w, "footer_UPTIME"), "value").text, data.uptime)
            compare(findChild(findChild(w, "footer_CPU"), "value").text, "0%")
            stats.cpuPercent = 153.4
            compare(findChild(findChild(w, "footer_CPU"), "value").text, "153%")
            stats.memoryBytes = 50 * 1024 * 1024
            compare(findChild(findChild(w, "footer_MEM"), "value").text, "50 MB")
        }

        function test_statisticsRunWhileTheWindowLives() {
            const stats = createTemporaryObject(fakeStats, stage)
            const w = make(undefined, stats)
            verify(stats.running)
            compare(stats.interval, 2)
            w.destroy()
            wait(0)
            verify(!stats.running, "the window's sampler stops with it")
        }

        function test_settingsRowOpensSettings() {
            const app = createTemporaryObject(fakeApp, stage)
            const w = make(app)
            compare(findChild(w, "settingsShortcut").text, "Ctrl+,")
            mouseClick(findChild(w, "settingsRow"))
            compare(userCalls(app), ["openSettings"])
        }

        // Every error in line is shown in turn; OK, Return and Escape each drop the one shown.
        function test_alertShowsEveryErrorInOrder() {
            const app = createTemporaryObject(fakeApp, stage)
            const w = make(app)
            const alert = findChild(w, "alert")
            verify(!alert.visible)
            app.alerts = ["Could not add folder: gone", "Could not save ffmpeg location: denied",
                          "Could not start the tuner server on port 80: denied"]
            tryVerify(() => alert.opened)
            compare(findChild(w, "alertMessage").text, "Could not add folder: gone")
            // A card around the title, the text and OK, centred on the window.
            const card = findChild(w, "alertCard")
            compare(card.width, 360)
            verify(card.height > 100, "the card is " + card.height + " high")
            const box = card.mapToItem(w, 0, 0)
            fuzzyCompare(box.x + card.width / 2, w.width / 2, 1)
            fuzzyCompare(box.y + card.height / 2, w.height / 2, 1)
            for (const name of ["alertTitle", "alertMessage", "alertOK"]) {
                const part = findChild(w, name)
                const at = part.mapToItem(card, 0, 0)
                verify(at.x >= 20 && at.y >= 20 && at.x + part.width <= card.width - 20
                       && at.y + part.height <= card.height - 20, name + " lies inside the card's padding")
            }
            mouseClick(findChild(w, "alertOK"))
            tryVerify(() => alert.opened && findChild(w, "alertMessage").text.startsWith("Could not save"))
            keyClick(Qt.Key_Return)
            tryVerify(() => alert.opened && findChild(w, "alertMessage").text.startsWith("Could not start"))
            keyClick(Qt.Key_Escape)
            tryVerify(() => !alert.visible)
            compare(userCalls(app), ["dismissAlert", "dismissAlert", "dismissAlert"])
            compare(app.alertText, "")
        }
    }
}
