import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit

// The outside channels sheet of the record map it is given.
// It opens itself as a modal dialog over the window when made, and says `closed` however it is
// dismissed; the Sources screen then lets it go.
Item {
    id: sheet
    objectName: "remoteChannelsSheet"

    // The source, as SourcesPresenter.recordValue gives it.
    property var source: null
    signal closed()

    T.Popup {
        id: dialog
        objectName: "sheetDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        closePolicy: T.Popup.CloseOnEscape
        implicitWidth: 440
        implicitHeight: 200
        padding: 20

        background: Rectangle {
            radius: 10
            color: ODPalette.card
            border.width: 1
            border.color: ODPalette.hairline
        }
        T.Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.35)
        }
        contentItem: Text {
            objectName: "sheetTitle"
            text: sheet.source ? sheet.source.name : ""
            font: ODFont.text(13, Font.DemiBold, 0)
            color: ODPalette.textPrimary
        }

        onClosed: sheet.closed()
    }

    Component.onCompleted: dialog.open()
}
