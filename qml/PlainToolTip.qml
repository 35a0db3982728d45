import QtQuick

// A tooltip that shows its text as the text it is. The texts it shows come from outside (names,
// titles, paths), and the shared tooltip would take markup in them for rich text and fetch what
// an <img> names. Its popup (and the controls it needs) is built the first time it is shown, off
// the GUI thread: a page of rows starts without a popup per row.
Loader {
    id: tip
    property string text: ""
    property int delay: 400
    // Shown while the owner sets it: off until then.
    visible: false
    anchors.fill: parent
    active: visible
    asynchronous: true
    source: "TipPopup.qml"
    onLoaded: {
        item.text = Qt.binding(() => tip.text)
        item.delay = tip.delay
        item.shown = true
    }
}
