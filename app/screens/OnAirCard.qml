import QtQuick
import Ondaro.ViewKit

// One station card of the On Air screen: number and name, the artwork well, what airs and its
// detail line, who watches, and the programme's progress between its elapsed and remaining times.
// `card` is one entry of the screen's values; the two time columns are as wide as the screen says,
// so that every card's bar starts and ends at the same place.
ODCard {
    id: root

    required property var card
    property real elapsedWidth: 44
    property real remainingWidth: 48

    readonly property bool idle: card.idle
    readonly property color ink: idle ? ODPalette.textSecondary : ODPalette.textPrimary
    readonly property font timeFont: ODFont.mono(9.5, Font.Normal, 0.6)

    height: 80
    fill: idle ? ODPalette.subtleFill : ODPalette.card
    radius: 8

    Item {
        id: top
        x: 15
        y: 11
        width: root.width - 30
        height: well.height

        // The title and its pill keep their width first, then the client column takes what it
        // wants of the rest, and the detail line takes what is left: short of room the client
        // column gives way before the title, but not to a detail line that can be cut instead.
        readonly property real rest: Math.max(0, width - 52 - 14 - well.width - 14 - 14)
        readonly property real titleRowWanted: title.implicitWidth + (pill.visible ? 8 + pill.implicitWidth : 0)
        readonly property real clientWanted: Math.max(clientText.implicitWidth, modeText.implicitWidth)
        readonly property real clientWidth: Math.max(0, Math.min(clientWanted, rest - titleRowWanted))
        readonly property real titleWidth: rest - clientWidth

        Column {
            width: 52
            anchors.verticalCenter: parent.verticalCenter
            spacing: 1

            Text {
                objectName: "cardNumber"
                textFormat: Text.PlainText
                width: parent.width
                text: root.card.number
                font: ODFont.mono(16, Font.Light, -0.16)
                color: root.ink
                elide: Text.ElideRight
            }
            Text {
                objectName: "cardName"
                textFormat: Text.PlainText
                width: parent.width
                text: root.card.name.toUpperCase()
                font: ODFont.mono(9, Font.Normal, 0.9)
                color: ODPalette.textTertiary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        ODArtworkWell {
            id: well
            objectName: "cardWell"
            x: 52 + 14
            width: 76
            height: 43
            url: root.card.artwork
            idle: root.idle
        }
        Column {
            id: titleColumn
            x: well.x + well.width + 14
            width: top.titleWidth
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Row {
                spacing: 8
                width: parent.width

                Text {
                    id: title
                    objectName: "cardTitle"
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width - (pill.visible ? pill.width + 8 : 0))
                    text: root.card.title
                    font: ODFont.text(13.5, Font.Medium, 0)
                    color: root.ink
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                ODOnAirPill {
                    id: pill
                    objectName: "cardPill"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !root.idle
                    compact: false
                    showsDot: false
                }
            }
            Text {
                id: detail
                objectName: "cardDetail"
                textFormat: Text.PlainText
                width: parent.width
                text: root.card.detail
                font: ODFont.text(11.5, Font.Normal, 0)
                color: root.idle ? ODPalette.textTertiary : ODPalette.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Column {
            id: client
            x: titleColumn.x + titleColumn.width + 14
            width: Math.max(0, top.width - x)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Text {
                id: clientText
                objectName: "cardClient"
                textFormat: Text.PlainText
                width: parent.width
                horizontalAlignment: Text.AlignRight
                text: root.idle ? "No clients tuned" : root.card.clientAddress
                font: ODFont.text(11.5, Font.Normal, 0)
                color: root.idle ? ODPalette.textTertiary : ODPalette.textPrimary
                elide: root.idle ? Text.ElideRight : Text.ElideMiddle
                maximumLineCount: 1
            }
            Text {
                id: modeText
                objectName: "cardMode"
                textFormat: Text.PlainText
                width: parent.width
                horizontalAlignment: Text.AlignRight
                text: root.idle ? "SCHEDULE RUNNING" : root.card.mode
                font: ODFont.mono(9.5, Font.Normal, 0.6)
                color: ODPalette.textTertiary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }

    Row {
        x: 15
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 11
        width: root.width - 30
        spacing: 10

        Text {
            objectName: "cardElapsed"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: root.elapsedWidth
            text: root.card.elapsed
            font: root.timeFont
            color: ODPalette.textTertiary
        }
        ODProgressBar {
            objectName: "cardProgress"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, parent.width - root.elapsedWidth - root.remainingWidth - 20)
            height: 3
            fraction: root.card.fraction
            fill: root.idle ? ODPalette.textTertiary : ODPalette.signalRed
            trough: ODPalette.textQuaternary
            rounded: true
        }
        Text {
            objectName: "cardRemaining"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: root.remainingWidth
            horizontalAlignment: Text.AlignRight
            text: root.card.remaining
            font: root.timeFont
            color: ODPalette.textTertiary
        }
    }
}
