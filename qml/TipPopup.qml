import QtQuick
import QtQuick.Controls.Basic

// The popup of a plain tooltip, over its owner while it is loaded.
Item {
    id: owner
    property alias text: tip.text
    property alias delay: tip.delay
    // Set once the delay is: the delay counts from here.
    property bool shown: false
    anchors.fill: parent
    ToolTip {
        id: tip
        objectName: "toolTip"
        visible: owner.shown
        contentItem: Text {
            objectName: "toolTipText"
            text: tip.text
            textFormat: Text.PlainText
            font: tip.font
            wrapMode: Text.Wrap
            color: tip.palette.toolTipText
        }
    }
}
