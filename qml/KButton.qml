import QtQuick

// The window's button, made of QtQuick's own items so that a page of them is drawn without loading
// the controls: colours from the theme for rest, hover and press; a visible ring while it has the
// keyboard focus; Space (on its release), Enter, Return and the Press action of assistive tools press
// it as a click does. `kind` is one of the theme's button kinds; a disabled button is drawn plain
// with muted text.
Rectangle {
    id: control
    property string text: ""
    property string kind: "plain"
    signal clicked()
    readonly property var colours: Theme.buttons[kind] || Theme.buttons.plain
    // The focus ring: on the dark header the focus colour is too faint, white is not.
    readonly property color ring: kind === "header" ? Theme.headerText : Theme.focus
    readonly property bool hovered: pointer.containsMouse
    readonly property bool down: pointer.pressed || spaceHeld
    property bool spaceHeld: false

    implicitWidth: Math.max(64, label.implicitWidth + 28)
    implicitHeight: 34
    width: implicitWidth
    height: implicitHeight
    radius: 5
    // A flat button at rest takes the colour of what it sits on (a hovered row, a dialog).
    color: !enabled ? Theme.buttons.plain.rest
           : down ? colours.down : hovered ? colours.hover
           : kind === "flat" ? "transparent" : colours.rest
    // A plain button is as light as the page: its edge shows where it is.
    // A header button too: at rest it would read as a label.
    border.width: activeFocus ? 2 : (kind === "plain" || kind === "header") && enabled ? 1 : 0
    border.color: activeFocus ? ring : kind === "header" ? Theme.headerMuted : Theme.edge

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: true
    // A hidden button is not in the accessibility tree.
    Accessible.ignored: !visible
    // Voice control and switch access press it through the Press action the accessibility layer
    // lists for a button; it calls this method.
    function accessiblePressAction() { if (enabled && visible) clicked() }
    // A hidden or disabled button never acts, whatever still points the keyboard at it.
    Keys.onReturnPressed: if (enabled && visible) clicked()
    Keys.onEnterPressed: if (enabled && visible) clicked()
    Keys.onSpacePressed: event => { if (!event.isAutoRepeat && enabled && visible) control.spaceHeld = true }
    Keys.onReleased: event => {
        if (event.key !== Qt.Key_Space || event.isAutoRepeat || !control.spaceHeld)
            return
        control.spaceHeld = false
        event.accepted = true
        if (enabled && visible)
            control.clicked()
    }
    // The focus never stays on a button that goes away: it goes where `focusWhenHidden` says (the
    // row's main button, the list), so the keyboard and a screen reader always have a live control.
    property Item focusWhenHidden: null
    onVisibleChanged: if (!visible && (activeFocus || focus) && focusWhenHidden) focusWhenHidden.forceActiveFocus()
    onActiveFocusChanged: {
        if (!activeFocus)
            spaceHeld = false
        else if (!visible && focusWhenHidden)
            focusWhenHidden.forceActiveFocus()
    }

    Text {
        id: label
        objectName: control.objectName.length > 0 ? control.objectName + "_text" : ""
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        textFormat: Text.PlainText
        // A hidden button's label is not laid out: rows with buttons that rarely show are built faster.
        text: control.visible ? control.text : ""
        font.pixelSize: 14
        color: control.enabled ? control.colours.text : Theme.muted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    // A second ring outside the first, so that focus shows on a button of the focus colour too.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: parent.radius + 3
        color: "transparent"
        border.width: 2
        border.color: control.ring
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
