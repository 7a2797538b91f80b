import QtQuick
import Ondaro.ViewKit

// A screen whose content comes later: its header and an empty state.
Item {
    id: screen

    property string title

    ODScreenHeader {
        objectName: "screenHeader"
        width: parent.width
        title: screen.title
    }
    Text {
        objectName: "emptyState"
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: "Nothing to show here yet."
        font: ODFont.text(12, Font.Normal, 0)
        color: ODPalette.textTertiary
    }
}
