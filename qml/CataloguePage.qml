import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Item {
    id: page

    property bool loaded: false
    // Kept by the model as statuses change: the page never walks every row.
    readonly property int updateCount: appBridge.pluginList.updateCount

    // The rows of the running "update all", for its overall progress and its cancel.
    property var updatingRows: []
    property real updateAllProgress: 0
    readonly property bool updatingAll: updatingRows.length > 0

    function updateAll() {
        const rows = appBridge.pluginList.rows_with_status("update")
        updatingRows = rows
        for (let i = 0; i < rows.length; ++i)
            appBridge.handleAction(rows[i])
        followUpdateAll()
    }
    function followUpdateAll() {
        let sum = 0, running = 0
        for (let i = 0; i < updatingRows.length; ++i) {
            sum += appBridge.pluginList.progress_of(updatingRows[i])
            if (appBridge.pluginList.status_of(updatingRows[i]) === "downloading")
                ++running
        }
        updateAllProgress = updatingRows.length > 0 ? sum / updatingRows.length : 0
        if (running === 0)
            updatingRows = []
    }
    // Cancelling pauses what still downloads; those rows then offer to resume.
    function cancelUpdateAll() {
        for (let i = 0; i < updatingRows.length; ++i)
            if (appBridge.pluginList.status_of(updatingRows[i]) === "downloading")
                appBridge.handleAction(updatingRows[i])
        updatingRows = []
    }
    Timer {
        interval: 250
        repeat: true
        running: page.updatingAll
        onTriggered: page.followUpdateAll()
    }

    Connections {
        target: appBridge.pluginList
        function onPluginsLoaded() { page.loaded = true }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            TextField {
                id: search
                objectName: "searchField"
                Layout.preferredWidth: 320
                placeholderText: window.tr("按名称搜索插件和数据包", "Search plug-ins and packs by name")
            }
            Item { Layout.fillWidth: true }
            Label {
                textFormat: Text.PlainText
                objectName: "updateCountLabel"
                color: page.updateCount > 0 ? Theme.update : Theme.muted
                // What is true: checking, updates with their size, nothing installed, or all up to date.
                text: !page.loaded || appBridge.pluginList.loading ? window.tr("正在检查…", "Checking…")
                      : appBridge.pluginList.fromCache ? window.tr("离线", "Offline")
                      : page.updateCount > 0
                      ? window.tr(page.updateCount + " 个可用更新 · " + appBridge.pluginList.updateSizeText,
                                  page.updateCount + (page.updateCount === 1 ? " update · " : " updates · ") + appBridge.pluginList.updateSizeText)
                      : appBridge.pluginList.installedCount === 0 ? window.tr("尚未安装任何内容", "Nothing installed yet")
                      : window.tr("已安装的内容均为最新", "All installed items are up to date")
            }
            Button {
                objectName: "updateAllButton"
                visible: page.updateCount > 0 && !page.updatingAll
                text: window.tr("全部更新（" + page.updateCount + " · " + appBridge.pluginList.updateSizeText + "）",
                                "Update all (" + page.updateCount + " · " + appBridge.pluginList.updateSizeText + ")")
                onClicked: page.updateAll()
            }
            ProgressBar {
                objectName: "updateAllProgress"
                visible: page.updatingAll
                Layout.preferredWidth: 140
                from: 0
                to: 1
                value: page.updateAllProgress
            }
            Button {
                objectName: "cancelUpdateAllButton"
                visible: page.updatingAll
                text: window.tr("取消更新", "Cancel updates")
                onClicked: page.cancelUpdateAll()
            }
            Button {
                id: activityButton
                objectName: "activityButton"
                text: window.tr("活动", "Activity")
                onClicked: activityPanel.open()
            }
        }

        // Offline with a cached catalogue: say so, and offer to try again now.
        Rectangle {
            objectName: "offlineBanner"
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            visible: page.loaded && appBridge.pluginList.fromCache
            radius: 6
            color: "#fff4e5"
            border.color: "#f0c36d"
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 8
                Label {
                    textFormat: Text.PlainText
                    objectName: "offlineText"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    color: Theme.text
                    text: window.tr("离线：显示 " + appBridge.pluginList.cacheTime + " 的目录",
                                    "Offline: showing the catalogue of " + appBridge.pluginList.cacheTime)
                }
                Button {
                    objectName: "retryButton"
                    flat: true
                    enabled: !appBridge.pluginList.loading
                    text: window.tr("重试", "Retry")
                    onClicked: appBridge.pluginList.reload()
                }
            }
        }

        ListView {
            id: list
            objectName: "catalogueList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            model: appBridge.pluginList
            visible: page.loaded && count > 0
            ScrollBar.vertical: ScrollBar {}

            section.property: "category"
            section.delegate: Label {
                textFormat: Text.PlainText
                required property string section
                width: ListView.view ? ListView.view.width : 0
                topPadding: 14
                bottomPadding: 4
                text: section
                font.pixelSize: 16
                font.bold: true
                color: Theme.text
            }

            delegate: CatalogueRow {
                width: list.width
                filter: search.text
                onUninstallRequested: (rowIndex, itemName) => page.askUninstall(rowIndex, itemName)
            }
        }

        BusyIndicator {
            objectName: "loadingIndicator"
            Layout.alignment: Qt.AlignHCenter
            running: !page.loaded
            visible: running
        }
        Label {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            visible: !page.loaded
            text: window.tr("正在加载插件目录…", "Loading the catalogue…")
            color: Theme.muted
        }
        Label {
            textFormat: Text.PlainText
            objectName: "emptyState"
            Layout.alignment: Qt.AlignHCenter
            visible: page.loaded && list.count === 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            Layout.maximumWidth: 640
            text: appBridge.pluginList.loadError.length > 0
                  ? window.tr("无法加载插件目录：" + appBridge.pluginList.loadError + "\n请检查网络连接后重试；恢复联网后会自动刷新。",
                              "The catalogue could not be loaded: " + appBridge.pluginList.loadError + "\nCheck the network connection and try again; it also refreshes by itself once the network is back.")
                  : window.tr("目录暂时为空：服务器上还没有可安装的内容。", "The catalogue is empty for now: the server offers nothing to install yet.")
            color: Theme.muted
        }
        Button {
            objectName: "emptyRetryButton"
            Layout.alignment: Qt.AlignHCenter
            visible: page.loaded && list.count === 0 && appBridge.pluginList.loadError.length > 0
            enabled: !appBridge.pluginList.loading
            text: window.tr("重试", "Retry")
            onClicked: appBridge.pluginList.reload()
        }
        Item { Layout.fillHeight: !list.visible }
    }

    Dialog {
        id: confirm
        objectName: "uninstallDialog"
        property int row: -1
        property string itemName: ""
        property string location: ""
        property bool isData: false
        anchors.centerIn: parent
        // A fixed width: the button box and the title otherwise size each other in a loop.
        width: 440
        modal: true
        focus: true
        title: window.tr("卸载 " + confirm.itemName, "Uninstall " + confirm.itemName)
        // The safe choice has the focus: Enter or Space never removes anything by accident.
        onOpened: cancelButton.forceActiveFocus()
        Label {
            textFormat: Text.PlainText
            objectName: "uninstallText"
            width: parent.width
            wrapMode: Text.WordWrap
            text: (confirm.location.length > 0
                   ? window.tr("将删除：" + confirm.location, "This removes: " + confirm.location)
                   : window.tr("将删除 " + confirm.itemName + "。", "This removes " + confirm.itemName + "."))
                  + "\n" + (confirm.isData
                   ? window.tr("只删除本程序安装的文件；文件夹中你自己的文件会保留。", "Only the files Kestrio Studio installed are removed; your own files in that folder stay.")
                   : window.tr("它的数据包（预设等）不会被删除。", "Its data packs (presets and other content) are not removed."))
        }
        footer: DialogButtonBox {
            Button {
                id: cancelButton
                objectName: "cancelUninstallButton"
                text: window.tr("取消", "Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                id: removeButton
                objectName: "confirmUninstallButton"
                text: window.tr("卸载", "Uninstall")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                // Styled as what it is: it deletes.
                contentItem: Label {
                    textFormat: Text.PlainText
                    text: removeButton.text
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 100
                    implicitHeight: 36
                    radius: 4
                    color: removeButton.down ? "#8c1d18" : (removeButton.hovered ? "#9f221c" : "#b3261e")
                }
            }
        }
        onAccepted: {
            removed.itemName = confirm.itemName
            removed.row = confirm.row
            appBridge.handleAction(row)
        }
    }

    // A short confirmation once the removal has really ended.
    QtObject {
        id: removed
        property string itemName: ""
        property int row: -1
    }
    Connections {
        target: appBridge.pluginList
        function onUninstallFinished(index, ok) {
            if (index !== removed.row)
                return
            toastText.text = ok ? window.tr("已卸载 " + removed.itemName, removed.itemName + " was uninstalled")
                                : window.tr("无法卸载 " + removed.itemName + "，详情见日志", removed.itemName + " could not be uninstalled; the log has the details")
            toast.visible = true
            toastTimer.restart()
            removed.row = -1
        }
    }
    Rectangle {
        id: toast
        objectName: "uninstallToast"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: toastText.implicitWidth + 32
        height: 40
        radius: 20
        color: "#1f2433"
        Label {
            id: toastText
            objectName: "uninstallToastText"
            textFormat: Text.PlainText
            anchors.centerIn: parent
            color: "white"
        }
        Timer {
            id: toastTimer
            interval: 4000
            onTriggered: toast.visible = false
        }
    }

    // The running and recent operations with their outcome and time; a failure's details can be copied.
    Popup {
        id: activityPanel
        objectName: "activityPanel"
        x: parent.width - width - 20
        y: 70
        width: Math.min(520, parent.width - 40)
        height: Math.min(420, parent.height - 90)
        modal: false
        focus: true
        property var operations: []
        onOpened: operations = appBridge.pluginList.recent_operations()
        Connections {
            target: appBridge.pluginList
            function onOperationsChanged() { if (activityPanel.opened) activityPanel.operations = appBridge.pluginList.recent_operations() }
        }
        background: Rectangle { color: Theme.card; border.color: Theme.border; radius: 8 }
        ColumnLayout {
            anchors.fill: parent
            spacing: 6
            Label {
                textFormat: Text.PlainText
                text: window.tr("活动", "Activity")
                font.bold: true
                color: Theme.text
            }
            Label {
                textFormat: Text.PlainText
                visible: activityPanel.operations.length === 0
                text: window.tr("还没有任何操作。", "Nothing done yet.")
                color: Theme.muted
            }
            ListView {
                objectName: "activityList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 4
                model: activityPanel.operations
                delegate: RowLayout {
                    required property var modelData
                    required property int index
                    width: ListView.view ? ListView.view.width : 0
                    spacing: 8
                    Label {
                        textFormat: Text.PlainText
                        objectName: "operation_" + index
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        color: modelData.outcome === "failed" ? "#b3261e" : Theme.text
                        text: modelData.time + "  " + modelData.name + "  " + page.actionText(modelData.action) + "  "
                              + page.outcomeText(modelData.outcome)
                    }
                    Button {
                        objectName: "copyDetails_" + index
                        visible: modelData.outcome === "failed"
                        flat: true
                        text: window.tr("复制详情", "Copy details")
                        onClicked: {
                            clipboard.text = modelData.time + " " + modelData.name + " " + modelData.action + " failed: " + modelData.detail
                            clipboard.selectAll()
                            clipboard.copy()
                        }
                    }
                }
            }
        }
        // The way to the clipboard from QML.
        TextEdit { id: clipboard; visible: false; textFormat: TextEdit.PlainText }
    }
    function actionText(action) {
        switch (action) {
        case "install": return window.tr("安装", "install")
        case "update": return window.tr("更新", "update")
        case "uninstall": return window.tr("卸载", "uninstall")
        default: return action
        }
    }
    function outcomeText(outcome) {
        switch (outcome) {
        case "running": return window.tr("进行中", "running")
        case "installed": return window.tr("已完成", "done")
        case "removed": return window.tr("已卸载", "removed")
        case "paused": return window.tr("已暂停", "paused")
        case "failed": return window.tr("失败", "failed")
        default: return outcome
        }
    }

    function askUninstall(row, name) {
        confirm.row = row
        confirm.itemName = name
        confirm.location = appBridge.pluginList.location_of(row)
        confirm.isData = appBridge.pluginList.item_is_data(row)
        confirm.open()
    }
}
