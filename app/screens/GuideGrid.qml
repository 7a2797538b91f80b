import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The caption and the grid card: the channel rail, the ruler, one track per channel with its
// programme cells, and the now marker, in one area that scrolls both ways. The rail stays put
// sideways and scrolls up and down with the tracks; the ruler scrolls with the tracks. Only the
// rows and cells in view (and a margin) exist as items. The card takes the arrow keys and Return
// while it has the keyboard focus.
Item {
    id: grid

    required property var app
    required property GuideView view
    property int jumpToNow: 0
    readonly property bool keyFocus: gridCard.activeFocus
    readonly property real railWidth: 124
    readonly property real rulerHeight: 26
    readonly property real rowHeight: 48
    readonly property alias flickable: flick

    function tick() {
        view.now = app.now()
    }
    function focusGrid() {
        gridCard.forceActiveFocus(Qt.MouseFocusReason)
    }
    // The timeline's x so that now stands 30 % into the visible part of it.
    function scrollToNow() {
        const visible = flick.width - railWidth
        const most = Math.max(0, flick.contentWidth - flick.width)
        flick.contentX = Math.max(0, Math.min(most, view.nowX - 0.3 * visible))
    }
    // The least vertical move that brings the row into view.
    function scrollToRow(index) {
        if (index < 0 || flick.height <= 0)
            return
        const top = rulerHeight + index * rowHeight
        const bottom = top + rowHeight
        let target = flick.contentY
        if (top < target)
            target = top
        else if (bottom > target + flick.height)
            target = bottom - flick.height
        if (target === flick.contentY)
            return
        rowScroll.stop()
        rowScroll.to = target
        rowScroll.start()
    }

    property var scrolledRowID
    Connections {
        target: grid.view
        function onSelectionChanged() {
            const id = grid.view.selectedRowID
            if (id !== undefined && id !== grid.scrolledRowID)
                grid.scrollToRow(grid.view.selectedRowIndex)
            grid.scrolledRowID = id
        }
    }
    onJumpToNowChanged: scrollToNow()
    // Each time the grid comes on screen, the timeline opens at now (once its width is known).
    property bool opened: false
    function open() {
        if (visible && flick.width > railWidth && !opened) {
            opened = true
            scrollToNow()
        } else if (!visible) {
            opened = false
        }
    }
    onVisibleChanged: open()
    Component.onCompleted: {
        scrolledRowID = view.selectedRowID
        open()
    }

    Text {
        id: caption
        objectName: "gridCaption"
        textFormat: Text.PlainText
        text: grid.view.caption
        font: ODFont.mono(9.5, Font.DemiBold, 1.2)
        color: ODPalette.textTertiary
    }
    Text {
        objectName: "gridKeyHint"
        textFormat: Text.PlainText
        anchors.right: parent.right
        anchors.baseline: caption.baseline
        text: "↑↓ ROW · ←→ TIME · ⏎ TUNE"
        font: ODFont.mono(9, Font.Normal, 0.7)
        color: ODPalette.textTertiary
    }

    Item {
        id: gridCard
        objectName: "gridCard"
        y: caption.height + 8
        width: parent.width
        height: parent.height - y
        activeFocusOnTab: true
        clip: true

        Keys.onPressed: (event) => {
            grid.tick()
            switch (event.key) {
            case Qt.Key_Up:
                grid.view.moveRow(-1)
                break
            case Qt.Key_Down:
                grid.view.moveRow(1)
                break
            case Qt.Key_Left:
                grid.view.moveTime(-1)
                break
            case Qt.Key_Right:
                grid.view.moveTime(1)
                break
            case Qt.Key_Return:
            case Qt.Key_Enter:
                grid.view.tuneSelected()
                break
            default:
                return
            }
            event.accepted = true
        }

        Rectangle {
            anchors.fill: parent
            radius: 8
            color: ODPalette.canvas
        }

        GuideRowsInView {
            id: rowsInView
            view: grid.view
            viewY: flick.contentY - grid.rulerHeight
            viewHeight: flick.height
            margin: grid.rowHeight * 2
        }
        GuideCellsInView {
            id: cellsInView
            objectName: "cellsInView"
            view: grid.view
            viewX: flick.contentX
            viewY: flick.contentY - grid.rulerHeight
            viewWidth: flick.width - grid.railWidth
            viewHeight: flick.height
            margin: grid.rowHeight * 2
        }

        Flickable {
            id: flick
            objectName: "gridFlickable"
            anchors.fill: parent
            anchors.margins: 1
            contentWidth: grid.railWidth + grid.view.timelineWidth
            contentHeight: grid.rulerHeight + (grid.view.guide ? grid.view.guide.rowCount : 0) * grid.rowHeight
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.HorizontalAndVerticalFlick
            pixelAligned: true
            onWidthChanged: grid.open()

            NumberAnimation {
                id: rowScroll
                target: flick
                property: "contentY"
                duration: 120
                easing.type: Easing.OutQuad
            }

            T.ScrollBar.vertical: GuideScrollBar {}
            T.ScrollBar.horizontal: GuideScrollBar {
                leftPadding: grid.railWidth
            }

            // The ruler, with the "guide-now" anchor where now falls.
            Item {
                id: ruler
                objectName: "ruler"
                x: grid.railWidth
                width: grid.view.timelineWidth
                height: grid.rulerHeight

                Repeater {
                    model: grid.view.rulerLabels
                    delegate: Text {
                        required property var modelData
                        objectName: "rulerLabel"
                        textFormat: Text.PlainText
                        x: modelData.x
                        y: 7
                        text: modelData.text
                        font: ODFont.mono(9.5, Font.Normal, 0.7)
                        color: ODPalette.textTertiary
                    }
                }
                Item {
                    objectName: "guideNowAnchor"
                    x: grid.view.nowX
                    width: 1
                    height: 1
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: ODPalette.hairline
                }
            }

            // The tracks' hairlines, one per row in view.
            Repeater {
                model: rowsInView
                delegate: Rectangle {
                    required property real rowY
                    required property real trackWidth
                    x: 124
                    y: rowY + 47
                    width: trackWidth
                    height: 1
                    color: ODPalette.hairline
                }
            }

            // Clicks and tooltips of the cells: one area under all of them, which asks the view
            // what lies under the pointer.
            MouseArea {
                id: tracks
                objectName: "tracksArea"
                x: grid.railWidth
                y: grid.rulerHeight
                width: grid.view.timelineWidth
                height: flick.contentHeight - grid.rulerHeight
                hoverEnabled: true
                property var hovered: ({})

                onClicked: (mouse) => {
                    grid.tick()
                    const hit = grid.view.cellAt(mouse.x, mouse.y)
                    if (hit.rowIndex !== undefined)
                        grid.view.selectCell(hit.rowIndex, hit.blockIndex)
                    grid.focusGrid()
                }
                onPositionChanged: (mouse) => hovered = grid.view.cellAt(mouse.x, mouse.y)
                onExited: hovered = ({})
            }

            Repeater {
                id: cells
                objectName: "cells"
                model: cellsInView
                delegate: GuideCell {}
            }

            ODToolTip {
                objectName: "cellToolTip"
                parent: tracks
                visible: tracks.containsMouse && tracks.hovered.toolTip !== undefined
                text: tracks.hovered.toolTip !== undefined ? tracks.hovered.toolTip : ""
                x: tracks.hovered.x !== undefined ? tracks.hovered.x : 0
                y: tracks.hovered.y !== undefined ? tracks.hovered.y + 40 : 0
            }

            // The now marker: the line below the ruler, and the pill with the time on it.
            Rectangle {
                objectName: "nowLine"
                visible: grid.view.nowInWindow
                x: grid.railWidth + grid.view.nowX
                y: grid.rulerHeight
                width: 1
                height: flick.contentHeight - grid.rulerHeight
                color: ODPalette.signalRedText
            }
            Rectangle {
                objectName: "nowPill"
                visible: grid.view.nowInWindow
                x: grid.railWidth + grid.view.nowX - width / 2
                width: nowText.implicitWidth + 12
                height: nowText.implicitHeight + 4
                radius: 3
                color: ODPalette.signalRedText

                Text {
                    id: nowText
                    objectName: "nowPillText"
                    textFormat: Text.PlainText
                    x: 6
                    y: 2
                    text: grid.view.nowText
                    font: ODFont.mono(9, Font.Bold, 0.8)
                    color: "white"
                }
            }

            // The rail: it keeps its place sideways.
            Item {
                id: rail
                objectName: "rail"
                x: flick.contentX
                width: grid.railWidth
                height: flick.contentHeight

                Rectangle {
                    anchors.fill: parent
                    color: ODPalette.sidebar
                }
                Rectangle {
                    y: grid.rulerHeight - 1
                    width: parent.width
                    height: 1
                    color: ODPalette.hairline
                }
                Repeater {
                    objectName: "railRows"
                    model: rowsInView
                    delegate: GuideRailRow {}
                }
                MouseArea {
                    objectName: "railArea"
                    y: grid.rulerHeight
                    width: parent.width
                    height: parent.height - y
                    onClicked: (mouse) => {
                        grid.tick()
                        grid.view.selectRow(Math.floor(mouse.y / grid.rowHeight))
                        grid.focusGrid()
                    }
                }
                Rectangle {
                    anchors.right: parent.right
                    width: 1
                    height: parent.height
                    color: ODPalette.hairline
                }
            }
        }

        Rectangle {
            objectName: "gridBorder"
            anchors.fill: parent
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: ODPalette.hairline
        }
    }

    component GuideScrollBar: T.ScrollBar {
        id: bar
        padding: 2
        minimumSize: 0.05
        implicitWidth: 10
        implicitHeight: 10
        visible: size < 1
        contentItem: Rectangle {
            implicitWidth: 6
            implicitHeight: 6
            radius: 3
            color: ODPalette.textTertiary
            opacity: bar.active ? 1 : 0.35
        }
    }
}
