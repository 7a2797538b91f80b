import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The appearance switch at the right end of every screen header. A click steps the mode
// System → Light → Dark → System; pressing and holding opens a menu of the three. Either way the
// choice goes to ODAppearance.choose, which the shell saves into the settings and applies.
T.Button {
    id: toggle

    readonly property string symbol: ["circle.lefthalf.filled", "sun.max", "moon"][ODAppearance.mode]
    readonly property bool hovering: hovered

    implicitWidth: 26
    implicitHeight: 24
    padding: 0
    hoverEnabled: true
    Accessible.name: "Appearance"

    onClicked: ODAppearance.choose(ODAppearance.nextMode(ODAppearance.mode))
    onPressAndHold: menu.open()

    contentItem: ODIcon {
        objectName: "appearanceSymbol"
        symbol: toggle.symbol
        size: 13
        weight: Font.Medium
        color: toggle.hovered ? ODPalette.textPrimary : ODPalette.textSecondary
    }
    background: null

    ODToolTip {
        objectName: "appearanceToolTip"
        visible: toggle.hovered && !menu.visible
        text: ODAppearance.tooltip
    }

    T.Menu {
        id: menu
        objectName: "appearanceMenu"
        y: toggle.height
        // Kept inside the window: the toggle stands at a header's right edge.
        margins: 4
        padding: 4
        implicitWidth: 120
        implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding

        contentItem: ListView {
            implicitHeight: contentHeight
            implicitWidth: 112
            interactive: false
            model: menu.contentModel
        }

        ODAppearanceMenuItem {
            mode: 0
            onTriggered: menu.close()
        }
        ODAppearanceMenuItem {
            mode: 1
            onTriggered: menu.close()
        }
        ODAppearanceMenuItem {
            mode: 2
            onTriggered: menu.close()
        }
        background: Rectangle {
            radius: 6
            color: ODPalette.card
            border.width: 1
            border.color: ODPalette.hairline
        }
    }
}
