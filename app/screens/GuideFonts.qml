pragma Singleton
import QtQuick
import Ondaro.ViewKit

// The fonts of the guide's cells and rail rows, made once: delegates come and go as the grid
// scrolls, and each would otherwise make its fonts anew.
QtObject {
    readonly property font cellTitle: ODFont.text(11.5, Font.Medium, 0)
    readonly property font cellFlexTitle: ODFont.text(11.5, Font.Normal, 0)
    readonly property font cellTime: ODFont.mono(9, Font.Normal, 0.4)
    readonly property font railNumber: ODFont.spaced(ODFont.monoValue, -0.14)
    readonly property font railName: ODFont.text(9.5, Font.Normal, 0)
}
