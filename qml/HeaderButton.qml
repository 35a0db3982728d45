import QtQuick

// A button of the header, made of QtQuick's own items as the page tabs are: the header's colours
// for rest, hover and press, a ring while it has the keyboard focus; Space, Enter, Return and the
// Press action of assistive tools press it as a click does.
Rectangle {
    id: control
    property string text: ""
    signal clicked()
    readonly property bool hovered: pointer.containsMouse
    readonly property bool down: pointer.pressed || spaceHeld
    property bool spaceHeld: false
    readonly property var colours: Theme.buttons.header

    implicitWidth: label.implicitWidth + 28
    implicitHeight: 34
    width: implicitWidth
    height: implicitHeight
    radius: 5
    color: down ? colours.down : hovered ? colours.hover : colours.rest
    // At rest its edge shows it is a button, not a label.
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? Theme.headerText : Theme.headerMuted
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: true
    Accessible.ignored: !visible
    function accessiblePressAction() { if (enabled && visible) clicked() }
    Keys.onReturnPressed: if (enabled && visible) clicked()
    Keys.onEnterPressed: if (enabled && visible) clicked()
    // Space presses on its release, as the other buttons do.
    Keys.onSpacePressed: event => { if (!event.isAutoRepeat) control.spaceHeld = true }
    Keys.onReleased: event => {
        if (event.key !== Qt.Key_Space || event.isAutoRepeat || !control.spaceHeld)
            return
        control.spaceHeld = false
        event.accepted = true
        if (enabled && visible)
            control.clicked()
    }
    onActiveFocusChanged: if (!activeFocus) spaceHeld = false

    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        text: control.text
        color: control.colours.text
        font.pixelSize: 14
    }
    // A second ring outside the first, as on the other buttons.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: parent.radius + 3
        color: "transparent"
        border.width: 2
        border.color: Theme.headerText
        visible: control.activeFocus
    }
    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onPressed: control.forceActiveFocus(Qt.MouseFocusReason)
        onClicked: if (control.enabled && control.visible) control.clicked()
    }
}
