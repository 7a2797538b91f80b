import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit

Item {
    id: stage
    width: 400
    height: 500

    Component { id: fakeApp; FakeApp {} }
    Component { id: panel; TrayPanel {} }

    TestCase {
        name: "TrayPanel"
        when: windowShown

        // Colours as drawn: equal to within one step of eight bits per channel.
        function sameColour(a, b) {
            const x = Qt.color(a)
            const y = Qt.color(b)
            const near = (p, q) => Math.abs(p - q) <= 1 / 255
            return near(x.r, y.r) && near(x.g, y.g) && near(x.b, y.b) && near(x.a, y.a)
        }

        function visibleTexts(p) {
            const texts = []
            const walk = item => {
                for (let i = 0; i < item.children.length; ++i) {
                    const child = item.children[i]
                    if (!child.visible)
                        continue
                    const text = child.hasOwnProperty("text") ? child.text : undefined
                    if (typeof text === "string" && text !== "")
                        texts.push(text)
                    walk(child)
                }
            }
            walk(p)
            return texts
        }

        function test_stoppedWithoutTuners() {
            const app = createTemporaryObject(fakeApp, stage)
            const p = createTemporaryObject(panel, stage, { app: app })
            compare(p.width, 260)
            compare(findChild(p, "statusText").text, "ZU Vizuv is stopped")
            verify(sameColour(findChild(p, "statusDot").color, p.red))
            verify(!findChild(p, "address").visible)
            verify(!findChild(p, "slotsDivider").visible)
            compare(findChild(p, "serverButton").text, "Start Server")
            compare(visibleTexts(p), ["ZU Vizuv is stopped", "Start Server", "Open Ondaro", "Settings…", "Quit Ondaro"])
        }

        function test_onTheAirWithTwoViewers() {
            const app = createTemporaryObject(fakeApp, stage)
            app.serverRunning = true
            app.addSlot("101", "Movies")
            app.addSlot("1003", "News")
            const p = createTemporaryObject(panel, stage, { app: app })
            compare(findChild(p, "statusText").text, "ZU Vizuv is on the air")
            verify(sameColour(findChild(p, "statusDot").color, p.green))
            compare(findChild(p, "address").text, "http://192.168.1.20:5004")
            verify(findChild(p, "slotsDivider").visible)
            const texts = visibleTexts(p)
            verify(texts.indexOf("Ch 101 · Movies") > 0, texts)
            verify(texts.indexOf("Ch 1003 · News") > texts.indexOf("Ch 101 · Movies"))
            compare(findChild(p, "serverButton").text, "Stop Server")
        }

        function test_buttonsCallTheModel_data() {
            return [
                { tag: "server", name: "serverButton", call: "toggleServer" },
                { tag: "open", name: "openButton", call: "openMainWindow" },
                { tag: "settings", name: "settingsButton", call: "openSettings" },
                { tag: "quit", name: "quitButton", call: "quit" }
            ]
        }
        function test_buttonsCallTheModel(data) {
            const app = createTemporaryObject(fakeApp, stage)
            const p = createTemporaryObject(panel, stage, { app: app })
            mouseClick(findChild(p, data.name))
            compare(app.calls, [data.call])
        }
    }
}
