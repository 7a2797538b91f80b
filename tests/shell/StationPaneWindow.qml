import QtQuick
import Ondaro.Screens

// The station settings pane alone in a window, over the real app model, for the X server test:
// it logs the station's face and name after every reload.
Item {
    id: root

    required property var app
    required property int stationID
    // The faces are stored after the stations on a reload: both count.
    property int facesRevision: 0
    readonly property var station: {
        app.stationsRevision
        facesRevision
        return app.stationSettings.stationValue(stationID)
    }

    width: 900
    height: 700

    onStationChanged: console.log("FACE " + (station.faceURL || "none") + " NAME " + station.name)

    StationSettingsPane {
        id: pane
        anchors.right: parent.right
        width: 296
        height: parent.height
        app: root.app
        station: root.station
        cycleLengthText: "—"
    }
}
