import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The question before a removal: what goes, then the removal and Cancel, the default (Return and
// Escape both cancel). `confirmed` runs only for the removal button.
T.Popup {
    id: confirmation

    property string title
    property string message
    property string actionText
    // What the removal removes: "folder" or "source", and its id.
    property string kind
    property var targetID: -1
    signal confirmed()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape
    implicitWidth: 380
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 20

    background: Rectangle {
        objectName: "confirmCard"
        radius: 10
        color: ODPalette.card
        border.width: 1
        border.color: ODPalette.hairline
    }
    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.35)
    }
    contentItem: Column {
        spacing: 12

        Text {
            objectName: "confirmTitle"
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
            text: confirmation.title
            font: ODFont.text(13, Font.DemiBold, 0)
            color: ODPalette.textPrimary
        }
        Text {
            objectName: "confirmMessage"
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
            text: confirmation.message
            font: ODFont.text(12, Font.Normal, 0)
            color: ODPalette.textSecondary
        }
        Row {
            anchors.right: parent.right
            spacing: 9

            ODBorderedButton {
                objectName: "confirmAction"
                text: confirmation.actionText
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: confirmation.actionText
                    font: ODFont.text(11.5, Font.Normal, 0)
                    color: ODPalette.signalRedText
                }
                onClicked: confirmation.confirmed()
            }
            ODProminentButton {
                objectName: "confirmCancel"
                text: "Cancel"
                focus: true
                onClicked: confirmation.close()
                Keys.onReturnPressed: confirmation.close()
                Keys.onEnterPressed: confirmation.close()
            }
        }
    }
    onClosed: kind = ""
}
