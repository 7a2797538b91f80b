pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The media picker's content: the tabs and search, the list of the tab shown, and the selected
// count with Cancel and Add. A new one is built each time the sheet opens.
Item {
    id: content
    objectName: "pickerBody"
    focus: true

    required property var app
    // The sheet it sits in: Add hands it the ids in library order, and both buttons close it.
    required property var sheet

    MediaPickerData {
        id: picker
        objectName: "pickerData"
        artworkFolder: content.app.stationList.artworkFolder
    }
    Component.onCompleted: {
        content.app.stationList.loadLibrary(picker)
        search.forceActiveFocus()
    }
    function addSelected() {
        if (picker.selectedCount === 0)
            return
        const ids = picker.selectedIDsInLibraryOrder()
        content.sheet.add(ids)
        content.sheet.close()
    }

    Keys.onReturnPressed: content.addSelected()
    Keys.onEnterPressed: content.addSelected()
    Shortcut {
        sequence: "Ctrl+A"
        enabled: !search.activeFocus
        onActivated: picker.selectAllShown()
    }

    Item {
        id: topBar
        width: parent.width
        height: 48

        Row {
            id: tabs
            objectName: "pickerTabs"
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0

            Repeater {
                model: [{ key: "series", text: "Series" }, { key: "movies", text: "Movies" }, { key: "all", text: "Everything" }]
                T.Button {
                    id: segment
                    required property var modelData
                    required property int index
                    objectName: "tab_" + segment.modelData.key
                    readonly property bool active: picker.tab === segment.modelData.key
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 4
                    bottomPadding: 4
                    implicitWidth: implicitContentWidth + leftPadding + rightPadding
                    implicitHeight: implicitContentHeight + topPadding + bottomPadding
                    focusPolicy: Qt.NoFocus
                    contentItem: Text {
                        textFormat: Text.PlainText
                        text: segment.modelData.text
                        font: ODFont.text(11.5, segment.active ? Font.Medium : Font.Normal, 0)
                        color: segment.active ? ODPalette.prominentText : ODPalette.textSecondary
                    }
                    background: Rectangle {
                        radius: 5
                        color: segment.active ? ODPalette.prominentFill : ODPalette.controlFill
                    }
                    onClicked: picker.tab = segment.modelData.key
                }
            }
        }
        Rectangle {
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            width: 200
            height: 24
            radius: 5
            color: ODPalette.fieldFill
            border.width: 1
            border.color: ODPalette.controlBorder

            TextInput {
                id: search
                objectName: "pickerSearch"
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                verticalAlignment: TextInput.AlignVCenter
                clip: true
                selectByMouse: true
                font: ODFont.text(11.5, Font.Normal, 0)
                color: ODPalette.textPrimary
                onTextChanged: picker.query = text
                Keys.onReturnPressed: content.addSelected()
                Keys.onEnterPressed: content.addSelected()

                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    visible: search.text === ""
                    text: "Search…"
                    font: search.font
                    color: ODPalette.textTertiary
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

    ListView {
        id: list
        objectName: "pickerList"
        anchors.top: topBar.bottom
        anchors.bottom: footerNote.top
        width: parent.width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: true
        model: picker
        T.ScrollBar.vertical: T.ScrollBar {
            policy: T.ScrollBar.AsNeeded
            contentItem: Rectangle {
                implicitWidth: 5
                radius: 2.5
                color: ODPalette.textQuaternary
            }
        }
        delegate: Item {
            id: pickRow
            required property int index
            required property string kind
            required property var key
            required property string title
            required property string path
            required property url artwork
            required property bool selected
            required property bool expanded
            readonly property bool group: kind === "group"
            objectName: (group ? "pickerGroup_" : "pickerItem_") + key
            width: ListView.view.width
            height: group ? 48 : 40

            Rectangle {
                anchors.fill: parent
                color: pickRow.selected ? ODPalette.selectionFill : "transparent"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: mouse => {
                    if (pickRow.group) {
                        picker.toggleGroup(pickRow.key)
                        return
                    }
                    const modifiers = (mouse.modifiers & Qt.ShiftModifier) ? 2
                                    : (mouse.modifiers & Qt.ControlModifier) ? 1 : 0
                    picker.click(pickRow.index, modifiers)
                    content.forceActiveFocus()
                }
            }
            Text {
                id: disclosure
                textFormat: Text.PlainText
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                visible: pickRow.group
                text: pickRow.expanded ? "▾" : "▸"
                font: ODFont.text(11, Font.Normal, 0)
                color: ODPalette.textSecondary
            }
            ArtworkThumb {
                id: thumb
                x: pickRow.group ? 28 : 36
                anchors.verticalCenter: parent.verticalCenter
                width: pickRow.group ? 52 : 44
                height: pickRow.group ? 34 : 28
                url: pickRow.artwork
            }
            Column {
                anchors.left: thumb.right
                anchors.leftMargin: 8
                anchors.right: selectAll.visible ? selectAll.left : parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                Text {
                    objectName: "pickerRowTitle"
                    textFormat: Text.PlainText
                    width: parent.width
                    elide: Text.ElideRight
                    text: pickRow.title
                    font: ODFont.text(pickRow.group ? 12.5 : 12, pickRow.group ? Font.DemiBold : Font.Normal, 0)
                    color: ODPalette.textPrimary
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    elide: Text.ElideMiddle
                    text: pickRow.path
                    font: ODFont.text(10, Font.Normal, 0)
                    color: ODPalette.textSecondary
                }
            }
            T.Button {
                id: selectAll
                objectName: "selectAll_" + pickRow.key
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                visible: pickRow.group
                padding: 0
                hoverEnabled: true
                focusPolicy: Qt.NoFocus
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: "Select All"
                    font: ODFont.text(11.5, Font.Normal, 0)
                    color: ODPalette.accent
                }
                background: null
                onClicked: picker.selectAllEpisodes(pickRow.key)

                ODToolTip {
                    visible: selectAll.hovered
                    text: "Add every episode of " + pickRow.key
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                x: 12
                width: parent.width - 24
                height: 1
                color: ODPalette.hairline
            }
        }
    }
    Text {
        objectName: "pickerEmpty"
        textFormat: Text.PlainText
        anchors.centerIn: list
        width: list.width - 48
        visible: text !== ""
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: picker.emptyText
        font: ODFont.mono(9, Font.DemiBold, 1.1)
        color: ODPalette.textTertiary
    }
    Text {
        id: footerNote
        objectName: "pickerFooterNote"
        textFormat: Text.PlainText
        anchors.bottom: bottomBar.top
        width: parent.width
        height: visible ? 24 : 0
        visible: text !== ""
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: picker.footerText
        font: ODFont.text(10, Font.Normal, 0)
        color: ODPalette.textSecondary
    }
    Item {
        id: bottomBar
        anchors.bottom: parent.bottom
        width: parent.width
        height: 48

        Rectangle {
            width: parent.width
            height: 1
            color: ODPalette.hairline
        }
        Text {
            objectName: "pickerSelected"
            textFormat: Text.PlainText
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: picker.selectedCount + " selected"
            font: ODFont.text(11.5, Font.Normal, 0)
            color: ODPalette.textSecondary
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            ODBorderedButton {
                objectName: "pickerCancel"
                text: "Cancel"
                focusPolicy: Qt.NoFocus
                onClicked: content.sheet.close()
            }
            ODProminentButton {
                objectName: "pickerAdd"
                text: "Add"
                focusPolicy: Qt.NoFocus
                enabled: picker.selectedCount > 0
                onClicked: content.addSelected()
            }
        }
    }
}
