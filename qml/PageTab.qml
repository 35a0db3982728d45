import QtQuick
import QtQuick.Controls.Basic

// A page tab of the header: the current page underlined, the keyboard focus ringed.
TabButton {
    id: tab
    property string description: ""
    width: implicitWidth
    leftPadding: 12
    rightPadding: 12
    // The tabs are one stop on Tab (the shown page's), as a tab list is; the arrows move among them.
    focusPolicy: tab.checked ? Qt.StrongFocus : Qt.ClickFocus
    hoverEnabled: true
    Accessible.name: text
    Accessible.description: description
    // A page tab is selected, not checked, and its Press action shows its page.
    Accessible.checkable: false
    // The button sets its own checked state for assistive tools whenever it changes; a tab has none.
    Accessible.onCheckedChanged: if (Accessible.checked) Accessible.checked = false
    Accessible.selectable: true
    Accessible.selected: tab.checked
    Accessible.onPressAction: tab.activate()
    function activate() { if (tab.TabBar.tabBar) tab.TabBar.tabBar.currentIndex = tab.TabBar.index }
    // Left and Right move the focus to the neighbouring tab (Enter, Space or Press shows its page),
    // whatever page is shown.
    Keys.onRightPressed: tab.focusNeighbour(1)
    Keys.onLeftPressed: tab.focusNeighbour(-1)
    function focusNeighbour(step) {
        const bar = tab.TabBar.tabBar
        const next = bar ? bar.itemAt(tab.TabBar.index + step) : null
        if (next)
            next.forceActiveFocus(Qt.TabFocusReason)
    }
    Keys.onReturnPressed: tab.activate()
    Keys.onEnterPressed: tab.activate()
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
