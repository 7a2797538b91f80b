import QtQuick
import Ondaro.ViewKit
import Ondaro.Screens

// The card of the selected programme: where it stands against now, its titles, times, channel,
// synopsis, origin and format, and the button that goes back to what the channel airs now. It
// lays out the texts GuideView.card gives; the synopsis takes only the height the rest leaves.
ODCard {
    id: root

    // GuideView.card.
    required property var card
    signal tuneRequested()

    fill: ODPalette.card
    radius: 9

    Item {
        id: stack
        x: 18
        y: 15
        width: root.width - 36
        height: root.height - 30

        Item {
            id: statusLine
            objectName: "statusLine"
            width: parent.width
            // As high as the tallest badge, so that the line keeps its height whichever shows.
            height: Math.max(highlighted.implicitHeight, 18)

            Text {
                id: highlighted
                objectName: "highlighted"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "HIGHLIGHTED"
                font: ODFont.mono(9.5, Font.DemiBold, 1.2)
                color: ODPalette.textTertiary
            }
            ODOnAirPill {
                objectName: "badgeOnAir"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.card.badge === "onAir"
                compact: false
                showsDot: false
            }
            Rectangle {
                objectName: "badgeCountdown"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.card.badge === "countdown"
                width: countdownText.implicitWidth + 14
                height: countdownText.implicitHeight + 6
                radius: 4
                color: "transparent"
                border.width: 1
                border.color: ODPalette.controlBorder

                Text {
                    id: countdownText
                    objectName: "badgeCountdownText"
                    textFormat: Text.PlainText
                    x: 7
                    y: 3
                    text: root.card.badge === "countdown" ? root.card.badgeText : ""
                    font: ODFont.mono(9, Font.DemiBold, 0.9)
                    color: ODPalette.textPrimary
                }
            }
            Text {
                objectName: "badgeEnded"
                textFormat: Text.PlainText
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.card.badge === "ended"
                text: "ENDED"
                font: ODFont.mono(9, Font.Normal, 0.9)
                color: ODPalette.textTertiary
            }
        }

        Item {
            id: programme
            objectName: "programmeForm"
            visible: root.card.hasProgramme
            y: statusLine.height
            width: parent.width
            height: parent.height - y

            Text {
                id: title
                objectName: "cardTitle"
                textFormat: Text.PlainText
                y: 10
                width: parent.width
                text: root.card.title
                font: ODFont.text(20, Font.DemiBold, -0.36)
                color: ODPalette.textPrimary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                id: secondLine
                objectName: "cardSecondLine"
                textFormat: Text.PlainText
                y: title.y + title.height + 4
                width: parent.width
                text: root.card.secondLine
                font: ODFont.text(12, Font.Normal, 0)
                color: ODPalette.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                id: timeLine
                objectName: "cardTimeLine"
                textFormat: Text.PlainText
                y: secondLine.y + secondLine.height + 8
                width: parent.width
                text: root.card.timeLine
                font: ODFont.mono(9.5, Font.Normal, 0.7)
                color: ODPalette.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }

            // The synopsis: at most four lines, and never more than the room above the footer.
            FontMetrics {
                id: synopsisMetrics
                font: synopsis.font
            }
            Text {
                id: synopsis
                objectName: "cardSynopsis"
                textFormat: Text.PlainText
                readonly property real startY: timeLine.y + timeLine.height + 12
                readonly property real room: rule.y - 8 - startY
                readonly property real lineStep: Math.ceil(synopsisMetrics.height) + 2
                readonly property int fittingLines: Math.min(4, Math.floor((room + 2) / lineStep))

                visible: root.card.synopsis === "text" && fittingLines >= 1
                y: startY
                width: parent.width
                height: Math.max(0, fittingLines * lineStep - 2)
                text: root.card.synopsis === "text" ? root.card.synopsisText : ""
                font: ODFont.text(12, Font.Normal, 0)
                color: Qt.rgba(ODPalette.textPrimary.r, ODPalette.textPrimary.g, ODPalette.textPrimary.b, ODPalette.textPrimary.a * 0.85)
                wrapMode: Text.Wrap
                lineHeightMode: Text.FixedHeight
                lineHeight: lineStep
                maximumLineCount: Math.max(1, fittingLines)
                elide: Text.ElideRight
                clip: true
            }
            Text {
                objectName: "cardNoSynopsis"
                textFormat: Text.PlainText
                visible: root.card.synopsis === "missing" && y + height <= rule.y - 8
                y: synopsis.startY
                text: "NO SYNOPSIS IN THIS GUIDE"
                font: ODFont.mono(9, Font.Normal, 0.9)
                color: ODPalette.textTertiary
            }

            Rectangle {
                id: rule
                objectName: "cardRule"
                y: footer.y - 10 - height
                width: parent.width
                height: 1
                color: ODPalette.hairline
            }
            Item {
                id: footer
                objectName: "cardFooter"
                y: tuneButton.y - 10 - height
                width: parent.width
                height: Math.max(footerLeft.implicitHeight, footerRight.implicitHeight)

                Text {
                    id: footerLeft
                    objectName: "cardFooterLeft"
                    textFormat: Text.PlainText
                    width: Math.min(implicitWidth, parent.width - footerRight.implicitWidth - 8)
                    text: root.card.footerLeft
                    font: ODFont.mono(9, Font.Normal, 0.6)
                    color: ODPalette.textTertiary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    id: footerRight
                    objectName: "cardFooterRight"
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    visible: text !== ""
                    text: root.card.footerRight
                    font: ODFont.mono(9, Font.Normal, 0.6)
                    color: ODPalette.textTertiary
                    maximumLineCount: 1
                }
            }
            ODProminentButton {
                id: tuneButton
                objectName: "tuneButton"
                // It leaves the keyboard focus where it is (on the grid, after a click there).
                focusPolicy: Qt.NoFocus
                y: parent.height - height
                width: parent.width
                // The label sits in the middle of the full-width button.
                leftPadding: Math.max(11, (width - implicitContentWidth) / 2)
                text: root.card.tuneLabel
                onClicked: root.tuneRequested()
            }
        }

        Text {
            objectName: "selectProgramme"
            textFormat: Text.PlainText
            visible: !root.card.hasProgramme
            y: statusLine.height + (parent.height - statusLine.height - height) / 2
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "SELECT A PROGRAMME"
            font: ODFont.mono(9, Font.Normal, 1.1)
            color: ODPalette.textTertiary
        }
    }
}
