import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit

// The Sources screen's three sheets against the fake app model: the outside source form, a
// source's channels and tuner discovery, driven by mouse and keys.
Item {
    id: stage
    width: 1000
    height: 760

    Component { id: fakeApp; FakeApp {} }
    Component { id: sourceSheet; AddRemoteSourceSheet {} }
    Component { id: channelsSheet; RemoteChannelsSheet {} }
    Component { id: tunerSheet; AddHDHomeRunSheet {} }
    // A screen as the Sources screen makes the sheets: a loader, the bridge as its own `app`.
    Component {
        id: host
        Item {
            property var app
            property alias loader: hostLoader
            Loader { id: hostLoader }
        }
    }
    Component {
        id: closedSpy
        SignalSpy { signalName: "closed" }
    }

    ScreenTestCase {
        name: "SourceSheets"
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

        // A sheet is an item that holds its dialog.
        function dialogOf(sheet) {
            const dialog = findChild(sheet, "sheetDialog")
            verify(dialog !== null, "no dialog")
            return dialog
        }
        function open(component, properties) {
            const sheet = createTemporaryObject(component, stage, properties)
            tryVerify(() => dialogOf(sheet).opened)
            const spy = createTemporaryObject(closedSpy, stage, { target: sheet })
            waitForFrame(dialogOf(sheet).contentItem)
            return { sheet: sheet, spy: spy }
        }
        function child(item, name) {
            const dialog = item.objectName.endsWith("Sheet") ? dialogOf(item) : null
            const found = findChild(dialog ? dialog.contentItem : item, name)
            verify(found !== null, "no " + name)
            return found
        }
        function click(item) {
            mouseClick(item)
        }
        function type(field, text) {
            mouseClick(field)
            field.selectAll()
            if (text === "")
                keyClick(Qt.Key_Delete)
            for (const c of text)
                keyClick(c)
        }

        // The screen loads each sheet with a source map alone: the sheet finds the bridge, opens,
        // and says `closed` when dismissed.
        function test_aScreenLoadsEachSheet_data() {
            return [
                { tag: "add", file: "AddRemoteSourceSheet.qml", properties: { source: null } },
                { tag: "channels", file: "RemoteChannelsSheet.qml", properties: { source: { id: 4, name: "Other" } } },
                { tag: "tuners", file: "AddHDHomeRunSheet.qml", properties: {} }
            ]
        }
        function test_aScreenLoadsEachSheet(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.sourceSheets.channels = channelFixture()
            const screen = createTemporaryObject(host, stage, { app: app })
            screen.loader.setSource("qrc:/Ondaro/Screens/" + data.file, data.properties)
            tryVerify(() => screen.loader.item !== null && dialogOf(screen.loader.item).opened)
            compare(screen.loader.item.app, app)
            const spy = createTemporaryObject(closedSpy, stage, { target: screen.loader.item })
            if (data.tag === "channels")
                tryCompare(child(screen.loader.item, "channelList"), "count", 1)
            keyClick(Qt.Key_Escape)
            tryCompare(spy, "count", 1)
            verify(app.sourceSheets.calls.length > 0 || data.tag === "add")
        }

        // ---- The outside source form ----

        function test_addModeStartsEmptyAndSavesWhatWasTyped() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet, spy } = open(sourceSheet, { app: app })
            compare(child(sheet, "sheetTitle").text, "Add External Source")
            compare(dialogOf(sheet).width, 480)
            for (const name of ["nameField", "m3uField", "guideField", "numberBaseField"]) {
                compare(child(sheet, name).text, "")
                verify(findChild(child(sheet, name), "fieldPrompt").visible, name + " shows its prompt")
            }
            compare(findChild(child(sheet, "numberBaseField"), "fieldPrompt").text, "60")
            const submit = child(sheet, "submitButton")
            compare(submit.text, "Add Source")
            verify(!submit.enabled, "no playlist address yet")
            type(child(sheet, "m3uField"), "   ")
            verify(!submit.enabled, "blanks are no address")
            type(child(sheet, "m3uField"), "  http://127.0.0.1:8080/list.m3u ")
            type(child(sheet, "nameField"), "   ")
            verify(submit.enabled)
            click(submit)
            compare(app.sourceSheets.calls, ["saveSource:new|   |  http://127.0.0.1:8080/list.m3u ||"])
            tryCompare(spy, "count", 1)
        }

        // The numbering field: submit stays disabled, with a hint, until the text is blank or a
        // whole number from 1 to 99,999.
        function test_numberingField_data() {
            return [
                { tag: "blank", text: "", accepted: true },
                { tag: "spaces around", text: " 2000 ", accepted: true },
                { tag: "plus sign", text: "+5", accepted: true },
                { tag: "highest", text: "99999", accepted: true },
                { tag: "negative", text: "-3", accepted: false },
                { tag: "zero", text: "0", accepted: false },
                { tag: "above the bound", text: "100000", accepted: false },
                { tag: "letter after digits", text: "12a", accepted: false },
                { tag: "lone sign", text: "+", accepted: false },
                { tag: "inner space", text: "1 2", accepted: false },
                { tag: "beyond 64 bits", text: "123456789012345678901234", accepted: false }
            ]
        }
        function test_numberingField(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = open(sourceSheet, { app: app })
            type(child(sheet, "m3uField"), "http://127.0.0.1/x.m3u")
            type(child(sheet, "numberBaseField"), data.text)
            const hint = child(sheet, "numberBaseHint")
            compare(child(sheet, "submitButton").enabled, data.accepted)
            compare(hint.visible, !data.accepted)
            if (!data.accepted) {
                compare(hint.text, "Use a whole number from 1 to 99,999, or leave it blank.")
                verify(sameColour(hint.color, ODPalette.signalRedText))
                keyClick(Qt.Key_Return)
                compare(app.sourceSheets.count("saveSource"), 0, "Return does not submit either")
                verify(dialogOf(sheet).opened)
            }
        }

        // The address fields: an address the store could not fetch keeps submit disabled, with
        // the reason under its field, and Return does not save it.
        function test_addressFields_data() {
            return [
                { tag: "playlist not a url", m3u: "not a url", guide: "", hint: "playlistAddressHint" },
                { tag: "playlist without a scheme", m3u: "dvr.local:9999/channels.m3u", guide: "", hint: "playlistAddressHint" },
                { tag: "playlist of another scheme", m3u: "ftp://dvr.local/a.m3u", guide: "", hint: "playlistAddressHint" },
                { tag: "scheme being typed", m3u: "http:/", guide: "", hint: "" },
                { tag: "scheme alone", m3u: "http://", guide: "", hint: "playlistAddressHint" },
                { tag: "guide not a url", m3u: "http://127.0.0.1/x.m3u", guide: "guide.xml", hint: "guideAddressHint" },
                { tag: "both addresses", m3u: " http://127.0.0.1/x.m3u", guide: "https://127.0.0.1/g.xml ", hint: "" }
            ]
        }
        function test_addressFields(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = open(sourceSheet, { app: app })
            type(child(sheet, "m3uField"), data.m3u)
            type(child(sheet, "guideField"), data.guide)
            const texts = {
                playlistAddressHint: "The playlist address must be an http:// or https:// address with a host, like http://dvr.local:9999/channels.m3u.",
                guideAddressHint: "The guide address must be an http:// or https:// address with a host, like http://dvr.local:9999/guide.xml, or blank."
            }
            for (const name of ["playlistAddressHint", "guideAddressHint"]) {
                const hint = child(sheet, name)
                compare(hint.visible, name === data.hint, name)
                if (name === data.hint) {
                    compare(hint.text, texts[name])
                    verify(sameColour(hint.color, ODPalette.signalRedText))
                }
            }
            const accepted = data.tag === "both addresses"
            compare(child(sheet, "submitButton").enabled, accepted)
            keyClick(Qt.Key_Return)
            compare(app.sourceSheets.count("saveSource"), accepted ? 1 : 0)
        }

        function test_editModeShowsTheRecordAndKeepsItsBaseAgainstAnUnreadableText() {
            const app = createTemporaryObject(fakeApp, stage)
            const source = { id: 7, name: "Living Room", kind: "m3u", m3uURL: "http://127.0.0.1:9/a.m3u", guideURL: null,
                             numberBase: 60, isEnabled: true, lastStatus: "12 channels" }
            const { sheet } = open(sourceSheet, { app: app, source: source })
            compare(child(sheet, "sheetTitle").text, "Edit External Source")
            compare(child(sheet, "nameField").text, "Living Room")
            compare(child(sheet, "m3uField").text, "http://127.0.0.1:9/a.m3u")
            compare(child(sheet, "guideField").text, "")
            verify(findChild(child(sheet, "guideField"), "fieldPrompt").visible)
            compare(child(sheet, "numberBaseField").text, "60")
            const submit = child(sheet, "submitButton")
            compare(submit.text, "Save")
            type(child(sheet, "numberBaseField"), "6O")
            verify(!submit.enabled, "an unreadable base is never saved, so it never removes the stored one")
            click(submit)
            compare(app.sourceSheets.count("saveSource"), 0)
            type(child(sheet, "numberBaseField"), "")
            click(submit)
            compare(app.sourceSheets.calls, ["saveSource:7|Living Room|http://127.0.0.1:9/a.m3u||"])
        }

        // The form keeps still as its hints come and go, and as a refused save's line comes: every
        // field stays where the pointer saw it. A field that cannot be used is outlined in red.
        function test_theSheetKeepsStill() {
            const app = createTemporaryObject(fakeApp, stage)
            app.sourceSheets.saveError = "Could not add the source: database is locked"
            const { sheet } = open(sourceSheet, { app: app })
            const places = (names = ["nameField", "m3uField", "guideField", "numberBaseField", "submitButton"]) => names.map(name => {
                const at = child(sheet, name).mapToItem(null, 0, 0)
                return name + " " + at.x + "," + at.y
            })
            const before = places()
            const guide = child(sheet, "guideField")
            for (const [field, text] of [["m3uField", "dvr.local"], ["m3uField", "http://127.0.0.1/x.m3u"],
                                         ["guideField", "guide"], ["numberBaseField", "x"], ["guideField", ""],
                                         ["numberBaseField", "5"]]) {
                type(child(sheet, field), text)
                compare(places(), before, field + " \"" + text + "\"")
            }
            type(child(sheet, "m3uField"), "dvr.local")
            type(child(sheet, "guideField"), "guide")
            mouseClick(child(sheet, "nameField"))
            verify(child(sheet, "playlistAddressHint").visible, "the first field's hint, typing elsewhere")
            verify(!child(sheet, "guideAddressHint").visible, "one hint at a time")
            verify(!child(sheet, "helpText").visible, "the hint takes the help text's place")
            mouseClick(guide)
            verify(child(sheet, "guideAddressHint").visible, "the field being typed in shows its hint")
            verify(sameColour(findChild(child(sheet, "m3uField"), "fieldBorder").border.color, ODPalette.signalRedText),
                   "a field that cannot be used is outlined in red")
            type(child(sheet, "m3uField"), "http://127.0.0.1/x.m3u")
            type(child(sheet, "guideField"), "")
            verify(child(sheet, "helpText").visible)
            click(child(sheet, "submitButton"))
            verify(child(sheet, "saveFailure").visible)
            compare(places(["nameField", "m3uField", "guideField", "numberBaseField"]), before.slice(0, 4),
                    "a refused save grows the sheet downwards")
        }

        // A save the store refuses keeps the form open with what was typed, the error in red.
        function test_failedSaveKeepsTheFormOpen() {
            const app = createTemporaryObject(fakeApp, stage)
            app.sourceSheets.saveError = "Could not add the source: database is locked"
            const { sheet, spy } = open(sourceSheet, { app: app })
            const failure = child(sheet, "saveFailure")
            verify(!failure.visible)
            type(child(sheet, "nameField"), "Den")
            type(child(sheet, "m3uField"), "http://127.0.0.1:8/list.m3u")
            click(child(sheet, "submitButton"))
            compare(app.sourceSheets.count("saveSource"), 1)
            verify(failure.visible)
            compare(failure.text, "Could not add the source: database is locked")
            verify(sameColour(failure.color, ODPalette.signalRedText))
            verify(dialogOf(sheet).opened)
            compare(spy.count, 0)
            compare(child(sheet, "nameField").text, "Den")
            compare(child(sheet, "m3uField").text, "http://127.0.0.1:8/list.m3u")
            const submit = child(sheet, "submitButton")
            compare(submit.text, "Add Source")
            verify(submit.enabled, "the user can try again")
            app.sourceSheets.saveError = ""
            click(submit)
            tryCompare(spy, "count", 1)
        }

        function test_whileSavingTheSubmitButtonWaits() {
            const app = createTemporaryObject(fakeApp, stage)
            app.sourceSheets.answersAtOnce = false
            const { sheet, spy } = open(sourceSheet, { app: app })
            type(child(sheet, "m3uField"), "http://127.0.0.1:8/list.m3u")
            click(child(sheet, "submitButton"))
            compare(child(sheet, "submitButton").text, "Working…")
            verify(!child(sheet, "submitButton").enabled)
            verify(child(sheet, "cancelButton").enabled)
            keyClick(Qt.Key_Return)
            compare(app.sourceSheets.count("saveSource"), 1, "one save at a time")
            app.sourceSheets.answer()
            tryCompare(spy, "count", 1)
        }

        function test_returnSubmitsAndEscapeCancels() {
            const app = createTemporaryObject(fakeApp, stage)
            let made = open(sourceSheet, { app: app })
            type(child(made.sheet, "nameField"), "Den")
            keyClick(Qt.Key_Return)
            compare(app.sourceSheets.count("saveSource"), 0, "no playlist address: Return does nothing")
            verify(dialogOf(made.sheet).opened)
            type(child(made.sheet, "m3uField"), "http://127.0.0.1:8/list.m3u")
            keyClick(Qt.Key_Return)
            compare(app.sourceSheets.count("saveSource"), 1)
            tryCompare(made.spy, "count", 1)

            made = open(sourceSheet, { app: app })
            type(child(made.sheet, "m3uField"), "http://127.0.0.1:8/list.m3u")
            keyClick(Qt.Key_Escape)
            tryCompare(made.spy, "count", 1)
            compare(app.sourceSheets.count("saveSource"), 1, "Escape saves nothing")
            verify(!dialogOf(made.sheet).opened)
        }

        // ---- The channels sheet ----

        function channelFixture() {
            return {
                3: [
                    { id: 1, guideNumber: "101", name: "BBC One", groupTitle: "UK", isEnabled: true, numberIsManual: false },
                    { id: 2, guideNumber: "102", name: "CNN International", groupTitle: "News", isEnabled: true, numberIsManual: false },
                    { id: 3, guideNumber: "103", name: "Das Erste", isEnabled: false, numberIsManual: false },
                    { id: 4, guideNumber: "1010", name: "Straße TV", groupTitle: "Regional", isEnabled: true, numberIsManual: true },
                    { id: 5, guideNumber: "200", name: "Arte", groupTitle: "Europe", isEnabled: true, numberIsManual: false }
                ],
                4: [{ id: 9, guideNumber: "500", name: "Other", isEnabled: true, numberIsManual: false }]
            }
        }
        function openChannels(app) {
            app.sourceSheets.channels = channelFixture()
            const made = open(channelsSheet, { app: app, source: { id: 3, name: "Living Room", kind: "m3u" } })
            tryCompare(child(made.sheet, "channelList"), "count", 5)
            waitForFrame(dialogOf(made.sheet).contentItem)
            return made
        }
        function row(sheet, index) {
            const list = child(sheet, "channelList")
            list.positionViewAtIndex(index, ListView.Contain)
            const found = findChild(list.contentItem, "channelRow_" + index)
            verify(found !== null, "no row " + index)
            return found
        }
        function shownNames(sheet) {
            const list = child(sheet, "channelList")
            const names = []
            for (let i = 0; i < list.count; ++i)
                names.push(findChild(row(sheet, i), "channelName").text)
            return names
        }

        function test_channelsListTheStoresChannels() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openChannels(app)
            compare(dialogOf(sheet).width, 560)
            compare(dialogOf(sheet).height, 520)
            compare(child(sheet, "channelsTitle").text, "Living Room — Channels")
            const hint = child(sheet, "hintLine")
            compare(hint.text, "Click a number to change it — edited numbers survive refreshes.")
            verify(sameColour(hint.color, ODPalette.textSecondary))
            compare(shownNames(sheet), ["BBC One", "CNN International", "Das Erste", "Straße TV", "Arte"])
            const hidden = row(sheet, 2)
            verify(!findChild(hidden, "enableToggle").checked)
            verify(sameColour(findChild(hidden, "channelName").color, ODPalette.textSecondary))
            verify(!findChild(hidden, "groupTitle").visible, "no group title")
            const shown = row(sheet, 0)
            verify(findChild(shown, "enableToggle").checked)
            verify(sameColour(findChild(shown, "channelName").color, ODPalette.textPrimary))
            compare(findChild(shown, "groupTitle").text, "UK")
            compare(findChild(shown, "numberField").text, "101")
            verify(!findChild(shown, "pinMark").visible)
            verify(findChild(row(sheet, 3), "pinMark").visible, "a hand-set number")
            compare(findChild(row(sheet, 3), "pinHelp").text, "Hand-edited — survives refreshes")
            compare(app.sourceSheets.calls, ["loadChannels:3"])
        }

        function test_searchFilters_data() {
            return [
                { tag: "empty", search: "", names: ["BBC One", "CNN International", "Das Erste", "Straße TV", "Arte"] },
                { tag: "lower case finds capitals", search: "bbc", names: ["BBC One"] },
                { tag: "capitals find lower case", search: "ERSTE", names: ["Das Erste"] },
                { tag: "folded sharp s", search: "STRASSE", names: ["Straße TV"] },
                { tag: "part of a number", search: "101", names: ["BBC One", "Straße TV"] },
                { tag: "group title", search: "news", names: ["CNN International"] },
                { tag: "no group: name and number only", search: "europe", names: ["Arte"] },
                { tag: "a blank is searched for", search: " ", names: ["BBC One", "CNN International", "Das Erste", "Straße TV"] },
                { tag: "nothing", search: "zzz", names: [] }
            ]
        }
        function test_searchFilters(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openChannels(app)
            const search = child(sheet, "searchField")
            mouseClick(search)
            for (const c of data.search)
                keyClick(c)
            compare(search.text, data.search)
            compare(shownNames(sheet), data.names)
        }

        function test_aSwitchWritesOneChannel() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openChannels(app)
            const toggle = findChild(row(sheet, 0), "enableToggle")
            click(toggle)
            compare(app.sourceSheets.calls, ["loadChannels:3", "setChannelEnabled:1|false"])
            verify(!toggle.checked)
            verify(sameColour(findChild(row(sheet, 0), "channelName").color, ODPalette.textSecondary))
            click(toggle)
            compare(app.sourceSheets.calls[2], "setChannelEnabled:1|true")
            verify(toggle.checked)
            compare(app.sourceSheets.count("loadChannels"), 1, "a stored switch reads nothing again")
        }

        // A switch the store does not take is read again, so the row shows what the store holds.
        function test_aFailedSwitchShowsWhatTheStoreHolds() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openChannels(app)
            app.sourceSheets.failSwitch = true
            app.sourceSheets.answersAtOnce = false
            const toggle = findChild(row(sheet, 1), "enableToggle")
            click(toggle)
            verify(!toggle.checked, "the row changes before the store answers")
            app.sourceSheets.answer()
            compare(app.sourceSheets.count("loadChannels"), 2)
            app.sourceSheets.answer()
            tryVerify(() => findChild(row(sheet, 1), "enableToggle").checked)
        }

        function test_showAllAndHideAll() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openChannels(app)
            click(child(sheet, "hideAllButton"))
            compare(app.sourceSheets.calls.slice(1), ["setAllChannelsEnabled:3|false", "loadChannels:3"])
            for (let i = 0; i < 5; ++i) {
                verify(!findChild(row(sheet, i), "enableToggle").checked)
                verify(sameColour(findChild(row(sheet, i), "channelName").color, ODPalette.textSecondary))
            }
            click(child(sheet, "showAllButton"))
            for (let i = 0; i < 5; ++i)
                verify(findChild(row(sheet, i), "enableToggle").checked)
        }

        // A hidden channel whose number a station has by now stays hidden, and the sheet says why
        // in place of the hint.
        function test_aChannelWhoseNumberIsTakenStaysHidden() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openChannels(app)
            app.sourceSheets.takenNumbers = ["103"]
            click(findChild(row(sheet, 2), "enableToggle"))
            compare(app.sourceSheets.calls.slice(1), ["setChannelEnabled:3|true", "loadChannels:3"])
            const hint = child(sheet, "hintLine")
            compare(hint.text, "Channel 103 is taken — give it another number to show it.")
            verify(sameColour(hint.color, ODPalette.signalRedText))
            tryVerify(() => !findChild(row(sheet, 2), "enableToggle").checked)

            click(child(sheet, "hideAllButton"))
            click(child(sheet, "showAllButton"))
            compare(hint.text, "1 channel stays hidden: its number is taken — give it another number to show it.")
            const checked = []
            for (let i = 0; i < 5; ++i)
                checked.push(findChild(row(sheet, i), "enableToggle").checked)
            compare(checked, [true, true, false, true, true])
        }

        function test_renumbering_data() {
            return [
                { tag: "accepted", row: 1, text: "555", call: "renumberChannel:2|555", error: "", shows: "555", pin: true },
                { tag: "taken", row: 1, text: "101", call: "renumberChannel:2|101",
                  error: "Channel 101 is taken or invalid — reverted.", shows: "102", pin: false },
                { tag: "taken by another source", row: 0, text: " 500 ", call: "renumberChannel:1|500",
                  error: "Channel 500 is taken or invalid — reverted.", shows: "101", pin: false },
                { tag: "blank", row: 1, text: "  ", call: "renumberChannel:2|",
                  error: "A blank number is taken or invalid — reverted.", shows: "102", pin: false },
                { tag: "own number with blanks", row: 1, text: " 102 ", call: "", error: "", shows: " 102 ", pin: false }
            ]
        }
        function test_renumbering(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet, spy } = openChannels(app)
            const field = findChild(row(sheet, data.row), "numberField")
            type(field, data.text)
            keyClick(Qt.Key_Return)
            verify(dialogOf(sheet).opened, "Return in a number field never closes the sheet")
            compare(spy.count, 0)
            const renumbers = app.sourceSheets.calls.filter(call => call.startsWith("renumberChannel"))
            compare(renumbers, data.call === "" ? [] : [data.call])
            compare(app.sourceSheets.count("loadChannels"), data.call === "" ? 1 : 2, "read again after each attempt")
            const hint = child(sheet, "hintLine")
            if (data.error === "") {
                compare(hint.text, "Click a number to change it — edited numbers survive refreshes.")
            } else {
                compare(hint.text, data.error)
                verify(sameColour(hint.color, ODPalette.signalRedText))
            }
            tryCompare(findChild(row(sheet, data.row), "numberField"), "text", data.shows)
            compare(findChild(row(sheet, data.row), "pinMark").visible, data.pin)
        }

        function test_anAcceptedNumberClearsAnEarlierRefusal() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openChannels(app)
            type(findChild(row(sheet, 1), "numberField"), "101")
            keyClick(Qt.Key_Return)
            verify(child(sheet, "hintLine").text.startsWith("Channel 101"))
            type(findChild(row(sheet, 1), "numberField"), "777")
            keyClick(Qt.Key_Return)
            compare(child(sheet, "hintLine").text, "Click a number to change it — edited numbers survive refreshes.")
        }

        function test_channelsSheetClosesByDoneReturnAndEscape_data() {
            return [
                { tag: "Done", how: "done" },
                { tag: "Return", how: "return" },
                { tag: "Escape", how: "escape" },
                { tag: "Escape in the search field", how: "searchEscape" }
            ]
        }
        function test_channelsSheetClosesByDoneReturnAndEscape(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet, spy } = openChannels(app)
            if (data.how === "done") {
                click(child(sheet, "doneButton"))
            } else if (data.how === "return") {
                keyClick(Qt.Key_Return)
            } else if (data.how === "escape") {
                keyClick(Qt.Key_Escape)
            } else {
                mouseClick(child(sheet, "searchField"))
                keyClick("a")
                keyClick(Qt.Key_Return)
                verify(dialogOf(sheet).opened, "Return in the search field does not close the sheet")
                keyClick(Qt.Key_Escape)
            }
            tryCompare(spy, "count", 1)
            compare(app.sourceSheets.count("reloadSources"), 1, "the screen's counts follow")
        }

        // ---- Tuner discovery ----

        function tunerFixture() {
            return [
                { deviceID: "1040ABCD", friendlyName: "HDHomeRun FLEX 4K", modelNumber: "HDFX-4K", firmwareVersion: "20231020",
                  tunerCount: 4, baseURL: "http://127.0.0.1:5080", state: "addable" },
                { deviceID: "10AA0001", friendlyName: "Garage", modelNumber: "HDHR5-2US", firmwareVersion: "—",
                  tunerCount: 0, baseURL: "http://127.0.0.1:5081", state: "alreadyAdded" },
                { deviceID: "ABCDEF01", friendlyName: "Den", modelNumber: "HDTC-2US", firmwareVersion: "20240101",
                  tunerCount: 2, baseURL: "http://127.0.0.1:5004", state: "anotherInstance", ondaro: true },
                { deviceID: "12345678", friendlyName: "Ondaro", modelNumber: "HDTC-2US", firmwareVersion: "20240101",
                  tunerCount: 4, baseURL: "http://127.0.0.1:5005", state: "thisComputer", ondaro: true }
            ]
        }
        function tunerRow(sheet, index) {
            const found = findChild(dialogOf(sheet).contentItem, "tunerRow_" + index)
            verify(found !== null, "no tuner row " + index)
            return found
        }
        function openTuners(app, tuners) {
            app.sourceSheets.tuners = tuners
            const made = open(tunerSheet, { app: app })
            tryVerify(() => !made.sheet.scanning)
            waitForFrame(dialogOf(made.sheet).contentItem)
            return made
        }

        function test_discoveryListsEveryDevice() {
            const app = createTemporaryObject(fakeApp, stage)
            app.sourceSheets.tuners = tunerFixture()
            app.sourceSheets.answersAtOnce = false
            const { sheet } = open(tunerSheet, { app: app })
            compare(dialogOf(sheet).width, 620)
            compare(child(sheet, "statusText").text, "LISTENING ON UDP 65001…")
            verify(child(sheet, "scanSpinner").visible)
            verify(!child(sheet, "nothingAnswered").visible, "nothing said before the first answer")
            compare(findChild(dialogOf(sheet).contentItem, "tunerRow_0"), null)
            app.sourceSheets.answer()
            compare(child(sheet, "statusText").text, "LISTENING ON UDP 65001 · 4 DEVICES ANSWERED")
            verify(!child(sheet, "scanSpinner").visible)
            verify(sameColour(child(sheet, "statusDot").color, ODPalette.accent))

            const addable = tunerRow(sheet, 0)
            compare(findChild(addable, "tunerIcon").symbol, "dot.radiowaves.left.and.right")
            compare(findChild(addable, "tunerName").text, "HDHomeRun FLEX 4K")
            verify(!findChild(addable, "tunerChip").visible)
            compare(findChild(addable, "tunerDetails").text, "HDFX-4K · 1040ABCD · 127.0.0.1 · 4 TUNERS · FW 20231020")
            verify(findChild(addable, "addButton").visible)

            const added = tunerRow(sheet, 1)
            compare(findChild(added, "tunerIcon").symbol, "display")
            verify(findChild(added, "addedLabel").visible)
            verify(!findChild(added, "addButton").visible)
            compare(findChild(added, "tunerDetails").text, "HDHR5-2US · 10AA0001 · 127.0.0.1", "no tuners and no firmware")

            const other = tunerRow(sheet, 2)
            compare(findChild(other, "tunerChip").text, "ONDARO")
            verify(findChild(other, "addButton").visible)

            const own = tunerRow(sheet, 3)
            compare(findChild(own, "tunerChip").text, "THIS COMPUTER")
            verify(sameColour(findChild(own, "tunerChip").color, ODPalette.textTertiary))
            verify(findChild(own, "servingLabel").visible)
            compare(findChild(own, "servingLabel").text, "Already serving your stations")
            verify(!findChild(own, "addButton").visible)
        }

        // Another copy of this program, once added, is found added by the discovery that follows:
        // it keeps its chip beside "ADDED".
        function test_anAddedOndaroKeepsItsChip() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openTuners(app, tunerFixture())
            app.sourceSheets.tuners = tunerFixture().map(t => Object.assign({}, t, t.deviceID === "ABCDEF01" ? { state: "alreadyAdded" } : {}))
            click(findChild(tunerRow(sheet, 2), "addButton"))
            compare(app.sourceSheets.count("discoverTuners"), 2, "the list was read again")
            const den = tunerRow(sheet, 2)
            compare(findChild(den, "tunerName").text, "Den")
            verify(findChild(den, "addedLabel").visible)
            verify(findChild(den, "tunerChip").visible)
            compare(findChild(den, "tunerChip").text, "ONDARO")
            verify(!findChild(tunerRow(sheet, 1), "tunerChip").visible, "a real tuner added has no chip")
        }

        function test_statusCount_data() {
            return [
                { tag: "none", count: 0, text: "LISTENING ON UDP 65001 · 0 DEVICES ANSWERED" },
                { tag: "one", count: 1, text: "LISTENING ON UDP 65001 · 1 DEVICE ANSWERED" },
                { tag: "two", count: 2, text: "LISTENING ON UDP 65001 · 2 DEVICES ANSWERED" }
            ]
        }
        function test_statusCount(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openTuners(app, tunerFixture().slice(0, data.count))
            compare(child(sheet, "statusText").text, data.text)
            compare(child(sheet, "nothingAnswered").visible, data.count === 0)
            compare(child(sheet, "deviceList").visible, data.count > 0)
            verify(sameColour(child(sheet, "statusDot").color, data.count > 0 ? ODPalette.accent : ODPalette.textTertiary))
        }

        function test_addingADiscoveredTunerHoldsEveryOtherAdd() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openTuners(app, tunerFixture())
            click(child(sheet, "entryLink"))
            type(child(sheet, "addressField"), "127.0.0.1:6000")
            app.sourceSheets.answersAtOnce = false
            click(findChild(tunerRow(sheet, 0), "addButton"))
            compare(app.sourceSheets.calls.slice(-1), ["addTuner:http://127.0.0.1:5080"])
            verify(findChild(tunerRow(sheet, 0), "rowSpinner").visible)
            verify(!findChild(tunerRow(sheet, 2), "addButton").enabled)
            verify(!child(sheet, "manualAddButton").enabled)
            verify(!child(sheet, "addressSpinner").visible, "the spinner is by the row")
            click(findChild(tunerRow(sheet, 2), "addButton"))
            child(sheet, "addressField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(app.sourceSheets.count("addTuner"), 1, "one add at a time")
            app.sourceSheets.tuners = tunerFixture().map(t => Object.assign({}, t, t.deviceID === "1040ABCD" ? { state: "alreadyAdded" } : {}))
            app.sourceSheets.answer()
            verify(findChild(tunerRow(sheet, 0), "addedLabel").visible, "ADDED before discovery answers")
            compare(app.sourceSheets.count("discoverTuners"), 2)
            verify(!findChild(tunerRow(sheet, 2), "addButton").enabled, "still adding until discovery answers")
            compare(child(sheet, "statusText").text, "LISTENING ON UDP 65001 · 4 DEVICES ANSWERED")
            app.sourceSheets.answer()
            verify(findChild(tunerRow(sheet, 2), "addButton").enabled)
            verify(findChild(tunerRow(sheet, 0), "addedLabel").visible)
        }

        // "Scan again" while an add's discovery runs, or an add while a scan runs: whichever
        // discovery answers first, the newest one's devices show, the spinner stops and every "Add"
        // comes back.
        function test_anAddAndAScanCrossing_data() {
            return [
                { tag: "scan during the add's discovery, oldest answer first", scanFirst: false, newestFirst: false },
                { tag: "scan during the add's discovery, newest answer first", scanFirst: false, newestFirst: true },
                { tag: "add during a scan, oldest answer first", scanFirst: true, newestFirst: false },
                { tag: "add during a scan, newest answer first", scanFirst: true, newestFirst: true }
            ]
        }
        function test_anAddAndAScanCrossing(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openTuners(app, tunerFixture())
            const older = tunerFixture().map(t => Object.assign({}, t, t.deviceID === "1040ABCD" ? { state: "alreadyAdded" } : {}))
            const newer = older.slice(1)
            app.sourceSheets.answersAtOnce = false
            click(child(sheet, "entryLink"))
            if (data.scanFirst) {
                app.sourceSheets.tuners = older
                click(child(sheet, "entryLink"))
                verify(sheet.scanning)
                click(findChild(tunerRow(sheet, 0), "addButton"))
                app.sourceSheets.tuners = newer
                app.sourceSheets.answerAt(1)
            } else {
                click(findChild(tunerRow(sheet, 0), "addButton"))
                app.sourceSheets.tuners = older
                app.sourceSheets.answer()
                app.sourceSheets.tuners = newer
                click(child(sheet, "entryLink"))
                verify(sheet.scanning)
            }
            compare(app.sourceSheets.count("discoverTuners"), 3)
            compare(app.sourceSheets.pending.length, 2)
            if (data.newestFirst) {
                app.sourceSheets.answerAt(1)
                app.sourceSheets.answerAt(0)
            } else {
                app.sourceSheets.answer()
            }
            verify(!sheet.scanning)
            verify(!child(sheet, "scanSpinner").visible)
            compare(child(sheet, "statusText").text, "LISTENING ON UDP 65001 · 3 DEVICES ANSWERED")
            compare(findChild(tunerRow(sheet, 0), "tunerName").text, "Garage", "the newest discovery's devices")
            const other = tunerRow(sheet, 1)
            compare(findChild(other, "tunerName").text, "Den")
            verify(findChild(other, "addButton").enabled, "the adds come back")
            click(findChild(other, "addButton"))
            compare(app.sourceSheets.calls.slice(-1), ["addTuner:http://127.0.0.1:5004"])
        }

        function test_aTypedAddressIsAddedOnceWithASpinner() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet, spy } = openTuners(app, tunerFixture())
            verify(!child(sheet, "manualEntry").visible)
            click(child(sheet, "entryLink"))
            compare(app.sourceSheets.count("discoverTuners"), 1, "opening the entry row does not scan")
            verify(child(sheet, "manualEntry").visible)
            compare(child(sheet, "entryLink").text, "Scan again")
            const add = child(sheet, "manualAddButton")
            type(child(sheet, "addressField"), "   ")
            verify(!add.enabled, "blanks are no address")
            keyClick(Qt.Key_Return)
            compare(app.sourceSheets.count("addTuner"), 0)
            verify(dialogOf(sheet).opened, "Return in the address field never presses Done")
            type(child(sheet, "addressField"), " 127.0.0.1:6000 ")
            app.sourceSheets.answersAtOnce = false
            keyClick(Qt.Key_Return)
            compare(app.sourceSheets.calls.slice(-1), ["addTuner:127.0.0.1:6000"])
            verify(dialogOf(sheet).opened)
            verify(child(sheet, "addressSpinner").visible)
            verify(!add.enabled)
            verify(!findChild(tunerRow(sheet, 0), "addButton").enabled)
            click(add)
            keyClick(Qt.Key_Return)
            click(findChild(tunerRow(sheet, 0), "addButton"))
            compare(app.sourceSheets.count("addTuner"), 1, "one add at a time")
            app.sourceSheets.answer()
            app.sourceSheets.answer()
            verify(!child(sheet, "manualEntry").visible)
            compare(child(sheet, "addressField").text, "")
            verify(!child(sheet, "addressSpinner").visible)
            compare(spy.count, 0)
        }

        function test_aRefusedAddShowsInRed() {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet } = openTuners(app, tunerFixture())
            app.sourceSheets.addError = "that tuner is already added"
            click(child(sheet, "entryLink"))
            type(child(sheet, "addressField"), "127.0.0.1:5080")
            click(child(sheet, "manualAddButton"))
            const failure = child(sheet, "failureLine")
            verify(failure.visible)
            compare(failure.text, "that tuner is already added")
            verify(sameColour(failure.color, ODPalette.signalRedText))
            verify(child(sheet, "manualEntry").visible)
            compare(child(sheet, "addressField").text, "127.0.0.1:5080")
            verify(child(sheet, "manualAddButton").enabled)
            compare(app.sourceSheets.count("discoverTuners"), 1, "a refused add does not scan")
            click(child(sheet, "entryLink"))
            verify(!failure.visible, "the next scan clears it")
            compare(app.sourceSheets.count("discoverTuners"), 2)
        }

        function test_tunerSheetCloses_data() {
            return [
                { tag: "Done", how: "done" },
                { tag: "Cancel", how: "cancel" },
                { tag: "Return", how: "return" },
                { tag: "Escape", how: "escape" }
            ]
        }
        function test_tunerSheetCloses(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const { sheet, spy } = openTuners(app, tunerFixture())
            if (data.how === "done")
                click(child(sheet, "doneButton"))
            else if (data.how === "cancel")
                click(child(sheet, "cancelButton"))
            else if (data.how === "return")
                keyClick(Qt.Key_Return)
            else
                keyClick(Qt.Key_Escape)
            tryCompare(spy, "count", 1)
            compare(app.sourceSheets.count("addTuner"), 0)
        }
    }
}
