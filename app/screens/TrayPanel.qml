import QtQuick

// Placeholder content of the tray panel; the shell shows it 260 wide beside the tray icon.
Item {
    objectName: "trayPanel"
    width: 260
    height: 120

    Text {
        objectName: "trayPanelTitle"
        anchors.centerIn: parent
        text: "ZU Vizuv"
        color: "white"
    }
}
