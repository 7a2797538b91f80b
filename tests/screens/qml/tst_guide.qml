import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit
import "guidefixture.js" as Fixture

// The live guide against the fake app with a fixed clock (21:40 on 9 December 2026): its states,
// the card's badges and forms, the header's actions, the grid's keys and clicks.
Item {
    id: stage
    width: 1000
    height: 700

    Component { id: fakeApp; FakeApp {} }
    // The screen inside a focus scope that records the keys it lets through.
    Component {
        id: holder
        FocusScope {
            id: scope
            property var app
            property var passed: []
            readonly property alias screen: screen
            width: 1000
            height: 700
            focus: true
            Keys.onPressed: (event) => { passed = passed.concat([event.key]) }
            GuideScreen {
                id: screen
                objectName: "screen_guide"
                anchors.fill: parent
                app: scope.app
            }
        }
    }

    ScreenTestCase {
        name: "Guide"
        when: windowShown

        // Colours as drawn: equal to within one step of eight bits per channel.
        function sameColour(a, b) {
            const x = Qt.color(a)
            const y = Qt.color(b)
            const near = (p, q) => Math.abs(p - q) <= 1 / 255
            return near(x.r, y.r) && near(x.g, y.g) && near(x.b, y.b) && near(x.a, y.a)
        }
        function tinted(colour, alpha) {
            const c = Qt.color(colour)
            return Qt.rgba(c.r, c.g, c.b, alpha)
        }

        function init() {
            ODAppearance.mode = 2
        }
        // The screen goes before the fake app it reads.
        property var shown: null
        function cleanup() {
            if (shown !== null)
                shown.destroy()
            shown = null
            wait(0)
        }

        // A screen over the fixture rows (or `list`), shown and settled.
        function make(list, configure) {
            const app = createTemporaryObject(fakeApp, stage)
            if (configure)
                configure(app)
            if (list !== null)
                Fixture.load(app, list === undefined ? Fixture.rows() : list)
            const h = holder.createObject(stage, { app: app })
            shown = h
            waitForFrame(h)
            return { app: app, holder: h, screen: h.screen, view: h.screen.view }
        }
        function find(s, name) {
            const item = findChild(s.screen, name)
            verify(item !== null, name)
            return item
        }
        function textOf(s, name) {
            return find(s, name).text
        }

        function test_emptyGuideKeepsHeaderActionsAndStatusBar() {
            const s = make(null)
            verify(find(s, "emptyState").visible)
            compare(textOf(s, "emptyText"), "NO CHANNELS YET — ADD STATIONS OR AN EXTERNAL SOURCE")
            verify(!find(s, "guideContent").visible)
            compare(find(s, "screenHeader").title, "Guide")
            compare(find(s, "screenHeader").subtitle, "WED 9 DEC")
            for (const name of ["jumpToNowButton", "shuffleButton", "recomputeButton", "settingsButton"])
                verify(find(s, name).visible, name)
            compare(find(s, "shuffleButton").toolTipText, "Re-roll every station's timeline from now")
            compare(find(s, "recomputeButton").toolTipText, "Recompute the guide")
            compare(textOf(s, "statusLeft"), "SCHEDULE THROUGH DEC 23 · 14 DAYS PUBLISHED")
            compare(textOf(s, "statusRight"), "SERVER STOPPED")
            verify(sameColour(find(s, "statusDot").color, ODPalette.textQuaternary))
            s.app.serverRunning = true
            compare(textOf(s, "statusRight"), "ON THE AIR")
            verify(sameColour(find(s, "statusDot").color, ODPalette.signalRedText))
            s.app.xmltvWindowHours = 36
            compare(textOf(s, "statusLeft"), "SCHEDULE THROUGH DEC 11 · 1 DAY PUBLISHED")
            compare(s.app.calls, ["refreshGuide:false"], "the screen asks for the guide as it opens")

            // Rows arriving show the card and the grid, the timeline opened at now.
            Fixture.load(s.app, Fixture.rows())
            verify(!find(s, "emptyState").visible)
            verify(find(s, "guideContent").visible)
            compare(textOf(s, "gridCaption"), "SCHEDULE · 5 CHANNELS")
            compare(textOf(s, "gridKeyHint"), "↑↓ ROW · ←→ TIME · ⏎ TUNE")
        }

        function test_defaultSelectionIsTheFirstRowAiringNow() {
            const s = make()
            compare(s.view.selectedRowID, "101")
            compare(textOf(s, "cardTitle"), "Heat")
            compare(textOf(s, "cardSecondLine"), "Movies · 1999")
            compare(textOf(s, "cardTimeLine"), "9:30 PM – 10:15 PM · 45 MIN · CH 101")
            verify(find(s, "badgeOnAir").visible)
            verify(find(s, "railSelectionBar").visible)
            verify(findChild(s.screen, "cell_101_2").selected)
            compare(find(s, "tuneButton").text, "Tune to 101")
            compare(textOf(s, "nowPillText"), "9:40 PM")
            verify(find(s, "nowLine").visible)
        }

        function test_selectionIsRepairedAfterARebuild() {
            const s = make()
            s.view.selectRow(1)
            compare(s.view.selectedRowID, "102")
            // The selected channel leaves the guide: the first row and what airs on it.
            const without = Fixture.rows().filter(row => row.id !== "102")
            Fixture.load(s.app, without)
            compare(s.view.selectedRowID, "101")
            compare(textOf(s, "cardTitle"), "Heat")

            // The picked block is gone but its row stays: the card shows what airs, the id stays.
            s.view.selectCell(0, 4)
            compare(textOf(s, "cardTitle"), "Late Film")
            const picked = s.view.selectedBlockID
            const moved = Fixture.rows()
            moved[0].blocks[4].start = Fixture.at(22, 25)
            Fixture.load(s.app, moved)
            compare(s.view.selectedBlockID, picked)
            compare(textOf(s, "cardTitle"), "Heat")
        }

        function test_fillerAtTheDefaultSelectionShowsTheEmptyForm() {
            const list = Fixture.rows()
            const filler = list.splice(2, 1)[0]
            list.unshift(filler)
            const s = make(list)
            compare(s.view.selectedRowID, "105")
            compare(s.view.selectedBlockID, undefined)
            verify(find(s, "selectProgramme").visible)
            verify(!find(s, "programmeForm").visible)
            verify(!find(s, "badgeOnAir").visible)
        }

        function test_cardForms_data() {
            return [
                { tag: "episode ahead", row: 0, block: 1, clock: Fixture.at(21, 5), title: "Pilot", second: "The Show · Season 1, Episode 2",
                  badge: "countdown", badgeText: "STARTS IN 05:00", synopsis: "missing", left: "SERIES", right: "H264 · 1080P · AAC" },
                { tag: "film airing", row: 0, block: 2, clock: Fixture.at(21, 40), title: "Heat", second: "Movies · 1999",
                  badge: "onAir", badgeText: "", synopsis: "missing", left: "FILMS", right: "HEVC · 2160P · EAC3" },
                { tag: "film an hour ahead", row: 0, block: 4, clock: Fixture.at(21, 17), title: "Late Film", second: "Movies",
                  badge: "countdown", badgeText: "STARTS IN 1:03:00", synopsis: "missing", left: "MOVIES", right: "" },
                { tag: "ended", row: 0, block: 1, clock: Fixture.at(21, 40), title: "Pilot", second: "The Show · Season 1, Episode 2",
                  badge: "ended", badgeText: "ENDED", synopsis: "missing", left: "SERIES", right: "H264 · 1080P · AAC" },
                { tag: "filler airing", row: 0, block: 0, clock: Fixture.at(21, 5), title: "Movies", second: "Movies",
                  badge: "onAir", badgeText: "", synopsis: "hidden", left: "MOVIES", right: "" },
                { tag: "outside with a synopsis", row: 3, block: 0, clock: Fixture.at(21, 40), title: "Evening News", second: "World News · IPTV Box",
                  badge: "onAir", badgeText: "", synopsis: "text", left: "IPTV BOX", right: "" }
            ]
        }
        function test_cardForms(data) {
            const s = make(undefined, app => app.clock = data.clock)
            s.view.selectCell(data.row, data.block)
            compare(textOf(s, "cardTitle"), data.title)
            compare(textOf(s, "cardSecondLine"), data.second)
            compare(find(s, "badgeOnAir").visible, data.badge === "onAir")
            compare(find(s, "badgeCountdown").visible, data.badge === "countdown")
            compare(find(s, "badgeEnded").visible, data.badge === "ended")
            if (data.badge === "countdown")
                compare(textOf(s, "badgeCountdownText"), data.badgeText)
            compare(find(s, "cardNoSynopsis").visible, data.synopsis === "missing")
            compare(find(s, "cardSynopsis").visible, data.synopsis === "text")
            compare(textOf(s, "cardFooterLeft"), data.left)
            compare(textOf(s, "cardFooterRight"), data.right)
            verify(find(s, "highlighted").visible)
        }

        // A long synopsis takes only the room above the footer: fewer lines, cut with an ellipsis,
        // and the footer and the button stay inside the card.
        function test_longSynopsisFitsTheCard_data() {
            return [ { tag: "wide", width: 1000 }, { tag: "narrow", width: 620 } ]
        }
        function test_longSynopsisFitsTheCard(data) {
            const s = make()
            s.holder.width = data.width
            s.view.selectCell(3, 0)
            waitForFrame(s.holder)
            const card = find(s, "guideCard")
            const synopsis = find(s, "cardSynopsis")
            const rule = find(s, "cardRule")
            const button = find(s, "tuneButton")
            verify(synopsis.visible)
            verify(synopsis.y + synopsis.contentHeight <= rule.y - 8 + 0.5,
                   "synopsis ends at " + (synopsis.y + synopsis.contentHeight) + ", rule at " + rule.y)
            verify(synopsis.truncated, "the text is cut")
            verify(synopsis.lineCount <= 4)
            const bottom = button.mapToItem(card, 0, button.height).y
            verify(bottom <= card.height - 15 + 0.5, "button ends at " + bottom)
            verify(find(s, "cardFooterLeft").visible)
        }

        function test_rerollAsksFirst() {
            const s = make(undefined, app => app.answersAtOnce = false)
            s.app.answer()
            const before = s.app.calls.length
            const popup = find(s, "rerollConfirmation")
            mouseClick(find(s, "shuffleButton"))
            tryVerify(() => popup.opened)
            compare(textOf(s, "rerollTitle"), "Re-roll every station?")
            compare(textOf(s, "rerollMessage"), "Each enabled station starts a new timeline from now; guides clients already read no longer match. Playlists and media files are not touched.")
            mouseClick(find(s, "rerollCancel"))
            tryVerify(() => !popup.visible)
            compare(s.app.calls.length, before, "cancel re-rolls nothing")
            verify(find(s, "shuffleButton").enabled)

            mouseClick(find(s, "shuffleButton"))
            tryVerify(() => popup.opened)
            verify(sameColour(find(s, "rerollConfirmBackground").color, ODPalette.signalRedText), "destructive")
            mouseClick(find(s, "rerollConfirm"))
            tryVerify(() => !popup.visible)
            compare(s.app.calls[s.app.calls.length - 1], "rerollAllStations")
            verify(!find(s, "shuffleButton").enabled, "disabled while the re-roll runs")
            s.app.answer()
            verify(find(s, "shuffleButton").enabled)
        }

        function test_headerActions() {
            const s = make()
            mouseClick(find(s, "recomputeButton"))
            compare(s.app.calls[s.app.calls.length - 1], "refreshGuide:true")
            mouseClick(find(s, "settingsButton"))
            compare(s.app.calls[s.app.calls.length - 1], "openSettings")

            // Jump to now: the timeline puts now 30 % into the visible part of it.
            const flick = find(s, "gridFlickable")
            const placed = flick.contentX
            flick.contentX = 1500
            s.app.clock = Fixture.at(23, 40)
            mouseClick(find(s, "jumpToNowButton"))
            const visible = flick.width - 124
            const expected = Math.min(flick.contentWidth - flick.width, (150 * 4.6) - 0.3 * visible)
            fuzzyCompare(flick.contentX, expected, 1)
            verify(flick.contentX !== placed)
        }

        function test_keysMoveTheSelectionAndAreConsumed_data() {
            return [
                { tag: "↓ to the next row and what airs there", keys: [Qt.Key_Down], row: "102", title: "Bulletin" },
                { tag: "↑ on the first row keeps it, back to now", keys: [Qt.Key_Right, Qt.Key_Up], row: "101", title: "Heat" },
                { tag: "→ skips the filler", keys: [Qt.Key_Right], row: "101", title: "Late Film" },
                { tag: "→ on the last programme keeps it", keys: [Qt.Key_Right, Qt.Key_Right, Qt.Key_Right], row: "101", title: "Late Film" },
                { tag: "← ← to the first programme", keys: [Qt.Key_Left, Qt.Key_Left, Qt.Key_Left], row: "101", title: "Pilot" },
                { tag: "Return goes back to what airs", keys: [Qt.Key_Left, Qt.Key_Return], row: "101", title: "Heat" },
                { tag: "↓ to filler time: no programme", keys: [Qt.Key_Down, Qt.Key_Down], row: "105", title: "" },
                { tag: "→ from filler time picks the first programme", keys: [Qt.Key_Down, Qt.Key_Down, Qt.Key_Right], row: "105", title: "Next" },
                { tag: "a row without guide data", keys: [Qt.Key_Down, Qt.Key_Down, Qt.Key_Down, Qt.Key_Down, Qt.Key_Right, Qt.Key_Return], row: "1004", title: "" }
            ]
        }
        function test_keysMoveTheSelectionAndAreConsumed(data) {
            const s = make()
            mouseClick(find(s, "rail_101"))
            verify(s.screen.gridFocused, "a click gives the grid the focus")
            for (const key of data.keys)
                keyClick(key)
            compare(s.view.selectedRowID, data.row)
            if (data.title === "")
                verify(find(s, "selectProgramme").visible)
            else
                compare(textOf(s, "cardTitle"), data.title)
            compare(s.holder.passed, [], "every key of the grid is consumed")
            keyClick(Qt.Key_A)
            compare(s.holder.passed, [Qt.Key_A], "other keys go on")
        }

        function test_clicksSelectAndFocus() {
            const s = make()
            verify(!s.screen.gridFocused)
            mouseClick(find(s, "rail_102"))
            compare(s.view.selectedRowID, "102")
            compare(textOf(s, "cardTitle"), "Bulletin")
            verify(s.screen.gridFocused)
            verify(find(s, "rail_102").selected)

            const cell = find(s, "cell_101_4")
            mouseClick(cell)
            compare(s.view.selectedRowID, "101")
            compare(textOf(s, "cardTitle"), "Late Film")
            verify(cell.selected)
            verify(sameColour(cell.color, ODPalette.selectedCell))
            verify(findChild(cell, "selectionRing").visible)

            // A click on filler picks it; the card shows it.
            mouseClick(find(s, "cell_101_3"))
            compare(textOf(s, "cardTitle"), "Movies")
            verify(!find(s, "cardNoSynopsis").visible)

            // Tune goes back to what airs; on a channel in filler time it clears the programme.
            mouseClick(find(s, "tuneButton"))
            compare(textOf(s, "cardTitle"), "Heat")
            verify(s.screen.gridFocused, "the button leaves the focus on the grid")
            s.view.selectCell(2, 1)
            mouseClick(find(s, "tuneButton"))
            verify(find(s, "selectProgramme").visible)
        }

        function test_cellLooks() {
            const s = make()
            // Heat: 45 minutes airing (203 pt: the pill); Bulletin: 50 minutes visible; filler.
            const heat = find(s, "cell_101_2")
            s.view.selectRow(1)
            verify(heat.airing)
            verify(sameColour(heat.color, tinted(ODPalette.signalRed, 0.14)))
            verify(sameColour(heat.border.color, tinted(ODPalette.signalRed, 0.5)))
            verify(findChild(heat, "cellPill") !== null)
            verify(findChild(heat, "cellProgress").visible)
            fuzzyCompare(findChild(heat, "cellProgress").fraction, 10 / 45, 0.001)
            compare(findChild(heat, "cellTimeLine").text, "9:30–10:15 PM · 1999")
            const episode = find(s, "cell_101_1")
            compare(episode.width, 20 * 4.6 - 4, "clipped to the window's start at 21:10")
            verify(!findChild(episode, "cellTimeLine").visible, "too narrow for its time line")
            const filler = find(s, "cell_101_3")
            verify(sameColour(filler.color, ODPalette.subtleFill))
            compare(filler.width, 24, "five minutes drawn at the minimum")
            const news = find(s, "cell_1003_0")
            verify(news.airing)
            verify(findChild(news, "cellDot") !== null, "134 pt: a dot, not the pill")
            verify(findChild(news, "cellTimeLine").visible)
            const flexNow = find(s, "cell_105_0")
            verify(!flexNow.airing, "filler airing is drawn as filler")
            verify(findChild(flexNow, "cellProgress") === null)
            compare(find(s, "rail_1004").Accessible.name, "Channel 1004, Outside Channel")
        }

        // No timer: what depends on the moment changes at the next redraw after the clock moves.
        function test_theClockIsReadAtEachRedraw() {
            const s = make()
            s.view.selectCell(0, 4)
            compare(textOf(s, "badgeCountdownText"), "STARTS IN 40:00")
            s.app.clock = Fixture.at(22, 5)
            compare(textOf(s, "badgeCountdownText"), "STARTS IN 40:00", "nothing ticks by itself")
            verify(find(s, "cell_101_2").airing)
            mouseClick(find(s, "rail_101"))
            s.view.selectCell(0, 4)
            compare(textOf(s, "badgeCountdownText"), "STARTS IN 15:00")
            compare(textOf(s, "nowPillText"), "10:05 PM")
            s.app.clock = Fixture.at(22, 20)
            Fixture.load(s.app, Fixture.rows())
            verify(find(s, "badgeOnAir").visible, "a rebuild redraws")
            verify(!find(s, "cell_101_2").airing)
            verify(find(s, "cell_101_4").airing)
        }

        // 2,000 channels: only the rows in view exist, and the selected row is scrolled into view.
        function test_manyRowsOnlyTheVisibleExistAndTheSelectionScrolls() {
            const s = make(Fixture.manyRows(2000))
            const flick = find(s, "gridFlickable")
            const rails = findChild(s.screen, "railRows")
            verify(rails.count > 0 && rails.count < 30, rails.count + " rail rows")
            verify(findChild(s.screen, "cells").count < 300)
            mouseClick(find(s, "rail_200"))
            for (let i = 0; i < 12; ++i)
                keyClick(Qt.Key_Down)
            compare(s.view.selectedRowID, "212")
            tryVerify(() => {
                const row = findChild(s.screen, "rail_212")
                if (row === null)
                    return false
                const top = row.y - flick.contentY
                return top >= 0 && top + 48 <= flick.height + 0.5
            }, 2000, "the selected row scrolled into view")
            // The view makes and drops rows when it next lays out, which a loaded machine may delay.
            flick.contentY = flick.contentHeight - flick.height
            tryVerify(() => findChild(s.screen, "rail_2199") !== null, 5000, "the last row made at the end")
            tryVerify(() => findChild(s.screen, "rail_200") === null, 5000, "the first row dropped")
        }
    }
}
