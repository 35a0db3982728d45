import QtQuick
import QtQuick.Layouts

// One catalogue row: a plug-in, or a data pack indented under its plug-in. In the list's keyboard
// order it is one stop: its main button takes the focus when the row is the current one, Right and
// Left reach its other button.
FocusScope {
    id: row

    // Its place in the shown (searched) rows, and in the plug-in list, which the actions take.
    required property int index
    required property int sourceRow
    required property string name
    required property string version
    required property string size
    required property string status
    required property real progress
    required property string price
    required property string description_zh
    required property string description_en
    required property bool isData
    required property string pluginName
    required property string problem
    // What the row is doing beside its status, asked again on every change of it.
    property int activityTick: 0
    Connections {
        target: appBridge.pluginList
        function onActivityChanged(changed) { if (changed === row.sourceRow) row.activityTick++ }
    }
    readonly property var activity: activityTick, status, progress, appBridge.pluginList.activity_of(sourceRow)
    readonly property string phase: activity.phase
    readonly property real bytesDone: activity.bytesDone
    readonly property real bytesTotal: activity.bytesTotal
    readonly property real speed: activity.speed
    readonly property real secondsLeft: activity.secondsLeft
    readonly property string failure: activity.failure
    readonly property string failureKind: activity.failureKind
    readonly property string installNote: activity.note || ""
    // What a host will see in the installed bundle, or why it will not load it.
    readonly property string hostSees: activity.hostSees || ""
    // In line for its install, the archive complete.
    readonly property bool downloaded: activity.downloaded === true
    // Asked again whenever the status changes (an install or removal moves them).
    readonly property string installedVersion: status, appBridge.pluginList.installed_version_of(sourceRow)
    readonly property string location: status, appBridge.pluginList.location_of(sourceRow)

    // The version the last update replaced, kept to go back to ("" when none is).
    readonly property string keptVersion: status, activityTick, appBridge.pluginList.kept_version_of(sourceRow)

    signal uninstallRequested(string itemName, bool itemIsData)
    signal rollbackRequested(string itemName, bool isData, string fromVersion, string toVersion)

    function sizeText(bytes) {
        if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(1) + " GB"
        if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + " MB"
        if (bytes >= 1024) return (bytes / 1024).toFixed(1) + " KB"
        return Math.round(bytes) + " B"
    }
    function timeText(seconds) {
        const s = Math.ceil(seconds)
        if (s >= 3600) return Strings.t("hours_minutes", Math.floor(s / 3600), Math.floor(s % 3600 / 60))
        return s >= 60 ? Strings.t("minutes_seconds", Math.floor(s / 60), s % 60) : Strings.t("seconds", s)
    }
    // "45%  12.3 MB / 27.0 MB  5.1 MB/s  3 s left", or what the row is doing.
    function details() {
        if (phase === "waiting") return Strings.t("waiting_for_other")
        if (phase === "queued") return Strings.t(downloaded ? "queued_install" : "queued")
        if (phase === "installing") return Strings.t("installing")
        if (phase === "removing") return Strings.t("removing")
        // One source for the percent and the bytes.
        let t = Math.floor((bytesTotal > 0 ? Math.min(1, bytesDone / bytesTotal) : progress) * 100) + "%"
        if (bytesTotal > 0) t += "  " + sizeText(bytesDone) + " / " + sizeText(bytesTotal)
        if (phase === "paused") return Strings.t("paused_at", t)
        if (speed > 1) {
            t += "  " + sizeText(speed) + "/s"
            if (secondsLeft >= 0) t += "  " + Strings.t("time_left", timeText(secondsLeft))
        } else if (bytesDone > 0) {
            t += "  " + Strings.t("waiting_for_data")
        }
        return t
    }
    function failureText() {
        switch (failureKind) {
        case "not_found": return Strings.t("failure_not_found")
        case "server": return Strings.t("server_problem", failure)
        case "offline": return Strings.t("failure_offline")
        case "stalled": return Strings.t("failure_stalled")
        case "no_space": return Strings.t("failure_no_space")
        case "damaged": return Strings.t("failure_damaged", failure)
        case "unsupported": return Strings.t("failure_unsupported", failure)
        case "refused": return Strings.t("target_refused", failure)
        case "permission": return Strings.t("no_permission", failure)
        case "install_failed": return Strings.t("failure_install")
        case "wrong_system": return Strings.t("failure_wrong_system", failure)
        case "in_use": return Strings.t("failure_in_use", name)
        default: return Strings.t("failed_with", failure)
        }
    }

    function statusText() {
        if (phase === "paused") return Strings.t("outcome_paused")
        if (phase === "queued") return Strings.t(downloaded ? "queued_install" : "queued")
        if (phase === "failed") return Strings.t("outcome_failed") + ": " + failureText()
        return Strings.t("status_" + status)
    }
    // The size as bytes name it ("1.2 GB"); nothing for a size the catalogue does not know.
    readonly property string sizeShown: appBridge.pluginList.shown_size(size)
    // An update says from which version to which, also while it downloads and installs.
    readonly property bool updating: installedVersion !== "" && installedVersion !== version
                                     && (status === "update" || status === "downloading")
    readonly property string metaText: (updating ? installedVersion + " → " + version
                                         : status === "installed" ? Strings.t("installed_version", installedVersion) : "v" + version)
                                        + (sizeShown !== "" ? "  ·  " + sizeShown : "")
                                        + "  ·  " + (price === "$0.00" ? Strings.t("free") : price)
                                        + (isData ? "  ·  " + Strings.t("data_pack") : "")
    // A data pack whose plug-in is not installed works only once it is.
    readonly property bool pluginMissing: {
        if (!isData || (status !== "installed" && status !== "update"))
            return false
        const at = appBridge.pluginList.index_of_item(pluginName, false)
        const s = at >= 0 ? appBridge.pluginList.status_of(at) : ""
        return s !== "installed" && s !== "update" && s !== "launch" && s !== "removing"
    }
    // Offline, with the saved catalogue: a download can only fail until the network is back.
    readonly property bool offline: appBridge.pluginList.fromCache
    readonly property bool needsNetwork: (status === "install" || status === "update") && phase !== "queued"
    // The line under the description is kept only while it has something to say.
    readonly property bool busyLine: phase === "downloading" || phase === "installing" || phase === "paused"
                                     || phase === "removing" || phase === "waiting" || phase === "queued"
    // How far it has got in words, for the progress bar's description: renewed every few seconds.
    property string spokenProgress: ""
    function renewSpokenProgress() { spokenProgress = busyLine ? details() : "" }
    // Read once every binding it depends on has its new value: a description is never that of the
    // state before ("installed … 100 %", "failed … 6 hours left").
    onPhaseChanged: Qt.callLater(renewSpokenProgress)
    onStatusChanged: Qt.callLater(renewSpokenProgress)
    Timer {
        interval: 3000
        repeat: true
        running: row.busyLine
        onTriggered: row.renewSpokenProgress()
    }
    readonly property bool lineShown: busyLine || phase === "failed" || (phase === "" && location.length > 0)
    readonly property string actionText: {
        if (phase === "paused" && (status === "install" || status === "update"))
            return Strings.t("resume")
        if (phase === "failed" && (status === "install" || status === "update"))
            return Strings.t("try_again")
        // A removal a host stopped: the same button asks again.
        if (phase === "failed" && failureKind === "in_use" && status === "installed")
            return Strings.t("try_again")
        if (status === "downloading" && phase === "installing")
            return Strings.t("installing")
        // Waiting in line: taken out of it.
        if ((status === "downloading" || status === "removing") && phase === "queued")
            return Strings.t("cancel")
        switch (status) {
        case "install": return Strings.t("install")
        case "update": return Strings.t("update")
        case "downloading": return Strings.t("pause")
        case "installed": return Strings.t("uninstall")
        case "coming_soon": return Strings.t("coming_soon")
        case "refused": return Strings.t("unavailable")
        case "removing": return Strings.t("removing")
        default: return status
        }
    }
    readonly property bool isCurrent: ListView.isCurrentItem
    height: card.height
    required property string category
    // The first row of a category draws its heading in the room the list keeps above it (the same
    // text and metrics as that room), so the heading comes first when read.
    readonly property bool firstOfCategory: index >= 0 && appBridge.catalogue.starts_category(index)
    Text {
        objectName: "heading_" + row.category
        visible: row.firstOfCategory
        width: row.width
        y: -height
        textFormat: Text.PlainText
        topPadding: 14
        bottomPadding: 4
        // A hidden text is left empty, so that it is not laid out: rows are built faster.
        text: row.firstOfCategory ? row.category : ""
        font.pixelSize: 16
        font.bold: true
        color: Theme.text
        elide: Text.ElideRight
        Accessible.role: Accessible.Heading
        Accessible.name: text
        Accessible.ignored: !visible
    }
    // A row whose button cannot act (offline, coming soon) keeps the keyboard itself: a screen
    // reader then reads the item and why, not only the list around it.
    Accessible.role: Accessible.ListItem
    Accessible.name: name
    Accessible.description: action.Accessible.description
    Accessible.ignored: action.enabled
    // A click on one of its buttons makes the row the current one, so the keyboard goes on from there.
    onActiveFocusChanged: if (activeFocus && ListView.view) ListView.view.currentIndex = index

    Rectangle {
        id: card
        objectName: "row_" + row.name
        x: row.isData ? 36 : 0
        width: row.width - x
        height: content.implicitHeight + 24
        radius: 8
        color: hover.hovered ? Theme.cardHover : Theme.card
        border.color: row.activeFocus ? Theme.focus : Theme.border
        border.width: row.activeFocus ? 2 : 1
        HoverHandler { id: hover }

        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 12
            spacing: 12

            ColumnLayout {
                Layout.fillWidth: true
                Layout.minimumWidth: 120
                spacing: 4
                // A long name is cut; the whole of it is in the tooltip and the screen reader's name.
                Text {
                    id: nameText
                    objectName: "name_" + row.name
                    property string toolTipText: row.name
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.name
                    // Names that differ at their end ("… Essentials", "… 2") keep it: cut in the middle.
                    elide: Text.ElideMiddle
                    font.pixelSize: row.isData ? 14 : 16
                    font.bold: true
                    color: Theme.text
                    HoverHandler { id: nameHover }
                    // Shown on hover, and while the row's button has the keyboard, when the name is cut.
                    PlainToolTip {
                        visible: (nameHover.hovered || action.activeFocus) && nameText.truncated
                        text: row.name
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "version_" + row.name
                    property string toolTipText: row.metaText
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: row.metaText
                    font.pixelSize: 13
                    color: row.status === "update" ? Theme.update : Theme.muted
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: Strings.english ? row.description_en : row.description_zh
                    font.pixelSize: 14
                    color: Theme.text
                }
                // What stands in the way of this row, in the program's words; outside text stays plain.
                Text {
                    objectName: "problem_" + row.name
                    visible: row.problem.length > 0
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    text: visible ? Strings.t(row.status === "refused" ? "item_refused" : "not_ours_in_the_way", row.problem) : ""
                    color: Theme.danger
                }
                Text {
                    objectName: "installNote_" + row.name
                    visible: row.installNote.length > 0
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    text: visible ? Strings.t("install_note", row.installNote) : ""
                    color: Theme.muted
                }
                Text {
                    objectName: "hostSees_" + row.name
                    visible: row.hostSees.length > 0
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    text: visible ? Strings.t("host_sees", row.hostSees) : ""
                    color: row.hostSees.startsWith("hosts cannot") ? Theme.danger : Theme.muted
                }
                Text {
                    objectName: "packHint_" + row.name
                    visible: row.pluginMissing
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    text: visible ? Strings.t("pack_without_plugin", row.pluginName) : ""
                    color: Theme.muted
                }
                // One line of fixed height for what the row is doing, or where it is installed.
                // Built the first time the row shows it (most rows never do), then kept, so that
                // its buttons hand the focus on as they hide.
                Loader {
                    id: line
                    property bool built: false
                    Layout.fillWidth: true
                    Layout.preferredHeight: row.lineShown ? 30 : 0
                    visible: row.lineShown
                    active: row.lineShown || built
                    onLoaded: built = true
                    sourceComponent: Item {
                        property alias rollback: rollbackButton
                        RowLayout {
                            anchors.fill: parent
                            spacing: 8
                            visible: row.busyLine
                            // Built while the row is busy, off the GUI thread; gone with the progress.
                            Loader {
                                Layout.preferredWidth: 220
                                Layout.minimumWidth: 60
                                Layout.fillWidth: true
                                Layout.maximumWidth: 220
                                active: row.busyLine
                                asynchronous: true
                                source: "ProgressLine.qml"
                                onLoaded: {
                                    item.objectName = Qt.binding(() => "progress_" + row.name)
                                    // In percent, as a screen reader reads its value.
                                    item.from = 0
                                    item.to = 100
                                    item.value = Qt.binding(() => row.progress * 100)
                                    item.indeterminate = Qt.binding(() => row.phase === "installing" || row.phase === "removing"
                                                                    || row.phase === "waiting" || (row.phase === "queued" && row.downloaded))
                                    item.accessibleName = Qt.binding(() => Strings.t("progress_of", row.name))
                                    // The bytes, speed and time left, renewed every few seconds, not at every byte.
                                    item.accessibleDescription = Qt.binding(() => row.spokenProgress)
                                }
                            }
                            Text {
                                textFormat: Text.PlainText
                                objectName: "percent_" + row.name
                                property string toolTipText: text
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                                color: Theme.muted
                                font.pixelSize: 13
                                text: row.busyLine ? row.details() : ""
                            }
                        }
                        RowLayout {
                            anchors.fill: parent
                            spacing: 8
                            visible: row.phase === "failed"
                            Text {
                                id: failureLine
                                textFormat: Text.PlainText
                                objectName: "failure_" + row.name
                                property string toolTipText: text
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                                color: Theme.danger
                                font.pixelSize: 14
                                text: row.phase === "failed" ? row.failureText() : ""
                                HoverHandler { id: failureHover }
                                PlainToolTip {
                                    visible: failureHover.hovered && failureLine.truncated
                                    text: failureLine.text
                                    delay: 0
                                }
                            }
                        }
                        // Where it is installed and, after an update, the way back: in this line, so
                        // that the row neither grows nor narrows its text when the way back appears.
                        RowLayout {
                            anchors.fill: parent
                            spacing: 8
                            visible: row.phase === "" && row.location.length > 0
                            Text {
                                textFormat: Text.PlainText
                                objectName: "location_" + row.name
                                property string toolTipText: row.location
                                readonly property bool toolTipSaysMore: true
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                verticalAlignment: Text.AlignVCenter
                                elide: Text.ElideMiddle
                                color: Theme.muted
                                font.pixelSize: 12
                                text: row.phase === "" && row.location.length > 0
                                      ? Strings.t("installed_in", appBridge.pluginList.short_path(row.location)) : ""
                                HoverHandler { id: locationHover }
                                PlainToolTip {
                                    visible: locationHover.hovered
                                    text: row.location
                                }
                            }
                            // Back to the version the last update replaced, after a confirmation naming both.
                            KButton {
                                id: rollbackButton
                                objectName: "rollback_" + row.name
                                kind: "flat"
                                visible: row.keptVersion.length > 0 && row.status === "installed" && row.phase === ""
                                Layout.alignment: Qt.AlignVCenter
                                // As high as the line: the row keeps its height when it appears.
                                Layout.preferredHeight: 28
                                activeFocusOnTab: false
                                focusWhenHidden: action
                                text: Strings.t("rollback_to", row.keptVersion)
                                Accessible.name: Strings.t("rollback_name", row.name, row.keptVersion)
                                KeyNavigation.left: action
                                onClicked: row.rollbackRequested(row.name, row.isData, row.installedVersion, row.keptVersion)
                            }
                        }
                    }
                }
            }

            KButton {
                id: action
                objectName: "action_" + row.name
                // The row's one stop: the list hands the focus to it.
                focus: true
                activeFocusOnTab: false
                Layout.preferredWidth: Math.max(110, implicitWidth)
                Layout.alignment: Qt.AlignVCenter
                // Pause is offered only while bytes move, not during the install step.
                enabled: row.status !== "coming_soon" && row.status !== "refused" && !(row.offline && row.needsNetwork)
                         && (row.status !== "removing" || row.phase === "queued")
                         && !(row.status === "downloading" && row.phase === "installing")
                kind: row.status === "update" ? "update" : (row.status === "installed" || row.status === "downloading") ? "plain" : "accent"
                text: row.actionText
                // A screen reader hears which item the button acts on, and the row's state.
                Accessible.name: Strings.t("row_action", row.actionText, row.name)
                // The row's state and what the item is; how far it has got is its progress bar's.
                Accessible.description: [row.statusText(), row.metaText,
                                         row.offline && row.needsNetwork ? Strings.t("offline_cannot_install") : "",
                                         row.installNote.length > 0 ? Strings.t("install_note", row.installNote) : "",
                                         row.hostSees.length > 0 ? Strings.t("host_sees", row.hostSees) : "",
                                         Strings.english ? row.description_en : row.description_zh]
                                        .filter(t => t !== "").join(" · ")
                KeyNavigation.right: dismissButton.visible ? dismissButton : line.item && line.item.rollback.visible ? line.item.rollback : null
                onClicked: {
                    if (row.status === "installed")
                        row.uninstallRequested(row.name, row.isData)
                    else if (row.phase === "queued")
                        appBridge.pluginList.cancel(row.sourceRow)
                    else
                        appBridge.handleAction(row.sourceRow)
                }
            }
            KButton {
                id: dismissButton
                objectName: "dismiss_" + row.name
                kind: "flat"
                // Beside the row's main button, at its height.
                visible: row.phase === "failed"
                Layout.alignment: Qt.AlignVCenter
                activeFocusOnTab: false
                focusWhenHidden: action
                text: Strings.t("dismiss")
                Accessible.name: Strings.t("dismiss_name", row.name)
                Accessible.description: row.failureText()
                KeyNavigation.left: action
                onClicked: {
                    appBridge.pluginList.dismiss(row.sourceRow)
                    action.forceActiveFocus()
                }
            }
        }
    }
}
