import QtQuick
import Ondaro.ViewKit
import Ondaro.Screens

// One programme on a track: its fill and border by state (selected, airing, flex, plain), its
// title first, the red pill or dot while it airs, its time line when the cell is wide enough, and
// the progress of what airs along the bottom. Input is taken by the tracks under it.
Rectangle {
    id: cell

    required property int rowIndex
    required property int blockIndex
    required property string rowID
    required property real cellX
    required property real cellY
    required property real cellWidth
    required property string title
    required property bool isFlex
    required property string timeLine
    required property bool selected
    required property bool airing
    required property real progress

    readonly property color signalTint: Qt.rgba(ODPalette.signalRed.r, ODPalette.signalRed.g, ODPalette.signalRed.b, 0.14)
    readonly property color signalEdge: Qt.rgba(ODPalette.signalRed.r, ODPalette.signalRed.g, ODPalette.signalRed.b, 0.5)
    readonly property real markWidth: airingMark.active ? airingMark.width + 7 : 0

    objectName: "cell_" + rowID + "_" + blockIndex
    x: cellX
    y: cellY
    width: cellWidth
    height: 38
    radius: 5
    color: selected ? ODPalette.selectedCell : airing ? signalTint : isFlex ? ODPalette.subtleFill : ODPalette.card
    border.width: 1
    border.color: selected ? ODPalette.selectionIndicator : airing ? signalEdge : ODPalette.hairline

    // The parts only some cells show are made only for them: cells come and go as the grid scrolls.
    Loader {
        active: cell.selected
        x: -1.5
        y: -1.5
        width: cell.width + 3
        height: cell.height + 3
        sourceComponent: Rectangle {
            objectName: "selectionRing"
            radius: 6
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(ODPalette.selectionIndicator.r, ODPalette.selectionIndicator.g,
                                  ODPalette.selectionIndicator.b, ODPalette.selectionIndicator.a * 0.4)
        }
    }

    Item {
        id: content
        x: 9
        width: Math.max(0, cell.width - 18)
        height: cell.height
        clip: true

        Text {
            id: titleText
            objectName: "cellTitle"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, content.width)
            text: cell.title
            textFormat: Text.PlainText
            font: cell.isFlex ? GuideFonts.cellFlexTitle : GuideFonts.cellTitle
            color: cell.isFlex ? ODPalette.textTertiary : ODPalette.textPrimary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Loader {
            id: airingMark
            objectName: "airingMark"
            x: titleText.width + 7
            anchors.verticalCenter: parent.verticalCenter
            active: cell.airing
            sourceComponent: cell.width >= 150 ? pill : dot
        }
        Text {
            objectName: "cellTimeLine"
            visible: cell.width >= 132 && width > 0
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, Math.min(implicitWidth, content.width - titleText.width - 7 - cell.markWidth))
            horizontalAlignment: Text.AlignRight
            text: cell.width >= 132 ? cell.timeLine : ""
            textFormat: Text.PlainText
            font: GuideFonts.cellTime
            color: cell.airing ? ODPalette.textSecondary : ODPalette.textTertiary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }

    Component {
        id: pill
        ODOnAirPill {
            objectName: "cellPill"
            compact: true
            showsDot: false
        }
    }
    Component {
        id: dot
        PulsingDot {
            objectName: "cellDot"
            color: ODPalette.signalRed
            size: 5
            pulsing: true
        }
    }

    // Along the bottom while it airs, inset so that it stays inside the rounded corners.
    Loader {
        id: progressLoader
        active: cell.airing
        x: 2
        y: cell.height - 2
        width: cell.width - 4
        height: 2
        sourceComponent: ODProgressBar {
            objectName: "cellProgress"
            fill: ODPalette.signalRed
            trough: ODPalette.textQuaternary
            rounded: false
        }
    }
    Binding {
        target: progressLoader.item
        property: "fraction"
        value: cell.progress
        when: progressLoader.status === Loader.Ready
    }
}
