import QtQuick

// A line that a screen reader reads out each time it appears (an alert). Assistive tools only
// hear that an item appeared while it is already in their tree, and a hidden line is kept out of
// it: so the line joins the tree once it shows, then appears again at once, which is what they
// hear. Its own `visible` is left to it; show and hide the item it sits in.
Text {
    id: alert
    textFormat: Text.PlainText
    property bool inTree: false
    property bool _reappearing: false
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    Accessible.ignored: !inTree
    function _appearAgain() {
        if (!visible || _reappearing)
            return
        _reappearing = true
        visible = false
        visible = true
        _reappearing = false
    }
    onVisibleChanged: {
        if (_reappearing)
            return
        if (visible && !inTree) {
            inTree = true
            Qt.callLater(_appearAgain)
        } else if (!visible) {
            inTree = false
        }
    }
    Component.onCompleted: if (visible) { inTree = true; Qt.callLater(_appearAgain) }
}
