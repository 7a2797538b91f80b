pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// A value menu: the value and an up-down chevron on a rounded field; a click opens the choices
// (no check marks), and picking one hands its value to `chosen`.
T.Button {
    id: control

    // [{text, value}]
    property var choices: []
    signal chosen(var value)

    leftPadding: 7
    rightPadding: 7
    topPadding: 3
    bottomPadding: 3
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    opacity: down ? 0.6 : 1
    onClicked: popup.open()

    contentItem: Row {
        spacing: 6

        Text {
            objectName: "menuValue"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            font: ODFont.text(11.5, Font.Normal, 0)
            color: ODPalette.textPrimary
        }
        ODIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: "chevron.up.chevron.down"
            size: 8
            color: ODPalette.textTertiary
        }
    }
    background: Rectangle {
        radius: 5
        color: ODPalette.fieldFill
        border.width: 1
        border.color: ODPalette.controlBorder
    }

    // The choices as the popup's content; ids inside the popup's content would be created at once.
    component ChoiceList: Column {
        id: list
        property var choices: []
        signal picked(var value)

        Repeater {
            model: list.choices

            Rectangle {
                id: choice
                required property var modelData
                required property int index
                objectName: "choice_" + index
                width: Math.max(list.width, choiceText.implicitWidth + 16)
                height: 22
                radius: 4
                color: choiceArea.containsMouse ? ODPalette.selectionFill : "transparent"

                Text {
                    id: choiceText
                    textFormat: Text.PlainText
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: choice.modelData.text
                    font: ODFont.text(11.5, Font.Normal, 0)
                    color: ODPalette.textPrimary
                }
                MouseArea {
                    id: choiceArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: list.picked(choice.modelData.value)
                }
            }
        }
    }

    T.Popup {
        id: popup
        objectName: "menuPopup"
        y: control.height + 2
        padding: 4
        implicitWidth: Math.max(control.width, implicitContentWidth + 8)
        implicitHeight: implicitContentHeight + 8
        background: Rectangle {
            radius: 6
            color: ODPalette.card
            border.width: 1
            border.color: ODPalette.controlBorder
        }
        contentItem: ChoiceList {
            choices: control.choices
            onPicked: value => {
                popup.close()
                control.chosen(value)
            }
        }
    }
}
