import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit

// The station settings pane against the fake app model: its tabs, the inline fields (Return, Tab,
// a click away, blank and unchanged drafts, a refused value), the switches after clicks, the
// Order menu, the logo chooser, the re-roll and the guide preview.
Item {
    id: stage
    width: 700
    height: 800

    Component { id: fakeApp; FakeApp {} }
    Component {
        id: paneComponent
        StationSettingsPane {
            width: 296
            height: 700
        }
    }
    // Something else in the window that takes the keyboard focus on a click.
    Rectangle {
        id: elsewhere
        x: 400
        width: 200
        height: 200
        activeFocusOnTab: false
        MouseArea {
            anchors.fill: parent
            onPressed: elsewhere.forceActiveFocus()
        }
    }

    ScreenTestCase {
        name: "StationSettings"
        when: windowShown

        function station(extra) {
            return Object.assign({ id: 42, name: "Movies", guideNumber: "5", logoPath: undefined,
                                   orderingMode: "ordered", anchorDate: new Date(2026, 11, 1), padToHalfHour: false,
                                   alwaysTranscode: false, isEnabled: true, isSmart: false, hasSmartRules: false,
                                   faceURL: "" }, extra || {})
        }
        function make(extra) {
            const app = createTemporaryObject(fakeApp, stage)
            const pane = createTemporaryObject(paneComponent, stage, { app: app, station: station(extra),
                                                                       cycleLengthText: "2h 5m" })
            waitForFrame(pane)
            return { app: app, pane: pane }
        }
        function calls(made) {
            return made.app.stationSettings.calls
        }
        // Types into a field as a user does: click, select all, type.
        function typeInto(field, text) {
            mouseClick(field)
            field.selectAll()
            keyClick(Qt.Key_Delete)
            for (const c of text) {
                if (c === " ")
                    keyClick(Qt.Key_Space)
                else if (c === "\t")
                    field.insert(field.cursorPosition, "\t")
                else
                    keyClick(c)
            }
        }

        function init() {
            ODAppearance.mode = 2
        }

        function test_layoutAndTexts() {
            const made = make({ orderingMode: "shuffle" })
            const pane = made.pane
            compare(pane.rightTab, "settings")
            compare(findChild(pane, "nameField").text, "Movies")
            compare(findChild(pane, "channelField").text, "5")
            compare(findChild(pane, "orderMenuButton").text, "Shuffle")
            compare(findChild(pane, "cycleLength").text, "2h 5m")
            compare(findChild(pane, "chooseLogoButton").text, "Choose…")
            compare(findChild(pane, "rerollButton").text, "Re-roll timeline from now")
            verify(findChild(pane, "settingsColumn").visible)
            // The note about per-user access names a control that does not exist: it is not there.
            const column = findChild(pane, "settingsColumn")
            const texts = []
            const walk = item => {
                if (item.text !== undefined)
                    texts.push(String(item.text))
                const children = item.children || []
                for (let i = 0; i < children.length; ++i)
                    walk(children[i])
            }
            walk(column)
            verify(!texts.some(t => t.indexOf("RESTRICTING") >= 0), texts.join("|"))
            verify(texts.indexOf("IDENTITY") >= 0 && texts.indexOf("PROGRAMMING") >= 0 && texts.indexOf("AVAILABILITY") >= 0)
        }

        function test_orderLabel_data() {
            return [
                { tag: "ordered", mode: "ordered", label: "In Order" },
                { tag: "shuffle", mode: "shuffle", label: "Shuffle" },
                { tag: "unknown", mode: "random", label: "In Order" }
            ]
        }
        function test_orderLabel(data) {
            const made = make({ orderingMode: data.mode })
            compare(findChild(made.pane, "orderMenuButton").text, data.label)
        }

        function test_orderMenuSendsTheMode() {
            const made = make()
            const button = findChild(made.pane, "orderMenuButton")
            mouseClick(button)
            const menu = findChild(made.pane, "orderMenu")
            tryVerify(() => menu.opened)
            const shuffle = menu.itemAt(1)
            compare(shuffle.objectName, "order_shuffle")
            mouseClick(shuffle)
            compare(calls(made), ["order:42:shuffle"])
            compare(button.text, "In Order", "the label follows the stored record, not the click")
            made.pane.station = station({ orderingMode: "shuffle" })
            compare(button.text, "Shuffle")
        }

        // How a draft leaves the field: Return, Tab and a click elsewhere all hand it on; a blank
        // or unchanged draft never does.
        function test_commit_data() {
            return [
                { tag: "Return", typed: "News", how: "return", sent: ["rename:42:News"] },
                { tag: "Enter", typed: "News", how: "enter", sent: ["rename:42:News"] },
                { tag: "Tab", typed: "News", how: "tab", sent: ["rename:42:News"] },
                { tag: "click in the pane", typed: "News", how: "clickPane", sent: ["rename:42:News"] },
                { tag: "click elsewhere", typed: "News", how: "clickElsewhere", sent: ["rename:42:News"] },
                { tag: "switch clicked", typed: "News", how: "clickSwitch", sent: ["rename:42:News", "alwaysTranscode:42:true"] },
                { tag: "outer blanks trimmed", typed: "  Late  Show\t", how: "return", sent: ["rename:42:Late  Show"] },
                { tag: "blank", typed: "  \t ", how: "return", sent: [] },
                { tag: "blank, Tab", typed: " ", how: "tab", sent: [] },
                { tag: "unchanged", typed: " Movies ", how: "return", sent: [] },
                { tag: "unchanged, click", typed: "Movies", how: "clickPane", sent: [] },
                { tag: "Return, then Tab", typed: "News", how: "returnThenTab", sent: ["rename:42:News"] }
            ]
        }
        function test_commit(data) {
            const made = make()
            const field = findChild(made.pane, "nameField")
            typeInto(field, data.typed)
            compare(calls(made), [], "nothing while typing")
            switch (data.how) {
            case "return": keyClick(Qt.Key_Return); break
            case "enter": keyClick(Qt.Key_Enter); break
            case "tab": keyClick(Qt.Key_Tab); break
            case "clickPane": mouseClick(made.pane, 150, 600); break
            case "clickElsewhere": mouseClick(elsewhere); break
            case "clickSwitch": mouseClick(findChild(made.pane, "transcodeSwitch")); break
            case "returnThenTab": keyClick(Qt.Key_Return); keyClick(Qt.Key_Tab); break
            }
            compare(calls(made), data.sent)
            compare(field.text, data.typed, "the draft is not rewritten by a commit")
        }

        function test_tabMovesFromNameToChannel() {
            const made = make()
            const name = findChild(made.pane, "nameField")
            typeInto(name, "News")
            keyClick(Qt.Key_Tab)
            verify(findChild(made.pane, "channelField").activeFocus)
            keyClick(Qt.Key_A, Qt.ControlModifier)
            keyClick("7")
            keyClick(Qt.Key_Tab)
            compare(calls(made), ["rename:42:News", "renumber:42:7"])
        }

        // The stored value flows back into the field; a refused one puts the stored value back in
        // place of what was typed.
        function test_storedValueReplacesTheDraft_data() {
            return [
                { tag: "stored", typed: "12", refused: false, shown: "12" },
                { tag: "taken", typed: "6", refused: true, shown: "5" },
                { tag: "letters", typed: "abc", refused: true, shown: "5" }
            ]
        }
        function test_storedValueReplacesTheDraft(data) {
            const made = make()
            made.app.stationSettings.answersAtOnce = false
            if (data.refused)
                made.app.stationSettings.refusedNumbers = [data.typed]
            const field = findChild(made.pane, "channelField")
            typeInto(field, data.typed)
            keyClick(Qt.Key_Return)
            compare(calls(made), ["renumber:42:" + data.typed])
            compare(field.text, data.typed, "the typed text until the answer")
            made.app.stationSettings.answer()
            if (!data.refused)
                made.pane.station = station({ guideNumber: data.typed })
            compare(field.text, data.shown)
        }

        function test_ownerValueChangeReplacesAnUnfinishedEdit() {
            const made = make()
            const field = findChild(made.pane, "nameField")
            typeInto(field, "Half typed")
            made.pane.station = station({ id: 43, name: "Classics" })
            compare(field.text, "Classics")
            mouseClick(elsewhere)
            compare(calls(made), [], "the lost draft is not committed to the other station")
        }

        function test_emptyOwnerValue() {
            const made = make({ name: "" })
            const field = findChild(made.pane, "nameField")
            compare(field.text, "")
            mouseClick(field)
            keyClick(Qt.Key_Return)
            compare(calls(made), [])
        }

        // A switch shows the stored value: a click asks for the other state without showing it,
        // and every later stored value still shows (a click must not cut the switch loose).
        function test_switchesFollowTheStoredValue_data() {
            return [
                { tag: "pad", name: "padSwitch", field: "padToHalfHour", start: false },
                { tag: "transcode", name: "transcodeSwitch", field: "alwaysTranscode", start: false },
                { tag: "enabled", name: "enabledSwitch", field: "isEnabled", start: true },
                { tag: "smart", name: "smartSwitch", field: "isSmart", start: false }
            ]
        }
        function test_switchesFollowTheStoredValue(data) {
            const values = {}
            values[data.field] = data.start
            values.hasSmartRules = true
            const made = make(values)
            const control = findChild(made.pane, data.name)
            compare(control.on, data.start)
            mouseClick(control)
            compare(calls(made), [data.field + ":42:" + !data.start])
            compare(control.on, data.start, "not before the stored record comes back")
            mouseClick(control)
            compare(calls(made)[1], data.field + ":42:" + !data.start, "still asks from the stored state")
            values[data.field] = !data.start
            made.pane.station = station(values)
            compare(control.on, !data.start)
            values[data.field] = data.start
            made.pane.station = station(values)
            compare(control.on, data.start, "bound after clicks")
            keyClick(Qt.Key_Space)
            compare(calls(made)[2], data.field + ":42:" + !data.start, "Space asks too")
        }

        function test_smartSwitchTurnsOnOnlyWithRules_data() {
            return [
                { tag: "no rules", isSmart: false, hasRules: false, sent: [] },
                { tag: "rules", isSmart: false, hasRules: true, sent: ["isSmart:42:true"] },
                { tag: "smart without rules turns off", isSmart: true, hasRules: false, sent: ["isSmart:42:false"] }
            ]
        }
        function test_smartSwitchTurnsOnOnlyWithRules(data) {
            const made = make({ isSmart: data.isSmart, hasSmartRules: data.hasRules })
            mouseClick(findChild(made.pane, "smartSwitch"))
            compare(calls(made), data.sent)
        }

        function test_quickSwitchesEachSendOneField() {
            const made = make()
            made.app.stationSettings.answersAtOnce = false
            mouseClick(findChild(made.pane, "padSwitch"))
            mouseClick(findChild(made.pane, "transcodeSwitch"))
            mouseClick(findChild(made.pane, "enabledSwitch"))
            compare(calls(made), ["padToHalfHour:42:true", "alwaysTranscode:42:true", "isEnabled:42:false"])
        }

        function test_logoAndReroll() {
            const made = make({ faceURL: "file:///tmp/face.png" })
            compare(String(findChild(made.pane, "logoWell").url), "file:///tmp/face.png")
            const chooser = findChild(made.pane, "logoChooser")
            compare(chooser.acceptLabel, "Use as Logo")
            const image = Qt.resolvedUrl("tst_stationsettings.qml")
            chooser.selectedFile = image
            chooser.accepted()
            mouseClick(findChild(made.pane, "rerollButton"))
            compare(calls(made), ["logo:42:" + image, "reroll:42"])
        }

        function test_aStationWithoutIdUsesMinusOne() {
            const made = make({ id: undefined })
            mouseClick(findChild(made.pane, "rerollButton"))
            compare(calls(made), ["reroll:-1"])
        }

        // The Guide tab holds a new preview each time it is chosen.
        function test_guideTabBuildsAFreshPreview() {
            const made = make()
            const pane = made.pane
            mouseClick(findChild(pane, "tab_guide"))
            compare(pane.rightTab, "guide")
            const first = findChild(pane, "guidePreview")
            verify(first)
            tryVerify(() => findChild(pane, "settingsColumn") === null)
            compare(calls(made), ["preview:42"])
            mouseClick(findChild(pane, "tab_settings"))
            tryVerify(() => findChild(pane, "guidePreview") === null)
            mouseClick(findChild(pane, "tab_guide"))
            compare(calls(made), ["preview:42", "preview:42"])
            verify(findChild(pane, "guidePreview") !== first)
        }

        function previewSections(app) {
            const now = app.clock.getTime()
            const at = m => new Date(now + m * 60 * 1000)
            return [
                { title: "Today", rows: [
                    { start: at(-10), end: at(20), title: "Night Shift", subtitle: "S01E05 · Pilot", isFlex: false, artwork: "" },
                    { start: at(20), end: at(30), title: "Movies", subtitle: "", isFlex: true, artwork: "" } ] },
                { title: "Tomorrow", rows: [
                    { start: at(240), end: at(300), title: "Bullitt", subtitle: "1968", isFlex: false, artwork: "" } ] }
            ]
        }

        function test_previewShowsRowsByDay() {
            const made = make({ orderingMode: "ordered" })
            made.pane.rightTab = "guide"
            const preview = findChild(made.pane, "guidePreview")
            compare(findChild(preview, "previewTitle").text, "Guide · Next 14 Days")
            verify(!findChild(preview, "nothingScheduled").visible, "loading is not 'nothing scheduled'")
            verify(made.app.stationSettings.answerPreview(previewSections(made.app)))
            const list = findChild(preview, "previewList")
            tryCompare(list, "count", 3)
            waitForFrame(preview)
            compare(preview.rows.sectionTitles(), ["Today", "Tomorrow"])
            const rows = []
            const children = list.contentItem.children
            for (let i = 0; i < children.length; ++i) {
                if (children[i].objectName === "previewRow")
                    rows.push(children[i])
            }
            rows.sort((a, b) => a.y - b.y)
            compare(rows.length, 3)
            compare(findChild(rows[0], "rowTitle").text, "Night Shift")
            compare(findChild(rows[0], "rowSubtitle").text, "S01E05 · Pilot")
            verify(findChild(rows[0], "rowThumb").visible)
            verify(!findChild(rows[1], "rowThumb").visible, "a flex row has no picture")
            verify(!findChild(rows[1], "rowSubtitle").visible)
        }

        function test_previewNothingScheduled() {
            const made = make()
            made.pane.rightTab = "guide"
            const preview = findChild(made.pane, "guidePreview")
            verify(made.app.stationSettings.answerPreview([]))
            tryVerify(() => findChild(preview, "nothingScheduled").visible)
            verify(!findChild(preview, "previewList").visible)
        }

        // Two loads under way: the older answer, arriving last, is dropped; an answer for a
        // preview that is gone reaches nothing.
        function test_previewUsesOnlyTheNewestAnswer() {
            const made = make()
            made.pane.rightTab = "guide"
            const preview = findChild(made.pane, "guidePreview")
            mouseClick(findChild(preview, "recomputeButton"))
            compare(made.app.stationSettings.previews.length, 2)
            verify(made.app.stationSettings.answerPreview(previewSections(made.app), 1))
            verify(!made.app.stationSettings.answerPreview([], 0), "the older load is dropped")
            compare(findChild(preview, "previewList").count, 3)
            verify(!findChild(preview, "nothingScheduled").visible)

            mouseClick(findChild(preview, "recomputeButton"))
            made.pane.rightTab = "settings"
            tryVerify(() => findChild(made.pane, "guidePreview") === null)
            tryVerify(() => !made.app.stationSettings.answerPreview(previewSections(made.app)), 5000, "the preview is gone")
        }
    }
}
