import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    width: 1024
    height: 700
    visible: true
    title: "Kestrio Studio"

    // Filled from the announcement data; refreshed when the window is shown.
    property var announcement: ({})

    function refreshAnnouncement() {
        try {
            announcement = JSON.parse(appBridge.getAnnouncementData())
        } catch (e) {
            announcement = ({})
        }
    }

    Component.onCompleted: refreshAnnouncement()

    // The manifest service refreshes a few seconds after start-up.
    Timer {
        interval: 5000
        running: true
        repeat: false
        onTriggered: window.refreshAnnouncement()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        Label {
            text: "Kestrio Studio"
            font.pixelSize: 28
            font.bold: true
        }
        Label {
            text: "当前版本 v" + appBridge.currentVersion
            opacity: 0.7
        }
        Label {
            text: window.announcement.version
                  ? "最新版本 v" + window.announcement.version + " (build " + window.announcement.build + ")"
                  : "暂无版本公告"
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: window.announcement.description_cn || ""
        }
        Button {
            text: "下载"
            visible: !!window.announcement.download_url
            onClicked: appBridge.openUrl(window.announcement.download_url)
        }
        Item { Layout.fillHeight: true }
    }
}
