import QtQuick
import QtQuick.Dialogs
import Ondaro.ViewKit
import "DialogLists.js" as DialogLists

// A folder dialog opened in a given window, which it cannot find by itself when it was made
// before the window was. Where the platform has no chooser of its own, Qt draws one in the window,
// in the colours of the appearance;
// that one highlights a subfolder of every folder it opens or enters, and accepting would take
// it. Here no row is highlighted until the user picks one, so that accepting takes the folder
// they are in.
FolderDialog {
    id: chooser

    // Qt's own chooser's list of folders, while it is shown.
    property Item folderList: null

    function show(window) {
        parentWindow = window
        DialogLists.follow(window, ODAppearance.dark)
        open()
        DialogLists.settle(window, ODAppearance.dark)
        folderList = DialogLists.find(window ? window.contentItem : null)
        dropHighlight()
    }
    // A highlight cleared this way stays cleared when the list fills.
    function dropHighlight() {
        if (!folderList || !visible)
            return
        folderList.currentIndex = -1
        selectedFolder = currentFolder
    }

    // After the chooser has highlighted a row of the folder entered.
    onCurrentFolderChanged: afterEntering.restart()
    property Timer afterEntering: Timer {
        interval: 0
        onTriggered: chooser.dropHighlight()
    }
    onVisibleChanged: {
        if (!visible)
            folderList = null
    }
}
