import QtQuick
import QtQuick.Controls.Basic

// The window's button: colours from the theme for rest, hover and press; a visible ring while it has
// the keyboard focus; Enter and Return press it as Space does. `kind` is one of the theme's button
// kinds; a disabled button is drawn plain with muted text.
Button {
    id: control
    property string kind: "plain"
    readonly property var colours: Theme.buttons[kind] || Theme.buttons.plain
    // The focus ring: on the dark header the focus colour is too faint, white is not.
    readonly property color ring: kind === "header" ? Theme.headerText : Theme.focus

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 8
    leftPadding: 14
    rightPadding: 14
    font.pixelSize: 14
    Accessible.name: text
    // A hidden button is not in the accessibility tree.
    Accessible.ignored: !visible
    // Voice control and switch access press it through its Press action as a click would. The
    // accessibility layer calls this method for the Press it already lists; a handler on
    // Accessible.pressAction would list a second "Press".
    function accessiblePressAction() { if (enabled && visible) clicked() }
    // A hidden or disabled button never acts, whatever still points the keyboard at it.
    Keys.onReturnPressed: if (enabled && visible) clicked()
    Keys.onEnterPressed: if (enabled && visible) clicked()
    Keys.onSpacePressed: event => { event.accepted = !(enabled && visible) }
    // The focus never stays on a button that goes away: it goes where `focusWhenHidden` says (the
    // row's main button, the list), so the keyboard and a screen reader always have a live control.
    property Item focusWhenHidden: null
    onVisibleChanged: if (!visible && (activeFocus || focus) && focusWhenHidden) focusWhenHidden.forceActiveFocus()
    onActiveFocusChanged: if (activeFocus && !visible && focusWhenHidden) focusWhenHidden.forceActiveFocus()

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
        // A flat button at rest takes the colour of what it sits on (a hovered row, a dialog).
        color: !control.enabled ? Theme.buttons.plain.rest
               : control.down ? control.colours.down : control.hovered ? control.colours.hover
               : control.kind === "flat" ? "transparent" : control.colours.rest
        // A plain button is as light as the page: its edge shows where it is.
        // A header button too: at rest it would read as a label.
        border.width: control.activeFocus ? 2 : (control.kind === "plain" || control.kind === "header") && control.enabled ? 1 : 0
        border.color: control.activeFocus ? control.ring : control.kind === "header" ? Theme.headerMuted : Theme.edge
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
    }
}
