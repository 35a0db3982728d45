import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// Asked when the window is closed while something runs: downloads pause (and continue at the next
// start), an install or removal finishes its last step, then the window goes.
Dialog {
    id: dialog
    objectName: "quitDialog"
    property bool stopping: false
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.max(300, Math.min(460, (parent ? parent.width : 460) - 40))
    modal: true
    focus: true
    closePolicy: stopping ? Popup.NoAutoClose : Popup.CloseOnEscape
    title: Strings.t("quit_busy_title")
    // Raised over the rows: a colour of its own (in dark too), an edge and a shadow.
    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.margins: -1
            anchors.topMargin: 2
            anchors.bottomMargin: -6
            radius: 10
            color: "#40000000"
        }
        Rectangle {
            anchors.fill: parent
            color: Theme.panel
            border.color: Theme.panelBorder
            radius: 8
        }
    }
    header: Text {
        textFormat: Text.PlainText
        text: dialog.title
        color: Theme.text
        font.pixelSize: 16
        font.bold: true
        elide: Text.ElideRight
        padding: 16
        bottomPadding: 0
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    onOpened: keepButton.forceActiveFocus()
    Text {
        textFormat: Text.PlainText
        objectName: "quitText"
        width: parent.width
        wrapMode: Text.Wrap
        color: Theme.text
        font.pixelSize: 14
        text: dialog.stopping ? Strings.t("quit_waiting") : Strings.t("quit_busy_text")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // A row of its own, as in the other dialogs: a button box acts only for the controls' buttons.
    footer: Item {
        visible: !dialog.stopping
        implicitHeight: buttons.implicitHeight + 32
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            KButton {
                id: keepButton
                objectName: "keepRunningButton"
                text: Strings.t("quit_keep")
                onClicked: dialog.reject()
            }
            KButton {
                objectName: "pauseAndQuitButton"
                kind: "danger"
                text: Strings.t("quit_stop")
                // Stays open, saying what it waits for, until the last step is done.
                onClicked: {
                    dialog.stopping = true
                    appBridge.pluginList.prepare_quit()
                }
            }
        }
    }
}
