import QtQuick
import QtQuick.Dialogs
import Ondaro.ViewKit
import "DialogLists.js" as DialogLists

// A file dialog opened in a given window, which it cannot find by itself when it was made before
// the window was; where Qt draws it, it follows the appearance and its highlighted row stays
// readable.
FileDialog {
    function show(window) {
        parentWindow = window
        DialogLists.follow(window, ODAppearance.dark)
        open()
        DialogLists.settle(window, ODAppearance.dark)
    }
}
