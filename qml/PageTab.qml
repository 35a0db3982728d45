import QtQuick
import QtQuick.Controls.Basic

// A page tab of the header.
TabButton {
    id: tab
    width: implicitWidth + 24
    contentItem: Label {
        textFormat: Text.PlainText
        text: tab.text
        color: tab.checked ? "white" : "#aab2c8"
        font.pixelSize: 14
        font.bold: tab.checked
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        color: "transparent"
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 3
            color: Theme.accent
            visible: tab.checked
        }
    }
}
