import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit

Item {
    id: stage
    width: 700
    height: 800

    Component { id: fakeApp; FakeApp {} }
    Component { id: viewComponent; SettingsView {} }
    // A window of its own, for the view that closes the window it is in.
    Component { id: hostWindow; Window { width: 700; height: 800; visible: true } }

    ScreenTestCase {
        name: "Settings"
        when: windowShown

        function init() {
            ODAppearance.mode = 2
        }
        function make(app, tab) {
            const v = createTemporaryObject(viewComponent, stage, { app: app })
            v.current = tab
            waitForFrame(v)
            return v
        }
        function press(item) {
            mouseClick(item, item.width / 2, item.height / 2)
        }
        function textOf(item, name) {
            return findChild(item, name).text
        }
        function type(field, text) {
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Backspace)
            for (const c of text)
                keyClick(c)
        }

        function test_tabsAndTitles() {
            const app = createTemporaryObject(fakeApp, stage)
            const v = make(app, 0)
            compare(v.width, 560)
            const titles = ["General", "Tuner", "Guide", "Streaming", "About"]
            for (let i = 0; i < titles.length; ++i) {
                press(findChild(v, "tab_" + titles[i]))
                compare(v.current, i)
                compare(v.title, titles[i])
                for (let j = 0; j < titles.length; ++j)
                    compare(findChild(v, "page_" + titles[j]).visible, i === j)
            }
        }

        // General, Guide and Streaming store each change at once.
        function test_appliedAtOnce() {
            const app = createTemporaryObject(fakeApp, stage)
            const v = make(app, 0)
            press(findChild(v, "watchSwitch"))
            compare(app.settings.stored.watchFolders, false)
            press(findChild(v, "loginSwitch"))
            compare(app.settings.stored.launchAtLogin, true)
            const shape = findChild(v, "shapeMenu")
            compare(textOf(shape, "menuValue"), "Window and tray")
            press(shape)
            const popup = findChild(shape, "menuPopup")
            tryVerify(() => popup.opened)
            press(findChild(popup.contentItem, "choice_2"))
            compare(app.settings.stored.appShapeMode, "menuBarOnly")
            compare(textOf(shape, "menuValue"), "Tray only")

            v.current = 2
            press(findChild(v, "strictSwitch"))
            compare(app.settings.stored.strictXMLTV, true)
            press(findChild(v, "mergeSwitch"))
            compare(app.settings.stored.mergeDuplicates, false)

            v.current = 3
            const boost = findChild(v, "boostStepper")
            press(findChild(boost, "stepUp"))
            press(findChild(boost, "stepUp"))
            compare(app.settings.stored.audioBoost, 6)
            compare(findChild(v, "boostRow").label, "Transcoded audio boost: +6 dB")
            compare(app.settings.calls, ["setWatchFolders:false", "setLaunchAtLogin:true", "setAppShapeMode:menuBarOnly",
                                         "setStrictXMLTV:true", "setMergeDuplicates:false", "stepAudioBoost:1", "stepAudioBoost:1"])
            verify(!app.settings.unapplied)
        }

        // The Tuner tab keeps a draft: shown, marked, kept across tabs, stored only by Apply.
        function test_tunerDraft() {
            const app = createTemporaryObject(fakeApp, stage)
            const v = make(app, 1)
            const port = findChild(v, "portField")
            compare(port.text, "5004")
            verify(!findChild(v, "unappliedMark").visible)
            type(port, "6000")
            keyClick(Qt.Key_Return)
            press(findChild(findChild(v, "tunerCountStepper"), "stepUp"))
            compare(findChild(v, "tunerCountRow").label, "Tuner count: 5")
            verify(findChild(v, "unappliedMark").visible)
            compare(app.settings.stored.port, 5004, "nothing stored yet")
            press(findChild(v, "tab_General"))
            press(findChild(v, "watchSwitch"))
            compare(app.settings.stored.port, 5004, "an unrelated change does not store the draft")
            press(findChild(v, "tab_Tuner"))
            compare(findChild(v, "portField").text, "6000", "the draft survives a tab switch")
            press(findChild(v, "applyButton"))
            compare(app.settings.stored.port, 6000)
            compare(app.settings.stored.tunerCount, 5)
            verify(!findChild(v, "unappliedMark").visible)
        }

        function test_tunerFieldsRefuseWithAReason_data() {
            return [
                { tag: "port zero", field: "portField", typed: "0", refusal: "portRefusal", shown: "5004" },
                { tag: "port letters", field: "portField", typed: "50o4", refusal: "portRefusal", shown: "5004" },
                { tag: "url without scheme", field: "baseURLField", typed: "tuner.lan:5004", refusal: "baseURLRefusal", shown: "" }
            ]
        }
        function test_tunerFieldsRefuseWithAReason(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const v = make(app, 1)
            const field = findChild(v, data.field)
            type(field, data.typed)
            keyClick(Qt.Key_Return)
            compare(field.text, data.shown)
            verify(findChild(v, data.refusal).visible)
            verify(!app.settings.unapplied)
        }

        function test_baseURLIsTrimmedOnBlur() {
            const app = createTemporaryObject(fakeApp, stage)
            const v = make(app, 1)
            const field = findChild(v, "baseURLField")
            type(field, " http://tuner.lan:5004 ")
            field.focus = false
            compare(field.text, "http://tuner.lan:5004")
            verify(app.settings.unapplied)
        }

        function test_closingWithADraftAsks_data() {
            return [{ tag: "apply", button: "promptApply", port: 6000 },
                    { tag: "discard", button: "promptDiscard", port: 5004 },
                    { tag: "keep editing", button: "promptCancel", port: 5004 }]
        }
        function test_closingWithADraftAsks(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const host = createTemporaryObject(hostWindow, stage)
            const v = createTemporaryObject(viewComponent, host.contentItem, { app: app })
            waitForFrame(v)
            verify(v.requestClose(), "nothing to ask without a draft")
            app.settings.editPort("6000")
            verify(!v.requestClose())
            compare(v.current, 1)
            const prompt = findChild(v, "closePrompt")
            tryVerify(() => prompt.opened)
            press(findChild(prompt.contentItem, data.button))
            tryVerify(() => !prompt.visible)
            compare(app.settings.stored.port, data.port)
            compare(app.settings.unapplied, data.tag === "keep editing")
            compare(host.visible, data.tag === "keep editing", "the window closes once the draft is settled")
        }

        // Escape and Ctrl+W close the window as a desktop's settings windows close; what is open
        // over it takes Escape first, and a Tuner draft asks before the window goes.
        function test_keysCloseTheWindow_data() {
            return [{ tag: "escape", key: Qt.Key_Escape, modifiers: Qt.NoModifier },
                    { tag: "ctrl+w", key: Qt.Key_W, modifiers: Qt.ControlModifier },
                    { tag: "escape from a field", key: Qt.Key_Escape, modifiers: Qt.NoModifier, field: true },
                    { tag: "escape over the licence", key: Qt.Key_Escape, modifiers: Qt.NoModifier, license: true },
                { tag: "return in the licence, then escape", key: Qt.Key_Escape, modifiers: Qt.NoModifier, license: true,
                  licenseKey: Qt.Key_Return },
                    { tag: "ctrl+w with a draft", key: Qt.Key_W, modifiers: Qt.ControlModifier, draft: true }]
        }
        function test_keysCloseTheWindow(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const host = createTemporaryObject(hostWindow, stage)
            const v = createTemporaryObject(viewComponent, host.contentItem, { app: app })
            host.requestActivate()
            tryVerify(() => host.active)
            waitForFrame(v)
            if (data.field) {
                // The first Escape undoes the edit, and the window stays.
                v.current = 1
                const field = findChild(v, "baseURLField")
                type(field, "http://tuner.lan")
                keyClick(Qt.Key_Escape)
                compare(field.text, "")
                verify(host.visible, "Escape first undoes the edit")
                verify(field.activeFocus)
            }
            if (data.draft)
                app.settings.editPort("6000")
            if (data.license) {
                // Opened by its button, as a user opens it.
                v.current = 4
                waitForFrame(v)
                press(findChild(v, "viewLicense"))
                const sheet = findChild(v, "licenseSheet")
                tryVerify(() => sheet.opened)
                keyClick(data.licenseKey || data.key, data.modifiers)
                tryVerify(() => !sheet.visible, 5000, "the sheet takes the key, not the window")
                verify(host.visible, "the sheet takes the key, not the window")
            }
            keyClick(data.key, data.modifiers)
            if (data.draft) {
                const prompt = findChild(v, "closePrompt")
                tryVerify(() => prompt.opened)
                verify(host.visible, "a draft keeps the window until it is settled")
                keyClick(Qt.Key_Escape)
                tryVerify(() => !prompt.visible)
                verify(host.visible, "Escape leaves the prompt, not the window")
                return
            }
            tryVerify(() => !host.visible)
        }

        // Qt draws the choosers in the window with the window's palette: dark in the dark, light in
        // the light, also when the appearance changed since a chooser was last open.
        function test_choosersFollowTheAppearance_data() {
            return [{ tag: "dark", modes: [2] }, { tag: "light", modes: [1] },
                    { tag: "dark, then light", modes: [2, 1] }, { tag: "light, then dark", modes: [1, 2] }]
        }
        function test_choosersFollowTheAppearance(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const host = createTemporaryObject(hostWindow, stage)
            const v = createTemporaryObject(viewComponent, host.contentItem, { app: app })
            v.current = 3
            waitForFrame(v)
            const chooser = findChild(v, "ffmpegChooser")
            const find = (item, test) => {
                if (test(item))
                    return item
                for (let i = 0; i < item.children.length; ++i) {
                    const found = find(item.children[i], test)
                    if (found)
                        return found
                }
                return null
            }
            const shade = colour => 0.2126 * colour.r + 0.7152 * colour.g + 0.0722 * colour.b
            for (const mode of data.modes) {
                ODAppearance.mode = mode
                const dark = mode === 2
                press(findChild(v, "chooseFFmpeg"))
                tryVerify(() => chooser.visible)
                const list = find(host.contentItem, item => item.currentIndex !== undefined && /DialogListView$/.test(item.objectName))
                verify(list !== null, "Qt's own chooser, drawn in the window")
                const filter = find(host.contentItem, item => String(item).startsWith("ComboBox"))
                verify(filter !== null, "the chooser's filter")
                for (const [what, palette] of [["list", list.palette], ["filter", filter.palette]]) {
                    for (const role of ["window", "base", "button"]) {
                        const value = shade(palette[role])
                        verify(dark ? value < 0.25 : value > 0.6, mode + ": " + what + " " + role + " " + palette[role])
                    }
                    verify(dark ? shade(palette.text) > 0.6 : shade(palette.text) < 0.4, mode + ": " + what + " text " + palette.text)
                }
                chooser.close()
                tryVerify(() => !chooser.visible)
            }
        }

        function test_guideCheckStates() {
            const app = createTemporaryObject(fakeApp, stage)
            const v = make(app, 2)
            const button = findChild(v, "checkButton")
            compare(button.text, "Check Guide Now")
            verify(!findChild(v, "reportRows").visible)
            press(button)
            compare(button.text, "Checking…")
            verify(!button.enabled)
            app.settings.answerCheck({ summary: "1 problem", passes: false, channels: "2", programmes: "45000",
                                       coverage: "24 hours on every channel",
                                       findings: [{ severity: "error", symbol: "exclamationmark.triangle.fill", message: "Overlap." }] })
            compare(button.text, "Check Guide Now")
            verify(findChild(v, "reportRows").visible)
            compare(textOf(v, "summary"), "1 problem")
            compare(textOf(v, "programmeCount"), "45000")
            compare(textOf(findChild(v, "finding_0"), "findingMessage"), "Overlap.")
            // A new check keeps the report until its answer.
            press(button)
            verify(findChild(v, "reportRows").visible)
            app.settings.answerCheck({ summary: "No problems", passes: true, channels: "2", programmes: "45000",
                                       coverage: "24 hours on every channel", findings: [] })
            compare(textOf(v, "summary"), "No problems")
            press(findChild(v, "strictSwitch"))
            verify(!findChild(v, "reportRows").visible, "a changed guide drops the report")
        }

        function test_streamingFFmpegRow() {
            const app = createTemporaryObject(fakeApp, stage)
            const v = make(app, 3)
            compare(textOf(v, "ffmpegPath"), "/usr/bin/ffmpeg")
            compare(textOf(v, "ffmpegSource"), "Source: wellKnownPath · ffprobe found")
            app.settings.ffmpegFound = false
            app.settings.changed()
            compare(textOf(v, "ffmpegPath"), "Not found")
            verify(!findChild(v, "ffmpegSource").visible)
            // What the native engine plays needs no ffmpeg; the caption names only what does.
            compare(textOf(v, "ffmpegCaption"),
                    "MP4, M4V, MOV, MKV and WebM with H.264 or HEVC, MPEG-TS, and XviD or DivX AVI stream out of the box "
                    + "with the built-in native engine — no setup needed. ffmpeg plays the rest: other video in MKV and "
                    + "WebM (VP9, AV1, MPEG-2), TrueHD and Vorbis sound, other AVI, and formats no native reader takes, "
                    + "such as WMV. Pick the ffmpeg binary itself, or a folder that contains it.")
        }

        function test_aboutAndTheLicenseSheet() {
            const app = createTemporaryObject(fakeApp, stage)
            const v = make(app, 4)
            compare(textOf(v, "version"), "0.1.0 (1)")
            compare(textOf(v, "ownership"), "© 2026 The Ondaro developers")
            verify(textOf(v, "engineCredits").includes("GNU General Public License, version 2 or later"))
            press(findChild(v, "viewLicense"))
            const sheet = findChild(v, "licenseSheet")
            tryVerify(() => sheet.opened)
            compare(textOf(v, "licenseText"), "Format: copyright\nLicense: GPL-2+")
            press(findChild(v, "licenseDone"))
            tryVerify(() => !sheet.visible)
            verify(!v.showingLicense)
            // Return presses Done, also once the text was clicked to select from it.
            for (const clickFirst of [false, true]) {
                v.showingLicense = true
                tryVerify(() => sheet.opened)
                if (clickFirst)
                    mouseClick(findChild(v, "licenseText"), 10, 10)
                keyClick(Qt.Key_Return)
                tryVerify(() => !sheet.visible, 5000, clickFirst ? "after a click in the text" : "at once")
                verify(!v.showingLicense)
            }
            // Read again at the next opening.
            app.settings.license = "changed"
            v.showingLicense = true
            tryVerify(() => sheet.opened)
            compare(textOf(v, "licenseText"), "changed")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !v.showingLicense)
        }
    }
}
