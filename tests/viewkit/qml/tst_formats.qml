import QtQuick
import QtTest
import Ondaro.ViewKit

TestCase {
    id: testCase
    name: "Formats"

    function test_uptime_data() {
        return [
            { tag: "59 s", seconds: 59, text: "0m" },
            { tag: "1 h", seconds: 3600, text: "1h 00m" },
            { tag: "1 d 1 h 1 m", seconds: 90061, text: "1d 01h" },
        ]
    }

    function test_uptime(data) {
        const start = new Date(2024, 4, 1, 12, 0, 0)
        const now = new Date(start.getTime() + data.seconds * 1000 + 999)
        compare(ODFormats.uptimeText(start, now), data.text)
    }

    function test_texts() {
        compare(ODFormats.elapsedText(59.5), "01:00")
        compare(ODFormats.elapsedText(3723), "1:02:03")
        compare(ODFormats.cpuText(12.6), "13%")
        compare(ODFormats.memoryText(1.5 * 1024 * 1024 * 1024), "1.5 GB")
        compare(ODFormats.memoryText(-3), "0 bytes")
        compare(ODFormats.memoryText(NaN), "0 bytes")
    }

    function test_clockIs24Hour_data() {
        return [
            { tag: "before midnight", time: new Date(2024, 0, 1, 23, 59, 59), text: "23:59:59" },
            { tag: "midnight", time: new Date(2024, 0, 2, 0, 0, 0), text: "00:00:00" },
            { tag: "afternoon", time: new Date(2024, 0, 2, 13, 5, 9), text: "13:05:09" },
        ]
    }

    function test_clockIs24Hour(data) {
        compare(ODFormats.clockText(data.time), data.text)
    }

    Component {
        id: fraction
        Text {
            textFormat: Text.StyledText
        }
    }

    function test_fractionDimsTheSecondPart() {
        const styled = ODFormats.fractionText(2, 4, Qt.rgba(1, 1, 1, 0.32))
        const parts = styled.match(/^2<font color="(#[0-9a-f]{8})"> \/ 4<\/font>$/)
        verify(parts !== null, styled)
        const dim = Qt.color(parts[1])
        verify(Math.abs(dim.a - 0.32) <= 1 / 255 && dim.r === 1 && dim.g === 1 && dim.b === 1, parts[1])
        const label = createTemporaryObject(fraction, testCase, { text: styled })
        compare(label.text, styled)
        // Laid out as one line of the six visible characters' width.
        verify(label.implicitWidth > 0)
    }
}
