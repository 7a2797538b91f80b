pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Ondaro.ViewKit

// One tuner or outside source: its health, where it lives, the tuners in use (tuners only), the
// channels shown, and its channels, edit, refresh and remove actions. `row` is one of
// SourcesPresenter's source rows; the actions go up as signals.
Item {
    id: sourceRow

    required property var row
    property bool tuner: false
    signal channels()
    signal edit()
    signal refresh()
    signal remove()

    readonly property bool hasID: row.id !== undefined && row.id !== null

    implicitHeight: tuner ? 62 : 66
    height: implicitHeight

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 15
        anchors.rightMargin: 15
        spacing: 13

        ODIcon {
            objectName: "sourceIcon"
            Layout.preferredWidth: 17
            symbol: sourceRow.row.failed ? "exclamationmark.triangle"
                                         : (sourceRow.tuner ? "cable.connector" : "antenna.radiowaves.left.and.right")
            size: 15
            color: sourceRow.row.failed ? ODPalette.signalRed : ODPalette.textSecondary
        }
        Column {
            Layout.fillWidth: true
            spacing: 3

            Text {
                objectName: "sourceName"
                textFormat: Text.PlainText
                width: parent.width
                text: sourceRow.row.name
                elide: Text.ElideRight
                maximumLineCount: 1
                font: ODFont.text(13, Font.Medium, 0)
                color: ODPalette.textPrimary
            }
            Text {
                objectName: "sourceStatus"
                textFormat: Text.PlainText
                width: parent.width
                text: sourceRow.row.statusLine
                elide: Text.ElideRight
                maximumLineCount: 1
                font: ODFont.mono(9.5, Font.Normal, 0.5)
                color: sourceRow.row.failed ? ODPalette.signalRed : ODPalette.textTertiary
            }
        }
        Row {
            objectName: "tunerUse"
            visible: sourceRow.row.showsUse
            spacing: 7

            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3

                Repeater {
                    model: sourceRow.row.showsUse ? sourceRow.row.tunerCount : 0

                    Rectangle {
                        id: dot
                        required property int index
                        readonly property bool busy: dot.index < sourceRow.row.tunersInUse
                        objectName: "tunerDot_" + dot.index
                        width: 5
                        height: 5
                        radius: 2.5
                        color: busy ? ODPalette.signalRed : "transparent"
                        border.width: 1
                        border.color: busy ? "transparent" : ODPalette.textQuaternary
                    }
                }
            }
            Text {
                objectName: "tunerUseText"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: sourceRow.row.useText
                font: ODFont.mono(9, Font.Normal, 0.7)
                color: ODPalette.textSecondary
            }
        }
        ODChip {
            text: "EVERYONE"
            color: ODPalette.textTertiary
            borderColor: ODPalette.hairline
        }
        Column {
            Layout.preferredWidth: 74
            spacing: 1

            Text {
                objectName: "shownCount"
                textFormat: Text.PlainText
                anchors.right: parent.right
                text: sourceRow.row.shown
                font: ODFont.mono(15, Font.Light, 0)
                color: ODPalette.textPrimary
            }
            Text {
                textFormat: Text.PlainText
                anchors.right: parent.right
                text: "SHOWN"
                font: ODFont.mono(9, Font.Normal, 0.8)
                color: ODPalette.textTertiary
            }
        }
        Row {
            spacing: 7

            ODBorderedButton {
                objectName: "channelsButton"
                anchors.verticalCenter: parent.verticalCenter
                text: "Channels…"
                onClicked: sourceRow.channels()
            }
            SourcesEllipsisButton {
                id: more
                objectName: "sourceMore"
                anchors.verticalCenter: parent.verticalCenter
                onClicked: menu.open()

                SourcesMenu {
                    id: menu
                    objectName: "sourceMenu"
                    y: more.height

                    SourcesMenuItem {
                        objectName: "menuEdit"
                        text: "Edit…"
                        onTriggered: sourceRow.edit()
                    }
                    SourcesMenuItem {
                        objectName: "menuRefresh"
                        text: "Refresh Now"
                        enabled: sourceRow.hasID
                        visible: sourceRow.hasID
                        height: visible ? implicitHeight : 0
                        onTriggered: sourceRow.refresh()
                    }
                    SourcesMenuDivider {
                        visible: sourceRow.hasID
                        height: visible ? implicitHeight : 0
                    }
                    SourcesMenuItem {
                        objectName: "menuRemove"
                        text: sourceRow.tuner ? "Remove Tuner" : "Remove Source"
                        destructive: true
                        enabled: sourceRow.hasID
                        visible: sourceRow.hasID
                        height: visible ? implicitHeight : 0
                        onTriggered: sourceRow.remove()
                    }
                }
            }
        }
    }
}
