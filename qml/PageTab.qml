import QtQuick

// A page tab of the header: the current page underlined, the keyboard focus ringed. Made of QtQuick's
// own items, as the rest of the header: the first frame needs none of the controls' types, which
// load after it, beside the catalogue's load.
Item {
    id: tab
    property string text: ""
    property string description: ""
    // Its place in the row of tabs, whose `currentIndex` is the page shown.
    property int index: 0
    property Item bar: parent
    readonly property bool checked: bar !== null && bar.currentIndex === index
    readonly property bool hovered: pointer.containsMouse
    readonly property bool down: pointer.pressed

    implicitWidth: label.implicitWidth + 24
    implicitHeight: 40
    width: implicitWidth
    height: implicitHeight
    // The tabs are one stop on Tab (the shown page's), as a tab list is; the arrows move among them.
    activeFocusOnTab: tab.checked
    Accessible.role: Accessible.PageTab
    Accessible.name: text
    Accessible.description: description
    Accessible.focusable: true
    // A page tab is selected, not checked, and its Press action shows its page.
    Accessible.selectable: true
    Accessible.selected: tab.checked
    // A page tab has no Press of its own in the accessibility layer: the handler lists it.
    Accessible.onPressAction: tab.activate()
    function activate() { if (tab.bar) tab.bar.currentIndex = tab.index }
    // Left and Right move the focus to the neighbouring tab (Enter, Space or Press shows its page),
    // whatever page is shown.
    Keys.onRightPressed: tab.focusNeighbour(1)
    Keys.onLeftPressed: tab.focusNeighbour(-1)
    function focusNeighbour(step) {
        const next = tab.bar ? tab.bar.tabAt(tab.index + step) : null
        if (next)
            next.forceActiveFocus(Qt.TabFocusReason)
    }
    Keys.onReturnPressed: tab.activate()
    Keys.onEnterPressed: tab.activate()
    Keys.onSpacePressed: event => { if (!event.isAutoRepeat) tab.activate() }

    Rectangle {
        anchors.fill: parent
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
    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        text: tab.text
        color: tab.checked || tab.hovered ? Theme.headerText : Theme.headerMuted
        font.pixelSize: 14
        // Weight, not a synthetic slant or width change: the tab keeps its size when chosen.
        font.weight: tab.checked ? Font.DemiBold : Font.Normal
    }
    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onPressed: tab.forceActiveFocus(Qt.MouseFocusReason)
        onClicked: tab.activate()
    }
}
