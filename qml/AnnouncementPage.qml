import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Item {
    id: page

    property var info: ({})

    function refresh() {
        try {
            info = JSON.parse(appBridge.getAnnouncementData())
        } catch (e) {
            info = ({})
        }
    }

    // Numeric, part by part; a missing part counts as 0.
    function compareVersions(a, b) {
        const pa = String(a).split(".")
        const pb = String(b).split(".")
        for (let i = 0; i < Math.max(pa.length, pb.length); ++i) {
            const x = parseInt(pa[i] || "0", 10) || 0
            const y = parseInt(pb[i] || "0", 10) || 0
            if (x !== y)
                return x < y ? -1 : 1
        }
        return 0
    }

    readonly property bool known: !!info.version
    readonly property bool newer: known && compareVersions(info.version, appBridge.currentVersion) > 0

    onVisibleChanged: if (visible) refresh()
    // The manifest service refreshes a few seconds after start-up.
    Timer {
        interval: 4000
        running: page.visible
        repeat: true
        onTriggered: page.refresh()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 14

        Label {
            textFormat: Text.PlainText
            objectName: "announcementVersion"
            text: page.known ? window.tr("最新版本 v", "Latest version v") + page.info.version + "  (build " + page.info.build + ")"
                             : window.tr("暂无版本公告", "No announcement yet")
            font.pixelSize: 22
            font.bold: true
            color: Theme.text
        }
        Label {
            textFormat: Text.PlainText
            objectName: "announcementStatus"
            visible: page.known
            text: page.newer ? window.tr("有新版本可用，当前版本 v", "A newer version is available; you run v") + appBridge.currentVersion
                             : window.tr("当前已是最新版本 v", "You run the latest version, v") + appBridge.currentVersion
            color: page.newer ? Theme.update : Theme.success
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: Theme.card
            border.color: Theme.border
            ScrollView {
                anchors.fill: parent
                anchors.margins: 16
                Label {
                    textFormat: Text.PlainText
                    objectName: "releaseNotes"
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: (window.english ? page.info.description_en : page.info.description_cn) || window.tr("（没有发布说明）", "(no release notes)")
                    color: Theme.text
                }
            }
        }
        Button {
            objectName: "downloadAppButton"
            // Offered only for a version newer than the running one.
            visible: page.newer && !!page.info.download_url
            text: window.tr("下载新版本", "Download")
            onClicked: appBridge.openUrl(page.info.download_url)
        }
    }
}
