import QtQuick

// Placeholder content of the main window; the shell hands it its own process statistics.
Item {
    id: root
    objectName: "mainWindow"

    required property QtObject stats

    Text {
        objectName: "mainWindowTitle"
        anchors.centerIn: parent
        text: "Ondaro"
        color: "white"
    }
}
