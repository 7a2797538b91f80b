import QtQuick
import Ondaro.ViewKit

// The workbench's right pane: the station's settings and its guide preview, on two tabs. For now
// a placeholder that shows which station and tab it was handed.
Item {
    id: pane
    objectName: "stationSettingsPane"

    property var station
    property string cycleLengthText
    property string rightTab: "settings"

    Column {
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 6

        Text {
            objectName: "settingsPlaceholder"
            width: parent.width
            text: pane.station && pane.station.name !== undefined ? pane.station.name : ""
            font: ODFont.text(13, Font.DemiBold, 0)
            color: ODPalette.textPrimary
            elide: Text.ElideRight
        }
        Text {
            objectName: "settingsCycle"
            text: "CYCLE " + pane.cycleLengthText
            font: ODFont.mono(9.5, Font.Normal, 0.6)
            color: ODPalette.textTertiary
        }
    }
}
