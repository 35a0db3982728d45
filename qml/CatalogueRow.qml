import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One catalogue row: a plug-in, or a data pack indented under its plug-in.
Item {
    id: row

    required property int index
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
        function onActivityChanged(changed) { if (changed === row.index) row.activityTick++ }
    }
    readonly property var activity: activityTick, status, progress, appBridge.pluginList.activity_of(index)
    readonly property string phase: activity.phase
    readonly property real bytesDone: activity.bytesDone
    readonly property real bytesTotal: activity.bytesTotal
    readonly property real speed: activity.speed
    readonly property real secondsLeft: activity.secondsLeft
    readonly property string failure: activity.failure
    readonly property string failureKind: activity.failureKind
    // Asked again whenever the status changes (an install or removal moves them).
    readonly property string installedVersion: status, appBridge.pluginList.installed_version_of(index)
    readonly property string location: status, appBridge.pluginList.location_of(index)
    property string filter: ""

    signal uninstallRequested(int rowIndex, string itemName)

    function sizeText(bytes) {
        if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(1) + " GB"
        if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + " MB"
        if (bytes >= 1024) return (bytes / 1024).toFixed(1) + " KB"
        return Math.round(bytes) + " B"
    }
    function timeText(seconds) {
        const s = Math.ceil(seconds)
        return s >= 60 ? Math.floor(s / 60) + window.tr(" 分 ", " min ") + (s % 60) + window.tr(" 秒", " s") : s + window.tr(" 秒", " s")
    }
    // "45%  12.3 MB / 27.0 MB  5.1 MB/s  3 s left", or what the row is doing.
    function details() {
        if (phase === "installing") return window.tr("正在安装…", "Installing…")
        if (phase === "removing") return window.tr("正在卸载…", "Removing…")
        let t = Math.round(progress * 100) + "%"
        if (bytesTotal > 0) t += "  " + sizeText(bytesDone) + " / " + sizeText(bytesTotal)
        if (phase === "paused") return window.tr("已暂停  ", "Paused  ") + t
        if (speed > 1) {
            t += "  " + sizeText(speed) + "/s"
            if (secondsLeft >= 0) t += window.tr("  剩余 ", "  ") + timeText(secondsLeft) + window.tr("", " left")
        } else if (bytesDone > 0) {
            t += window.tr("  等待数据…", "  waiting for data…")
        }
        return t
    }
    function failureText() {
        switch (failureKind) {
        case "not_found": return window.tr("下载地址已失效（404）。请稍后重试或联系我们。", "The download is no longer there (404). Try again later or contact us.")
        case "server": return window.tr("服务器出错（" + failure + "）。请稍后重试。", "The server had a problem (" + failure + "). Try again later.")
        case "offline": return window.tr("无法连接网络。请检查网络后重试。", "No connection. Check the network, then try again.")
        case "stalled": return window.tr("下载停滞。重试会从中断处继续。", "The download stalled. Try again: it goes on where it stopped.")
        case "no_space": return window.tr("磁盘空间不足。请腾出空间后重试。", "Not enough disk space. Free some space, then try again.")
        case "damaged": return window.tr("下载的文件已损坏（校验失败），已删除。请重试。", "The downloaded archive was damaged (checksum) and was deleted. Try again.")
        case "refused": return window.tr("目标位置不可用：", "The target cannot be used: ") + failure
        case "permission": return window.tr("没有写入权限：", "No permission to write: ") + failure
        case "install_failed": return window.tr("安装失败，详情见日志。", "The install failed; the log has the details.")
        default: return window.tr("失败：", "Failed: ") + failure
        }
    }

    readonly property bool matches: filter.length === 0 || name.toLowerCase().indexOf(filter.toLowerCase()) >= 0
    visible: matches
    height: matches ? card.height : 0

    Rectangle {
        id: card
        objectName: "row_" + row.name
        x: row.isData ? 36 : 0
        width: row.width - x
        height: content.implicitHeight + 24
        radius: 8
        color: Theme.card
        border.color: Theme.border

        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 12
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    spacing: 8
                    Label {
                        textFormat: Text.PlainText
                        text: row.name
                        font.pixelSize: row.isData ? 14 : 16
                        font.bold: true
                        color: Theme.text
                    }
                    Label {
                        textFormat: Text.PlainText
                        objectName: "version_" + row.name
                        text: (row.status === "update" ? row.installedVersion + " → " + row.version
                               : row.status === "installed" ? "v" + row.installedVersion : "v" + row.version)
                              + "  ·  " + row.size + "  ·  " + (row.price === "$0.00" ? window.tr("免费", "Free") : row.price)
                        color: row.status === "update" ? Theme.update : Theme.muted
                    }
                    Label {
                        textFormat: Text.PlainText
                        visible: row.isData
                        text: window.tr("数据包", "Data pack")
                        color: Theme.muted
                        font.italic: true
                    }
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: window.english ? row.description_en : row.description_zh
                    color: Theme.text
                }
                // What stands in the way of this row, in the program's words; outside text stays plain.
                Label {
                    objectName: "problem_" + row.name
                    visible: row.problem.length > 0
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    textFormat: Text.PlainText
                    text: (row.status === "refused" ? window.tr("无法使用此条目：", "This item cannot be used: ")
                                                   : window.tr("已有不是由本程序安装的内容：", "Something not installed by Kestrio Studio is in the way: "))
                          + row.problem
                    color: "#b3261e"
                }
                // One line of fixed height for what the row is doing, so rows never change height.
                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 24
                    RowLayout {
                        anchors.fill: parent
                        spacing: 8
                        visible: row.phase === "downloading" || row.phase === "installing" || row.phase === "paused"
                                 || row.phase === "removing"
                        ProgressBar {
                            objectName: "progress_" + row.name
                            Layout.preferredWidth: 220
                            from: 0
                            to: 1
                            value: row.progress
                            indeterminate: row.phase === "installing" || row.phase === "removing"
                        }
                        Label {
                            textFormat: Text.PlainText
                            objectName: "percent_" + row.name
                            Layout.fillWidth: true
                            elide: Text.ElideRight
                            color: Theme.muted
                            text: row.details()
                        }
                    }
                    RowLayout {
                        anchors.fill: parent
                        spacing: 8
                        visible: row.phase === "failed"
                        Label {
                            textFormat: Text.PlainText
                            objectName: "failure_" + row.name
                            Layout.fillWidth: true
                            elide: Text.ElideRight
                            color: "#b3261e"
                            text: row.failureText()
                        }
                        Button {
                            objectName: "dismiss_" + row.name
                            flat: true
                            text: window.tr("知道了", "Dismiss")
                            onClicked: appBridge.pluginList.dismiss(row.index)
                        }
                    }
                    Label {
                        textFormat: Text.PlainText
                        objectName: "location_" + row.name
                        anchors.fill: parent
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideMiddle
                        visible: row.phase === "" && row.location.length > 0
                        color: Theme.muted
                        font.pixelSize: 12
                        text: window.tr("安装位置：", "Installed in ") + row.location
                    }
                }
            }

            Button {
                id: action
                objectName: "action_" + row.name
                Layout.preferredWidth: 110
                // Pause is offered only while bytes move, not during the install step.
                enabled: row.status !== "coming_soon" && row.status !== "refused" && row.status !== "removing"
                         && !(row.status === "downloading" && row.phase === "installing")
                text: {
                    if (row.phase === "paused" && (row.status === "install" || row.status === "update"))
                        return window.tr("继续", "Resume")
                    if (row.phase === "failed" && (row.status === "install" || row.status === "update"))
                        return window.tr("重试", "Try again")
                    if (row.status === "downloading" && row.phase === "installing")
                        return window.tr("正在安装…", "Installing…")
                    switch (row.status) {
                    case "install": return window.tr("安装", "Install")
                    case "update": return window.tr("更新", "Update")
                    case "downloading": return window.tr("暂停", "Pause")
                    case "installed": return window.tr("卸载", "Uninstall")
                    case "coming_soon": return window.tr("即将推出", "Coming soon")
                    case "refused": return window.tr("不可用", "Unavailable")
                    case "removing": return window.tr("正在卸载…", "Removing…")
                    default: return row.status
                    }
                }
                palette.button: row.status === "update" ? Theme.update : (row.status === "installed" ? "#e9ebf0" : Theme.accent)
                palette.buttonText: row.status === "installed" ? Theme.text : "white"
                onClicked: {
                    if (row.status === "installed")
                        row.uninstallRequested(row.index, row.name)
                    else
                        appBridge.handleAction(row.index)
                }
            }
        }
    }
}
