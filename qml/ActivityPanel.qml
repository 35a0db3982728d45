import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The running and recent operations with their outcome and time; a failure's details can be copied.
// Built when first opened; the page gives the keyboard back to its button when it closes.
// A Dialog for its title, which is the name assistive tools read (it draws its own heading).
Dialog {
    id: panel
    title: Strings.t("activity")
    header: null
    footer: null
    objectName: "activityPanel"
    // Placed by the page (CataloguePage): beside the rows when docked, else over the list only.
    readonly property bool docked: parent ? parent.activityDocked : false
    x: parent ? parent.width - width - 20 : 0
    y: !parent ? 0 : docked ? 16 : parent.listTop
    width: !parent ? 0 : docked ? parent.activityWidth : Math.min(520, parent.width - 40)
    height: !parent ? 0 : docked ? parent.height - 28 : Math.max(160, parent.listBottom - parent.listTop)
    modal: false
    focus: true
    // Running operations first, then the last ended ones, newest first.
    readonly property var operations: appBridge.pluginList.activity
    onOpened: closeActivity.forceActiveFocus()
    // Raised over the page: a colour of its own and a shadow.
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
    ColumnLayout {
        anchors.fill: parent
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: Strings.t("activity")
                font.bold: true
                font.pixelSize: 15
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            // The program's own log, for what the entries do not say: beside what happened, not
            // among the window's main controls.
            KButton {
                objectName: "logFolderButton"
                kind: "flat"
                text: Strings.t("log_folder")
                Accessible.description: Strings.t("log_folder_description")
                KeyNavigation.right: closeActivity
                onClicked: appBridge.openLogFolder()
            }
            KButton {
                id: closeActivity
                objectName: "closeActivityButton"
                text: Strings.t("close")
                onClicked: panel.close()
            }
        }
        Text {
            textFormat: Text.PlainText
            visible: panel.operations.count === 0
            text: Strings.t("nothing_done_yet")
            color: Theme.muted
            font.pixelSize: 14
        }
        ListView {
            objectName: "activityList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            model: panel.operations
            delegate: RowLayout {
                id: entry
                required property int index
                required property string time
                required property string name
                required property string action
                required property string outcome
                required property string phase
                required property string detail
                required property bool live
                required property string failureKind
                width: ListView.view ? ListView.view.width : 0
                spacing: 8
                Text {
                    textFormat: Text.PlainText
                    objectName: "operation_" + index
                    Layout.fillWidth: true
                    // Why it failed is the point of the entry: it wraps rather than being cut.
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    elide: Text.ElideRight
                    // Room for the focus ring inside the entry: the list clips what is outside it.
                    leftPadding: 5
                    rightPadding: 5
                    topPadding: 3
                    bottomPadding: 3
                    font.pixelSize: 14
                    color: entry.outcome === "failed" ? Theme.danger : Theme.text
                    property string toolTipText: text
                    text: entry.time + "  " + entry.name + "  " + panel.actionText(entry.action) + "  "
                          + (entry.live && entry.phase === "queued" ? Strings.t("queued") : panel.outcomeText(entry.outcome))
                          + (entry.outcome === "failed" ? ": " + panel.whyText(entry.failureKind, entry.detail, entry.name) : "")
                    // Each entry is a stop on Tab, so the keyboard reads the list too.
                    activeFocusOnTab: true
                    Rectangle {
                        anchors.fill: parent
                        color: "transparent"
                        border.width: 2
                        border.color: Theme.focus
                        radius: 3
                        visible: parent.activeFocus
                    }
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                // What has not begun to change anything can be cancelled here, also when its
                // item is no longer in the catalogue.
                KButton {
                    objectName: "cancelOperation_" + entry.index
                    visible: entry.live && entry.phase !== "installing" && entry.phase !== "removing"
                    kind: "flat"
                    text: Strings.t("cancel")
                    Accessible.name: Strings.t("cancel_operation_name", entry.name)
                    onClicked: panel.operations.cancel(entry.index)
                }
                KButton {
                    objectName: "copyDetails_" + index
                    visible: entry.outcome === "failed"
                    kind: "flat"
                    text: Strings.t("copy_details")
                    Accessible.name: Strings.t("copy_details_name", entry.name)
                    onClicked: {
                        clipboard.text = entry.time + " " + entry.name + " " + entry.action + " failed: " + entry.detail
                        clipboard.selectAll()
                        clipboard.copy()
                    }
                }
            }
        }
    }
    // The way to the clipboard from QML.
    TextEdit { id: clipboard; visible: false; textFormat: TextEdit.PlainText; Accessible.ignored: true }
    function actionText(action) {
        switch (action) {
        case "install": return Strings.t("op_install")
        case "update": return Strings.t("op_update")
        case "uninstall": return Strings.t("op_uninstall")
        case "rollback": return Strings.t("op_rollback")
        default: return action
        }
    }
    // Why it failed, in words; the technical detail where there are no better ones.
    function whyText(kind, detail, name) {
        switch (kind) {
        case "in_use": return Strings.t("failure_in_use", name)
        case "not_found": return Strings.t("failure_not_found")
        case "offline": return Strings.t("failure_offline")
        case "stalled": return Strings.t("failure_stalled")
        case "no_space": return Strings.t("failure_no_space")
        default: return detail.length > 0 ? detail : Strings.t("failure_install")
        }
    }
    function outcomeText(outcome) {
        switch (outcome) {
        case "running": return Strings.t("outcome_running")
        case "installed": return Strings.t("outcome_done")
        case "removed": return Strings.t("outcome_removed")
        case "paused": return Strings.t("outcome_paused")
        case "failed": return Strings.t("outcome_failed")
        case "cancelled": return Strings.t("outcome_cancelled")
        default: return outcome
        }
    }
}
