import QtQuick
import QtTest
import Ondaro.Screens
import Ondaro.ViewKit
import "guidefixture.js" as Guide
import "sourcesfixture.js" as Sources

// Texts that come from data (an outside guide or playlist, a tuner on the network, the library, the
// user, the log) are drawn as typed wherever they show: markup in them is neither obeyed nor
// followed. Each text of the fixtures holds italics, bold, an entity and a picture on a 127.0.0.1
// server (`fetchWatch`) named after the field; a text drawn as rich text would ask for it.
Item {
    id: stage
    width: 1180
    height: 720

    Component { id: fakeApp; FakeApp {} }
    Component { id: fakeStats; FakeStats {} }
    Component {
        id: window
        MainWindow {
            width: 1180
            height: 720
            ticking: false
        }
    }
    Component { id: trayPanel; TrayPanel {} }
    Component { id: channelsSheet; RemoteChannelsSheet {} }
    Component { id: tunerSheet; AddHDHomeRunSheet {} }
    // The same characters laid out as plain text, unconstrained.
    Component {
        id: plainComponent
        Text {
            visible: false
            textFormat: Text.PlainText
        }
    }
    // A picture drawn on purpose: once it has been asked for, any other would have been too.
    Component {
        id: control
        Text {
            textFormat: Text.RichText
            text: "<img src=\"http://127.0.0.1:" + fetchWatch.port + "/control.png\">"
        }
    }

    ScreenTestCase {
        name: "PlainText"
        when: windowShown

        function init() {
            ODAppearance.mode = 2
            fetchWatch.clear()
        }

        // A text as an outside source, a file or a person may write it.
        function marked(field) {
            return "<i>" + field + "</i> &amp; <b>bold</b><img src=\"http://127.0.0.1:" + fetchWatch.port + "/"
                    + field + ".png\">"
        }

        function fillGuide(app) {
            Guide.load(app, [
                { id: "1003", name: marked("channel"), blocks: [
                    Guide.programme(Guide.at(21, 30), Guide.at(22, 0), marked("title"),
                                    { subtitle: marked("subtitle"), desc: marked("description"),
                                      originLabel: marked("origin"), codecLine: marked("codec") }),
                    Guide.programme(Guide.at(22, 0), Guide.at(23, 0), marked("next"), {})
                ] }
            ])
        }
        function fillOnAir(app) {
            app.onAir.cards = [{ number: "1003", name: marked("station"), idle: false, title: marked("airing"),
                                 detail: marked("detail"), elapsed: "1:00", remaining: "−2:00", fraction: 0.3,
                                 clientAddress: marked("client"), mode: marked("mode") }]
            app.onAir.values = {
                nextUp: [{ time: "10:00 PM", number: "1003", title: marked("upNext"), detail: marked("upNextDetail") }],
                tiles: [{ title: marked("tile"), mode: marked("tileMode"), busy: true }],
                activity: [{ time: "9:40 PM", kind: "TUNE", emphasized: false, message: marked("logLine") }]
            }
        }
        function fillSources(app) {
            Sources.busy(app, false)
            app.sources.folders = [Sources.folder({ displayPath: marked("folder"), statusLine: marked("folderStatus") })]
            app.sources.outside = [Sources.source({ name: marked("source"), statusLine: marked("sourceStatus") })]
            app.sources.tuners = [Sources.tuner({ name: marked("tuner"), statusLine: marked("tunerStatus") })]
            app.sources.values = Object.assign(app.sources.values, { attention: marked("attention") })
        }
        function fillStations(app) {
            app.stationList.setStations([{ id: 1, guideNumber: "101", name: marked("stationName") }])
            app.stationList.playlists = { 1: [{ id: 11, mediaItem: { id: 5, title: marked("itemTitle"), kind: "movie",
                                                                      year: 1999, duration: 3600 } }] }
        }
        function fillTuner(app) {
            app.tuner.slots = [{ chip: "DIRECT", station: marked("tunedStation"), client: marked("tunedClient"),
                                 detail: marked("tunedDetail"), elapsed: "0:10", fraction: 0.1, rate: "4.0 Mb/s" }]
        }

        // Every visible text under `root` that shows a field of the fixtures is as wide as its
        // characters laid out as plain text in its font; the fields shown, by name.
        function drawnFields(root) {
            const plain = createTemporaryObject(plainComponent, stage)
            const fields = []
            const walk = item => {
                for (let i = 0; i < item.children.length; ++i) {
                    const child = item.children[i]
                    if (!child.visible)
                        continue
                    if (child.textFormat !== undefined && typeof child.text === "string"
                            && child.text.toLowerCase().indexOf(".png") >= 0) {
                        plain.font = child.font
                        plain.text = child.text
                        verify(Math.abs(child.implicitWidth - plain.implicitWidth) < 2,
                               child.objectName + " draws \"" + child.text + "\" " + child.implicitWidth
                               + " wide, not " + plain.implicitWidth)
                        const named = child.text.match(/[A-Za-z]+(?=\.png)/gi) || []
                        for (const field of named)
                            fields.push(field.toLowerCase())
                    }
                    walk(child)
                }
            }
            walk(root)
            return fields
        }
        function checkDrawn(root, expected) {
            waitForFrame(root)
            const fields = drawnFields(root.Window.window.contentItem)
            for (const field of expected)
                verify(fields.indexOf(field.toLowerCase()) >= 0, field + " is not drawn; drawn: " + fields.join(", "))
            const shown = createTemporaryObject(control, stage)
            tryVerify(() => fetchWatch.requests.indexOf("/control.png") >= 0)
            compare(fetchWatch.requests, ["/control.png"], "nothing but the control picture was fetched")
        }

        function test_mainWindowScreens_data() {
            return [
                { tag: "On Air", key: "onAir", fill: fillOnAir,
                  fields: ["station", "airing", "detail", "client", "mode", "upNext", "upNextDetail", "tile", "tileMode", "logLine"] },
                { tag: "Guide", key: "guide", fill: fillGuide,
                  fields: ["channel", "title", "subtitle", "description", "origin", "codec", "next"] },
                { tag: "Sources", key: "sources", fill: fillSources,
                  fields: ["folder", "folderStatus", "source", "sourceStatus", "tuner", "tunerStatus", "attention"] },
                { tag: "Stations", key: "stations", fill: fillStations, fields: ["stationName", "itemTitle"] },
                { tag: "Tuner", key: "tuner", fill: fillTuner, fields: ["tunedStation", "tunedClient", "tunedDetail"] }
            ]
        }
        function test_mainWindowScreens(data) {
            const app = createTemporaryObject(fakeApp, stage)
            data.fill(app)
            app.alerts = [marked("alert")]
            const w = createTemporaryObject(window, stage, { app: app, stats: createTemporaryObject(fakeStats, stage) })
            mouseClick(findChild(w, "item_" + data.key), 150, 15)
            compare(findChild(w, "screenLoader").item.objectName, "screen_" + data.key)
            tryVerify(() => findChild(w, "alert").opened)
            checkDrawn(w, data.fields.concat(["alert"]))
        }

        function test_trayPanel() {
            const app = createTemporaryObject(fakeApp, stage)
            app.serverRunning = true
            app.addSlot("101", marked("trayStation"))
            checkDrawn(createTemporaryObject(trayPanel, stage, { app: app }), ["trayStation"])
        }

        function test_sourceSheets_data() {
            return [
                { tag: "a source's channels", sheet: channelsSheet, source: true, fields: ["sourceName", "channel", "group"] },
                { tag: "tuners on the network", sheet: tunerSheet, source: false, fields: ["tunerName", "model"] }
            ]
        }
        function test_sourceSheets(data) {
            const app = createTemporaryObject(fakeApp, stage)
            app.sourceSheets.channels = { 4: [{ id: 1, guideNumber: "101", name: marked("channel"), groupTitle: marked("group"),
                                                isEnabled: true, numberIsManual: false }] }
            app.sourceSheets.tuners = [{ deviceID: "1040ABCD", friendlyName: marked("tunerName"), modelNumber: marked("model"),
                                         firmwareVersion: "—", tunerCount: 2, baseURL: "http://127.0.0.1:5080", state: "addable" }]
            const properties = { app: app }
            if (data.source)
                properties.source = { id: 4, name: marked("sourceName") }
            const sheet = createTemporaryObject(data.sheet, stage, properties)
            const dialog = findChild(sheet, "sheetDialog")
            tryVerify(() => dialog.opened)
            checkDrawn(dialog.contentItem, data.fields)
        }
    }
}
