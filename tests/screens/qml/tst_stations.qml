import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit

// The Stations screen against the fake app model: the station list, the workbench's playlist pane
// with its rows and edits, and the media picker, by their object tree, keys and mouse.
Item {
    id: stage
    width: 1100
    height: 700

    Component { id: fakeApp; FakeApp {} }
    Component { id: stationsView; StationsView {} }

    ScreenTestCase {
        id: test
        name: "Stations"
        when: windowShown

        function item(id, title, extra) {
            return Object.assign({ id: id, title: title, relativePath: title + ".mkv", probeStatus: "ok",
                                   duration: 1200, videoCodec: "h264", height: 1080 }, extra || {})
        }
        function episode(id, show, season, number, title) {
            return item(id, title, { showTitle: show, seasonNumber: season, episodeNumber: number })
        }
        function entries(items) {
            return items.map((it, i) => ({ id: 100 + i, mediaItem: it }))
        }
        // A model with the stations and, for station 1 ("Classics"), the playlist.
        function makeApp(stations, playlist) {
            const app = createTemporaryObject(fakeApp, stage)
            app.stationList.setStations(stations)
            const lists = {}
            lists[stations.length > 0 ? stations[0].id : 0] = entries(playlist || [])
            app.stationList.playlists = lists
            return app
        }
        function classics(extra) {
            return [Object.assign({ id: 1, guideNumber: "7", name: "Classics" }, extra || {})]
        }
        function make(app, width, height) {
            const view = createTemporaryObject(stationsView, stage, { app: app, width: width || 1100, height: height || 700 })
            waitForFrame(view)
            return view
        }
        function bench(view) {
            return findChild(view, "workbenchLoader").item
        }
        function playlistRow(view, entryID) {
            const list = findChild(bench(view), "playlistRows")
            tryVerify(() => findChild(list, "playlistRow_" + entryID) !== null, 2000, "row " + entryID)
            return findChild(list, "playlistRow_" + entryID)
        }
        function clickRow(view, entryID, modifiers) {
            mouseClick(playlistRow(view, entryID), 200, 20, Qt.LeftButton, modifiers || Qt.NoModifier)
        }

        // The station list.

        function test_emptyListPromptsToCreate() {
            const app = makeApp([])
            const view = make(app)
            compare(findChild(view, "screenHeader").subtitle, "0 STATIONS · 0 ENABLED · 0 TUNED IN")
            compare(findChild(view, "emptyText").text, "CREATE A STATION — CLIENTS SEE IT AS A LIVE TV CHANNEL")
            verify(findChild(view, "emptyState").visible)
            compare(findChild(view, "statusRight").text, "SERVER STOPPED")
            app.serverRunning = true
            compare(findChild(view, "statusRight").text, "ON THE AIR")
        }

        function test_listOrderAndFirstSelection() {
            const app = makeApp([{ id: 1, guideNumber: "10", name: "Ten" }, { id: 2, guideNumber: "5", name: "Five" }])
            const view = make(app)
            const list = findChild(view, "stationList")
            compare(list.count, 2)
            compare(list.itemAtIndex(0).modelData.guideNumber, "5", "numeric order")
            compare(list.itemAtIndex(1).modelData.guideNumber, "10")
            compare(view.selectedStationID, 1, "the model's first station, not the list's")
            verify(findChild(view, "stationRow_1").selected)
            verify(!findChild(view, "stationRow_2").selected)
            mouseClick(findChild(view, "stationRow_2"))
            compare(bench(view).station.name, "Five")
            verify(findChild(view, "stationRow_2").selected)
            mouseClick(findChild(view, "stationRow_1"))
            compare(bench(view).station.name, "Ten")
        }

        function test_rowMarks_data() {
            return [
                { tag: "disabled, idle", enabled: false, tuned: 0, off: true, dot: false },
                { tag: "disabled, served", enabled: false, tuned: 1, off: false, dot: true },
                { tag: "enabled, served", enabled: true, tuned: 2, off: false, dot: true },
                { tag: "enabled, idle", enabled: true, tuned: 0, off: false, dot: false }
            ]
        }
        function test_rowMarks(data) {
            const app = makeApp(classics({ isEnabled: data.enabled }))
            app.stationList.tuned = { "7": data.tuned }
            const view = make(app)
            const row = findChild(view, "stationRow_1")
            compare(findChild(row, "offMark").visible, data.off)
            compare(findChild(row, "servingDot").visible, data.dot)
        }

        function test_newStationIsSelected() {
            const app = makeApp(classics())
            const view = make(app)
            mouseClick(findChild(view, "newStationButton"))
            compare(app.stationList.callsNamed("createStation").length, 1)
            compare(view.selectedStationID, 2)
            compare(bench(view).station.name, "Channel 1")
            verify(!findChild(bench(view), "bulkHint").visible, "no rows, nothing to click")
        }

        function test_contextMenuDeletesAfterConfirmation() {
            const app = makeApp([{ id: 1, guideNumber: "1", name: "Alpha" }, { id: 2, guideNumber: "2", name: "Beta" }])
            const view = make(app)
            mouseClick(findChild(view, "stationRow_2"), 60, 20, Qt.RightButton)
            const menu = findChild(view, "stationMenu")
            tryVerify(() => menu.opened)
            mouseClick(findChild(menu, "deleteStationItem"))
            compare(view.selectedStationID, 2, "the row's station is selected first")
            const dialog = findChild(view, "deleteDialog")
            tryVerify(() => dialog.opened)
            compare(findChild(dialog, "confirmTitle").text, "Delete Beta?")
            compare(findChild(dialog, "confirmMessage").text,
                    "The channel leaves the lineup and guide. Your media files are not touched.")
            compare(app.stationList.callsNamed("deleteStation").length, 0, "nothing before the confirmation")
            mouseClick(findChild(dialog, "confirmAction"))
            compare(app.stationList.callsNamed("deleteStation"), ["deleteStation:2"])
            compare(view.selectedStationID, 1, "the selection moves to the first station left")
        }

        // The workbench.

        function test_playlistHeaderRowsAndFooter() {
            const app = makeApp(classics(), [episode(1, "Night Shift", 1, 5, "Pilot"), item(2, "Harbour", { year: 1999 }),
                                             item(3, "Bare", { videoCodec: undefined, height: undefined, duration: 59.6 })])
            app.stationList.cycles = { 1: "1h 0m" }
            app.stationList.tuned = { "7": 2 }
            app.serverRunning = true
            const view = make(app)
            const b = bench(view)
            tryCompare(findChild(b, "footerCount"), "text", "3 OF 3 ITEMS")
            compare(findChild(b, "summaryLine").text, "3 ITEMS · IN ORDER · CYCLE 1h 0m")
            compare(findChild(b, "statusBadge").text, "BROADCASTING · 2 TUNED IN")
            app.serverRunning = false
            compare(findChild(b, "statusBadge").text, "OFF THE AIR", "a stopped server broadcasts nothing")
            app.serverRunning = true
            compare(findChild(b, "footerMode").text, "ORDER FOLLOWS SEASON / EPISODE")
            compare(findChild(b, "searchPlaceholder").text, "Search 3 items")
            compare(findChild(b, "chip_all").text, "All 3")
            compare(findChild(playlistRow(view, 100), "rowTitle").text, "S01E05 · Pilot")
            compare(findChild(playlistRow(view, 101), "rowTitle").text, "Harbour (1999)")
            compare(findChild(playlistRow(view, 101), "rowDetail").text, "H264 · 1080P")
            compare(findChild(playlistRow(view, 102), "rowDetail").text, "UNPROBED")
            compare(findChild(playlistRow(view, 102), "rowDuration").text, "1:00")
            compare(findChild(playlistRow(view, 100), "rowDuration").text, "20:00")
        }

        function test_airingRowIsMarked() {
            const app = makeApp(classics(), [item(1, "A"), item(2, "B")])
            app.stationList.airing = { "7": 2 }
            const view = make(app)
            verify(findChild(playlistRow(view, 101), "airingBadge").visible)
            verify(!findChild(playlistRow(view, 100), "airingBadge").visible)
            verify(Qt.colorEqual(findChild(playlistRow(view, 101), "rowBackground").color, ODPalette.subtleFill))
        }

        function test_failedLoadSaysSoAndTakesNoEdit() {
            const app = makeApp(classics(), [item(1, "A")])
            app.stationList.loadFails = true
            const view = make(app)
            const b = bench(view)
            tryVerify(() => findChild(b, "loadFailure").visible)
            compare(findChild(b, "loadFailure").text, "Could not load the playlist.")
            verify(!findChild(b, "addMediaButton").enabled, "no add over a list that did not load")
        }

        function test_editsWaitForTheLoad() {
            const app = makeApp(classics(), [item(1, "A")])
            app.stationList.holdLoads = true
            app.stationList.library = [item(1, "A"), item(2, "B")]
            const view = make(app)
            const b = bench(view)
            verify(!findChild(b, "addMediaButton").enabled)
            b.addItems([2])
            compare(app.stationList.callsNamed("append").length, 0, "an add before the load is not sent")
            app.stationList.releaseLoads()
            tryVerify(() => findChild(b, "addMediaButton").enabled)
            b.addItems([2])
            compare(app.stationList.callsNamed("append"), ["append:2"])
        }

        function test_smartOnlyWithReadableRules_data() {
            return [
                { tag: "smart with rules", smart: true, rules: true, add: true, footer: "PLAYLIST FOLLOWS THE SMART RULES", summary: "SMART" },
                { tag: "smart without rules", smart: true, rules: false, add: false, footer: "ORDER FOLLOWS SEASON / EPISODE", summary: "IN ORDER" },
                { tag: "not smart", smart: false, rules: false, add: false, footer: "ORDER FOLLOWS SEASON / EPISODE", summary: "IN ORDER" }
            ]
        }
        function test_smartOnlyWithReadableRules(data) {
            const rules = data.rules ? "{\"kind\":\"tv\",\"series\":[],\"keywords\":\"\",\"sortBy\":\"series\"}" : undefined
            const app = makeApp(classics({ isSmart: data.smart, hasSmartRules: data.rules, rulesJSON: rules }), [item(1, "A")])
            const view = make(app)
            const b = bench(view)
            tryCompare(findChild(b, "footerCount"), "text", "1 OF 1 ITEM")
            compare(findChild(b, "addMediaButton").enabled, !data.add)
            compare(findChild(b, "footerMode").text, data.footer)
            verify(findChild(b, "summaryLine").text.indexOf(data.summary) >= 0, findChild(b, "summaryLine").text)
        }

        function test_clicksBuildTheSelection() {
            const app = makeApp(classics(), [item(1, "A"), item(2, "B"), item(3, "C"), item(4, "D")])
            const view = make(app)
            const b = bench(view)
            const bar = findChild(b, "bulkBar")
            clickRow(view, 100)
            clickRow(view, 101, Qt.ControlModifier)
            clickRow(view, 102, Qt.ControlModifier)
            compare(findChild(b, "selectedText").text, "3 selected")
            clickRow(view, 101, Qt.ControlModifier)
            compare(findChild(b, "selectedText").text, "2 selected", "Ctrl-click takes one away")
            clickRow(view, 103)
            compare(findChild(b, "selectedText").text, "1 selected", "a plain click keeps only its row")
            clickRow(view, 103)
            verify(!bar.visible, "a second plain click clears it")
        }

        // The bar that comes with the first selection leaves the rows where they were: a quick
        // Ctrl-click where the next row stood lands on that row.
        function test_theBulkBarLeavesTheRowsInPlace() {
            const app = makeApp(classics(), [item(1, "A"), item(2, "B"), item(3, "C")])
            const view = make(app)
            const b = bench(view)
            const before = playlistRow(view, 101).mapToItem(b, 0, 0)
            verify(findChild(b, "bulkHint").visible)
            clickRow(view, 100)
            verify(findChild(b, "bulkBar").visible)
            const after = playlistRow(view, 101).mapToItem(b, 0, 0)
            compare(after.y, before.y)
            mouseClick(b, before.x + 200, before.y + 20, Qt.LeftButton, Qt.ControlModifier)
            compare(findChild(b, "selectedText").text, "2 selected")
            verify(playlistRow(view, 101).selected)
            verify(!findChild(b, "bulkHint").visible)
            findChild(b, "bulkDeselect").clicked()
            verify(!findChild(b, "bulkBar").visible)
            verify(findChild(b, "bulkHint").visible)
            compare(playlistRow(view, 101).mapToItem(b, 0, 0).y, before.y)
        }

        function test_removalAsksFirstAndCountsHiddenRows() {
            const app = makeApp(classics(), [item(1, "Alpha"), item(2, "Beta"), item(3, "Gamma"), item(4, "Delta")])
            const view = make(app)
            const b = bench(view)
            clickRow(view, 100)
            clickRow(view, 101, Qt.ControlModifier)
            clickRow(view, 102, Qt.ControlModifier)
            // The search hides two of the three selected rows; the bar still counts them.
            findChild(b, "searchField").text = "gamma"
            tryCompare(findChild(b, "footerCount"), "text", "1 OF 4 ITEMS")
            compare(findChild(b, "selectedText").text, "3 selected")
            mouseClick(findChild(b, "bulkRemove"))
            const dialog = findChild(b, "removeDialog")
            tryVerify(() => dialog.opened)
            compare(findChild(dialog, "confirmTitle").text, "Remove 3 items from Classics?")
            compare(findChild(dialog, "confirmMessage").text, "Your media files are not touched.")
            compare(findChild(dialog, "confirmAction").text, "Remove")
            verify(Qt.colorEqual(findChild(dialog, "confirmActionFill").color, ODPalette.signalRed))
            compare(app.stationList.callsNamed("remove").length, 0)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.opened)
            compare(app.stationList.callsNamed("remove").length, 0, "Escape removes nothing")

            mouseClick(findChild(b, "bulkRemove"))
            tryVerify(() => dialog.opened)
            mouseClick(findChild(dialog, "confirmAction"))
            compare(app.stationList.callsNamed("remove"), ["remove:100,101,102"])
            tryVerify(() => !findChild(b, "bulkBar").visible, 2000, "the bulk removal empties the selection")
        }

        function test_rowMenuRemovesOneAfterConfirmation() {
            const app = makeApp(classics({ orderingMode: "shuffle" }), [item(1, "A"), item(2, "B")])
            const view = make(app)
            const row = playlistRow(view, 101)
            mouseClick(row, 200, 20, Qt.RightButton)
            const menu = findChild(row, "rowMenu")
            tryVerify(() => menu.opened)
            verify(findChild(menu, "moveTopItem").visible)
            mouseClick(findChild(menu, "removeItem"))
            const dialog = findChild(bench(view), "removeDialog")
            tryVerify(() => dialog.opened)
            compare(findChild(dialog, "confirmTitle").text, "Remove 1 item from Classics?")
            mouseClick(findChild(dialog, "confirmAction"))
            compare(app.stationList.callsNamed("remove"), ["remove:101"])
        }

        function test_movesOnlyWhereTheStoredOrderPlays_data() {
            return [
                { tag: "ordered", ordering: "ordered", moves: false },
                { tag: "shuffle", ordering: "shuffle", moves: true }
            ]
        }
        function test_movesOnlyWhereTheStoredOrderPlays(data) {
            const app = makeApp(classics({ orderingMode: data.ordering }), [item(1, "A"), item(2, "B"), item(3, "C")])
            const view = make(app)
            const b = bench(view)
            clickRow(view, 102)
            compare(findChild(b, "bulkMoveTop").visible, data.moves)
            compare(findChild(b, "bulkMoveBottom").visible, data.moves)
            b.move([102], true)
            compare(app.stationList.callsNamed("move"), data.moves ? ["move:102:top"] : [])
        }

        function test_skippedEntriesAreMarked() {
            const app = makeApp(classics(), [item(1, "Zero", { duration: 0 }), item(2, "Failed", { probeStatus: "failed" }),
                                             item(3, "Fine")])
            const view = make(app)
            const b = bench(view)
            const zero = playlistRow(view, 100)
            verify(findChild(zero, "skippedBadge").visible, "a probed item of no length never plays")
            compare(findChild(zero, "rowDuration").text, "—")
            verify(Qt.colorEqual(findChild(zero, "rowDuration").color, ODPalette.signalRed))
            compare(findChild(zero, "rowDetail").text, "NO DURATION")
            compare(findChild(playlistRow(view, 101), "rowDetail").text, "PROBE FAILED")
            verify(!findChild(playlistRow(view, 102), "skippedBadge").visible)
            const chip = findChild(b, "chip_skipped")
            verify(chip.visible)
            mouseClick(chip)
            compare(findChild(b, "footerCount").text, "2 OF 3 ITEMS")
            verify(!findChild(b, "chip_all").active)
            mouseClick(findChild(b, "chip_all"))
            compare(findChild(b, "footerCount").text, "3 OF 3 ITEMS")
        }

        // However many seasons scroll beside it, the skipped chip shows whole at the window's
        // default size.
        function test_theSkippedChipStaysWhole() {
            const items = [item(1, "Failed", { probeStatus: "failed" })]
            for (let s = 1; s <= 4; ++s)
                items.push(episode(10 + s, "Show", s, 1, "E" + s))
            const app = makeApp(classics(), items)
            const view = make(app, 1180 - 214, 720)
            const b = bench(view)
            tryCompare(findChild(b, "footerCount"), "text", "5 OF 5 ITEMS")
            const chip = findChild(b, "chip_skipped")
            verify(chip.visible)
            const label = findChild(chip, "buttonText")
            compare(label.text, "1 skipped")
            verify(chip.width >= chip.implicitWidth)
            // Inside every ancestor that cuts what it holds.
            for (let at = chip.parent; at !== null && at !== b; at = at.parent) {
                if (!at.clip)
                    continue
                const box = chip.mapToItem(at, 0, 0)
                verify(box.x >= 0 && box.x + chip.width <= at.width, at.objectName + " cuts the chip at " + at.width
                       + ": it runs from " + box.x + " to " + (box.x + chip.width))
            }
            const box = chip.mapToItem(b, 0, 0)
            verify(box.x + chip.width <= b.width, "inside the pane")
            mouseClick(chip)
            compare(findChild(b, "footerCount").text, "1 OF 5 ITEMS")
        }

        function test_oneChipPerSeasonThatScroll() {
            const items = []
            for (let s = 1; s <= 6; ++s)
                items.push(episode(s, "Show", s, 1, "E" + s))
            const app = makeApp(classics(), items)
            const view = make(app, 1020 - 214, 620)
            const b = bench(view)
            tryCompare(findChild(b, "footerCount"), "text", "6 OF 6 ITEMS")
            for (let s = 1; s <= 6; ++s)
                verify(findChild(b, "chip_season_" + s) !== null, "season " + s)
            const strip = findChild(b, "chipStrip")
            verify(strip.contentWidth > strip.width, "the chips scroll sideways in a narrow pane")
            mouseClick(findChild(b, "chip_season_1"))
            compare(findChild(b, "footerCount").text, "1 OF 6 ITEMS")
            // The last chip, scrolled into view.
            const last = findChild(b, "chip_season_6")
            strip.contentX = strip.contentWidth - strip.width
            waitForFrame(strip)
            mouseClick(last)
            compare(findChild(b, "footerCount").text, "1 OF 6 ITEMS")
            verify(last.active)
            mouseClick(last)
            compare(findChild(b, "footerCount").text, "6 OF 6 ITEMS", "a second press clears it")
        }

        function test_minimumWindowLayout() {
            const items = []
            for (let i = 1; i <= 1000; ++i)
                items.push(item(i, "Item " + i))
            const app = makeApp(classics({ name: "A station with a name far too long for the narrow pane", guideNumber: "1234.5" }), items)
            const view = make(app, 1020 - 214, 620)
            const b = bench(view)
            tryCompare(findChild(b, "footerCount"), "text", "1000 OF 1000 ITEMS")
            const pane = findChild(b, "playlistPane")
            verify(pane.width < 340, pane.width)
            const name = findChild(b, "stationName")
            const number = findChild(b, "stationNumber")
            const badge = findChild(b, "statusBadge")
            const add = findChild(b, "addMediaButton")
            verify(name.truncated, "the name gives way first")
            verify(name.width >= 72, "but keeps a few characters: " + name.width)
            const badgeRight = badge.mapToItem(pane, badge.width, 0).x
            verify(badgeRight <= add.mapToItem(pane, 0, 0).x, "the badge stays clear of the button: " + badgeRight)
            verify(number.width >= number.implicitWidth)
            // The last row's number fits its box.
            const list = findChild(b, "playlistRows")
            list.positionViewAtEnd()
            const last = playlistRow(view, 1099)
            const box = findChild(last, "rowNumber")
            compare(box.text, "1000")
            verify(box.width >= box.implicitWidth, box.width + " " + box.implicitWidth)
        }

        // A station that cannot play anything (a new one, or one of failed items) is not said to
        // broadcast; the header counts one item as one.
        function test_aStationWithNothingToPlay_data() {
            return [{ tag: "new and empty", playlist: [], footer: "0 OF 0 ITEMS", summary: "0 ITEMS" },
                    { tag: "one failed item", playlist: [{ probeStatus: "failed" }], footer: "1 OF 1 ITEM", summary: "1 ITEM" }]
        }
        function test_aStationWithNothingToPlay(data) {
            const app = makeApp(classics(), data.playlist.map((extra, i) => item(i + 1, "Item " + i, extra)))
            app.serverRunning = true
            const view = make(app)
            const b = bench(view)
            tryCompare(findChild(b, "footerCount"), "text", data.footer)
            compare(findChild(b, "statusBadge").text, "NOTHING TO PLAY")
            verify(findChild(b, "summaryLine").text.startsWith(data.summary + " · "), findChild(b, "summaryLine").text)
            compare(findChild(b, "searchPlaceholder").text, data.playlist.length === 1 ? "Search 1 item" : "Search 0 items")
        }

        function test_stationReloadFollowsTheRecord() {
            const app = makeApp(classics(), [item(1, "A")])
            const view = make(app)
            const b = bench(view)
            tryCompare(findChild(b, "footerCount"), "text", "1 OF 1 ITEM")
            const loads = app.stationList.callsNamed("loadPlaylist").length
            app.stationList.setStations(classics({ name: "Renamed" }))
            compare(bench(view), b, "the same station keeps its workbench")
            compare(findChild(b, "stationName").text, "Renamed")
            verify(app.stationList.callsNamed("loadPlaylist").length > loads, "the playlist is loaded again")
        }

        // The media picker.

        function picker(view) {
            const b = bench(view)
            tryVerify(() => findChild(b, "addMediaButton").enabled)
            mouseClick(findChild(b, "addMediaButton"))
            const sheet = findChild(b, "mediaPicker")
            tryVerify(() => sheet.opened)
            return sheet
        }
        function pickerRows(sheet) {
            return findChild(sheet.contentItem.item, "pickerList")
        }
        function typeText(text) {
            for (const c of text)
                keyClick(c)
        }

        function library() {
            return [item(1, "Harbour", { year: 1979 }), item(2, "Harbours"), episode(3, "Night Shift", 1, 2, "Pilot"),
                    episode(4, "Night Shift", 1, 1, "Dawn"), item(5, "Trade Wars"), episode(6, "Night Shift 2", 1, 1, "Again")]
        }

        function test_pickerTypedIntoAndAddedWithReturn() {
            const app = makeApp(classics(), [])
            app.stationList.library = library()
            const view = make(app)
            const sheet = picker(view)
            const data = findChild(sheet.contentItem.item, "pickerData")
            tryCompare(data, "passCount", 1)
            mouseClick(findChild(sheet.contentItem.item, "tab_movies"))
            compare(pickerRows(sheet).count, 3)
            typeText("harbour")
            tryCompare(pickerRows(sheet), "count", 1, 2000, "the list narrows once typing settles")
            compare(findChild(pickerRows(sheet).itemAtIndex(0), "pickerRowTitle").text, "Harbour (1979)")
            mouseClick(pickerRows(sheet).itemAtIndex(0))
            compare(findChild(sheet.contentItem.item, "pickerSelected").text, "1 selected")
            // Episodes from the Series tab join the same selection.
            findChild(sheet.contentItem.item, "pickerSearch").text = ""
            mouseClick(findChild(sheet.contentItem.item, "tab_series"))
            tryCompare(pickerRows(sheet), "count", 2)
            mouseClick(findChild(pickerRows(sheet).itemAtIndex(0), "selectAll_Night Shift"))
            compare(findChild(sheet.contentItem.item, "pickerSelected").text, "3 selected")
            keyClick(Qt.Key_Return)
            tryVerify(() => !sheet.opened)
            compare(app.stationList.callsNamed("append"), ["append:1,4,3"], "films by name, then episodes in order")
        }

        function test_pickerClicksAndSelectAll() {
            const app = makeApp(classics(), [])
            app.stationList.library = library()
            const view = make(app)
            const sheet = picker(view)
            const body = sheet.contentItem.item
            const data = findChild(body, "pickerData")
            tryCompare(data, "passCount", 1)
            mouseClick(findChild(body, "tab_all"))
            const rows = pickerRows(sheet)
            compare(rows.count, 6)
            verify(!findChild(body, "pickerAdd").enabled)
            mouseClick(rows.itemAtIndex(0))
            mouseClick(rows.itemAtIndex(2), 10, 10, Qt.LeftButton, Qt.ShiftModifier)
            compare(data.selectedCount, 3, "Shift-click selects the range")
            mouseClick(rows.itemAtIndex(1), 10, 10, Qt.LeftButton, Qt.ControlModifier)
            compare(data.selectedCount, 2, "Ctrl-click takes one away")
            mouseClick(rows.itemAtIndex(4))
            compare(data.selectedCount, 1, "a plain click keeps only its row")
            keySequence(StandardKey.SelectAll)
            compare(data.selectedCount, 6)
            mouseClick(findChild(body, "pickerCancel"))
            tryVerify(() => !sheet.opened)
            compare(app.stationList.callsNamed("append").length, 0, "Cancel adds nothing")
        }

        // The picker opens on a tab that has items, and an empty tab says why it is empty.
        function test_pickerOpensOnATabWithItems_data() {
            return [
                { tag: "films only", library: [item(1, "Harbour"), item(2, "Trade Wars")], tab: "movies", rows: 2,
                  other: "series", empty: "NO SERIES IN THE LIBRARY — ITS ITEMS ARE UNDER MOVIES" },
                { tag: "episodes", library: [episode(1, "Night Shift", 1, 1, "Dawn"), item(2, "Harbour")], tab: "series", rows: 1,
                  other: "", empty: "" },
                { tag: "an empty library", library: [], tab: "series", rows: 0,
                  other: "all", empty: "NO MEDIA YET — ADD A FOLDER ON THE SOURCES SCREEN" }
            ]
        }
        function test_pickerOpensOnATabWithItems(data) {
            const app = makeApp(classics(), [])
            app.stationList.library = data.library
            const view = make(app)
            const sheet = picker(view)
            const body = sheet.contentItem.item
            const picked = findChild(body, "pickerData")
            tryCompare(picked, "passCount", 1)
            compare(picked.tab, data.tab)
            compare(pickerRows(sheet).count, data.rows)
            compare(findChild(body, "pickerEmpty").visible, data.rows === 0)
            if (data.other !== "") {
                mouseClick(findChild(body, "tab_" + data.other))
                compare(picked.tab, data.other)
                const empty = findChild(body, "pickerEmpty")
                verify(empty.visible)
                compare(empty.text, data.empty)
            }
            sheet.close()
        }

        function test_pickerFooterOnlyAboveAThousand_data() {
            return [{ tag: "999", count: 999, note: false }, { tag: "1000", count: 1000, note: false },
                    { tag: "1001", count: 1001, note: true }]
        }
        function test_pickerFooterOnlyAboveAThousand(data) {
            const app = makeApp(classics(), [])
            const items = []
            for (let i = 1; i <= data.count; ++i)
                items.push(item(i, "Film " + i))
            app.stationList.library = items
            const view = make(app)
            const sheet = picker(view)
            const body = sheet.contentItem.item
            tryCompare(findChild(body, "pickerData"), "passCount", 1)
            mouseClick(findChild(body, "tab_all"))
            compare(pickerRows(sheet).count, Math.min(data.count, 1000))
            const note = findChild(body, "pickerFooterNote")
            compare(note.visible, data.note)
            if (data.note)
                compare(note.text, "Showing first 1000 — refine the search to narrow down")
            sheet.close()
        }
    }
}
