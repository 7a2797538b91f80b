pragma Singleton
import QtQuick
import Ondaro.ViewKit

// The 24 adaptive colours every screen draws with, each a dark and a light value. Bindings on
// `dark`, so one change of appearance recolours every view that names a colour here.
QtObject {
    readonly property bool dark: ODAppearance.dark

    readonly property color signalRedText: dark ? "#FF453A" : "#D70015"
    readonly property color signalRed: dark ? "#FF453A" : "#FF3B30"
    readonly property color hairline: dark ? Qt.rgba(1, 1, 1, 0.09) : Qt.rgba(0, 0, 0, 0.13)
    readonly property color canvas: dark ? "#0A0A0B" : "#E9E9EE"
    readonly property color sidebar: dark ? "#0C0C0E" : "#DEDEE4"
    readonly property color card: dark ? "#141619" : "#FFFFFF"
    readonly property color subtleFill: dark ? Qt.rgba(1, 1, 1, 0.015) : Qt.rgba(0, 0, 0, 0.035)
    readonly property color sidebarSelection: dark ? "#1B1E23" : "#FFFFFF"
    // Fully transparent in dark on purpose: the selected item has no visible border there.
    readonly property color sidebarSelectionBorder: dark ? Qt.rgba(1, 1, 1, 0) : Qt.rgba(0, 0, 0, 0.06)
    readonly property color wellFill: dark ? "#1B1E23" : "#E0E0E6"
    readonly property color textPrimary: dark ? Qt.rgba(1, 1, 1, 0.92) : Qt.rgba(0, 0, 0, 0.90)
    readonly property color textSecondary: dark ? Qt.rgba(1, 1, 1, 0.55) : Qt.rgba(0, 0, 0, 0.62)
    // The values of textSecondary, kept as a name of its own for its role.
    readonly property color selectionIndicator: dark ? Qt.rgba(1, 1, 1, 0.55) : Qt.rgba(0, 0, 0, 0.62)
    readonly property color textTertiary: dark ? Qt.rgba(1, 1, 1, 0.32) : Qt.rgba(0, 0, 0, 0.45)
    readonly property color textQuaternary: dark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.18)
    readonly property color controlBorder: dark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.16)
    readonly property color fieldFill: dark ? "#2A2E34" : Qt.rgba(0, 0, 0, 0.05)
    readonly property color controlFill: dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(0, 0, 0, 0.05)
    readonly property color selectionFill: dark ? "#1B222B" : Qt.rgba(10 / 255, 132 / 255, 1, 0.10)
    readonly property color accent: dark ? "#0A84FF" : "#0066CC"
    readonly property color prominentFill: dark ? Qt.rgba(1, 1, 1, 0.92) : Qt.rgba(0, 0, 0, 0.85)
    readonly property color prominentText: dark ? "#0A0A0B" : "#FFFFFF"
    readonly property color selectedCell: dark ? "#20242A" : "#FFFFFF"
    readonly property color wellSymbol: dark ? Qt.rgba(1, 1, 1, 0.14) : Qt.rgba(0, 0, 0, 0.16)
}
