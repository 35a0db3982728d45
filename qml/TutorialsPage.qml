import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Item {
    id: page

    GridView {
        id: grid
        objectName: "videoGrid"
        anchors.fill: parent
        anchors.margins: 20
        clip: true
        model: appBridge.videoList
        cellWidth: Math.max(240, Math.floor(width / Math.max(1, Math.floor(width / 300))))
        cellHeight: cellWidth * 9 / 16 + 84
        ScrollBar.vertical: ScrollBar {}

        delegate: Item {
            id: cell
            required property int index
            required property string title
            required property string coverUrl
            required property string durationStr
            required property string author
            required property string videoUrl
            width: grid.cellWidth
            height: grid.cellHeight

            Rectangle {
                objectName: "video_" + cell.index
                anchors.fill: parent
                anchors.margins: 8
                radius: 8
                color: Theme.card
                border.color: Theme.border
                clip: true

                Image {
                    id: cover
                    objectName: "cover_" + cell.index
                    anchors.top: parent.top
                    anchors.left: parent.left
                    anchors.right: parent.right
                    height: width * 9 / 16
                    source: cell.coverUrl
                    asynchronous: true
                    fillMode: Image.PreserveAspectCrop
                }
                Rectangle {
                    anchors.fill: cover
                    visible: cover.status !== Image.Ready
                    color: "#d9dde6"
                    Label {
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: cover.status === Image.Error || cell.coverUrl === "" ? window.tr("无封面", "No cover") : window.tr("加载中…", "Loading…")
                        color: Theme.muted
                    }
                }
                Label {
                    textFormat: Text.PlainText
                    anchors.right: cover.right
                    anchors.bottom: cover.bottom
                    anchors.margins: 8
                    visible: cell.durationStr !== ""
                    text: cell.durationStr
                    color: "white"
                    padding: 4
                    background: Rectangle { color: "#aa000000"; radius: 4 }
                }
                ColumnLayout {
                    anchors.top: cover.bottom
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.margins: 10
                    spacing: 4
                    Label {
                        textFormat: Text.PlainText
                        objectName: "videoTitle_" + cell.index
                        Layout.fillWidth: true
                        text: cell.title !== "" ? cell.title : window.tr("（无法获取视频信息）", "(video details unavailable)")
                        elide: Text.ElideRight
                        font.bold: true
                        color: Theme.text
                    }
                    Label {
                        textFormat: Text.PlainText
                        text: cell.author
                        color: Theme.muted
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: cell.videoUrl !== ""
                    cursorShape: Qt.PointingHandCursor
                    onClicked: appBridge.play_video(cell.videoUrl)
                }
            }
        }
    }

    Label {
        textFormat: Text.PlainText
        objectName: "noVideos"
        anchors.centerIn: parent
        visible: grid.count === 0
        text: window.tr("暂无教程视频", "No tutorials yet")
        color: Theme.muted
    }
}
