import QtQuick
import QtQuick.Layouts
import QtTest
import Ondaro.ViewKit

Item {
    id: stage
    width: 600
    height: 300

    TestCase {
        id: testCase
        name: "Containers"
        when: windowShown

        function sameColour(a, b) {
            const x = Qt.color(a)
            const y = Qt.color(b)
            const near = (p, q) => Math.abs(p - q) <= 1 / 255
            return near(x.r, y.r) && near(x.g, y.g) && near(x.b, y.b) && near(x.a, y.a)
        }


        function init() {
            ODAppearance.mode = 1
        }

        Component {
            id: card
            ODCard {
                radius: 8
                Rectangle { width: 100; height: 50; color: "transparent" }
            }
        }

        function test_cardAddsNoPadding() {
            const c = createTemporaryObject(card, stage)
            compare(c.width, 100)
            compare(c.height, 50)
            const fill = findChild(c, "cardFill")
            verify(sameColour(fill.color, ODPalette.card))
            compare(fill.radius, 8)
            const border = findChild(c, "cardBorder")
            compare(border.border.width, 1)
            verify(sameColour(border.border.color, ODPalette.hairline))
            verify(border.z >= fill.z)
        }

        Component {
            id: strip
            RowLayout {
                width: 400
                height: 76
                spacing: 0
                ODKPICell { objectName: "first"; label: "Tuners in use"; caption: "3 free"; value: ODFormats.fractionText(1, 4, ODPalette.textTertiary) }
                ODKPIDivider { objectName: "divider" }
                ODKPICell { objectName: "second"; label: "Output"; caption: "combined"; value: "—" }
            }
        }

        function test_kpiStrip() {
            const row = createTemporaryObject(strip, stage)
            waitForRendering(row)
            const first = findChild(row, "first")
            const second = findChild(row, "second")
            const divider = findChild(row, "divider")
            compare(divider.width, 1)
            compare(divider.height, first.height)
            verify(sameColour(divider.color, ODPalette.hairline))
            fuzzyCompare(first.width, second.width, 1)
            const label = findChild(first, "kpiLabel")
            compare(label.text, "TUNERS IN USE")
            compare(label.font.family, "JetBrains Mono")
            verify(sameColour(label.color, ODPalette.textTertiary))
            compare(label.parent.x, 18)
            compare(label.parent.y, 13)
            const value = findChild(first, "kpiValue")
            verify(value.visible)
            compare(value.font.pointSize, 22 * 0.75)
            verify(sameColour(value.color, ODPalette.textPrimary))
            compare(findChild(first, "kpiCaption").text, "3 free")
        }

        Component {
            id: clockComponent
            ODHeaderClock {}
        }

        function test_clockShowsTheInjectedTime() {
            const clock = createTemporaryObject(clockComponent, stage)
            let now = new Date(2024, 0, 1, 23, 59, 59)
            clock.timeSource = () => now
            clock.tick()
            compare(clock.text, "23:59:59")
            now = new Date(2024, 0, 2, 0, 0, 0)
            clock.tick()
            compare(clock.text, "00:00:00")
            compare(clock.font.family, "JetBrains Mono")
            compare(clock.font.pointSize, 10 * 0.75)
            verify(sameColour(clock.color, ODPalette.textTertiary))
        }

        Component {
            id: header
            ODScreenHeader {
                width: 600
                title: "On Air"
                accessory: Rectangle { objectName: "accessory"; width: 20; height: 10 }
                trailing: Rectangle { objectName: "trailing"; width: 30; height: 10 }
            }
        }

        function test_header_data() {
            return [
                { tag: "no subtitle", subtitle: "" },
                { tag: "subtitle", subtitle: "3 STATIONS" },
            ]
        }

        function test_header(data) {
            const h = createTemporaryObject(header, stage, { subtitle: data.subtitle })
            waitForRendering(h)
            compare(h.height, 52)
            const title = findChild(h, "headerTitle")
            compare(title.text, "On Air")
            compare(title.font.pointSize, 18 * 0.75)
            compare(title.mapToItem(h, 0, 0).x, 22)
            const subtitle = findChild(h, "headerSubtitle")
            compare(subtitle.visible, data.subtitle !== "")
            const accessory = findChild(h, "accessory")
            const after = data.subtitle !== "" ? subtitle : title
            compare(accessory.mapToItem(h, 0, 0).x, after.mapToItem(h, 0, 0).x + after.width + 12)
            const toggle = findChild(h, "appearanceToggle")
            compare(toggle.mapToItem(h, 0, 0).x + toggle.width, 600 - 20)
            const trailing = findChild(h, "trailing")
            compare(trailing.mapToItem(h, 0, 0).x + trailing.width + 10, toggle.mapToItem(h, 0, 0).x)
            const rule = findChild(h, "headerRule")
            compare(rule.y, 51)
            verify(sameColour(rule.color, ODPalette.hairline))
        }

        Component {
            id: icon
            ODIcon { symbol: "play.tv.fill"; size: 16 }
        }

        function test_iconDrawsTheMaterialGlyph() {
            const i = createTemporaryObject(icon, stage)
            compare(i.text, ODIcons.glyph("play.tv.fill"))
            compare(i.text.length, 1)
            compare(i.fontInfo.family, "Material Icons")
            compare(i.fontInfo.pixelSize, 16)
            verify(ODIcons.has("gearshape"))
            compare(ODIcons.glyph("no.such.symbol"), "")
        }
    }
}
