import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit
import "guidefixture.js" as GuideFixture

// Draws the main window (empty and busy, dark and light, with the alert) and the tray panel into
// screens-tour/ in the build tree, for a person to look at. Only sizes and the colours of known
// empty spots are checked: the pixels of text depend on the renderer.
Item {
    id: stage
    width: 1600
    height: 1000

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
    Component { id: panel; TrayPanel {} }

    TestCase {
        name: "Tour"
        when: windowShown

        function busy(app, stats) {
            app.serverRunning = true
            app.stationCount = 12
            app.folderCount = 3
            app.remoteSourceCount = 2
            app.addSlot("101", "Movies")
            app.addSlot("1003", "News")
            stats.cpuPercent = 37
            stats.memoryBytes = 182 * 1024 * 1024
        }

        function shoot(item, name) {
            const image = grabImage(item)
            compare(image.width, item.width)
            compare(image.height, item.height)
            image.save(tourDirectory + "/" + name + ".png")
            return image
        }

        function test_mainWindow_data() {
            return [
                { tag: "empty-dark", mode: 2, busy: false, alert: "", canvas: "#0A0A0B", sidebar: "#0C0C0E" },
                { tag: "empty-light", mode: 1, busy: false, alert: "", canvas: "#E9E9EE", sidebar: "#DEDEE4" },
                { tag: "busy-dark", mode: 2, busy: true, alert: "", canvas: "#0A0A0B", sidebar: "#0C0C0E" },
                { tag: "busy-light", mode: 1, busy: true, alert: "", canvas: "#E9E9EE", sidebar: "#DEDEE4" },
                { tag: "alert-dark", mode: 2, busy: true, alert: "Could not start the tuner server on port 80: Permission denied", canvas: "", sidebar: "" }
            ]
        }
        function test_mainWindow(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            if (data.busy)
                busy(app, stats)
            const w = createTemporaryObject(window, stage, { app: app, stats: stats })
            w.now = new Date(app.launchedAt.getTime() + (3 * 3600 + 25 * 60) * 1000)
            if (data.alert !== "") {
                app.alerts = [data.alert]
                tryVerify(() => findChild(w, "alert").opened)
                wait(300)
            }
            waitForRendering(w)
            const image = shoot(w, "main-window-" + data.tag)
            if (data.canvas !== "") {
                // Below the screen's header, right of the sidebar: nothing but the canvas.
                compare(String(image.pixel(900, 600)).toUpperCase(), data.canvas)
                // The sidebar between the groups and the settings row.
                compare(String(image.pixel(100, 450)).toUpperCase(), data.sidebar)
            }
        }

        // The live guide, empty and busy, at the smallest window and a large one.
        function test_guide_data() {
            const cases = []
            for (const size of [{ name: "min", width: 1020, height: 620 }, { name: "large", width: 1600, height: 1000 }]) {
                for (const mode of [{ name: "dark", value: 2, canvas: "#0A0A0B" }, { name: "light", value: 1, canvas: "#E9E9EE" }]) {
                    for (const busy of [false, true])
                        cases.push({ tag: (busy ? "busy-" : "empty-") + mode.name + "-" + size.name, mode: mode.value, busy: busy,
                                     width: size.width, height: size.height, canvas: mode.canvas })
                }
            }
            return cases
        }
        function test_guide(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            if (data.busy) {
                busy(app, stats)
                GuideFixture.load(app, GuideFixture.rows())
            }
            const w = createTemporaryObject(window, stage, { app: app, stats: stats, width: data.width, height: data.height })
            w.now = new Date(app.launchedAt.getTime() + (3 * 3600 + 25 * 60) * 1000)
            w.selection = "guide"
            const screen = findChild(w, "screen_guide")
            verify(screen !== null)
            if (data.busy)
                screen.view.selectCell(3, 0)
            waitForRendering(w)
            const image = shoot(w, "guide-" + data.tag)
            // Just above the status bar, right of the sidebar's edge: the canvas.
            compare(String(image.pixel(215 + 5, data.height - 28 - 3)).toUpperCase(), data.canvas)
        }

        function test_guideRerollConfirmation() {
            ODAppearance.mode = 2
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            GuideFixture.load(app, GuideFixture.rows())
            const w = createTemporaryObject(window, stage, { app: app, stats: stats, width: 1020, height: 620 })
            w.selection = "guide"
            const popup = findChild(w, "rerollConfirmation")
            popup.open()
            tryVerify(() => popup.opened)
            waitForRendering(w)
            const image = shoot(w, "guide-reroll-confirmation-dark")
            // The dimmed canvas beside the dialog, darker than the canvas itself.
            verify(Qt.color(String(image.pixel(230, 600))).hslLightness <= Qt.color("#0A0A0B").hslLightness)
            // The dialog's own fill in the middle of its top edge.
            compare(String(image.pixel(214 + (1020 - 214) / 2, 620 / 2 - popup.height / 2 + 4)).toUpperCase(), "#141619")
        }

        function test_trayPanel_data() {
            return [
                { tag: "stopped-dark", mode: 2, running: false },
                { tag: "running-light", mode: 1, running: true }
            ]
        }
        function test_trayPanel(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            if (data.running)
                busy(app, createTemporaryObject(fakeStats, stage))
            const p = createTemporaryObject(panel, stage, { app: app })
            waitForRendering(p)
            compare(p.width, 260)
            shoot(p, "tray-panel-" + data.tag)
        }
    }
}
