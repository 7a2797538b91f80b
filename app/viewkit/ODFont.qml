pragma Singleton
import QtQuick

// The four named fonts and the two families every text of the screens uses: Inter stands in for
// the system font, JetBrains Mono for its monospaced design. Sizes in the design are logical
// pixels; fonts take them as points (pixelSize is whole pixels only, and 96 dpi makes 1 px 0.75 pt).
QtObject {
    readonly property string family: "Inter"
    readonly property string monoFamily: "JetBrains Mono"

    readonly property font monoLabel: make(monoFamily, 10, Font.DemiBold, 0)
    readonly property font monoValue: make(monoFamily, 14, Font.Light, 0)
    readonly property font kpiValue: make(family, 22, Font.Light, 0)
    readonly property font screenTitle: make(family, 18, Font.Medium, 0)

    function points(px: real): real {
        return px * 0.75
    }

    // Qt.font() takes whole points only: the size is set on the font value afterwards.
    function make(fontFamily: string, px: real, weight: int, spacing: real): font {
        let made = Qt.font({ family: fontFamily, weight: weight, letterSpacing: spacing })
        made.pointSize = points(px)
        return made
    }

    // One of the fonts above with the letter spacing (in pixels) a component asks for.
    function spaced(base: font, spacing: real): font {
        let made = Qt.font({ family: base.family, weight: base.weight, letterSpacing: spacing })
        made.pointSize = base.pointSize
        return made
    }

    // A font of the given pixel size, weight and letter spacing (in pixels), in the text family or
    // the monospaced one.
    function text(px: real, weight: int, spacing: real): font {
        return make(family, px, weight, spacing)
    }
    function mono(px: real, weight: int, spacing: real): font {
        return make(monoFamily, px, weight, spacing)
    }
}
