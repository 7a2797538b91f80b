import QtQuick
import QtTest
import Ondaro.ViewKit

TestCase {
    id: testCase
    name: "Palette"

    // Colours as the design gives them: a hex value and an alpha, dark then light.
    function test_colour_data() {
        return [
            { tag: "signalRedText", dark: ["#FF453A", 1], light: ["#D70015", 1] },
            { tag: "signalRed", dark: ["#FF453A", 1], light: ["#FF3B30", 1] },
            { tag: "hairline", dark: ["#FFFFFF", 0.09], light: ["#000000", 0.13] },
            { tag: "canvas", dark: ["#0A0A0B", 1], light: ["#E9E9EE", 1] },
            { tag: "sidebar", dark: ["#0C0C0E", 1], light: ["#DEDEE4", 1] },
            { tag: "card", dark: ["#141619", 1], light: ["#FFFFFF", 1] },
            { tag: "subtleFill", dark: ["#FFFFFF", 0.015], light: ["#000000", 0.035] },
            { tag: "sidebarSelection", dark: ["#1B1E23", 1], light: ["#FFFFFF", 1] },
            { tag: "sidebarSelectionBorder", dark: ["#FFFFFF", 0], light: ["#000000", 0.06] },
            { tag: "wellFill", dark: ["#1B1E23", 1], light: ["#E0E0E6", 1] },
            { tag: "textPrimary", dark: ["#FFFFFF", 0.92], light: ["#000000", 0.90] },
            { tag: "textSecondary", dark: ["#FFFFFF", 0.55], light: ["#000000", 0.62] },
            { tag: "selectionIndicator", dark: ["#FFFFFF", 0.55], light: ["#000000", 0.62] },
            { tag: "textTertiary", dark: ["#FFFFFF", 0.32], light: ["#000000", 0.45] },
            { tag: "textQuaternary", dark: ["#FFFFFF", 0.16], light: ["#000000", 0.18] },
            { tag: "controlBorder", dark: ["#FFFFFF", 0.16], light: ["#000000", 0.16] },
            { tag: "fieldFill", dark: ["#2A2E34", 1], light: ["#000000", 0.05] },
            { tag: "controlFill", dark: ["#FFFFFF", 0.06], light: ["#000000", 0.05] },
            { tag: "selectionFill", dark: ["#1B222B", 1], light: ["#0A84FF", 0.10] },
            { tag: "accent", dark: ["#0A84FF", 1], light: ["#0066CC", 1] },
            { tag: "prominentFill", dark: ["#FFFFFF", 0.92], light: ["#000000", 0.85] },
            { tag: "prominentText", dark: ["#0A0A0B", 1], light: ["#FFFFFF", 1] },
            { tag: "selectedCell", dark: ["#20242A", 1], light: ["#FFFFFF", 1] },
            { tag: "wellSymbol", dark: ["#FFFFFF", 0.14], light: ["#000000", 0.16] },
        ]
    }

    function compareColour(actual, expected, what) {
        const rgb = Qt.color(expected[0])
        const tolerance = 0.5 / 255
        verify(Math.abs(actual.r - rgb.r) <= tolerance, what + " red " + actual)
        verify(Math.abs(actual.g - rgb.g) <= tolerance, what + " green " + actual)
        verify(Math.abs(actual.b - rgb.b) <= tolerance, what + " blue " + actual)
        verify(Math.abs(actual.a - expected[1]) <= 1 / 255, what + " alpha " + actual.a)
    }

    function test_colour(data) {
        ODAppearance.mode = 2
        compareColour(ODPalette[data.tag], data.dark, data.tag + " dark")
        ODAppearance.mode = 1
        compareColour(ODPalette[data.tag], data.light, data.tag + " light")
    }

    function test_systemFollowsTheDesktop_data() {
        return [
            { tag: "desktop dark", systemDark: true, canvas: "#0A0A0B" },
            { tag: "desktop light", systemDark: false, canvas: "#E9E9EE" },
        ]
    }

    // The application starts without a reading from the desktop: "System" is light until the
    // desktop says it prefers dark. Runs first, before any case sets the desktop's preference.
    function test_aSystemWithoutAPreferenceIsLight() {
        compare(ODAppearance.systemDark, false)
        ODAppearance.mode = 0
        compare(ODAppearance.dark, false)
        verify(Qt.colorEqual(ODPalette.canvas, "#E9E9EE"))
    }

    function test_systemFollowsTheDesktop(data) {
        ODAppearance.mode = 0
        ODAppearance.systemDark = data.systemDark
        compare(ODAppearance.dark, data.systemDark)
        verify(Qt.colorEqual(ODPalette.canvas, data.canvas))
        ODAppearance.systemDark = false
    }

    Component {
        id: canvasView
        Rectangle {
            width: 10
            height: 10
            color: ODPalette.canvas
        }
    }

    function test_openViewRecolours() {
        ODAppearance.mode = 1
        const view = createTemporaryObject(canvasView, testCase)
        verify(Qt.colorEqual(view.color, "#E9E9EE"))
        ODAppearance.mode = 2
        verify(Qt.colorEqual(view.color, "#0A0A0B"))
    }

    function test_fonts_data() {
        return [
            { tag: "monoLabel", family: "JetBrains Mono", px: 10, weight: Font.DemiBold },
            { tag: "monoValue", family: "JetBrains Mono", px: 14, weight: Font.Light },
            { tag: "kpiValue", family: "Inter", px: 22, weight: Font.Light },
            { tag: "screenTitle", family: "Inter", px: 18, weight: Font.Medium },
        ]
    }

    Component {
        id: fontProbe
        Text {
            text: "0:00"
        }
    }

    function test_fonts(data) {
        const f = ODFont[data.tag]
        compare(f.family, data.family)
        compare(f.pointSize, data.px * 0.75)
        compare(f.weight, data.weight)
        // The family is installed, not substituted.
        const probe = createTemporaryObject(fontProbe, testCase, { font: f })
        compare(probe.fontInfo.family, data.family)
        compare(probe.fontInfo.pixelSize, data.px)
        compare(ODFont.text(9.5, Font.Normal, 0.7).pointSize, 9.5 * 0.75)
        // Letter spacing is kept in 1/64 px.
        fuzzyCompare(ODFont.mono(7.5, Font.Bold, 0.6).letterSpacing, 0.6, 1 / 64)
    }
}
