pragma Singleton
import QtQuick

// Where the station settings pane finds the app model: its host hands it only the station, so the
// main window leaves the app model here once. A test may set it, or the pane's own `app`.
QtObject {
    property var app: null
}
