import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The confirmation asked before anything is deleted or removed: what goes, what stays untouched,
// "Cancel" and one destructive action. Escape cancels.
T.Popup {
    id: dialog

    property string title
    property string message
    property string actionText
    signal confirmed()

    component DestructiveButton: T.Button {
        id: action
        leftPadding: 11
        rightPadding: 11
        topPadding: 4
        bottomPadding: 4
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        font: ODFont.text(11.5, Font.Medium, 0)
        contentItem: Text {
            textFormat: Text.PlainText
            text: action.text
            font: action.font
            color: "#FFFFFF"
        }
        background: Rectangle {
            objectName: "confirmActionFill"
            radius: 6
            color: ODPalette.signalRed
            opacity: action.down ? 0.7 : 1
        }
    }

    modal: true
    focus: true
    // Centred in the window, whichever screen opened it.
    parent: T.Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    implicitWidth: 380
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 20
    closePolicy: T.Popup.CloseOnEscape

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
            text: dialog.title
            font: ODFont.text(13, Font.DemiBold, 0)
            color: ODPalette.textPrimary
        }
        Text {
            objectName: "confirmMessage"
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
            text: dialog.message
            font: ODFont.text(12, Font.Normal, 0)
            color: ODPalette.textSecondary
        }
        Row {
            anchors.right: parent.right
            spacing: 8

            ODBorderedButton {
                objectName: "confirmCancel"
                text: "Cancel"
                onClicked: dialog.close()
            }
            DestructiveButton {
                objectName: "confirmAction"
                text: dialog.actionText
                onClicked: {
                    dialog.close()
                    dialog.confirmed()
                }
            }
        }
    }
}
