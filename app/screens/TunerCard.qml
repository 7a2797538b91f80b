import QtQuick
import Ondaro.ViewKit

// One tuner of the pool: the tune it serves (station, client, engine, the programme's progress
// and the rate), or an idle card with the two lines the state gives it (a stopped server's cards
// take no client). Short of room the engine's title is cut, never the codecs after it.
ODCard {
    id: card

    // A card map of the Tuner screen's state.
    required property var tuner

    readonly property bool busy: tuner.busy === true
    fill: busy ? ODPalette.card : ODPalette.subtleFill
    radius: 8

    Column {
        x: 14
        y: 12
        width: card.width - 28
        height: card.height - 24

        Item {
            width: parent.width
            height: 14

            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 7

                Rectangle {
                    objectName: "tunerDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 6
                    height: 6
                    radius: 3
                    color: card.busy ? ODPalette.signalRed : ODPalette.textQuaternary
                }
                Text {
                    objectName: "tunerTitle"
                    textFormat: Text.PlainText
                    text: card.tuner.title
                    font: ODFont.mono(9.5, Font.DemiBold, 1.1)
                    color: ODPalette.textTertiary
                }
            }
            Rectangle {
                objectName: "tunerChip"
                visible: card.busy
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: chipText.implicitWidth + 8
                height: chipText.implicitHeight + 2
                radius: 3
                color: "transparent"
                border.width: 1
                border.color: ODPalette.controlBorder

                Text {
                    id: chipText
                    objectName: "tunerChipText"
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: card.tuner.chip || ""
                    font: ODFont.mono(7.5, Font.Bold, 0.6)
                    color: ODPalette.textSecondary
                }
            }
        }
        Item {
            width: 1
            height: 9
        }
        Text {
            objectName: card.busy ? "tunerStation" : "tunerAvailable"
            textFormat: Text.PlainText
            width: parent.width
            text: card.tuner.station || ""
            font: ODFont.text(13, card.busy ? Font.Medium : Font.Normal, 0)
            color: card.busy ? ODPalette.textPrimary : ODPalette.textTertiary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item {
            width: 1
            height: 3
        }
        Text {
            objectName: card.busy ? "tunerClient" : "tunerReady"
            textFormat: Text.PlainText
            width: parent.width
            text: card.tuner.client || ""
            font: ODFont.text(11, Font.Normal, 0)
            color: card.busy ? ODPalette.textSecondary : ODPalette.textTertiary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item {
            visible: card.busy
            width: 1
            height: 3
        }
        Row {
            visible: card.busy
            width: parent.width

            Text {
                objectName: "tunerDetail"
                textFormat: Text.PlainText
                width: Math.min(implicitWidth, Math.max(0, parent.width - detailTail.implicitWidth))
                text: card.tuner.detail || ""
                font: ODFont.mono(9, Font.Normal, 0.5)
                color: ODPalette.textTertiary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                id: detailTail
                objectName: "tunerDetailTail"
                textFormat: Text.PlainText
                width: Math.min(implicitWidth, parent.width)
                text: card.tuner.detailTail || ""
                font: ODFont.mono(9, Font.Normal, 0.5)
                color: ODPalette.textTertiary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
    Row {
        objectName: "tunerProgressRow"
        visible: card.busy
        x: 14
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        width: card.width - 28
        spacing: 9

        Text {
            objectName: "tunerElapsed"
            textFormat: Text.PlainText
            width: 40
            anchors.verticalCenter: parent.verticalCenter
            text: card.tuner.elapsed || ""
            font: ODFont.mono(9, Font.Normal, 0.5)
            color: ODPalette.textTertiary
        }
        ODProgressBar {
            objectName: "tunerProgress"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, parent.width - 40 - rate.width - 18)
            height: 2
            fraction: card.tuner.fraction || 0
            fill: ODPalette.signalRed
            trough: ODPalette.textQuaternary
            rounded: true
        }
        Text {
            id: rate
            objectName: "tunerRate"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: card.tuner.rate || ""
            font: ODFont.mono(9, Font.Normal, 0.5)
            color: ODPalette.textSecondary
        }
    }
}
