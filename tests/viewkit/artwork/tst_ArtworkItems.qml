import QtQuick
import QtTest
import Ondaro.ViewKit

// The artwork items as drawn: opaque test colours, so every pixel compares exactly.
Item {
    id: root
    width: 300
    height: 200

    readonly property color fill: "#102030"
    readonly property color idleFill: "#304050"
    readonly property color hairline: "#a0b0c0"
    readonly property color symbol: "#e0d0c0"
    readonly property color thumbFill: "#203040"

    Component {
        id: wellComponent
        ODArtworkWell {
            width: 120
            height: 68
            wellFill: root.fill
            subtleFill: root.idleFill
            hairline: root.hairline
            wellSymbol: root.symbol
        }
    }

    Component {
        id: thumbComponent
        ArtworkThumb {
            width: 44
            height: 28
            backgroundColor: root.thumbFill
            symbolColor: root.symbol
        }
    }

    TestCase {
        name: "ArtworkItems"
        when: windowShown

        function hex(colour) {
            return String(colour);
        }

        // Pixels inside the frame (past the border and corners) that differ from `colour`.
        function countOther(grab, colour, inset) {
            var other = 0;
            for (var y = inset; y < grab.height - inset; ++y) {
                for (var x = inset; x < grab.width - inset; ++x) {
                    if (!Qt.colorEqual(grab.pixel(x, y), colour))
                        ++other;
                }
            }
            return other;
        }

        function test_wellPlaceholder_data() {
            return [
                { tag: "no address", url: "", idle: false },
                { tag: "idle", url: "", idle: true },
                { tag: "missing file", url: fixtures.missing(), idle: false },
            ];
        }

        function test_wellPlaceholder(data) {
            var well = createTemporaryObject(wellComponent, root, { url: data.url, idle: data.idle });
            var grab = grabImage(well);
            compare(grab.width, 120);
            compare(grab.height, 68);
            var background = data.idle ? root.idleFill : root.fill;
            compare(hex(grab.pixel(4, 34)), hex(background));
            compare(hex(grab.pixel(60, 0)), hex(root.hairline));
            compare(hex(grab.pixel(0, 34)), hex(root.hairline));
            compare(hex(grab.pixel(119, 34)), hex(root.hairline));
            // The corner outside the rounded frame is not painted.
            verify(!Qt.colorEqual(grab.pixel(0, 0), background));
            verify(!Qt.colorEqual(grab.pixel(0, 0), root.hairline));
            // The symbol stands in the middle.
            verify(countOther(grab, background, 2) > 0);
            verify(!well.hasImage);
        }

        function test_wellShowsItsPicture() {
            var url = fixtures.picture("well.png", 60, 60, ["#ff0000"]);
            var well = createTemporaryObject(wellComponent, root, { url: url });
            tryCompare(well, "hasImage", true);
            var grab = grabImage(well);
            compare(hex(grab.pixel(60, 34)), "#ff0000");
            compare(hex(grab.pixel(4, 4)), "#ff0000");
            compare(countOther(grab, "#ff0000", 2), 0);
            compare(hex(grab.pixel(60, 0)), hex(root.hairline));
            compare(hex(grab.pixel(60, 67)), hex(root.hairline));
        }

        function test_changingTheAddressClearsAtOnce() {
            var first = fixtures.picture("first.png", 60, 60, ["#ff0000"]);
            var second = fixtures.picture("second.png", 1600, 1200, ["#0000ff"]);
            var well = createTemporaryObject(wellComponent, root, { url: first });
            tryCompare(well, "hasImage", true);
            well.url = second;
            compare(well.hasImage, false);
            var grab = grabImage(well);
            verify(!Qt.colorEqual(grab.pixel(4, 34), "#ff0000"));
            tryCompare(well, "hasImage", true);
            compare(hex(grabImage(well).pixel(60, 34)), "#0000ff");
        }

        function test_thumbPlaceholder() {
            var thumb = createTemporaryObject(thumbComponent, root);
            var grab = grabImage(thumb);
            compare(grab.width, 44);
            compare(grab.height, 28);
            compare(hex(grab.pixel(3, 14)), hex(root.thumbFill));
            // No border: the fill reaches the edge.
            compare(hex(grab.pixel(22, 0)), hex(root.thumbFill));
            verify(countOther(grab, root.thumbFill, 1) > 0);
        }

        // Aspect fill: a wide picture loses its sides, a tall one its top and bottom, never squeezed.
        function test_thumbCropsToItsFrame_data() {
            return [
                { tag: "wide", width: 300, height: 100, colours: ["#ff0000", "#00ff00", "#0000ff"],
                  at: [10, 14], expected: "#00ff00" },
                { tag: "wide, centre", width: 300, height: 100, colours: ["#ff0000", "#00ff00", "#0000ff"],
                  at: [22, 14], expected: "#00ff00" },
                { tag: "tall", width: 30, height: 300, colours: ["#00ff00"],
                  at: [2, 14], expected: "#00ff00" },
            ];
        }

        function test_thumbCropsToItsFrame(data) {
            var url = fixtures.picture(data.tag + ".png", data.width, data.height, data.colours);
            var thumb = createTemporaryObject(thumbComponent, root, { url: url });
            tryCompare(thumb, "hasImage", true);
            var grab = grabImage(thumb);
            compare(hex(grab.pixel(data.at[0], data.at[1])), data.expected);
        }
    }
}
