import QtQuick
import QtQuick.Layouts
import Ondaro.ViewKit

// One media folder: where it is, what its scan is doing, its items, and rescan and remove. `row`
// is one of SourcesPresenter's folder rows; the actions go up as signals.
Item {
    id: folderRow

    required property var row
    signal rescan()
    signal reconnect()
    signal remove()

    implicitHeight: 66
    height: 66

    Rectangle {
        objectName: "scanBackground"
        anchors.fill: parent
        color: folderRow.row.scanning ? ODPalette.subtleFill : "transparent"
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 15
        anchors.rightMargin: 15
        spacing: 13

        ODIcon {
            objectName: "folderIcon"
            Layout.preferredWidth: 17
            symbol: folderRow.row.stale ? "exclamationmark.triangle" : "folder"
            size: 15
            color: folderRow.row.stale ? ODPalette.signalRed : ODPalette.textSecondary
        }
        Column {
            Layout.fillWidth: true
            spacing: 3

            Text {
                objectName: "folderPath"
                textFormat: Text.PlainText
                width: parent.width
                text: folderRow.row.displayPath
                elide: Text.ElideLeft
                maximumLineCount: 1
                font: ODFont.text(13, Font.Medium, 0)
                color: ODPalette.textPrimary
            }
            Text {
                objectName: "folderStatus"
                textFormat: Text.PlainText
                width: parent.width
                text: folderRow.row.statusLine
                elide: Text.ElideRight
                maximumLineCount: 1
                font: ODFont.mono(9.5, Font.Normal, 0.5)
                color: folderRow.row.statusFailed ? ODPalette.signalRed : ODPalette.textTertiary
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
                objectName: "folderCount"
                textFormat: Text.PlainText
                anchors.right: parent.right
                text: folderRow.row.count
                font: ODFont.mono(15, Font.Light, 0)
                color: folderRow.row.stale ? ODPalette.textTertiary : ODPalette.textPrimary
            }
            Text {
                objectName: "folderCountLabel"
                textFormat: Text.PlainText
                anchors.right: parent.right
                text: folderRow.row.countLabel
                font: ODFont.mono(9, Font.Normal, 0.8)
                color: ODPalette.textTertiary
            }
        }
        Row {
            spacing: 7

            Text {
                objectName: "scanningText"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                visible: folderRow.row.control === "scanning"
                text: "SCANNING"
                font: ODFont.mono(9.5, Font.Normal, 0.7)
                color: ODPalette.textSecondary
            }
            ODBorderedButton {
                objectName: "folderButton"
                anchors.verticalCenter: parent.verticalCenter
                visible: folderRow.row.control !== "scanning"
                text: folderRow.row.control === "reconnect" ? "Reconnect…" : "Rescan"
                onClicked: folderRow.row.control === "reconnect" ? folderRow.reconnect() : folderRow.rescan()
            }
            SourcesEllipsisButton {
                id: more
                objectName: "folderMore"
                anchors.verticalCenter: parent.verticalCenter
                onClicked: menu.open()

                SourcesMenu {
                    id: menu
                    objectName: "folderMenu"
                    y: more.height

                    SourcesMenuItem {
                        objectName: "menuRescan"
                        text: "Rescan"
                        onTriggered: folderRow.rescan()
                    }
                    SourcesMenuDivider {}
                    SourcesMenuItem {
                        objectName: "menuRemoveFolder"
                        text: "Remove Folder"
                        destructive: true
                        onTriggered: folderRow.remove()
                    }
                }
            }
        }
    }
    ODProgressBar {
        objectName: "probeBar"
        anchors.bottom: parent.bottom
        width: parent.width
        height: 2
        visible: folderRow.row.showsProgress
        fraction: folderRow.row.probeFraction
        fill: ODPalette.textPrimary
        trough: ODPalette.textQuaternary
        rounded: false
    }
}
