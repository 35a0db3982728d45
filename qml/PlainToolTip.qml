import QtQuick
import QtQuick.Controls.Basic

// A tooltip that shows its text as the text it is. The texts it shows come from outside (names,
// titles, paths), and the shared tooltip would take markup in them for rich text and fetch what
// an <img> names.
ToolTip {
    id: tip
    delay: 400
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.palette.toolTipText
    }
}
