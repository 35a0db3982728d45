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
    property string filter: ""

    signal uninstallRequested(int rowIndex, string itemName)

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
                        text: "v" + row.version + "  ·  " + row.size + "  ·  " + (row.price === "$0.00" ? window.tr("免费", "Free") : row.price)
                        color: Theme.muted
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
                RowLayout {
                    visible: row.status === "downloading"
                    spacing: 8
                    ProgressBar {
                        objectName: "progress_" + row.name
                        Layout.preferredWidth: 260
                        from: 0
                        to: 1
                        value: row.progress
                    }
                    Label {
                        textFormat: Text.PlainText
                        objectName: "percent_" + row.name
                        text: Math.round(row.progress * 100) + "%"
                        color: Theme.muted
                    }
                }
            }

            Button {
                id: action
                objectName: "action_" + row.name
                Layout.preferredWidth: 110
                enabled: row.status !== "coming_soon" && row.status !== "refused" && row.status !== "removing"
                text: {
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
