import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Item {
    id: page

    function focusFirst() { notesView.forceActiveFocus() }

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
        anchors.topMargin: 16
        anchors.bottomMargin: 12
        // The same left edge as the other pages; release notes read best in a column of moderate
        // width, so the right edge keeps them to 900.
        anchors.leftMargin: Math.max(20, (page.width - 1100) / 2)
        anchors.rightMargin: Math.max(20, page.width - anchors.leftMargin - 900)
        spacing: 14

        Text {
            textFormat: Text.PlainText
            objectName: "announcementVersion"
            text: page.known ? Strings.t("latest_version", page.info.version, page.info.build)
                             : Strings.t("no_announcement_yet")
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 22
            font.bold: true
            color: Theme.text
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "announcementStatus"
            visible: page.known
            text: page.newer ? Strings.t("newer_available", appBridge.currentVersion)
                             : Strings.t("running_latest", appBridge.currentVersion)
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: page.newer ? Theme.update : Theme.success
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // Whether the catalogue shown is the vendor's, checked by its signature.
        Text {
            textFormat: Text.PlainText
            objectName: "catalogueSignature"
            readonly property string state: appBridge.pluginList.signatureState
            visible: state !== ""
            text: state === "old" ? Strings.t("signature_old", appBridge.pluginList.signedAt)
                : appBridge.pluginList.signedAt !== "" ? Strings.t("signature_checked", appBridge.pluginList.signedAt)
                : Strings.t("signature_none_yet")
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: state === "old" ? Theme.update : Theme.muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
        }
        // As tall as the notes, up to the room there is (then they scroll).
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 80
            Layout.maximumHeight: notesText.implicitHeight + 34
            radius: 8
            color: Theme.card
            border.color: notesView.activeFocus ? Theme.focus : Theme.border
            border.width: notesView.activeFocus ? 2 : 1
            ScrollView {
                id: notesView
                anchors.fill: parent
                anchors.margins: 16
                // The notes take the focus on Tab so that the arrow keys and Page keys scroll them;
                // a screen reader then hears what they are and reads them.
                activeFocusOnTab: true
                Accessible.role: Accessible.Document
                Accessible.name: Strings.t("release_notes")
                Accessible.description: notesText.text
                Keys.onUpPressed: ScrollBar.vertical.decrease()
                Keys.onDownPressed: ScrollBar.vertical.increase()
                Text {
                    id: notesText
                    textFormat: Text.PlainText
                    objectName: "releaseNotes"
                    width: notesView.availableWidth
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: (Strings.english ? page.info.description_en : page.info.description_cn) || Strings.t("no_release_notes")
                    color: Theme.text
                }
            }
        }
        KButton {
            objectName: "downloadAppButton"
            kind: "accent"
            // Offered only for a version newer than the running one.
            visible: page.newer && !!page.info.download_url
            text: Strings.t("download_new_version")
            onClicked: appBridge.openUrl(page.info.download_url)
        }
        Item { Layout.fillHeight: true }
    }
}
