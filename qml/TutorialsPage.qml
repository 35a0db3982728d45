import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Item {
    id: page

    function focusFirst() { grid.forceActiveFocus() }

    // Details that could not be fetched (offline): said once, with a way to try again.
    Rectangle {
        id: unavailable
        objectName: "videosUnavailableBanner"
        visible: appBridge.videoList.unavailableCount > 0
        anchors.top: parent.top
        anchors.topMargin: visible ? 12 : 0
        anchors.left: grid.left
        anchors.right: grid.right
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        height: visible ? 44 : 0
        radius: 6
        color: Theme.banner
        border.color: Theme.bannerBorder
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 6
            AlertText {
                objectName: "videosUnavailableText"
                property string toolTipText: text
                Layout.fillWidth: true
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: 14
                text: Strings.t("videos_unavailable", appBridge.videoList.unavailableCount)
            }
            KButton {
                objectName: "videosRetryButton"
                focusWhenHidden: grid
                text: Strings.t("retry")
                Accessible.name: Strings.t("retry_videos")
                onClicked: appBridge.videoList.fetch_all()
            }
        }
    }

    GridView {
        id: grid
        objectName: "videoGrid"
        anchors.top: unavailable.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        // The cards' edges (8 inside each cell) line up with the other pages' content.
        anchors.leftMargin: Math.max(12, (page.width - 1100) / 2 - 8)
        anchors.rightMargin: Math.max(12, (page.width - 1100) / 2 - 8)
        clip: true
        model: appBridge.videoList
        cellWidth: Math.floor(width / Math.max(1, Math.min(4, Math.floor(width / 300))))
        cellHeight: cellWidth * 9 / 16 + 84
        // Shown whenever there is more than fits, not only on hover.
        ScrollBar.vertical: ScrollBar {
            policy: size > 0 && size < 1.0 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            Accessible.name: Strings.t("scroll_tutorials")
        }
        // One stop on Tab; the arrow keys move between cards, Enter or Space plays the chosen one.
        activeFocusOnTab: true
        keyNavigationEnabled: true
        highlightFollowsCurrentItem: false
        Accessible.role: Accessible.List
        Accessible.name: Strings.t("video_list")
        onCurrentIndexChanged: if (activeFocus) positionViewAtIndex(currentIndex, GridView.Contain)
        // Cards that arrive while the grid has the keyboard: the first is chosen, so Enter and
        // Space act at once.
        onCountChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
        onActiveFocusChanged: {
            if (activeFocus) {
                if (currentIndex < 0 && count > 0)
                    currentIndex = 0
                positionViewAtIndex(currentIndex, GridView.Contain)
            }
        }
        Keys.onReturnPressed: if (currentItem) currentItem.play()
        Keys.onEnterPressed: if (currentItem) currentItem.play()
        Keys.onSpacePressed: if (currentItem) currentItem.play()

        delegate: Item {
            id: cell
            required property int index
            required property string title
            required property string coverUrl
            required property string durationStr
            required property real duration
            required property string author
            required property string videoUrl
            objectName: "videoCell_" + index
            width: grid.cellWidth
            height: grid.cellHeight
            function play() {
                if (cell.videoUrl !== "")
                    appBridge.play_video(cell.videoUrl)
            }
            // An hour or more reads as h:mm:ss ("1:40:05", not the record's "100:05").
            readonly property string shownDuration: {
                if (cell.durationStr === "" || cell.duration < 3600)
                    return cell.durationStr
                const s = Math.floor(cell.duration)
                const pad = n => (n < 10 ? "0" : "") + n
                return Math.floor(s / 3600) + ":" + pad(Math.floor(s % 3600 / 60)) + ":" + pad(s % 60)
            }
            readonly property string shownTitle: cell.title !== "" ? cell.title : Strings.t("video_unavailable")
            Accessible.role: Accessible.Button
            // Each card its own name, the ones without details too.
            Accessible.name: cell.title !== "" ? Strings.t("play_video", cell.title) : Strings.t("video_unavailable_n", cell.index + 1)
            Accessible.description: Strings.t("video_description", cell.author, cell.shownDuration)
            Accessible.onPressAction: cell.play()

            Rectangle {
                objectName: "video_" + cell.index
                anchors.fill: parent
                anchors.margins: 8
                radius: 8
                color: cardHover.hovered ? Theme.cardHover : Theme.card
                border.color: Theme.border
                border.width: 1
                clip: true
                HoverHandler { id: cardHover }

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
                    color: Theme.placeholder
                    Text {
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        anchors.centerIn: parent
                        text: cover.status === Image.Error || cell.coverUrl === "" ? Strings.t("no_cover") : Strings.t("loading_cover")
                        color: Theme.muted
                    }
                }
                Rectangle {
                    anchors.right: cover.right
                    anchors.bottom: cover.bottom
                    anchors.margins: 8
                    visible: cell.durationStr !== ""
                    width: duration.implicitWidth + 10
                    height: duration.implicitHeight + 6
                    radius: 4
                    color: Theme.toast
                    Text {
                        id: duration
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: cell.shownDuration
                        color: Theme.toastText
                        font.pixelSize: 12
                    }
                }
                ColumnLayout {
                    anchors.top: cover.bottom
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.margins: 10
                    spacing: 4
                    Text {
                        id: titleText
                        textFormat: Text.PlainText
                        objectName: "videoTitle_" + cell.index
                        property string toolTipText: text
                        Layout.fillWidth: true
                        text: cell.shownTitle
                        elide: Text.ElideRight
                        font.bold: true
                        font.pixelSize: 14
                        color: Theme.text
                        PlainToolTip {
                            visible: cardHover.hovered && titleText.truncated
                            text: titleText.text
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        property string toolTipText: text
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: cell.author
                        font.pixelSize: 13
                        color: Theme.muted
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: cell.videoUrl !== ""
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        grid.currentIndex = cell.index
                        cell.play()
                    }
                }
                // The focus ring over the cover, not under it.
                Rectangle {
                    objectName: "videoFocusRing_" + cell.index
                    anchors.fill: parent
                    radius: parent.radius
                    color: "transparent"
                    border.width: 3
                    border.color: Theme.focus
                    visible: cell.GridView.isCurrentItem && grid.activeFocus
                }
            }
        }
    }

    Text {
        textFormat: Text.PlainText
        font.pixelSize: 14
        objectName: "noVideos"
        anchors.centerIn: parent
        visible: grid.count === 0
        text: Strings.t("no_tutorials_yet")
        color: Theme.muted
    }
}
