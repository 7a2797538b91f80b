import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// One station's programme for the next 14 days, grouped by day, as the tuner will play it. It
// loads when made and whenever `generation` changes, and again on the recompute button; only the
// newest load is shown. Rows are built by the model off the GUI thread; the list draws only the
// rows on screen.
Item {
    id: preview
    objectName: "guidePreview"

    required property var app
    property var stationID: -1
    property int generation: 0
    readonly property alias rows: rowModel

    function reload() {
        if (app)
            app.stationSettings.loadPreview(rowModel, stationID)
    }

    Component.onCompleted: reload()
    onGenerationChanged: reload()

    GuidePreviewModel { id: rowModel }

    Column {
        anchors.fill: parent

        Item {
            id: header
            width: parent.width
            height: 40

            Text {
                objectName: "previewTitle"
                textFormat: Text.PlainText
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "Guide · Next 14 Days"
                font: ODFont.text(13, Font.DemiBold, 0)
                color: ODPalette.textPrimary
            }
            ODHeaderIconButton {
                objectName: "recomputeButton"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                symbol: "arrow.clockwise"
                toolTipText: "Recompute the guide preview"
                focusPolicy: Qt.NoFocus
                onClicked: preview.reload()
            }
        }

        Item {
            width: parent.width
            height: parent.height - header.height

            Column {
                objectName: "nothingScheduled"
                visible: rowModel.noContent
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 6

                ODIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "calendar.badge.exclamationmark"
                    size: 34
                    color: ODPalette.textTertiary
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Nothing Scheduled"
                    font: ODFont.text(15, Font.DemiBold, 0)
                    color: ODPalette.textPrimary
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: "Add media with known durations to this station."
                    font: ODFont.text(11.5, Font.Normal, 0)
                    color: ODPalette.textSecondary
                }
            }

            ListView {
                id: list
                objectName: "previewList"
                anchors.fill: parent
                visible: !rowModel.noContent
                clip: true
                model: rowModel
                boundsBehavior: Flickable.StopAtBounds
                reuseItems: true
                section.property: "dayTitle"
                section.criteria: ViewSection.FullString
                section.delegate: Rectangle {
                    required property string section
                    objectName: "dayHeading"
                    width: ListView.view.width
                    height: 26
                    color: ODPalette.canvas

                    Text {
                        textFormat: Text.PlainText
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: parent.section
                        font: ODFont.text(11.5, Font.DemiBold, 0)
                        color: ODPalette.textSecondary
                    }
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: ODPalette.hairline
                    }
                }
                delegate: Item {
                    id: row
                    required property string startText
                    required property string endText
                    required property string title
                    required property string subtitle
                    required property bool isFlex
                    required property url artwork
                    objectName: "previewRow"
                    width: ListView.view.width
                    height: 44

                    Row {
                        x: 12
                        y: 6
                        spacing: 8

                        Column {
                            width: 62
                            spacing: 2

                            Text {
                                objectName: "startTime"
                                textFormat: Text.PlainText
                                text: row.startText
                                font: ODFont.mono(11.5, Font.Normal, 0)
                                color: ODPalette.textPrimary
                            }
                            Text {
                                objectName: "endTime"
                                textFormat: Text.PlainText
                                text: row.endText
                                font: ODFont.mono(9.5, Font.Normal, 0)
                                color: ODPalette.textSecondary
                            }
                        }
                        ArtworkThumb {
                            objectName: "rowThumb"
                            visible: !row.isFlex
                            width: 40
                            height: 26
                            url: row.artwork
                        }
                        Column {
                            width: row.width - 12 - 62 - 8 - (row.isFlex ? 0 : 48) - 12
                            spacing: 2

                            Text {
                                objectName: "rowTitle"
                                textFormat: Text.PlainText
                                width: parent.width
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                text: row.title
                                font: ODFont.text(12, row.isFlex ? Font.Normal : Font.Medium, 0)
                                color: row.isFlex ? ODPalette.textSecondary : ODPalette.textPrimary
                            }
                            Text {
                                objectName: "rowSubtitle"
                                textFormat: Text.PlainText
                                width: parent.width
                                visible: row.subtitle !== ""
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                text: row.subtitle
                                font: ODFont.text(10.5, Font.Normal, 0)
                                color: ODPalette.textSecondary
                            }
                        }
                    }
                }
                T.ScrollBar.vertical: T.ScrollBar {
                    id: bar
                    policy: T.ScrollBar.AlwaysOn
                    width: 6
                    contentItem: Rectangle {
                        radius: 3
                        color: ODPalette.textTertiary
                        opacity: bar.size < 1 ? 1 : 0
                    }
                }
            }
        }
    }
}
