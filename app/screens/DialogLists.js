// Qt's own file and folder dialogs, drawn in the window where the platform has none of its own:
// finding their list of entries, colouring them for the appearance, and keeping their highlighted
// row readable.
.pragma library

// The first item under `item` (itself included) that passes `test`, or null.
function findItem(item, test) {
    if (!item)
        return null
    if (test(item))
        return item
    for (let i = 0; i < item.children.length; ++i) {
        const found = findItem(item.children[i], test)
        if (found)
            return found
    }
    return null
}

// The dialog's list under `item` (the window's content), or null when the dialog is the
// platform's own.
function find(item) {
    return findItem(item, candidate => candidate.currentIndex !== undefined
                                       && /DialogListView$/.test(candidate.objectName))
}

// Qt draws its choosers with the window's palette, not with the screens' colours: in the dark the
// window takes the dark colours of the screens (made opaque), in the light the palette Qt gave it.
const darkColours = {
    window: "#141619", windowText: "#EBEBEB", base: "#1B1E23", alternateBase: "#202328", text: "#EBEBEB",
    button: "#2A2E34", buttonText: "#EBEBEB", brightText: "#FFFFFF", highlight: "#0A84FF",
    highlightedText: "#FFFFFF", light: "#3A3F46", midlight: "#30343A", mid: "#3A3F46", dark: "#0E0F11",
    shadow: "#000000", placeholderText: "#8C8C8C", toolTipBase: "#2A2E34", toolTipText: "#EBEBEB",
    link: "#0A84FF", linkVisited: "#5E5CE6"
}
const darkDisabled = { windowText: "#6E6E73", text: "#6E6E73", buttonText: "#6E6E73", button: "#202328" }
// The light colours, read from the first window before any was coloured: every window starts
// with the same.
let lightColours = null
let lightDisabled = null

function read(group, roles) {
    const colours = {}
    // As text: a colour read from a palette follows it, and the palette is about to change.
    for (const role in roles)
        colours[role] = group[role].toString()
    return colours
}
function paint(palette, colours, disabled) {
    for (const role in colours)
        palette[role] = colours[role]
    for (const role in disabled)
        palette.disabled[role] = disabled[role]
}

// The bar of the folders of the path, under `item`: it draws a white field whatever the palette,
// with its separators in the palette's button colour.
function findPathBar(item) {
    return findItem(item, candidate => candidate.upButton !== undefined && candidate.dialog !== undefined)
}

// Every item under `item` takes its palette from its parent again: a control made before the
// window's palette changed keeps some of the old colours otherwise.
function inheritAgain(item) {
    if (item.palette !== undefined)
        item.palette = undefined
    for (let i = 0; i < item.children.length; ++i)
        inheritAgain(item.children[i])
}

// Colours `window` for the chooser about to open in it. Its palette is always set in full, never
// reset: a reset does not reach what the window holds.
function follow(window, dark) {
    if (!window || window.palette === undefined)
        return
    if (lightColours === null) {
        lightColours = read(window.palette, darkColours)
        lightDisabled = read(window.palette.disabled, darkDisabled)
    }
    paint(window.palette, dark ? darkColours : lightColours, dark ? darkDisabled : lightDisabled)
}

// Once the chooser is open in `window`: its controls take the window's palette again, and its path
// bar is coloured as a field of the appearance.
function settle(window, dark) {
    const list = find(window ? window.contentItem : null)
    if (!list)
        return
    // The dialog: the list's ancestor that sits on the window's overlay.
    let dialog = list
    while (dialog.parent && dialog.parent.parent && dialog.parent.parent !== window.contentItem)
        dialog = dialog.parent
    inheritAgain(dialog)
    const bar = findPathBar(dialog)
    if (bar) {
        if (dark)
            bar.palette.button = "#5A5F66"
        if (bar.background)
            bar.background.color = dark ? darkColours.base : "white"
    }
    keepReadable(list)
}

// The list highlights its row with a pale tint of the highlight, under the highlighted text's
// white: the row keeps the text's colour instead, in either look.
function keepReadable(list) {
    if (list)
        list.palette.highlightedText = list.palette.text
}
