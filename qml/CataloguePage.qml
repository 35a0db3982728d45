import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Item {
    id: page

    property bool loaded: false
    // Kept by the model as statuses change: the page never walks every row.
    readonly property int updateCount: appBridge.pluginList.updateCount

    function updateAll() {
        const rows = appBridge.pluginList.rows_with_status("update")
        for (let i = 0; i < rows.length; ++i)
            appBridge.handleAction(rows[i])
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
                text: !page.loaded ? window.tr("正在检查…", "Checking…")
                      : page.updateCount > 0
                      ? window.tr(page.updateCount + " 个可用更新 · " + appBridge.pluginList.updateSizeText,
                                  page.updateCount + (page.updateCount === 1 ? " update · " : " updates · ") + appBridge.pluginList.updateSizeText)
                      : appBridge.pluginList.installedCount === 0 ? window.tr("尚未安装任何内容", "Nothing installed yet")
                      : window.tr("已安装的内容均为最新", "All installed items are up to date")
            }
            Button {
                objectName: "updateAllButton"
                visible: page.updateCount > 0
                text: window.tr("全部更新", "Update all")
                onClicked: page.updateAll()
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
            Layout.fillHeight: !list.visible
            visible: page.loaded && list.count === 0
            horizontalAlignment: Text.AlignHCenter
            text: window.tr("无法加载插件目录，也没有可用的缓存。\n请检查网络连接，然后重新启动 Kestrio Studio。",
                            "The catalogue could not be loaded and no cached copy exists.\nCheck the network connection, then start Kestrio Studio again.")
            color: Theme.muted
        }
    }

    Dialog {
        id: confirm
        objectName: "uninstallDialog"
        property int row: -1
        property string itemName: ""
        anchors.centerIn: parent
        // A fixed width: the button box and the title otherwise size each other in a loop.
        width: 380
        modal: true
        title: window.tr("确认卸载", "Uninstall")
        Label {
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.WordWrap
            text: window.tr("确定要卸载 " + confirm.itemName + " 吗？", "Uninstall " + confirm.itemName + "?")
        }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmUninstallButton"
                text: window.tr("卸载", "Uninstall")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                objectName: "cancelUninstallButton"
                text: window.tr("取消", "Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: appBridge.handleAction(row)
    }

    function askUninstall(row, name) {
        confirm.row = row
        confirm.itemName = name
        confirm.open()
    }
}
