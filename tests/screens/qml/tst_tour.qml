import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit
import "guidefixture.js" as GuideFixture
import "sourcesfixture.js" as SourcesFixture

// Draws the main window (empty and busy, dark and light, with the alert), the On Air screen, the
// live guide, the Stations screen (empty and busy, dark and light, at the smallest window size and
// a large one; the stations' picker and removal confirmation), the station settings pane, the
// Sources screen and its sheets, the Tuner screen, the settings window and the tray panel into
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
    // Station settings pane.
    Component { id: stationPane; StationSettingsPane { width: 296 } }
    // The settings window.
    Component { id: settingsWindow; SettingsView {} }
    // The Sources screen's sheets, over the canvas in the middle of the stage.
    Component {
        id: sheetBackdrop
        Rectangle {
            x: (stage.width - width) / 2
            y: (stage.height - height) / 2
            width: 760
            height: 620
            color: ODPalette.canvas
        }
    }
    Component { id: sourceSheet; AddRemoteSourceSheet {} }
    Component { id: channelsSheet; RemoteChannelsSheet {} }
    Component { id: tunerSheet; AddHDHomeRunSheet {} }

    ScreenTestCase {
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
            waitForFrame(w)
            const image = shoot(w, "main-window-" + data.tag)
            if (data.canvas !== "") {
                // Below the screen's header, right of the sidebar: nothing but the canvas.
                compare(String(image.pixel(900, 600)).toUpperCase(), data.canvas)
                // The sidebar between the groups and the settings row.
                compare(String(image.pixel(100, 450)).toUpperCase(), data.sidebar)
            }
        }

        // On Air with six stations, two of them watched, past an hour into a long film.
        function busyOnAir(app) {
            const now = app.clock.getTime()
            const minutes = m => new Date(now + m * 60 * 1000)
            app.serverRunning = true
            app.addSlot("101", "Movies")
            app.addSlot("1003", "News")
            app.onAir.cards = [
                { number: "101", name: "Movies", idle: false, title: "Lawrence of Arabia",
                  detail: "Movies  ·  1962  ·  6:57 PM – 10:45 PM", start: minutes(-62.05), end: minutes(165),
                  clientAddress: "192.168.1.30", mode: "TRANSCODE · 6.1 Mb/s" },
                { number: "102", name: "Night Shift", idle: true, title: "The Long Night",
                  detail: "Night Shift  ·  S02E03  ·  7:50 PM – 8:20 PM", start: minutes(-10), end: minutes(20) },
                { number: "103", name: "Classics", idle: true, title: "Bullitt",
                  detail: "Classics  ·  1968  ·  7:15 PM – 9:09 PM", start: minutes(-45), end: minutes(69) },
                { number: "104", name: "Cartoons", idle: true, title: "Cartoons", detail: "smart station" },
                { number: "105", name: "Documentaries", idle: true, title: "Planet of the Whales and Other Very Long Titles",
                  detail: "Documentaries  ·  2019  ·  7:30 PM – 8:30 PM", start: minutes(-30), end: minutes(30) },
                { number: "1003", name: "News", idle: false, title: "Evening Headlines",
                  detail: "IPTV  ·  8:00 PM – 9:00 PM", start: minutes(0), end: minutes(60),
                  clientAddress: "fe80::1c2a:44ff:fe19:7a01%en0", mode: "DIRECT PLAY · 4.2 Mb/s" }
            ]
            const activity = [
                { time: "20:00:04", kind: "TUNE", emphasized: true, message: "192.168.1.31 tuned 1003 News" },
                { time: "19:58:40", kind: "TUNE", emphasized: true, message: "192.168.1.30 tuned 101 Movies" },
                { time: "19:40:12", kind: "END", emphasized: false, message: "192.168.1.30 released 102 Night Shift after 12m 04s" },
                { time: "19:30:00", kind: "SCAN", emphasized: false, message: "Scanned Films: 412 items" },
                { time: "19:29:58", kind: "SOURCE", emphasized: false, message: "Refreshed IPTV: 120 channels" },
                { time: "19:29:51", kind: "SERVER", emphasized: false, message: "Tuner serving on port 5004" }
            ]
            const tiles = [
                { title: "Tuner 1 · 101", mode: "TRANSCODE · 6.1 Mb/s", busy: true },
                { title: "Tuner 2 · 1003", mode: "DIRECT PLAY · 4.2 Mb/s", busy: true },
                { title: "Tuner 3", mode: "AVAILABLE", busy: false },
                { title: "Tuner 4", mode: "AVAILABLE", busy: false },
                { title: "Tuner 5", mode: "AVAILABLE", busy: false },
                { title: "Tuner 6", mode: "AVAILABLE", busy: false }
            ]
            app.onAir.values = {
                stationCount: 5, tuned: 2, tuners: 6, broadcasting: "BROADCASTING · 5 STATIONS · 2 TUNED IN",
                freeCaption: "4 free", output: "10.3", transcoding: "1", directCaption: "1 direct play",
                nextUp: [{ time: "8:20 PM", number: "102", title: "Night Shift", detail: "S02E04 · The Morning After" },
                         { time: "8:30 PM", number: "105", title: "Deep Blue", detail: "2003" }],
                tunersText: "TUNERS · 2 OF 6 IN USE", tileColumns: 4, tiles: tiles, activity: activity,
                statusText: "TUNER SERVING · 192.168.1.20:5004", statusRight: "ON THE AIR", serving: true
            }
        }

        function test_onAir_data() {
            return [
                { tag: "empty-dark-min", mode: 2, busy: false, width: 1020, height: 620 },
                { tag: "empty-light-min", mode: 1, busy: false, width: 1020, height: 620 },
                { tag: "busy-dark-min", mode: 2, busy: true, width: 1020, height: 620 },
                { tag: "busy-light-min", mode: 1, busy: true, width: 1020, height: 620 },
                { tag: "busy-dark-default", mode: 2, busy: true, width: 1180, height: 720 },
                { tag: "busy-dark-large", mode: 2, busy: true, width: 1600, height: 1000 },
                { tag: "busy-light-large", mode: 1, busy: true, width: 1600, height: 1000 }
            ]
        }
        function test_onAir(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            if (data.busy) {
                busy(app, stats)
                busyOnAir(app)
            }
            const w = createTemporaryObject(window, stage, { app: app, stats: stats, width: data.width, height: data.height })
            w.now = new Date(app.launchedAt.getTime() + (3 * 3600 + 25 * 60) * 1000)
            waitForFrame(w)
            const image = shoot(w, "on-air-" + data.tag)
            // The status bar's foot row and the canvas right of the sidebar stay as drawn.
            compare(String(image.pixel(data.width - 5, 200)).toUpperCase(), data.mode === 2 ? "#0A0A0B" : "#E9E9EE")
        }

        function test_alertCard_data() {
            return [
                { tag: "dark", mode: 2 },
                { tag: "light", mode: 1 }
            ]
        }
        function test_alertCard(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            const w = createTemporaryObject(window, stage, { app: app, stats: stats, width: 1020, height: 620 })
            w.now = new Date(app.launchedAt.getTime() + 25 * 60 * 1000)
            app.alerts = ["Could not add folder: /media/films is already in the library, or inside a folder that is"]
            tryVerify(() => findChild(w, "alert").opened)
            wait(300)
            waitForFrame(w)
            const card = findChild(w, "alertCard")
            const image = shoot(w, "alert-card-" + data.tag)
            // Inside the card, below its text: the card's own fill.
            const inside = card.mapToItem(w, 8, card.height / 2)
            compare(String(image.pixel(inside.x, inside.y)).toUpperCase(), data.mode === 2 ? "#141619" : "#FFFFFF")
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
            waitForFrame(w)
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
            waitForFrame(w)
            const image = shoot(w, "guide-reroll-confirmation-dark")
            // The dimmed canvas beside the dialog, darker than the canvas itself.
            verify(Qt.color(String(image.pixel(230, 600))).hslLightness <= Qt.color("#0A0A0B").hslLightness)
            // The dialog's own fill in the middle of its top edge.
            compare(String(image.pixel(214 + (1020 - 214) / 2, 620 / 2 - popup.height / 2 + 4)).toUpperCase(), "#141619")
        }

        // Stations: the list and the workbench (empty and busy, dark and light, at the smallest
        // window and a large one), the media picker and the removal confirmation.
        function stationsFixture(app) {
            const item = (id, title, extra) => Object.assign({ id: id, title: title, relativePath: "Films/" + title + ".mkv",
                                                                probeStatus: "ok", duration: 5400 + id * 61, videoCodec: "h264",
                                                                height: 1080 }, extra || {})
            const episode = (id, show, season, number, title) =>
                item(id, title, { showTitle: show, seasonNumber: season, episodeNumber: number, duration: 1500 + id,
                                  relativePath: show + "/Season " + season + "/" + show + " S0" + season + "E0" + number + ".mkv" })
            const library = [item(1, "Harbour", { year: 1979 }), item(2, "Bullitt", { year: 1968 }),
                             item(3, "The Long Goodbye", { year: 1973, probeStatus: "failed" }),
                             item(4, "Untitled Home Video", { duration: 0 }), item(5, "Le Samouraï", { year: 1967, videoCodec: "hevc", height: 2160 })]
            for (let s = 1; s <= 5; ++s) {
                for (let e = 1; e <= 3; ++e)
                    library.push(episode(10 * s + e, "Night Shift", s, e, "Episode " + e))
            }
            app.serverRunning = true
            app.stationList.setStations([
                { id: 1, guideNumber: "101", name: "Classics of the Late Night Cinema", orderingMode: "shuffle" },
                { id: 2, guideNumber: "102", name: "Night Shift" },
                { id: 3, guideNumber: "103", name: "Cartoons", isSmart: true, hasSmartRules: true,
                  rulesJSON: "{\"kind\":\"tv\",\"series\":[],\"keywords\":\"\",\"sortBy\":\"series\"}" },
                { id: 4, guideNumber: "1004", name: "Archive", isEnabled: false }
            ])
            app.stationList.tuned = { "101": 2 }
            app.stationList.airing = { "101": 2 }
            app.stationList.cycles = { 1: "1d 2h 5m" }
            app.stationList.library = library
            const playlist = library.slice()
            app.stationList.playlists = { 1: playlist.map((it, i) => ({ id: 100 + i, mediaItem: it })) }
        }
        function openStations(data, busy) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            if (busy)
                stationsFixture(app)
            const w = createTemporaryObject(window, stage, { app: app, stats: stats, width: data.width, height: data.height })
            w.selection = "stations"
            const screen = findChild(w, "screen_stations")
            verify(screen !== null)
            return w
        }
        function test_stations_data() {
            const cases = []
            for (const size of [{ name: "min", width: 1020, height: 620 }, { name: "default", width: 1180, height: 720 },
                                { name: "large", width: 1600, height: 1000 }]) {
                for (const mode of [{ name: "dark", value: 2, canvas: "#0A0A0B" }, { name: "light", value: 1, canvas: "#E9E9EE" }]) {
                    for (const busy of [false, true])
                        cases.push({ tag: (busy ? "busy-" : "empty-") + mode.name + "-" + size.name, mode: mode.value, busy: busy,
                                     width: size.width, height: size.height, canvas: mode.canvas })
                }
            }
            return cases
        }
        // Station settings pane: both tabs, dark and light, at the smallest window's height and a
        // large one; the guide preview over two and a half days of fixture rows.
        function test_stationSettings_data() {
            const cases = []
            for (const size of [{ name: "min", height: 560 }, { name: "large", height: 940 }]) {
                for (const mode of [{ name: "dark", value: 2, canvas: "#0A0A0B" }, { name: "light", value: 1, canvas: "#E9E9EE" }]) {
                    for (const tab of ["settings", "guide"])
                        cases.push({ tag: tab + "-" + mode.name + "-" + size.name, tab: tab, mode: mode.value,
                                     height: size.height, canvas: mode.canvas })
                }
            }
            return cases
        }
        function test_stations(data) {
            const w = openStations(data, data.busy)
            if (data.busy) {
                const bench = findChild(w, "stationWorkbench")
                tryCompare(findChild(bench, "footerCount"), "text", "20 OF 20 ITEMS")
                findChild(bench, "playlistData").click(101, false)
                findChild(bench, "playlistData").click(103, true)
            }
            waitForFrame(w)
            const image = shoot(w, "stations-" + data.tag)
            // The canvas under the header, right of the sidebar and of the station column.
            if (!data.busy)
                compare(String(image.pixel(214 + 176 + 20, 200)).toUpperCase(), data.canvas)
        }
        function test_stationsSheets_data() {
            return [
                { tag: "dark", mode: 2, width: 1020, height: 620, card: "#141619" },
                { tag: "light", mode: 1, width: 1020, height: 620, card: "#FFFFFF" }
            ]
        }
        function test_stationsSheets(data) {
            const w = openStations(data, true)
            const bench = findChild(w, "stationWorkbench")
            tryCompare(findChild(bench, "footerCount"), "text", "20 OF 20 ITEMS")
            const picker = findChild(bench, "mediaPicker")
            picker.open()
            tryVerify(() => picker.opened)
            const body = picker.contentItem.item
            tryCompare(findChild(body, "pickerData"), "passCount", 1)
            findChild(body, "pickerData").toggleGroup("Night Shift")
            findChild(body, "pickerData").selectAllEpisodes("Night Shift")
            wait(300)
            waitForFrame(w)
            shoot(w, "stations-picker-" + data.tag)
            findChild(body, "pickerData").tab = "all"
            findChild(body, "pickerData").click(1, 0)
            waitForFrame(w)
            shoot(w, "stations-picker-all-" + data.tag)
            picker.close()
            tryVerify(() => !picker.visible)

            findChild(bench, "playlistData").click(101, false)
            findChild(bench, "playlistData").click(102, true)
            findChild(bench, "playlistData").click(104, true)
            bench.askRemoval(findChild(bench, "playlistData").selectedIDs())
            const dialog = findChild(bench, "removeDialog")
            tryVerify(() => dialog.opened)
            wait(300)
            waitForFrame(w)
            const image = shoot(w, "stations-remove-confirmation-" + data.tag)
            const card = findChild(dialog, "confirmCard")
            const inside = card.mapToItem(w, 8, card.height / 2)
            compare(String(image.pixel(inside.x, inside.y)).toUpperCase(), data.card)
            dialog.close()
        }
        // Sources: empty, busy and failing, then both removal questions, dark and light, at the
        // smallest window size and a large one.
        function test_sources_data() {
            const cases = []
            for (const size of [{ name: "min", width: 1020, height: 620 }, { name: "large", width: 1600, height: 1000 }]) {
                for (const mode of [{ name: "dark", value: 2, canvas: "#0A0A0B" }, { name: "light", value: 1, canvas: "#E9E9EE" }]) {
                    for (const look of ["empty", "busy", "failing"])
                        cases.push({ tag: look + "-" + mode.name + "-" + size.name, look: look, mode: mode.value,
                                     width: size.width, height: size.height, canvas: mode.canvas, ask: "" })
                }
            }
            for (const mode of [{ name: "dark", value: 2, canvas: "#0A0A0B" }, { name: "light", value: 1, canvas: "#E9E9EE" }]) {
                cases.push({ tag: "remove-folder-" + mode.name, look: "failing", mode: mode.value, width: 1020, height: 620,
                             canvas: mode.canvas, ask: "folder" })
                cases.push({ tag: "remove-source-" + mode.name, look: "failing", mode: mode.value, width: 1020, height: 620,
                             canvas: mode.canvas, ask: "source" })
            }
            return cases
        }
        function test_sources(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            if (data.look !== "empty") {
                busy(app, stats)
                SourcesFixture.busy(app, data.look === "failing")
            }
            const w = createTemporaryObject(window, stage, { app: app, stats: stats, width: data.width, height: data.height })
            w.now = new Date(app.launchedAt.getTime() + (3 * 3600 + 25 * 60) * 1000)
            w.selection = "sources"
            const screen = findChild(w, "screen_sources")
            verify(screen !== null)
            if (data.ask !== "") {
                const popup = findChild(screen, "confirmation")
                screen.confirm(data.ask === "folder" ? app.sources.folders[0] : app.sources.outside[0], data.ask)
                tryVerify(() => popup.opened)
                waitForFrame(w)
                const image = shoot(w, "sources-" + data.tag)
                const card = findChild(popup, "confirmCard")
                const inside = card.mapToItem(w, 8, card.height / 2)
                compare(String(image.pixel(inside.x, inside.y)).toUpperCase(), data.mode === 2 ? "#141619" : "#FFFFFF")
                popup.close()
                return
            }
            waitForFrame(w)
            const image = shoot(w, "sources-" + data.tag)
            // Just above the status bar, right of the sidebar's edge: the canvas.
            compare(String(image.pixel(215 + 5, data.height - 28 - 3)).toUpperCase(), data.canvas)
        }
        function test_stationSettings(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const station = { id: 7, name: "Night Shift", guideNumber: "102", orderingMode: "shuffle", padToHalfHour: true,
                              alwaysTranscode: false, isEnabled: true, isSmart: false, hasSmartRules: false, faceURL: "" }
            const pane = createTemporaryObject(stationPane, stage, { app: app, station: station, cycleLengthText: "2h 5m",
                                                                     rightTab: data.tab, height: data.height })
            if (data.tab === "guide") {
                const now = app.clock.getTime()
                const at = m => new Date(now + m * 60 * 1000)
                const titles = [["Night Shift", "S02E03 · The Long Night"], ["Night Shift", "S02E04 · The Morning After"],
                                ["Bullitt", "1968"], ["Night Shift", "S02E05 · A Very Long Episode Title That Has To Be Cut"]]
                const sections = [{ title: "Today", rows: [] }, { title: "Tomorrow", rows: [] }, { title: "Friday, Dec 11", rows: [] }]
                for (let i = 0; i < 60; ++i) {
                    const start = -10 + i * 60
                    const midnight = d => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
                    const day = m => Math.min(2, Math.round((midnight(at(m)) - midnight(at(0))) / 86400000))
                    const [title, subtitle] = titles[i % titles.length]
                    sections[day(start)].rows.push({ start: at(start), end: at(start + 50), title: title, subtitle: subtitle, isFlex: false, artwork: "" })
                    sections[day(start + 50)].rows.push({ start: at(start + 50), end: at(start + 60), title: "Night Shift", subtitle: "", isFlex: true, artwork: "" })
                }
                verify(app.stationSettings.answerPreview(sections))
            }
            waitForFrame(pane)
            const image = shoot(pane, "station-settings-" + data.tag)
            compare(image.width, 296)
            // The bottom-left corner: nothing but the canvas.
            compare(String(image.pixel(2, data.height - 3)).toUpperCase(), data.canvas)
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
            waitForFrame(p)
            compare(p.width, 260)
            shoot(p, "tray-panel-" + data.tag)
        }

        // The Tuner screen: stopped, one busy tuner, eight busy with an outside address; dark and
        // light, at the smallest window and a large one.
        function tunerFixture(app, kind) {
            const tuner = app.tuner
            if (kind === "stopped")
                return
            app.serverRunning = true
            tuner.serving = true
            const busy = { chip: "DIRECT", station: "101 · Movies", client: "192.168.1.30", detail: "DIRECT PLAY",
                           elapsed: "42:10", fraction: 0.38, rate: "6.1 Mb/s" }
            if (kind === "one") {
                tuner.output = "6.1"
                tuner.slots = [busy]
                return
            }
            tuner.tunerCount = 8
            tuner.externalDomain = "tv.example.org"
            tuner.output = "44.0"
            tuner.statsLine = "CPU 182% · MEM 312.4 MB · X264 ENCODER ACTIVE (SOFTWARE)"
            const slots = []
            for (let i = 0; i < 8; ++i)
                slots.push(Object.assign({}, busy, { station: (101 + i) + " · Station " + (i + 1),
                                                      chip: i % 3 === 0 ? "SW TRANSCODE" : i % 3 === 1 ? "DIRECT" : "HLS RELAY",
                                                      detail: i % 3 === 0 ? "TRANSCODE (X264)" : "DIRECT PLAY",
                                                      client: "192.168.1." + (30 + i), fraction: i / 8, rate: (4 + i) + ".0 Mb/s" }))
            tuner.slots = slots
        }
        function test_tuner_data() {
            const cases = []
            for (const size of [{ name: "min", width: 1020, height: 620 }, { name: "large", width: 1600, height: 1000 }]) {
                for (const mode of [{ name: "dark", value: 2, canvas: "#0A0A0B" }, { name: "light", value: 1, canvas: "#E9E9EE" }]) {
                    for (const kind of ["stopped", "one", "eight"])
                        cases.push({ tag: kind + "-" + mode.name + "-" + size.name, mode: mode.value, kind: kind,
                                     width: size.width, height: size.height, canvas: mode.canvas })
                }
            }
            return cases
        }
        // The Sources screen's sheets: each empty, filled and failing, dark and light.
        function test_sourceSheets_data() {
            const cases = []
            for (const sheet of ["source", "channels", "tuner"]) {
                for (const state of ["empty", "filled", "failing"]) {
                    for (const mode of [{ name: "dark", value: 2 }, { name: "light", value: 1 }])
                        cases.push({ tag: sheet + "-" + state + "-" + mode.name, sheet: sheet, state: state, mode: mode.value })
                }
            }
            return cases
        }
        function test_tuner(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const stats = createTemporaryObject(fakeStats, stage)
            tunerFixture(app, data.kind)
            const w = createTemporaryObject(window, stage, { app: app, stats: stats, width: data.width, height: data.height })
            w.now = new Date(app.launchedAt.getTime() + (3 * 3600 + 25 * 60) * 1000)
            w.selection = "tuner"
            const screen = findChild(w, "screen_tuner")
            verify(screen !== null)
            waitForFrame(w)
            const image = shoot(w, "tuner-" + data.tag)
            // Right of the content, below the header: the canvas.
            compare(String(image.pixel(data.width - 8, 120)).toUpperCase(), data.canvas)
        }

        // The settings window: every tab and the licence sheet, dark and light.
        function test_settings_data() {
            const cases = []
            for (const mode of [{ name: "dark", value: 2 }, { name: "light", value: 1 }]) {
                for (let tab = 0; tab < 5; ++tab)
                    cases.push({ tag: ["general", "tuner", "guide", "streaming", "about"][tab] + "-" + mode.name,
                                 mode: mode.value, tab: tab, license: false })
                cases.push({ tag: "license-" + mode.name, mode: mode.value, tab: 4, license: true })
            }
            return cases
        }
        function test_settings(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            if (data.tab === 1) {
                app.settings.editPort("80")
                app.settings.editBaseURL("tuner.lan")
            }
            if (data.tab === 2)
                app.settings.answerCheck({ summary: "1 problem", passes: false, channels: "24", programmes: "45012",
                                           coverage: "24 hours on every channel",
                                           findings: [{ severity: "error", symbol: "exclamationmark.triangle.fill",
                                                        message: "2 programmes overlap on channel 101." },
                                                      { severity: "warning", symbol: "exclamationmark.circle",
                                                        message: "1 channel has no listings (105)." },
                                                      { severity: "info", symbol: "info.circle",
                                                        message: "The guide carries 24 <lcn> extension elements." }] })
            const s = createTemporaryObject(settingsWindow, stage, { app: app })
            s.current = data.tab
            if (data.license) {
                s.showingLicense = true
                tryVerify(() => findChild(s, "licenseSheet").opened)
                wait(300)
            }
            waitForFrame(s)
            const image = shoot(s, "settings-" + data.tag)
            compare(image.width, 560)
            if (data.license) {
                // Inside the sheet, by its bottom-left corner: the sheet's own fill.
                const sheet = findChild(s, "licenseSheet")
                const inside = sheet.contentItem.mapToItem(s, 6, sheet.height - 6)
                compare(String(image.pixel(inside.x, inside.y)).toUpperCase(), data.mode === 2 ? "#141619" : "#FFFFFF")
            } else {
                // The top-left corner, beside the tabs: the window's canvas.
                compare(String(image.pixel(3, 3)).toUpperCase(), data.mode === 2 ? "#0A0A0B" : "#E9E9EE")
            }
        }
        function sourceSheetChannels() {
            const names = ["BBC One", "CNN International", "Das Erste", "Straße TV", "Arte", "France 24", "NHK World",
                           "Al Jazeera", "DW English", "Euronews", "Sky News", "Bloomberg", "RTÉ One", "TV5Monde",
                           "ABC Australia", "CBC News", "Channel 4", "ITV1", "Rai 1", "La 1"]
            return names.map((name, i) => ({ id: i + 1, guideNumber: String(1000 + i), name: name,
                                             groupTitle: i % 3 === 0 ? "News" : (i % 3 === 1 ? "Europe" : null),
                                             isEnabled: i % 4 !== 2, numberIsManual: i === 3 }))
        }
        function sourceSheetTuners() {
            return [
                { deviceID: "1040ABCD", friendlyName: "HDHomeRun FLEX 4K", modelNumber: "HDFX-4K", firmwareVersion: "20231020",
                  tunerCount: 4, baseURL: "http://192.168.1.50:80", state: "addable" },
                { deviceID: "10AA0001", friendlyName: "Garage", modelNumber: "HDHR5-2US", firmwareVersion: "—",
                  tunerCount: 0, baseURL: "http://192.168.1.51", state: "alreadyAdded" },
                { deviceID: "ABCDEF01", friendlyName: "Den", modelNumber: "HDTC-2US", firmwareVersion: "20240101",
                  tunerCount: 2, baseURL: "http://192.168.1.60:5004", state: "anotherInstance" },
                { deviceID: "12345678", friendlyName: "Ondaro", modelNumber: "HDTC-2US", firmwareVersion: "20240101",
                  tunerCount: 4, baseURL: "http://192.168.1.20:5004", state: "thisComputer" }
            ]
        }
        function fillField(sheet, name, text) {
            findChild(findChild(sheet, "sheetDialog").contentItem, name).text = text
        }
        function test_sourceSheets(data) {
            ODAppearance.mode = data.mode
            const app = createTemporaryObject(fakeApp, stage)
            const backdrop = createTemporaryObject(sheetBackdrop, stage)
            let sheet
            if (data.sheet === "source") {
                const editing = data.state === "filled"
                    ? { id: 2, name: "Living Room DVR", kind: "m3u", m3uURL: "http://192.168.1.40:8089/devices/ANY/channels.m3u",
                        guideURL: "http://192.168.1.40:8089/devices/ANY/guide.xmltv", numberBase: 60 }
                    : null
                app.sourceSheets.saveError = "Could not add the source: database is locked"
                sheet = createTemporaryObject(sourceSheet, backdrop, { app: app, source: editing })
                tryVerify(() => findChild(sheet, "sheetDialog").opened)
                if (data.state === "failing") {
                    fillField(sheet, "nameField", "Living Room DVR")
                    fillField(sheet, "m3uField", "http://192.168.1.40:8089/devices/ANY/channels.m3u")
                    sheet.submit()
                    fillField(sheet, "numberBaseField", "-3")
                }
            } else if (data.sheet === "channels") {
                app.sourceSheets.channels = { 2: data.state === "empty" ? [] : sourceSheetChannels() }
                sheet = createTemporaryObject(channelsSheet, backdrop, { app: app, source: { id: 2, name: "Living Room DVR" } })
                if (data.state === "failing")
                    sheet.numberError = "Channel 1001 is taken or invalid — reverted."
            } else {
                app.sourceSheets.tuners = data.state === "empty" ? [] : sourceSheetTuners()
                sheet = createTemporaryObject(tunerSheet, backdrop, { app: app })
                if (data.state === "failing") {
                    sheet.showingManualEntry = true
                    fillField(sheet, "addressField", "10.13.31.22")
                    sheet.failure = "could not reach 10.13.31.22: Connection timed out"
                }
                if (data.state === "filled") {
                    app.sourceSheets.answersAtOnce = false
                    sheet.addTuner("http://192.168.1.50:80", "1040ABCD")
                }
            }
            tryVerify(() => findChild(sheet, "sheetDialog").opened)
            wait(300)
            waitForFrame(backdrop)
            const image = shoot(backdrop, "source-sheet-" + data.tag)
            // Just inside the sheet's top edge, in the middle: its own fill.
            const dialog = findChild(sheet, "sheetDialog")
            const top = dialog.contentItem.mapToItem(backdrop, dialog.contentItem.width / 2, -dialog.topPadding + 4)
            const fill = data.sheet === "tuner" ? (data.mode === 2 ? "#0A0A0B" : "#E9E9EE") : (data.mode === 2 ? "#141619" : "#FFFFFF")
            compare(String(image.pixel(Math.round(top.x), Math.round(top.y))).toUpperCase(), fill)
            app.sourceSheets.answer()
        }
    }
}
