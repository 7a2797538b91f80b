import QtQuick
import Ondaro.ViewKit

// The settings window's content; its panes come with the settings screens.
Rectangle {
    objectName: "settingsView"

    required property var app

    width: 520
    height: 360
    color: ODPalette.canvas
}
