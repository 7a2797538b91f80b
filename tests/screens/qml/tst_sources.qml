import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit
import "sourcesfixture.js" as Fixture

Item {
    id: stage
    width: 1200
    height: 800

    Component { id: fakeApp; FakeApp {} }
    Component { id: fakeStats; FakeStats {} }
    Component {
        id: screenComponent
        SourcesView {
            width: 1000
            height: 760
        }
    }
    Component {
        id: window
        MainWindow {
            width: 1200
            height: 760
            ticking: false
        }
    }

    ScreenTestCase {
        name: "Sources"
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
        function click(item) {
            verify(item !== null)
            verify(item.visible)
            mouseClick(item)
        }
        // Opens the menu behind an ellipsis button by mouse and chooses one item by mouse.
        function choose(more, menuName, itemName) {
            click(more)
            const menu = findChild(more, menuName)
            tryVerify(() => menu.opened)
            const item = findChild(menu.contentItem, itemName) || findChild(menu, itemName)
            verify(item !== null, itemName)
            waitForFrame(item)
            click(item)
            tryVerify(() => !menu.visible)
        }
        function test_emptyState() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            compare(textOf(s, "headerTitle"), "Sources")
            compare(textOf(s, "headerSubtitle"), "0 FOLDERS")
            verify(findChild(s, "emptyState").visible)
            verify(!findChild(s, "content").visible)
            compare(textOf(s, "emptyText"), "ADD A FOLDER OF MOVIES OR TV — OR AN EXTERNAL IPTV SOURCE")
            verify(!findChild(s, "rescanAllButton").enabled)
            compare(textOf(findChild(s, "statusBar"), "statusLeft"), "ADD A MEDIA FOLDER TO BEGIN")
            compare(textOf(findChild(s, "statusBar"), "statusRight"), "")

            // "Add External Source…" opens the outside source sheet in add mode; Escape closes it and
            // lets it go.
            click(findChild(s, "emptyAddExternal"))
            verify(s.showingAddRemote)
            const loader = findChild(s, "addRemoteLoader")
            tryVerify(() => loader.item !== null && findChild(loader.item, "sheetDialog").opened)
            compare(loader.item.source, null)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !s.showingAddRemote)
            tryVerify(() => loader.item === null)
            compare(app.sources.calls, [])
        }

        function test_columnWithOutsideSourcesButNoFolders() {
            const app = createTemporaryObject(fakeApp, stage)
            app.sources.outside = [Fixture.source()]
            const s = make(app)
            verify(!findChild(s, "emptyState").visible)
            verify(findChild(s, "content").visible)
            verify(findChild(s, "summaryStrip").visible)
            verify(findChild(s, "folderSection").visible, "the folders' header stands over an empty card")
            compare(findChild(s, "folderRow_0"), null)
            verify(!findChild(s, "tunersSection").visible)
            verify(findChild(s, "outsideSection").visible)
            verify(!findChild(s, "kpi_tuners").visible)
            verify(!findChild(s, "rescanAllButton").enabled)
            compare(textOf(findChild(s, "statusBar"), "statusLeft"), "ADD A MEDIA FOLDER TO BEGIN")
            compare(textOf(s, "lastScanValue"), "—")
            verify(sameColour(findChild(s, "lastScanValue").color, ODPalette.textTertiary))
        }

        function test_folderRowStates_data() {
            return [
                { tag: "idle", extra: {}, icon: "folder", red: false, scanning: false, bar: false, button: "Rescan" },
                { tag: "enumerating", extra: { scanning: true, control: "scanning", statusLine: "SCANNING…" },
                  icon: "folder", red: false, scanning: true, bar: false, button: "" },
                { tag: "probing", extra: { scanning: true, control: "scanning", statusLine: "PROBING 1 OF 4", showsProgress: true, probeFraction: 0.25 },
                  icon: "folder", red: false, scanning: true, bar: true, button: "" },
                { tag: "probing nothing", extra: { scanning: true, control: "scanning", statusLine: "PROBING 0 OF 0" },
                  icon: "folder", red: false, scanning: true, bar: false, button: "" },
                { tag: "failed", extra: { statusLine: "SCAN FAILED — GONE", statusFailed: true },
                  icon: "folder", red: true, scanning: false, bar: false, button: "Rescan" },
                { tag: "stale", extra: { stale: true, statusFailed: true, count: "—", control: "reconnect",
                                         statusLine: "FOLDER ACCESS LOST — RE-ADD TO RESTORE" },
                  icon: "exclamationmark.triangle", red: true, scanning: false, bar: false, button: "Reconnect…" },
                { tag: "stale scanning", extra: { stale: true, statusFailed: true, count: "—", control: "scanning", scanning: true,
                                                  statusLine: "FOLDER ACCESS LOST — RE-ADD TO RESTORE" },
                  icon: "exclamationmark.triangle", red: true, scanning: true, bar: false, button: "" }
            ]
        }
        function test_folderRowStates(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.sources.folders = [Fixture.folder(data.extra)]
            const s = make(app)
            const row = findChild(s, "folderRow_0")
            compare(findChild(row, "folderIcon").symbol, data.icon)
            verify(sameColour(findChild(row, "folderIcon").color, data.icon === "folder" ? ODPalette.textSecondary : ODPalette.signalRed))
            compare(textOf(row, "folderStatus"), Fixture.folder(data.extra).statusLine)
            verify(sameColour(findChild(row, "folderStatus").color, data.red ? ODPalette.signalRed : ODPalette.textTertiary))
            verify(sameColour(findChild(row, "scanBackground").color, data.scanning ? ODPalette.subtleFill : "transparent"))
            compare(findChild(row, "probeBar").visible, data.bar)
            compare(findChild(row, "scanningText").visible, data.button === "")
            compare(findChild(row, "folderButton").visible, data.button !== "")
            if (data.button !== "")
                compare(findChild(row, "folderButton").text, data.button)
            const stale = data.icon !== "folder"
            compare(textOf(row, "folderCount"), stale ? "—" : "1,234")
            compare(textOf(row, "folderCountLabel"), "ITEMS")
            verify(sameColour(findChild(row, "folderCount").color, stale ? ODPalette.textTertiary : ODPalette.textPrimary))
            verify(!findChild(row, "divider").visible, "one row: no divider")
        }

        function test_folderActions() {
            const app = createTemporaryObject(fakeApp, stage)
            app.sources.folders = [Fixture.folder({ id: 1 }), Fixture.folder({ id: 2, stale: true, control: "reconnect" })]
            const s = make(app)
            click(findChild(findChild(s, "folderRow_0"), "folderButton"))
            compare(app.sources.calls, ["rescanFolder:1"])
            choose(findChild(findChild(s, "folderRow_1"), "folderMore"), "folderMenu", "menuRescan")
            compare(app.sources.calls, ["rescanFolder:1", "rescanFolder:2"])
            click(findChild(s, "rescanAllButton"))
            compare(app.sources.calls, ["rescanFolder:1", "rescanFolder:2", "rescanAll"])
            verify(!findChild(findChild(s, "folderRow_0"), "divider").visible)
            verify(findChild(findChild(s, "folderRow_1"), "divider").visible, "a divider between two rows")

            // Reconnect… opens the chooser for that folder, not for a new one.
            const chooser = findChild(s, "folderChooser")
            click(findChild(findChild(s, "folderRow_1"), "folderButton"))
            compare(chooser.reconnectID, 2)
            compare(chooser.acceptLabel, "Add")
            chooser.selectedFolder = "file:///media/Moved"
            chooser.accepted()
            compare(app.sources.calls[3], "reconnectFolder:2:file:///media/Moved")
            chooser.close()
        }

        function test_sourceRows() {
            const app = createTemporaryObject(fakeApp, stage)
            Fixture.busy(app)
            const s = make(app)
            const tuner = findChild(s, "tunersRow_0")
            compare(textOf(tuner, "sourceName"), "Den Tuner")
            compare(findChild(tuner, "sourceIcon").symbol, "cable.connector")
            verify(findChild(tuner, "tunerUse").visible)
            compare(textOf(tuner, "tunerUseText"), "2 OF 4 IN USE")
            for (let i = 0; i < 4; ++i) {
                const dot = findChild(tuner, "tunerDot_" + i)
                verify(sameColour(dot.color, i < 2 ? ODPalette.signalRed : "transparent"), "dot " + i)
                verify(sameColour(dot.border.color, i < 2 ? "transparent" : ODPalette.textQuaternary), "ring " + i)
            }
            compare(findChild(tuner, "tunerDot_4"), null)
            compare(tuner.height, 62)
            compare(findChild(s, "outsideRow_0").height, 66)
            const unknown = findChild(s, "tunersRow_1")
            for (let i = 0; i < 2; ++i)
                verify(sameColour(findChild(unknown, "tunerDot_" + i).color, "transparent"))
            compare(textOf(unknown, "shownCount"), "—")

            const healthy = findChild(s, "outsideRow_0")
            compare(findChild(healthy, "sourceIcon").symbol, "antenna.radiowaves.left.and.right")
            verify(!findChild(healthy, "tunerUse").visible)
            compare(textOf(healthy, "shownCount"), "12 / 40")
            verify(sameColour(findChild(healthy, "sourceStatus").color, ODPalette.textTertiary))
            const failed = findChild(s, "outsideRow_1")
            compare(findChild(failed, "sourceIcon").symbol, "exclamationmark.triangle")
            verify(sameColour(findChild(failed, "sourceIcon").color, ODPalette.signalRed))
            compare(textOf(failed, "sourceStatus"), "FAILED: HTTP 404")
            verify(sameColour(findChild(failed, "sourceStatus").color, ODPalette.signalRed))
            verify(!findChild(healthy, "divider").visible)
            verify(findChild(failed, "divider").visible)
            verify(findChild(s, "kpi_tuners").visible)
            compare(textOf(s, "tunerInUse"), "2")
            compare(textOf(s, "tunerTotal"), " / 4")
            compare(textOf(findChild(s, "statusBar"), "statusRight"), "CARTOONS · FOLDER ACCESS LOST")
            compare(findChild(findChild(s, "folderRow_1"), "probeBar").fraction, 412 / 1200)
        }

        function test_sourceMenusAndSheets() {
            const app = createTemporaryObject(fakeApp, stage)
            Fixture.busy(app)
            const s = make(app)
            const row = findChild(s, "outsideRow_0")
            choose(findChild(row, "sourceMore"), "sourceMenu", "menuRefresh")
            compare(app.sources.calls, ["refreshSource:7"])

            choose(findChild(row, "sourceMore"), "sourceMenu", "menuEdit")
            compare(s.editingSource.id, 7)
            compare(s.editingSource.m3uURL, "http://iptv.example.com:8080/list.m3u")
            const edit = findChild(s, "editLoader")
            tryVerify(() => edit.item !== null && findChild(edit.item, "sheetDialog").opened)
            compare(edit.item.source.name, "Plex Live")
            keyClick(Qt.Key_Escape)
            tryVerify(() => s.editingSource === null && edit.item === null)

            click(findChild(findChild(s, "tunersRow_0"), "channelsButton"))
            compare(s.channelSource.kind, "hdhr")
            const channels = findChild(s, "channelsLoader")
            tryVerify(() => channels.item !== null && findChild(channels.item, "sheetDialog").opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => s.channelSource === null && channels.item === null)

            // A source without an id offers only "Edit…".
            app.sources.outside = [Fixture.source({ id: undefined })]
            const lone = findChild(s, "outsideRow_0")
            click(findChild(lone, "sourceMore"))
            const menu = findChild(lone, "sourceMenu")
            tryVerify(() => menu.opened)
            verify(findChild(menu, "menuEdit").visible)
            verify(!findChild(menu, "menuRefresh").visible)
            verify(!findChild(menu, "menuRemove").visible)
            menu.close()
            compare(app.sources.calls, ["refreshSource:7"])
        }

        function test_addMenu_data() {
            return [
                { tag: "tuner", item: "menuHDHomeRun", loader: "addTunerLoader", flag: "showingAddTuner" },
                { tag: "external", item: "menuExternal", loader: "addRemoteLoader", flag: "showingAddRemote" }
            ]
        }
        function test_addMenu(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            click(findChild(s, "addSourceButton"))
            const menu = findChild(s, "addSourceMenu")
            tryVerify(() => menu.opened)
            click(findChild(menu, data.item))
            verify(s[data.flag])
            const loader = findChild(s, data.loader)
            tryVerify(() => loader.item !== null && findChild(loader.item, "sheetDialog").opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !s[data.flag] && loader.item === null)
        }

        // Each removal asks first, naming what goes; Cancel (the default) calls nothing, the
        // removal calls once.
        function test_confirmations_data() {
            return [
                { tag: "folder", row: "folderRow_0", more: "folderMore", menu: "folderMenu", item: "menuRemoveFolder",
                  title: "Remove “Films”?", action: "Remove Folder", call: "removeFolder:1" },
                { tag: "tuner", row: "tunersRow_0", more: "sourceMore", menu: "sourceMenu", item: "menuRemove",
                  title: "Remove “Den Tuner”?", action: "Remove Tuner", call: "removeSource:3" },
                { tag: "source", row: "outsideRow_0", more: "sourceMore", menu: "sourceMenu", item: "menuRemove",
                  title: "Remove “Plex Live”?", action: "Remove Source", call: "removeSource:7" }
            ]
        }
        function test_confirmations(data) {
            const app = createTemporaryObject(fakeApp, stage)
            Fixture.busy(app)
            const s = make(app)
            const popup = findChild(s, "confirmation")
            const ask = () => {
                choose(findChild(findChild(s, data.row), data.more), data.menu, data.item)
                tryVerify(() => popup.opened)
                // The buttons take their places once the texts are in.
                waitForFrame(s)
            }
            ask()
            compare(textOf(popup.contentItem, "confirmTitle"), data.title)
            verify(textOf(popup.contentItem, "confirmMessage").length > 0)
            compare(findChild(popup.contentItem, "confirmAction").text, data.action)
            click(findChild(popup.contentItem, "confirmCancel"))
            tryVerify(() => !popup.visible)
            compare(app.sources.calls, [], "Cancel calls nothing")

            ask()
            keyClick(Qt.Key_Return)
            tryVerify(() => !popup.visible)
            compare(app.sources.calls, [], "Return presses Cancel, the default")

            ask()
            keyClick(Qt.Key_Escape)
            tryVerify(() => !popup.visible)
            compare(app.sources.calls, [], "Escape calls nothing")

            ask()
            click(findChild(popup.contentItem, "confirmAction"))
            tryVerify(() => !popup.visible)
            compare(app.sources.calls, [data.call], "the removal, once")
        }

        // The window's alert says why a removal failed.
        function test_failedRemovalShowsTheAlert() {
            const app = createTemporaryObject(fakeApp, stage)
            Fixture.busy(app)
            app.sources.removed = (what, id) => {
                app.alerts = app.alerts.concat(["Could not remove the source: database is locked"])
            }
            const w = createTemporaryObject(window, stage, { app: app, stats: createTemporaryObject(fakeStats, stage) })
            click(findChild(w, "item_sources"))
            const s = findChild(w, "screen_sources")
            verify(s !== null)
            waitForFrame(w)
            choose(findChild(findChild(s, "outsideRow_0"), "sourceMore"), "sourceMenu", "menuRemove")
            const popup = findChild(s, "confirmation")
            tryVerify(() => popup.opened)
            waitForFrame(w)
            click(findChild(popup.contentItem, "confirmAction"))
            const alert = findChild(w, "alert")
            tryVerify(() => alert.opened)
            compare(findChild(alert.contentItem, "alertMessage").text, "Could not remove the source: database is locked")
            verify(findChild(s, "outsideRow_0") !== null, "the row stays")
        }

        // The screen is built afresh each time its entry is chosen: a sheet left open goes with it.
        function test_builtAfreshOnEachSelection() {
            const app = createTemporaryObject(fakeApp, stage)
            const w = createTemporaryObject(window, stage, { app: app, stats: createTemporaryObject(fakeStats, stage) })
            click(findChild(w, "item_sources"))
            const first = findChild(w, "screen_sources")
            verify(first !== null)
            first.showingAddTuner = true
            tryVerify(() => findChild(first, "addTunerLoader").item !== null)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !first.showingAddTuner)
            // Leaving with a sheet open (the sheet is modal: the selection moves another way) takes
            // the sheet along.
            first.showingAddRemote = true
            tryVerify(() => findChild(first, "addRemoteLoader").item !== null)
            w.selection = "onAir"
            tryVerify(() => findChild(w, "screen_sources") === null)
            w.selection = "sources"
            const second = findChild(w, "screen_sources")
            verify(second !== null)
            verify(!second.showingAddRemote)
            verify(!second.showingAddTuner)
            compare(second.editingSource, null)
            compare(second.channelSource, null)
        }

        // The chooser is the one of Qt Quick Dialogs, asking for a folder; what it gives is added.
        function test_mediaFolderItemOpensTheChooser() {
            const app = createTemporaryObject(fakeApp, stage)
            const s = make(app)
            const chooser = findChild(s, "folderChooser")
            compare(chooser.title, "Choose a folder containing your movies or TV episodes.")
            click(findChild(s, "addSourceButton"))
            const menu = findChild(s, "addSourceMenu")
            tryVerify(() => menu.opened)
            click(findChild(menu, "menuMediaFolder"))
            compare(chooser.reconnectID, -1)
            chooser.selectedFolder = "file:///media/Films"
            chooser.accepted()
            compare(app.sources.calls, ["addFolder:file:///media/Films"])
            chooser.close()
        }
    }
}
