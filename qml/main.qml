import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 1024
    height: 700
    minimumWidth: 820
    minimumHeight: 560
    visible: true
    title: "Kestrio Studio"
    color: Theme.background

    // Chinese by default; the switch in the header turns the interface to English.
    property bool english: false
    function tr(zh, en) { return english ? en : zh }

    header: ToolBar {
        height: 56
        background: Rectangle { color: Theme.header }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 14

            Image {
                source: "../resource/img/app.png"
                sourceSize.width: 32
                sourceSize.height: 32
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
            }
            Label {
                textFormat: Text.PlainText
                text: "Kestrio Studio"
                color: "white"
                font.pixelSize: 18
                font.bold: true
            }
            TabBar {
                id: tabs
                objectName: "pageTabs"
                Layout.leftMargin: 12
                background: Item {}
                // The other pages are built when first shown, not before the first frame.
                onCurrentIndexChanged: {
                    if (currentIndex === 1)
                        tutorials.active = true
                    else if (currentIndex === 2)
                        announcement.active = true
                }
                // Fixed buttons: a changing model would rebuild them and lose the current page.
                PageTab { objectName: "tab0"; text: window.tr("插件目录", "Catalogue") }
                PageTab { objectName: "tab1"; text: window.tr("教程视频", "Tutorials") }
                PageTab {
                    objectName: "tab2"
                    text: window.tr("版本公告", "Announcement")
                    // A newer version of the application is flagged outside its page too.
                    Rectangle {
                        objectName: "newVersionBadge"
                        visible: appBridge.newerVersionAvailable
                        width: 8
                        height: 8
                        radius: 4
                        color: Theme.accent
                        anchors.top: parent.top
                        anchors.right: parent.right
                        anchors.topMargin: 10
                        anchors.rightMargin: 4
                    }
                }
            }
            Item { Layout.fillWidth: true }
            Label {
                textFormat: Text.PlainText
                objectName: "versionLabel"
                text: window.tr("当前版本 v", "Version ") + appBridge.currentVersion
                color: "#aab2c8"
            }
            Button {
                id: logButton
                objectName: "logFolderButton"
                flat: true
                text: window.tr("日志文件夹", "Log folder")
                contentItem: Label {
                    textFormat: Text.PlainText
                    text: logButton.text
                    color: logButton.hovered ? "white" : "#aab2c8"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: appBridge.openLogFolder()
            }
            Button {
                objectName: "languageButton"
                text: window.english ? "中文" : "English"
                onClicked: window.english = !window.english
            }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: tabs.currentIndex

        CataloguePage { objectName: "cataloguePage" }
        Loader {
            id: tutorials
            active: false
            sourceComponent: TutorialsPage { objectName: "tutorialsPage" }
        }
        Loader {
            id: announcement
            active: false
            sourceComponent: AnnouncementPage { objectName: "announcementPage" }
        }
    }
}
