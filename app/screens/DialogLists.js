// Qt's own file and folder dialogs, drawn in the window where the platform has none of its own:
// finding their list of entries, and keeping its highlighted row readable.
.pragma library

// The dialog's list under `item` (the window's content), or null when the dialog is the
// platform's own.
function find(item) {
    if (!item)
        return null
    if (item.currentIndex !== undefined && /DialogListView$/.test(item.objectName))
        return item
    for (let i = 0; i < item.children.length; ++i) {
        const found = find(item.children[i])
        if (found)
            return found
    }
    return null
}

// The list highlights its row with a pale tint of the highlight, under the highlighted text's
// white: the row keeps the text's colour instead, in either look.
function keepReadable(list) {
    if (list)
        list.palette.highlightedText = list.palette.text
}
