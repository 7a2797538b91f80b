import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The line between a menu's plain and destructive items.
T.MenuSeparator {
    implicitWidth: 150
    implicitHeight: 9
    // The line is one pixel high in the middle of the item.
    topPadding: 4
    bottomPadding: 4
    contentItem: Rectangle {
        implicitHeight: 1
        color: ODPalette.hairline
    }
}
