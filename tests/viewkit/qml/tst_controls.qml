import QtQuick
import QtTest
import Ondaro.ViewKit

Item {
    id: stage
    width: 600
    height: 300

    TestCase {
        id: testCase
        name: "Controls"
        when: windowShown

        function sameColour(a, b) {
            const x = Qt.color(a)
            const y = Qt.color(b)
            const near = (p, q) => Math.abs(p - q) <= 1 / 255
            return near(x.r, y.r) && near(x.g, y.g) && near(x.b, y.b) && near(x.a, y.a)
        }


        Component { id: prominent; ODProminentButton { text: "Add" } }
        Component { id: bordered; ODBorderedButton { text: "Choose…" } }
        Component { id: headerIcon; ODHeaderIconButton { symbol: "gearshape" } }

        function init() {
            ODAppearance.mode = 2
        }

        function test_buttonOpacity_data() {
            return [
                { tag: "prominent", component: prominent, enabled: true, pressed: false, opacity: 1 },
                { tag: "prominent pressed", component: prominent, enabled: true, pressed: true, opacity: 0.7 },
                { tag: "prominent disabled pressed", component: prominent, enabled: false, pressed: true, opacity: 0.4 },
                { tag: "bordered pressed", component: bordered, enabled: true, pressed: true, opacity: 0.6 },
                { tag: "bordered disabled", component: bordered, enabled: false, pressed: false, opacity: 0.4 },
                { tag: "header icon pressed", component: headerIcon, enabled: true, pressed: true, opacity: 0.6 },
                { tag: "header icon", component: headerIcon, enabled: true, pressed: false, opacity: 1 },
            ]
        }

        function test_buttonOpacity(data) {
            const button = createTemporaryObject(data.component, stage, { enabled: data.enabled })
            if (data.pressed)
                mousePress(button)
            fuzzyCompare(button.opacity, data.opacity, 0.001)
            if (data.pressed)
                mouseRelease(button)
        }

        function test_buttonLooks() {
            const filled = createTemporaryObject(prominent, stage)
            compare(filled.background.radius, 6)
            verify(sameColour(filled.background.color, ODPalette.prominentFill))
            compare(filled.width, filled.contentItem.implicitWidth + 22)
            compare(filled.height, filled.contentItem.implicitHeight + 8)
            const text = findChild(filled, "buttonText")
            verify(sameColour(text.color, ODPalette.prominentText))
            compare(text.font.pointSize, 11.5 * 0.75)
            compare(text.font.weight, Font.Medium)
            verify(!findChild(filled, "buttonSymbol").visible)

            const outlined = createTemporaryObject(bordered, stage)
            compare(outlined.background.color.a, 0)
            compare(outlined.background.border.width, 1)
            verify(sameColour(outlined.background.border.color, ODPalette.controlBorder))

            const bare = createTemporaryObject(headerIcon, stage)
            compare(bare.background, null)
            compare(bare.width, bare.contentItem.implicitWidth)
            const symbol = findChild(bare, "buttonSymbol")
            compare(symbol.text, ODIcons.glyph("gearshape"))
            verify(sameColour(symbol.color, ODPalette.textSecondary))
        }

        function test_clickAnywhereInThePadding() {
            const button = createTemporaryObject(prominent, stage)
            const clicks = createTemporaryObject(spy, stage, { target: button, signalName: "clicked" })
            mouseClick(button, 2, 2)
            compare(clicks.count, 1)
        }

        Component { id: spy; SignalSpy {} }
        SignalSpy { id: chosenSpy; target: ODAppearance; signalName: "modeChosen" }

        Component { id: chip; ODChip { text: "Smart" } }

        function test_chipIsOutlinedAndKeepsCase() {
            const tag = createTemporaryObject(chip, stage, { color: "red", borderColor: "blue" })
            compare(tag.text, "Smart")
            compare(tag.font.family, "JetBrains Mono")
            compare(tag.font.pointSize, 9 * 0.75)
            compare(tag.leftPadding, 6)
            compare(tag.topPadding, 2)
            const outline = findChild(tag, "chipOutline")
            compare(outline.color.a, 0)
            compare(outline.radius, 3)
            verify(sameColour(outline.border.color, "blue"))
        }

        Component { id: statusBar; ODStatusBar { width: 300 } }

        function test_statusBar_data() {
            return [
                { tag: "left only", rightText: "", showsDot: false },
                { tag: "dot and right", rightText: "LIVE", showsDot: true },
                { tag: "right, no dot", rightText: "LIVE", showsDot: false },
            ]
        }

        function test_statusBar(data) {
            const bar = createTemporaryObject(statusBar, stage,
                                              { leftText: "3 STATIONS", rightText: data.rightText, showsDot: data.showsDot })
            compare(bar.height, 28)
            compare(findChild(bar, "statusRule").height, 1)
            const left = findChild(bar, "statusLeft")
            compare(left.x, 22)
            verify(sameColour(left.color, ODPalette.textTertiary))
            compare(findChild(bar, "statusDot").visible, data.showsDot)
            const right = findChild(bar, "statusRight")
            compare(right.visible, data.rightText !== "")
            verify(sameColour(right.color, ODPalette.textSecondary))
        }

        function test_longLeftTextIsCut() {
            const bar = createTemporaryObject(statusBar, stage,
                                              { leftText: "X".repeat(200), rightText: "LIVE", showsDot: true })
            const left = findChild(bar, "statusLeft")
            verify(left.truncated)
            const right = findChild(bar, "statusRight")
            const rightGroupX = right.parent.x
            verify(left.x + left.width + 12 <= rightGroupX + 0.5, left.width + " " + rightGroupX)
        }

        Component { id: progress; ODProgressBar { width: 200; height: 6; fill: "white"; trough: "black" } }

        function test_progress_data() {
            return [
                { tag: "negative", fraction: -0.5, width: 0, rounded: true },
                { tag: "quarter", fraction: 0.25, width: 50, rounded: true },
                { tag: "beyond one", fraction: 1.7, width: 200, rounded: true },
                { tag: "square", fraction: 0.5, width: 100, rounded: false },
            ]
        }

        function test_progress(data) {
            const bar = createTemporaryObject(progress, stage, { fraction: data.fraction, rounded: data.rounded })
            const fill = findChild(bar, "progressFill")
            const trough = findChild(bar, "progressTrough")
            compare(fill.width, data.width)
            compare(fill.visible, data.width > 0)
            compare(trough.width, 200)
            compare(trough.height, 6)
            compare(fill.radius, data.rounded ? 3 : 0)
            compare(trough.radius, data.rounded ? 3 : 0)
        }

        Component { id: pill; ODOnAirPill {} }

        function test_onAirPill_data() {
            return [
                { tag: "regular", compact: false, showsDot: true, px: 8.5, side: 5 },
                { tag: "compact", compact: true, showsDot: true, px: 7.5, side: 4 },
                { tag: "no dot", compact: false, showsDot: false, px: 8.5, side: 5 },
            ]
        }

        function test_onAirPill(data) {
            const p = createTemporaryObject(pill, stage, { compact: data.compact, showsDot: data.showsDot })
            const text = findChild(p, "pillText")
            compare(text.text, "ON AIR")
            compare(text.font.pointSize, data.px * 0.75)
            compare(text.font.weight, Font.Bold)
            verify(sameColour(text.color, "white"))
            verify(sameColour(p.color, ODPalette.signalRed))
            compare(p.width, text.parent.implicitWidth + 2 * data.side)
            const dot = findChild(p, "pillDot")
            compare(dot !== null, data.showsDot)
            if (dot)
                verify(dot.animating)
        }

        Component { id: dotComponent; PulsingDot { size: 6 } }

        function test_dotPulsesWhileShown() {
            const dot = createTemporaryObject(dotComponent, stage)
            compare(dot.width, 6)
            compare(dot.radius, 3)
            verify(dot.animating)
            tryVerify(() => dot.opacity < 0.9, 3000)
            tryVerify(() => dot.opacity > 0.95, 3000)
            dot.visible = false
            verify(!dot.animating)
            dot.visible = true
            verify(dot.animating)
            fuzzyCompare(dot.opacity, 1, 0.05)
        }

        // The fade steps with the shared clock, a few times a second, not at the display's rate, and
        // two dots on screen step together, so they cost one frame per step.
        function test_dotsStepTogetherAFewTimesASecond() {
            const first = createTemporaryObject(dotComponent, stage)
            const second = createTemporaryObject(dotComponent, stage, { x: 20 })
            const steps = createTemporaryObject(stepSpy, stage, { target: first })
            const ticks = createTemporaryObject(stepSpy, stage, { target: ODPulse, signalName: "timeChanged" })
            wait(1000)
            verify(steps.count >= 1, "the dot moved")
            verify(steps.count <= 6, steps.count + " steps in a second")
            verify(ticks.count <= 6, ticks.count + " ticks in a second")
            steps.target = null
            ticks.target = null
            fuzzyCompare(second.opacity, first.opacity, 0.1)
            first.visible = false
            second.visible = false
            compare(ODPulse.dots, 0, "the clock stops with the last dot")
        }
        Component { id: stepSpy; SignalSpy { signalName: "opacityChanged" } }

        function test_dotTurnedOnLaterStaysStill() {
            const dot = createTemporaryObject(dotComponent, stage, { pulsing: false })
            verify(!dot.animating)
            dot.pulsing = true
            verify(!dot.animating)
            compare(dot.opacity, 1)
        }

        Component { id: toggleComponent; ODAppearanceToggle {} }

        function test_toggleCyclesAndSaves() {
            ODAppearance.mode = 0
            const toggle = createTemporaryObject(toggleComponent, stage)
            const chosen = chosenSpy
        chosen.clear()
            compare(toggle.width, 26)
            compare(toggle.height, 24)
            compare(toggle.Accessible.name, "Appearance")
            const expected = [[1, "sun.max", "Appearance — Light"], [2, "moon", "Appearance — Dark"],
                              [0, "circle.lefthalf.filled", "Appearance — System"]]
            for (let i = 0; i < expected.length; ++i) {
                mouseClick(toggle)
                compare(ODAppearance.mode, expected[i][0])
                compare(toggle.contentItem.text, ODIcons.glyph(expected[i][1]))
                compare(ODAppearance.tooltip, expected[i][2])
            }
            compare(chosen.count, 3)
            compare(chosen.signalArguments[2][0], 0)
        }

        function test_toggleHoverColour() {
            const toggle = createTemporaryObject(toggleComponent, stage)
            verify(sameColour(toggle.contentItem.color, ODPalette.textSecondary))
            mouseMove(toggle, 5, 5)
            tryVerify(() => toggle.hovering)
            verify(sameColour(toggle.contentItem.color, ODPalette.textPrimary))
        }

        // The tooltip shows after 0.6 s of hover; the toggle must still take the click then.
        function test_toggleTakesTheClickWhileItsToolTipShows() {
            ODAppearance.mode = 0
            const toggle = createTemporaryObject(toggleComponent, stage, { x: 200, y: 100 })
            const tip = findChild(toggle, "appearanceToolTip")
            mouseMove(toggle, toggle.width / 2, toggle.height / 2)
            tryVerify(() => tip.opened, 3000)
            const shown = tip.contentItem.mapToItem(null, 0, 0)
            verify(shown.y >= toggle.mapToItem(null, 0, toggle.height).y, "the tooltip stands below the toggle")
            mouseClick(toggle, toggle.width / 2, toggle.height / 2)
            compare(ODAppearance.mode, 1, "the click reached the toggle")
            mouseClick(toggle, 3, 3)
            compare(ODAppearance.mode, 2)
        }

        // At the window's right edge the menu and the tooltip move left, inside the window.
        function test_menuAndToolTipStayInsideTheWindow() {
            ODAppearance.mode = 0
            const toggle = createTemporaryObject(toggleComponent, stage, { x: stage.width - 30, y: 10 })
            const tip = findChild(toggle, "appearanceToolTip")
            mouseMove(toggle, 5, 5)
            tryVerify(() => tip.opened, 3000)
            const tipLeft = tip.background.mapToItem(null, 0, 0).x
            verify(tipLeft + tip.width <= stage.width, "tooltip ends at " + (tipLeft + tip.width))
            mousePress(toggle)
            const menu = findChild(toggle, "appearanceMenu")
            tryVerify(() => menu.opened, 3000)
            mouseRelease(toggle)
            const left = menu.background.mapToItem(null, 0, 0).x
            verify(left >= 0 && left + menu.width <= stage.width, "menu spans " + left + " to " + (left + menu.width))
            menu.close()
            tryVerify(() => !menu.visible)
        }

        function test_menuChoosingTheCurrentModeStillSaves() {
            ODAppearance.mode = 2
            const toggle = createTemporaryObject(toggleComponent, stage)
            const chosen = chosenSpy
        chosen.clear()
            mousePress(toggle)
            const menu = findChild(toggle, "appearanceMenu")
            tryVerify(() => menu.opened, 3000)
            mouseRelease(toggle)
            compare(ODAppearance.mode, 2, "a press and hold does not step the mode")
            compare(chosen.count, 0)
            const dark = findChild(menu.contentItem, "appearanceItem2")
            verify(dark !== null)
            compare(dark.text, "Dark")
            compare(findChild(dark, "appearanceCheck").opacity, 1)
            compare(findChild(findChild(menu.contentItem, "appearanceItem0"), "appearanceCheck").opacity, 0)
            dark.triggered()
            compare(chosen.count, 1)
            compare(chosen.signalArguments[0][0], 2)
            tryVerify(() => !menu.visible)
        }
    }
}
