import QtQuick
import QtQuick.Dialogs
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The station editor's right pane: a "Settings" tab that edits the station's identity,
// programming and availability, and a "Guide" tab that holds a new guide preview each time it is
// chosen. Every control shows `station` as stored and changes it only through the app model, one
// field per edit, so that two quick edits both count; the host hands in the reloaded station.
//
// The tabs and rows below are components that read the pane by id. qmllint can check that only
// for bound components, and Qt 6.4's Loader cannot create a bound component ("Cannot instantiate
// bound component outside its creation context"), so the check is off for this file.
// qmllint disable unqualified
Rectangle {
    id: pane
    objectName: "stationSettingsPane"

    // The station as the app model lists it: the record's fields by name, plus `hasSmartRules`
    // and `faceURL`.
    property var station
    property string cycleLengthText
    property string rightTab: "settings"
    property var app: StationSettingsLink.app

    readonly property var stationID: station && station.id !== undefined && station.id !== null ? station.id : -1
    function field(name: string): var {
        return station ? station[name] : undefined
    }
    // A refused edit leaves the stored record as it was: the control shows it again.
    function shownAgain(control: var): var {
        return stored => {
            if (!stored && control && control.showStored)
                control.showStored()
        }
    }

    implicitWidth: 296
    color: ODPalette.canvas

    // Tab bar.
    Item {
        id: tabBar
        objectName: "tabBar"
        width: parent.width
        height: 44

        Rectangle {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            radius: 6
            color: ODPalette.controlFill

            Row {
                anchors.fill: parent
                anchors.margins: 2

                Repeater {
                    model: [{ tab: "settings", title: "Settings" }, { tab: "guide", title: "Guide" }]

                    T.Button {
                        id: tabButton
                        required property var modelData
                        readonly property bool current: pane.rightTab === modelData.tab
                        objectName: "tab_" + modelData.tab
                        width: parent.width / 2
                        height: parent.height
                        text: modelData.title
                        onClicked: pane.rightTab = modelData.tab

                        contentItem: Text {
                            textFormat: Text.PlainText
                            text: tabButton.text
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            font: ODFont.text(11.5, tabButton.current ? Font.Medium : Font.Normal, 0)
                            color: tabButton.current ? ODPalette.prominentText : ODPalette.textSecondary
                        }
                        background: Rectangle {
                            radius: 4
                            color: tabButton.current ? ODPalette.prominentFill : "transparent"
                        }
                    }
                }
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: ODPalette.hairline
        }
    }

    Loader {
        id: content
        objectName: "paneContent"
        anchors.top: tabBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        sourceComponent: pane.rightTab === "guide" ? guideTab : settingsTab
    }

    Component {
        id: guideTab
        GuidePreviewView {
            app: pane.app
            stationID: pane.stationID
            generation: 0
        }
    }

    FileChooser {
        id: logoChooser
        objectName: "logoChooser"
        title: "Choose a Logo"
        fileMode: FileDialog.OpenFile
        acceptLabel: "Use as Logo"
        nameFilters: ["Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tif *.tiff)"]
        onAccepted: pane.app.stationSettings.chooseLogo(pane, pane.stationID, selectedFile)
    }

    component SectionHeader: Text {
        textFormat: Text.PlainText
        font: ODFont.mono(9.5, Font.DemiBold, 1.2)
        color: ODPalette.textTertiary
    }
    component SettingRow: Item {
        id: settingRow
        property string label
        default property alias control: holder.data
        width: parent.width
        height: Math.max(24, holder.childrenRect.height)

        Text {
            textFormat: Text.PlainText
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: settingRow.label
            font: ODFont.text(11.5, Font.Normal, 0)
            color: ODPalette.textSecondary
        }
        Item {
            id: holder
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: childrenRect.width
            height: childrenRect.height
        }
    }

    Component {
        id: settingsTab

        Flickable {
            id: scroller
            objectName: "settingsScroller"
            clip: true
            contentWidth: width
            contentHeight: column.implicitHeight + 28
            boundsBehavior: Flickable.StopAtBounds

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

            // A click on nothing in particular takes the keyboard focus, so that a field being
            // edited is left (and commits) as on Tab.
            MouseArea {
                objectName: "settingsBackground"
                width: scroller.width
                height: Math.max(scroller.height, scroller.contentHeight)
                onPressed: mouse => {
                    pane.forceActiveFocus()
                    mouse.accepted = false
                }
            }

            Column {
                id: column
                objectName: "settingsColumn"
                x: 16
                y: 16
                width: scroller.width - 32
                spacing: 18

                Column {
                    width: parent.width
                    spacing: 9

                    SectionHeader { text: "IDENTITY" }
                    SettingRow {
                        label: "Name"
                        InlineCommitField {
                            id: nameField
                            objectName: "nameField"
                            width: Math.min(150, column.width - 60)
                            value: pane.field("name") ?? ""
                            onCommit: committed => pane.app.stationSettings.rename(nameField, pane.stationID, committed,
                                                                                   pane.shownAgain(nameField))
                        }
                    }
                    SettingRow {
                        label: "Channel"
                        InlineCommitField {
                            id: numberField
                            objectName: "channelField"
                            width: Math.min(150, column.width - 60)
                            value: pane.field("guideNumber") ?? ""
                            onCommit: committed => pane.app.stationSettings.renumber(numberField, pane.stationID,
                                                                                     committed,
                                                                                     pane.shownAgain(numberField))
                        }
                    }
                    SettingRow {
                        label: "Logo"
                        Row {
                            spacing: 7
                            ODArtworkWell {
                                objectName: "logoWell"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 30
                                height: 30
                                url: pane.field("faceURL") ?? ""
                            }
                            ODBorderedButton {
                                objectName: "chooseLogoButton"
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Choose…"
                                // The dialog shows in the pane's window, which it cannot find
                                // by itself when the pane was made before it had a window.
                                onClicked: logoChooser.show(pane.Window.window)
                            }
                        }
                    }
                }

                Column {
                    width: parent.width
                    spacing: 9

                    SectionHeader { text: "PROGRAMMING" }
                    SettingRow {
                        label: "Order"
                        T.Button {
                            id: orderButton
                            objectName: "orderMenuButton"
                            text: StationSettingsText.orderLabel(pane.field("orderingMode") ?? "")
                            leftPadding: 7
                            rightPadding: 7
                            topPadding: 3
                            bottomPadding: 3
                            implicitWidth: implicitContentWidth + leftPadding + rightPadding
                            implicitHeight: implicitContentHeight + topPadding + bottomPadding
                            onClicked: orderMenu.open()
                            contentItem: Text {
                                textFormat: Text.PlainText
                                text: orderButton.text
                                font: ODFont.text(11.5, Font.Normal, 0)
                                color: ODPalette.textPrimary
                            }
                            background: Rectangle {
                                radius: 5
                                color: ODPalette.fieldFill
                                border.width: 1
                                border.color: ODPalette.controlBorder
                            }

                            T.Menu {
                                id: orderMenu
                                objectName: "orderMenu"
                                y: orderButton.height
                                padding: 4
                                implicitWidth: 112
                                implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
                                contentItem: ListView {
                                    implicitHeight: contentHeight
                                    implicitWidth: 104
                                    interactive: false
                                    model: orderMenu.contentModel
                                }
                                background: Rectangle {
                                    radius: 6
                                    color: ODPalette.card
                                    border.width: 1
                                    border.color: ODPalette.hairline
                                }

                                Repeater {
                                    model: [{ mode: "ordered", title: "In Order" }, { mode: "shuffle", title: "Shuffle" }]
                                    T.MenuItem {
                                        id: orderItem
                                        required property var modelData
                                        objectName: "order_" + modelData.mode
                                        text: modelData.title
                                        implicitWidth: 104
                                        implicitHeight: 22
                                        leftPadding: 8
                                        hoverEnabled: true
                                        onTriggered: pane.app.stationSettings.setOrderingMode(orderButton, pane.stationID,
                                                                                              modelData.mode)
                                        contentItem: Text {
                                            textFormat: Text.PlainText
                                            text: orderItem.text
                                            verticalAlignment: Text.AlignVCenter
                                            font: ODFont.text(12, Font.Normal, 0)
                                            color: ODPalette.textPrimary
                                        }
                                        background: Rectangle {
                                            radius: 4
                                            color: orderItem.hovered ? ODPalette.controlFill : "transparent"
                                        }
                                    }
                                }
                            }
                        }
                    }
                    SettingRow {
                        label: "Pad to half-hour"
                        SettingsSwitch {
                            id: padSwitch
                            objectName: "padSwitch"
                            on: pane.field("padToHalfHour") === true
                            onFlipped: wanted => pane.app.stationSettings.setOption(padSwitch, pane.stationID, "padToHalfHour", wanted)
                        }
                    }
                    SettingRow {
                        label: "Always transcode"
                        SettingsSwitch {
                            id: transcodeSwitch
                            objectName: "transcodeSwitch"
                            on: pane.field("alwaysTranscode") === true
                            onFlipped: wanted => pane.app.stationSettings.setOption(transcodeSwitch, pane.stationID, "alwaysTranscode", wanted)
                        }
                    }
                    SettingRow {
                        label: "Cycle length"
                        Text {
                            objectName: "cycleLength"
                            textFormat: Text.PlainText
                            text: pane.cycleLengthText
                            font: ODFont.mono(11, Font.Normal, 0)
                            color: ODPalette.textPrimary
                        }
                    }
                    Item {
                        width: parent.width
                        height: rerollButton.height + 2
                        ODBorderedButton {
                            id: rerollButton
                            objectName: "rerollButton"
                            y: 2
                            text: "Re-roll timeline from now"
                            onClicked: pane.app.stationSettings.reroll(rerollButton, pane.stationID)
                        }
                    }
                }

                Column {
                    width: parent.width
                    spacing: 9

                    SectionHeader { text: "AVAILABILITY" }
                    SettingRow {
                        label: "Station enabled"
                        SettingsSwitch {
                            id: enabledSwitch
                            objectName: "enabledSwitch"
                            on: pane.field("isEnabled") === true
                            onFlipped: wanted => pane.app.stationSettings.setOption(enabledSwitch, pane.stationID, "isEnabled", wanted)
                        }
                    }
                    SettingRow {
                        label: "Smart station"
                        SettingsSwitch {
                            id: smartSwitch
                            objectName: "smartSwitch"
                            on: pane.field("isSmart") === true
                            enabled: StationSettingsText.smartSwitchEnabled(on, pane.field("hasSmartRules") === true)
                            onFlipped: wanted => pane.app.stationSettings.setOption(smartSwitch, pane.stationID, "isSmart", wanted)
                        }
                    }
                }
            }
        }
    }
}
