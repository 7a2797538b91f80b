import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// One entry of the playlist: number, picture, title with its AIRING NOW and SKIPPED badges, the
// detail line, the duration and the row menu. A click selects (Ctrl toggles); the right button
// opens the same menu as the ellipsis.
Item {
    id: row
    objectName: "playlistRow_" + entryID

    required property var entryID
    required property int position
    required property string title
    required property string detail
    required property string duration
    required property bool skipped
    required property bool selected
    required property bool airing
    required property url artwork
    property real numberWidth: 24
    property bool offersMoves: false

    signal clickedRow(var entryID, bool toggle)
    signal removeRequested(var entryID)
    signal moveRequested(var entryID, bool toTop)

    height: 44

    Rectangle {
        objectName: "rowBackground"
        anchors.fill: parent
        color: row.selected ? ODPalette.selectionFill : row.airing ? ODPalette.subtleFill : "transparent"
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouse => {
            if (mouse.button === Qt.RightButton) {
                menu.popup()
                return
            }
            row.clickedRow(row.entryID, (mouse.modifiers & Qt.ControlModifier) !== 0)
        }
    }
    Text {
        id: number
        objectName: "rowNumber"
        textFormat: Text.PlainText
        x: 14
        width: row.numberWidth
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignRight
        text: row.position
        font: ODFont.mono(9.5, Font.Normal, 0)
        color: ODPalette.textTertiary
    }
    ODArtworkWell {
        id: well
        anchors.left: number.right
        anchors.leftMargin: 11
        anchors.verticalCenter: parent.verticalCenter
        width: 46
        height: 27
        url: row.artwork
    }
    Column {
        anchors.left: well.right
        anchors.leftMargin: 11
        anchors.right: durationText.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        Row {
            id: titleRow
            width: parent.width
            spacing: 7

            Text {
                objectName: "rowTitle"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, titleRow.width - (airingBadge.visible ? airingBadge.width + 7 : 0)
                                                          - (skippedBadge.visible ? skippedBadge.width + 7 : 0)))
                text: row.title
                elide: Text.ElideRight
                maximumLineCount: 1
                font: ODFont.text(12, row.airing ? Font.Medium : Font.Normal, 0)
                color: row.skipped ? ODPalette.textTertiary : ODPalette.textPrimary
            }
            ODChip {
                id: airingBadge
                objectName: "airingBadge"
                anchors.verticalCenter: parent.verticalCenter
                visible: row.airing
                text: "AIRING NOW"
                font: ODFont.mono(7.5, Font.Bold, 0.6)
                leftPadding: 4
                rightPadding: 4
                topPadding: 1
                bottomPadding: 1
            }
            ODChip {
                id: skippedBadge
                objectName: "skippedBadge"
                anchors.verticalCenter: parent.verticalCenter
                visible: row.skipped
                text: "SKIPPED"
                color: ODPalette.signalRed
                borderColor: ODPalette.signalRed
                font: ODFont.mono(7.5, Font.Bold, 0.6)
                leftPadding: 4
                rightPadding: 4
                topPadding: 1
                bottomPadding: 1
            }
        }
        Text {
            objectName: "rowDetail"
            textFormat: Text.PlainText
            width: parent.width
            elide: Text.ElideRight
            maximumLineCount: 1
            text: row.detail
            font: ODFont.mono(9, Font.Normal, 0.4)
            color: ODPalette.textTertiary
        }
    }
    Text {
        id: durationText
        objectName: "rowDuration"
        textFormat: Text.PlainText
        anchors.right: menuButton.left
        anchors.rightMargin: 11
        anchors.verticalCenter: parent.verticalCenter
        text: row.duration
        font: ODFont.mono(10.5, Font.Normal, 0)
        color: row.skipped ? ODPalette.signalRed : ODPalette.textSecondary
    }
    T.Button {
        id: menuButton
        objectName: "rowMenuButton"
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        padding: 0
        implicitWidth: implicitContentWidth
        implicitHeight: implicitContentHeight
        contentItem: ODIcon {
            symbol: "ellipsis"
            size: 14
            color: ODPalette.textTertiary
        }
        background: null
        onClicked: menu.popup(menuButton, 0, menuButton.height)
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: ODPalette.hairline
    }

    ActionMenu {
        id: menu
        objectName: "rowMenu"

        MenuEntry {
            objectName: "removeItem"
            text: "Remove from Station"
            destructive: true
            onTriggered: row.removeRequested(row.entryID)
        }
        MenuEntry {
            objectName: "moveTopItem"
            visible: row.offersMoves
            height: visible ? implicitHeight : 0
            text: "Move to Top"
            onTriggered: row.moveRequested(row.entryID, true)
        }
        MenuEntry {
            objectName: "moveBottomItem"
            visible: row.offersMoves
            height: visible ? implicitHeight : 0
            text: "Move to Bottom"
            onTriggered: row.moveRequested(row.entryID, false)
        }
    }
}
