import QtQuick

// Placeholder content of the settings window, 520 wide.
Item {
    objectName: "settingsView"
    width: 520
    height: 360
}
