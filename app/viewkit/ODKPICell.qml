import QtQuick
import QtQuick.Layouts
import Ondaro.ViewKit

// One cell of a KPI strip: the label in upper case, the value, the caption. `value` is styled text
// (ODFormats.fractionText fits); a view given as the cell's child shows instead of it. In a
// RowLayout the cells share the strip evenly.
Item {
    id: cell

    property string label
    property string caption
    property string value
    default property alias valueView: valueSlot.data

    readonly property font valueFont: ODFont.spaced(ODFont.kpiValue, -0.22)

    implicitWidth: column.implicitWidth + 36
    implicitHeight: column.implicitHeight + 26
    Layout.fillWidth: true
    Layout.preferredWidth: 1

    Column {
        id: column
        x: 18
        y: 13
        spacing: 0

        Text {
            objectName: "kpiLabel"
            textFormat: Text.PlainText
            text: cell.label.toUpperCase()
            font: ODFont.spaced(ODFont.monoLabel, 1.2)
            color: ODPalette.textTertiary
        }
        Item {
            width: 1
            height: 5
        }
        Item {
            id: valueSlot
            objectName: "kpiValueSlot"
            visible: children.length > 0
            implicitWidth: childrenRect.x + childrenRect.width
            implicitHeight: childrenRect.y + childrenRect.height
            width: implicitWidth
            height: implicitHeight
        }
        Text {
            objectName: "kpiValue"
            visible: valueSlot.children.length === 0
            text: cell.value
            textFormat: Text.StyledText
            font: cell.valueFont
            color: ODPalette.textPrimary
            maximumLineCount: 1
        }
        Item {
            width: 1
            height: 2
        }
        Text {
            objectName: "kpiCaption"
            textFormat: Text.PlainText
            text: cell.caption
            font: ODFont.text(11, Font.Normal, 0)
            color: ODPalette.textTertiary
            maximumLineCount: 1
        }
    }
}
