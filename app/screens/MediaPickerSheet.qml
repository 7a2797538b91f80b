import QtQuick
import QtQuick.Templates as T
import Ondaro.ViewKit
import Ondaro.Screens

// The media picker: the whole library, searched word by word, shown by series, as films or all
// together, with one selection across the three lists (click, Ctrl-click, Shift-click, Ctrl+A).
// "Add" (Return) hands the selected ids to `add` in library order and closes; every opening
// starts afresh.
T.Popup {
    id: sheet

    property var app
    signal add(var ids)

    modal: true
    focus: true
    // Centred in the window, whichever screen opened it.
    parent: T.Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    width: Math.max(640, Math.min(760, (parent ? parent.width : 640) - 40))
    height: Math.max(520, Math.min(640, (parent ? parent.height : 520) - 40))
    padding: 0
    closePolicy: T.Popup.CloseOnEscape

    background: Rectangle {
        radius: 10
        color: ODPalette.card
        border.width: 1
        border.color: ODPalette.hairline
    }
    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.35)
    }

    // The content is built on each opening and dropped on closing.
    contentItem: Loader {
        objectName: "pickerContent"
        focus: true
    }
    onAboutToShow: (contentItem as Loader).setSource("MediaPickerBody.qml", { app: sheet.app, sheet: sheet })
    onClosed: (contentItem as Loader).setSource("")
}
