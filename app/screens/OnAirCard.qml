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

        // Two columns beside the well: the title column (the title with its pill, the detail
        // line) takes the width it wants first; the client column (the address above the mode)
        // gives up width first, its address shortened in the middle and its mode at its end, but
        // keeps a letter or two while the card is wider than its fixed columns. Short of room the
        // title is cut, and the detail line keeps its times whole, cutting what comes before them,
        // which goes altogether when only a stub of it would show.
        readonly property real rest: Math.max(0, width - 52 - 14 - well.width - 14 - 14)
        readonly property real titleWanted: Math.max(title.implicitWidth + (pill.visible ? pill.width + 8 : 0),
                                                     (detail.text !== "" ? detail.implicitWidth : 0) + detailTime.implicitWidth)
        readonly property real clientWanted: Math.max(clientText.implicitWidth, modeText.implicitWidth)
        readonly property real shortestClient: Math.min(clientWanted, 24, rest / 2)
        readonly property real clientWidth: Math.min(clientWanted, Math.max(shortestClient, rest - titleWanted))
        readonly property real titleWidth: rest - clientWidth
        readonly property real shortestLead: 36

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
            id: lines
            x: well.x + well.width + 14
            width: top.width - x
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Item {
                width: parent.width
                height: Math.max(titleRow.height, clientText.height)

                Row {
                    id: titleRow
                    spacing: 8
                    width: top.titleWidth
                    anchors.verticalCenter: parent.verticalCenter

                    Text {
                        id: title
                        objectName: "cardTitle"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.max(0, Math.min(implicitWidth, parent.width - (pill.visible ? pill.width + 8 : 0)))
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
                    id: clientText
                    objectName: "cardClient"
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, top.clientWidth)
                    horizontalAlignment: Text.AlignRight
                    text: root.idle ? "No clients tuned" : root.card.clientAddress
                    font: ODFont.text(11.5, Font.Normal, 0)
                    color: root.idle ? ODPalette.textTertiary : ODPalette.textPrimary
                    elide: root.idle ? Text.ElideRight : Text.ElideMiddle
                    maximumLineCount: 1
                }
            }
            Item {
                width: parent.width
                height: Math.max(detailTime.height, modeText.height)

                Row {
                    id: detailRow
                    width: top.titleWidth
                    anchors.verticalCenter: parent.verticalCenter

                    readonly property real leadRoom: width - detailTime.width

                    Text {
                        id: detail
                        objectName: "cardDetail"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        visible: width > 0
                        width: detailRow.leadRoom >= Math.min(implicitWidth, top.shortestLead)
                               ? Math.min(implicitWidth, detailRow.leadRoom) : 0
                        text: root.card.detailLead !== undefined ? root.card.detailLead : root.card.detail
                        font: ODFont.text(11.5, Font.Normal, 0)
                        color: root.idle ? ODPalette.textTertiary : ODPalette.textSecondary
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        id: detailTime
                        objectName: "cardDetailTime"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, detailRow.width)
                        text: root.card.detailTime || ""
                        font: detail.font
                        color: detail.color
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                Text {
                    id: modeText
                    objectName: "cardMode"
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, top.clientWidth)
                    horizontalAlignment: Text.AlignRight
                    text: root.idle ? "SCHEDULE RUNNING" : root.card.mode
                    font: ODFont.mono(9.5, Font.Normal, 0.6)
                    color: ODPalette.textTertiary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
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
