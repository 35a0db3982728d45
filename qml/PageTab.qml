import QtQuick
import QtQuick.Controls.Basic

// A page tab of the header: the current page underlined, the keyboard focus ringed.
TabButton {
    id: tab
    property string description: ""
    width: implicitWidth
    leftPadding: 12
    rightPadding: 12
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: text
    Accessible.description: description
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Text {
        textFormat: Text.PlainText
        text: tab.text
        color: tab.checked || tab.hovered ? Theme.headerText : Theme.headerMuted
        font.pixelSize: 14
        // Weight, not a synthetic slant or width change: the tab keeps its size when chosen.
        font.weight: tab.checked ? Font.DemiBold : Font.Normal
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitHeight: 40
        color: tab.down ? Theme.buttons.header.down : tab.hovered ? Theme.buttons.header.hover : "transparent"
        radius: 4
        border.width: tab.activeFocus ? 2 : 0
        border.color: Theme.headerText
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 3
            color: Theme.buttons.accent.rest
            visible: tab.checked
        }
    }
}
