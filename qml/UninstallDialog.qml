import QtQuick
import QtQuick.Controls.Basic

// The uninstall prompt (and, with `rollback`, the prompt to put back an earlier version), built when
// first asked for. It holds the item, never a row number; the page acts on its accepted signal and
// takes the keyboard back when it closes.
Dialog {
    id: confirm
    objectName: "uninstallDialog"
    // The item, never a row number: the catalogue may reload while the dialog is open.
    property string itemName: ""
    property string location: ""
    property bool isData: false
    property bool rollback: false
    // Uninstall: the kept earlier version that goes too ("" when none). Rollback: the version put back.
    property string keptVersion: ""
    property string fromVersion: ""
    anchors.centerIn: parent
    // A fixed width (the button box and the title otherwise size each other in a loop), never
    // below a usable one: the page has no width yet when the dialog is built.
    width: Math.max(300, Math.min(440, (parent ? parent.width : 0) - 40))
    modal: true
    focus: true
    title: Strings.t(confirm.rollback ? "rollback_title" : "uninstall_title", confirm.itemName)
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
        text: confirm.title
        color: Theme.text
        font.pixelSize: 16
        font.bold: true
        elide: Text.ElideRight
        padding: 16
        bottomPadding: 0
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    // The safe choice has the focus: Enter or Space never removes anything by accident.
    onOpened: cancelButton.forceActiveFocus()
    Text {
        textFormat: Text.PlainText
        objectName: "uninstallText"
        width: parent.width
        wrapMode: Text.Wrap
        color: Theme.text
        font.pixelSize: 14
        text: confirm.rollback
              ? Strings.t("rollback_question", confirm.itemName, confirm.fromVersion, confirm.keptVersion)
              : (confirm.location.length > 0 ? Strings.t("removes_location", appBridge.pluginList.short_path(confirm.location))
                                             : Strings.t("removes_item", confirm.itemName))
                + "\n" + Strings.t(confirm.isData ? "uninstall_keeps_own_files" : "uninstall_keeps_packs")
                + (confirm.keptVersion.length > 0 ? "\n" + Strings.t("uninstall_kept_too", confirm.keptVersion) : "")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // A row of its own, not a button box (whose buttons assistive tools read as page tabs).
    footer: Item {
        implicitHeight: buttons.implicitHeight + 32
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            KButton {
                id: cancelButton
                objectName: "cancelUninstallButton"
                text: Strings.t("cancel")
                onClicked: confirm.reject()
            }
            // Styled as what it is: it deletes.
            KButton {
                id: removeButton
                objectName: confirm.rollback ? "confirmRollbackButton" : "confirmUninstallButton"
                kind: confirm.rollback ? "accent" : "danger"
                text: Strings.t(confirm.rollback ? "rollback_confirm" : "uninstall")
                // Not the name of the row's button behind the dialog.
                Accessible.name: confirm.rollback ? Strings.t("rollback_confirm_name", confirm.itemName, confirm.keptVersion)
                                                  : Strings.t("confirm_uninstall_name", confirm.itemName)
                onClicked: confirm.accept()
            }
        }
    }
}
