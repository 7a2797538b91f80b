import QtQuick
import QtQuick.Dialogs
import "DialogLists.js" as DialogLists

// A file dialog opened in a given window, which it cannot find by itself when it was made before
// the window was; where Qt draws it, its highlighted row stays readable.
FileDialog {
    function show(window) {
        parentWindow = window
        open()
        DialogLists.keepReadable(DialogLists.find(window ? window.contentItem : null))
    }
}
