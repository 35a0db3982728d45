import QtQuick
import QtQuick.Controls.Basic

// The window's button: colours from the theme for rest, hover and press; a visible ring while it has
// the keyboard focus; Enter and Return press it as Space does. `kind` is one of the theme's button
// kinds; a disabled button is drawn plain with muted text.
Button {
    id: control
    property string kind: "plain"
    readonly property var colours: Theme.buttons[kind] || Theme.buttons.plain

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 8
    leftPadding: 14
    rightPadding: 14
    font.pixelSize: 14
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        objectName: control.objectName.length > 0 ? control.objectName + "_text" : ""
        textFormat: Text.PlainText
        text: control.text
        font: control.font
        color: control.enabled ? control.colours.text : Theme.muted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 34
        radius: 5
        color: !control.enabled ? Theme.buttons.plain.rest
               : control.down ? control.colours.down : control.hovered ? control.colours.hover : control.colours.rest
        border.width: control.activeFocus ? 2 : 0
        border.color: Theme.focus
        // A second ring outside the first, so that focus shows on a button of the focus colour too.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: Theme.focus
            visible: control.activeFocus
        }
    }
}
