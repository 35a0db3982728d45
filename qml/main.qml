import QtQuick

// The window and its header are QtQuick's own items: no control is built before the first frame;
// the pages that use them are built after it.
Window {
    id: window
    objectName: "mainWindow"
    width: 1024
    height: 700
    // Fits a 1366x768 screen at 1x and a 1600x1000 screen at 2x (800x500 less the system's bars).
    minimumWidth: 720
    minimumHeight: 440
    visible: true
    title: "Kestrio Studio"
    color: Theme.background
    // The stock controls of the pages (progress bars, scroll bars, tooltips, the busy indicator)
    // draw with the theme's colours too.
    palette.window: Theme.background
    palette.windowText: Theme.text
    palette.base: Theme.field
    palette.text: Theme.text
    palette.button: Theme.buttons.plain.rest
    palette.buttonText: Theme.buttons.plain.text
    palette.highlight: Theme.focus
    palette.highlightedText: Theme.buttons.update.text
    palette.dark: Theme.update
    palette.mid: Theme.muted
    palette.midlight: Theme.placeholder
    palette.light: Theme.card
    palette.toolTipBase: Theme.toast
    palette.toolTipText: Theme.toastText
    palette.placeholderText: Theme.muted

    // The language and the theme are the bridge's, remembered across starts (Strings and Theme
    // follow them).
    readonly property bool english: Strings.english

    // The catalogue page's type (with the controls it uses) is compiled on Qt's loader thread while
    // the first frame is drawn; the page is built from it once the window is on screen.
    property Component cataloguePageType: null
    Component.onCompleted: cataloguePageType = Qt.createComponent("CataloguePage.qml", Component.Asynchronous, window)

    // Closing while a download, an install or a removal runs asks first (built on first use).
    property bool quitConfirmed: false
    onClosing: (close) => {
        if (window.quitConfirmed || !appBridge.pluginList.busy())
            return
        close.accepted = false
        quitPrompt.active = true
        quitPrompt.item.open()
    }
    // From its own file, so its type is not even loaded at start.
    Loader {
        id: quitPrompt
        active: false
        source: "QuitDialog.qml"
    }
    Connections {
        target: appBridge.pluginList
        function onReadyToQuit() {
            window.quitConfirmed = true
            window.close()
        }
    }

    // A page shown by its shortcut takes the keyboard: nothing on a hidden page can be acted on.
    function showPage(index) {
        tabs.currentIndex = index
        if (index === 0)
            catalogue.focusList()
        else if (index === 1 && tutorials.item)
            tutorials.item.focusFirst()
        else if (index === 2 && announcement.item)
            announcement.item.focusFirst()
    }
    Shortcut {
        sequences: [StandardKey.Find]
        onActivated: {
            window.showPage(0)
            catalogue.focusSearch()
        }
    }
    // Reads the catalogue again now; rows under running operations stay as they are.
    Shortcut {
        sequences: [StandardKey.Refresh, "Ctrl+R"]
        onActivated: appBridge.pluginList.reload()
    }
    Shortcut { sequence: "Ctrl+1"; onActivated: window.showPage(0) }
    Shortcut { sequence: "Ctrl+2"; onActivated: window.showPage(1) }
    Shortcut { sequence: "Ctrl+3"; onActivated: window.showPage(2) }

    Rectangle {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 56
        color: Theme.header
        Accessible.role: Accessible.ToolBar
        Accessible.name: "Kestrio Studio"

        // On a wide window the header's content lines up with the page's, centred as it is.
        Row {
            anchors.left: parent.left
            anchors.leftMargin: Math.max(16, (window.width - 1100) / 2)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            Image {
                anchors.verticalCenter: parent.verticalCenter
                // Read as PNG by the bridge's provider, with no image-format plug-in probed.
                source: "image://png/" + Qt.resolvedUrl("../resource/img/app-64.png")
                sourceSize.width: 32
                sourceSize.height: 32
                width: 32
                height: 32
                Accessible.ignored: true
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                objectName: "appTitle"
                // Room goes to the tabs and buttons first on a narrow window.
                visible: window.width >= 1000
                text: "Kestrio Studio"
                color: Theme.headerText
                font.pixelSize: 18
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 8; height: 1 }
            Row {
                id: tabs
                objectName: "pageTabs"
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: Accessible.PageTabList
                Accessible.name: Strings.t("pages")
                property int currentIndex: 0
                function tabAt(i) { return i === 0 ? tab0 : i === 1 ? tab1 : i === 2 ? tab2 : null }
                // The other pages are built when first shown, not before the first frame.
                onCurrentIndexChanged: {
                    if (currentIndex === 1)
                        tutorials.active = true
                    else if (currentIndex === 2)
                        announcement.active = true
                }
                // Fixed tabs: a changing model would rebuild them and lose the current page.
                PageTab { id: tab0; objectName: "tab0"; index: 0; text: Strings.t("catalogue"); description: Strings.t("shortcut_page", 1) }
                PageTab { id: tab1; objectName: "tab1"; index: 1; text: Strings.t("tutorials"); description: Strings.t("shortcut_page", 2) }
                PageTab {
                    id: tab2
                    objectName: "tab2"
                    index: 2
                    text: Strings.t("announcement")
                    description: (appBridge.newerVersionAvailable ? Strings.t("new_version_badge") + " · " : "") + Strings.t("shortcut_page", 3)
                    // A newer version of the application is flagged outside its page too.
                    Rectangle {
                        objectName: "newVersionBadge"
                        visible: appBridge.newerVersionAvailable
                        width: 8
                        height: 8
                        radius: 4
                        color: Theme.buttons.accent.rest
                        border.color: Theme.headerText
                        anchors.top: parent.top
                        anchors.right: parent.right
                        anchors.topMargin: 6
                        anchors.rightMargin: 2
                    }
                }
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: Math.max(12, (window.width - 1100) / 2)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            Text {
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                objectName: "versionLabel"
                visible: window.width >= 900
                text: Strings.t("current_version", appBridge.currentVersion)
                color: Theme.headerMuted
                font.pixelSize: 13
            }
            KButton {
                kind: "header"
                objectName: "themeButton"
                anchors.verticalCenter: parent.verticalCenter
                readonly property var order: ["system", "light", "dark"]
                text: Strings.t("theme_button", Strings.t("theme_" + appBridge.theme))
                Accessible.description: Strings.t("theme_description")
                onClicked: appBridge.theme = order[(order.indexOf(appBridge.theme) + 1) % order.length]
            }
            KButton {
                kind: "header"
                objectName: "languageButton"
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.t("language_button")
                Accessible.description: Strings.t("language_description")
                onClicked: appBridge.language = window.english ? "zh" : "en"
            }
        }
    }

    // The page shown is the current tab's.
    Item {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom

        // A hidden page is disabled: it loses the focus and takes no key, whatever had it before.
        // Built once the window is on screen and the page's type is compiled, beside the
        // catalogue's load: the first frame shows the window without waiting for the page. A type
        // that failed to compile is built all the same, so that its errors are told.
        Loader {
            id: catalogue
            anchors.fill: parent
            visible: tabs.currentIndex === 0
            enabled: visible
            active: appBridge.windowShown && window.cataloguePageType !== null
                    && (window.cataloguePageType.status === Component.Ready || window.cataloguePageType.status === Component.Error)
            sourceComponent: window.cataloguePageType
            onLoaded: item.objectName = "cataloguePage"
            function focusList() { if (item) item.focusList() }
            function focusSearch() { if (item) item.focusSearch() }
        }
        // The other pages come from their own files when first shown: not even their types are
        // loaded before the first frame.
        Loader {
            id: tutorials
            anchors.fill: parent
            visible: tabs.currentIndex === 1
            enabled: visible
            active: false
            source: "TutorialsPage.qml"
            onLoaded: item.objectName = "tutorialsPage"
        }
        Loader {
            id: announcement
            anchors.fill: parent
            visible: tabs.currentIndex === 2
            enabled: visible
            active: false
            source: "AnnouncementPage.qml"
            onLoaded: item.objectName = "announcementPage"
        }
    }
}
