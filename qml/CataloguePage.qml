import QtQuick
import QtQuick.Layouts

Item {
    id: page

    // The page may be built before or after the catalogue's first load.
    readonly property bool loaded: appBridge.pluginList.loaded
    // Kept by the model as statuses change: the page never walks every row.
    readonly property int updateCount: appBridge.pluginList.updateCount

    // "Update all" is one group of operations in the model: its count, progress and current item.
    readonly property bool updatingAll: appBridge.pluginList.updatingAll
    function updateAll() { appBridge.pluginList.update_all() }
    // What has not begun to install is cancelled; installs under way finish.
    function cancelUpdateAll() { appBridge.pluginList.cancel_update_all() }

    // The list takes the keyboard once the rows are in, unless the user already put it somewhere
    // (the window, the page's own slot and the loading indicator are nowhere).
    onLoadedChanged: if (loaded) takeKeyboardAtStart()
    Component.onCompleted: {
        if (loaded)
            takeKeyboardAtStart()
        if (appBridge.catalogueShown)
            attachScrollBar()
    }
    // The list's scroll bar comes once its first rows are on screen, so that they are drawn
    // sooner: its type, with the controls it needs, is compiled off the GUI thread then.
    readonly property bool rowsShown: appBridge.catalogueShown
    onRowsShownChanged: if (rowsShown) attachScrollBar()
    property Component scrollBarType: null
    function attachScrollBar() {
        if (scrollBarType)
            return
        scrollBarType = Qt.createComponent("CatalogueScrollBar.qml", Component.Asynchronous, page)
        const attach = () => {
            if (scrollBarType.status === Component.Ready)
                scrollBarType.createObject(list, { target: list })
            else if (scrollBarType.status === Component.Error)
                console.warn(scrollBarType.errorString())
        }
        if (scrollBarType.status === Component.Loading)
            scrollBarType.statusChanged.connect(attach)
        else
            attach()
    }
    function takeKeyboardAtStart() {
        Qt.callLater(() => {
            const f = page.Window.activeFocusItem
            if (page.enabled && (!f || f === page.Window.contentItem || f === page.parent || f === page || f === loadingIndicator))
                list.forceActiveFocus()
        })
    }

    function focusSearch() {
        search.forceActiveFocus()
        search.selectAll()
    }
    function focusList() { list.forceActiveFocus() }
    function clearSearch() {
        search.text = ""
        list.forceActiveFocus()
    }
    readonly property bool searching: search.text.trim().length > 0

    // The activity panel, while open, sits beside the rows where the window is wide enough: the
    // content makes room for it. On a narrow window it is raised over the list, inside its bounds.
    readonly property bool activityOpen: activityLoader.item !== null && activityLoader.item.visible
    readonly property bool activityDocked: width >= 960
    readonly property real activityWidth: Math.min(420, Math.round((width - 40) * 0.38))
    readonly property real listTop: content.y + list.y
    readonly property real listBottom: content.y + list.y + list.height

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.topMargin: 16
        anchors.bottomMargin: 12
        // On a wide window the rows stay readable: a name and its button are never far apart.
        anchors.leftMargin: Math.max(20, (page.width - 1100) / 2)
        anchors.rightMargin: page.activityOpen && page.activityDocked
                             ? Math.max(page.activityWidth + 36, (page.width - 1100) / 2)
                             : Math.max(20, (page.width - 1100) / 2)
        spacing: 12

        // Search and the catalogue's state; the state and its buttons wrap under the field when narrow.
        Flow {
            Layout.fillWidth: true
            spacing: 12
            // A plain text input in a frame: a page that shows rows at once has no control to load.
            TextInput {
                id: search
                objectName: "searchField"
                width: Math.min(360, parent.width)
                height: 34
                leftPadding: 10
                rightPadding: 10
                verticalAlignment: TextInput.AlignVCenter
                clip: true
                color: Theme.text
                selectByMouse: true
                font.pixelSize: 14
                activeFocusOnTab: true
                Accessible.role: Accessible.EditableText
                Accessible.name: Strings.t("search_name")
                Accessible.description: Strings.t("search_placeholder")
                Rectangle {
                    anchors.fill: parent
                    z: -1
                    radius: 5
                    color: Theme.field
                    border.width: search.activeFocus ? 2 : 1
                    border.color: search.activeFocus ? Theme.focus : Theme.edge
                }
                Text {
                    objectName: "searchPlaceholder"
                    anchors.fill: parent
                    leftPadding: search.leftPadding
                    rightPadding: search.rightPadding
                    verticalAlignment: Text.AlignVCenter
                    textFormat: Text.PlainText
                    text: Strings.t("search_placeholder")
                    visible: search.text.length === 0 && search.preeditText.length === 0
                    color: Theme.muted
                    font: search.font
                    elide: Text.ElideRight
                }
                onTextChanged: appBridge.catalogue.query = text
                // Esc clears the search; a second Esc goes on to whatever else listens for it.
                Keys.onEscapePressed: event => {
                    event.accepted = text.length > 0
                    text = ""
                }
                Keys.onDownPressed: list.forceActiveFocus()
                Keys.onReturnPressed: list.forceActiveFocus()
                Keys.onEnterPressed: list.forceActiveFocus()
            }
            // How many rows the search keeps, shown and read while searching.
            Text {
                textFormat: Text.PlainText
                objectName: "searchCount"
                visible: page.searching && page.loaded
                height: 34
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 14
                color: Theme.muted
                text: Strings.t(list.count === 1 ? "one_result" : "n_results", list.count)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: !visible
            }
            Text {
                textFormat: Text.PlainText
                objectName: "updateCountLabel"
                height: 34
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 14
                color: page.updateCount > 0 || page.updatingAll ? Theme.update : Theme.muted
                // What is true: checking, updating, updates with their size, nothing installed, or all
                // up to date.
                text: page.updatingAll
                      ? (appBridge.pluginList.updateAllCurrent.length > 0
                         ? Strings.t("updating_item", Math.min(appBridge.pluginList.updateAllEnded + 1, appBridge.pluginList.updateAllCount),
                                     appBridge.pluginList.updateAllCount, appBridge.pluginList.updateAllCurrent)
                         : Strings.t("updating_items", appBridge.pluginList.updateAllEnded, appBridge.pluginList.updateAllCount,
                                     appBridge.pluginList.updateAllSizeText))
                      : appBridge.pluginList.runningCount > 1 ? Strings.t("working_on_n", appBridge.pluginList.runningCount)
                      : appBridge.pluginList.runningCount === 1 ? Strings.t("working_on", appBridge.pluginList.runningName)
                      : !page.loaded || appBridge.pluginList.loading ? Strings.t("checking")
                      : appBridge.pluginList.fromCache ? Strings.t("offline")
                      : page.updateCount > 0
                      ? Strings.t(page.updateCount === 1 ? "one_update" : "n_updates", page.updateCount, appBridge.pluginList.updateSizeText)
                      : appBridge.pluginList.installedCount === 0 ? Strings.t("nothing_installed_yet")
                      : Strings.t("all_up_to_date")
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            KButton {
                objectName: "updateAllButton"
                kind: "update"
                focusWhenHidden: cancelUpdateAll.visible ? cancelUpdateAll : list
                // Offline every update would fail: as each row's Update, it waits for the network.
                enabled: !appBridge.pluginList.fromCache
                visible: page.updateCount > 0 && !page.updatingAll
                text: Strings.t("update_all", page.updateCount, appBridge.pluginList.updateSizeText)
                // It hides while the update runs: the keyboard moves on to the button that cancels it.
                onClicked: {
                    const hadFocus = activeFocus
                    page.updateAll()
                    if (hadFocus)
                        Qt.callLater(() => cancelUpdateAll.visible ? cancelUpdateAll.forceActiveFocus() : list.forceActiveFocus())
                }
            }
            // Built while all are updated, off the GUI thread.
            Loader {
                width: 140
                height: 34
                active: page.updatingAll
                visible: active
                asynchronous: true
                source: "ProgressLine.qml"
                onLoaded: {
                    item.objectName = "updateAllProgress"
                    item.from = 0
                    item.to = 1
                    item.value = Qt.binding(() => appBridge.pluginList.updateAllProgress)
                    item.accessibleName = Qt.binding(() => Strings.t("update_all_progress"))
                }
            }
            KButton {
                id: cancelUpdateAll
                objectName: "cancelUpdateAllButton"
                visible: page.updatingAll
                focusWhenHidden: list
                text: Strings.t("cancel_updates")
                onClicked: page.cancelUpdateAll()
            }
            KButton {
                id: activityButton
                objectName: "activityButton"
                text: Strings.t("activity")
                onClicked: page.openActivity()
            }
        }

        // Another Kestrio Studio (the command line, or a second window) is changing the installation:
        // the rows that wait say so, and start by themselves when it is done.
        Rectangle {
            objectName: "otherProgramBanner"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            visible: appBridge.pluginList.waitingForOtherProgram
            radius: 6
            color: Theme.banner
            border.color: Theme.bannerBorder
            AlertText {
                objectName: "otherProgramText"
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: 14
                text: Strings.t("other_program_banner")
            }
        }

        // Offline with a cached catalogue: say so, and offer to try again now.
        Rectangle {
            objectName: "offlineBanner"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            visible: page.loaded && appBridge.pluginList.fromCache
            radius: 6
            color: Theme.banner
            border.color: Theme.bannerBorder
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 6
                Text {
                    textFormat: Text.PlainText
                    objectName: "offlineText"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    color: Theme.text
                    font.pixelSize: 14
                    // A catalogue from the server that is not the vendor's is no network trouble.
                    text: appBridge.pluginList.loadProblem === "signature"
                          ? Strings.t("signature_banner", appBridge.pluginList.cacheTime)
                          : Strings.t("offline_banner", appBridge.pluginList.cacheTime)
                }
                KButton {
                    objectName: "retryButton"
                    enabled: !appBridge.pluginList.loading
                    focusWhenHidden: list
                    text: Strings.t("retry")
                    onClicked: appBridge.pluginList.reload()
                }
            }
        }

        // Which rows show: all, what is installed, what has an update. One stop on Tab; the arrow
        // keys move between the three, as in a tab list.
        Row {
            id: showFilter
            objectName: "showFilter"
            spacing: 6
            visible: page.loaded && (appBridge.pluginList.installedCount > 0 || appBridge.catalogue.show !== "all")
            Accessible.role: Accessible.PageTabList
            Accessible.name: Strings.t("show_rows")
            Accessible.ignored: !visible
            readonly property var keys: ["all", "installed", "updates"]
            // Its buttons are built when it first shows (often not at start), then kept.
            property bool built: false
            onVisibleChanged: if (visible) built = true
            Component.onCompleted: if (visible) built = true
            function choose(step) {
                const at = (keys.indexOf(appBridge.catalogue.show) + step + keys.length) % keys.length
                appBridge.catalogue.show = keys[at]
                showRepeater.itemAt(at).forceActiveFocus()
            }
            Repeater {
                id: showRepeater
                model: showFilter.built ? showFilter.keys : []
                KButton {
                    required property string modelData
                    objectName: "show_" + modelData
                    readonly property bool chosen: appBridge.catalogue.show === modelData
                    kind: chosen ? "accent" : "plain"
                    activeFocusOnTab: chosen
                    text: modelData === "all" ? Strings.t("show_all")
                        : modelData === "installed" ? Strings.t("show_installed", appBridge.pluginList.installedCount)
                        : Strings.t("show_updates", page.updateCount)
                    Accessible.role: Accessible.PageTab
                    Accessible.checkable: true
                    Accessible.checked: chosen
                    onClicked: appBridge.catalogue.show = modelData
                    Keys.onLeftPressed: showFilter.choose(-1)
                    Keys.onRightPressed: showFilter.choose(1)
                    Keys.onDownPressed: list.forceActiveFocus()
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
            // Room below the last row for a confirmation, which then never covers it.
            bottomMargin: 60
            model: appBridge.catalogue
            visible: page.loaded && count > 0
            // One stop on Tab; the arrow keys move between rows, Enter acts on the chosen one.
            activeFocusOnTab: true
            keyNavigationEnabled: true
            highlightFollowsCurrentItem: false
            Accessible.role: Accessible.List
            Accessible.name: Strings.t("catalogue")
            Accessible.description: Strings.t("catalogue_list")
            // The chosen row is on screen whenever the list has the focus.
            onCurrentIndexChanged: if (activeFocus) positionViewAtIndex(currentIndex, ListView.Contain)
            // The chosen row stays whole in view when it grows (its progress line, why it failed) or
            // the list shrinks (a banner above it).
            function keepCurrentInView() {
                if (activeFocus && currentIndex >= 0)
                    positionViewAtIndex(currentIndex, ListView.Contain)
            }
            onHeightChanged: Qt.callLater(keepCurrentInView)
            Connections {
                target: list.currentItem
                function onHeightChanged() { Qt.callLater(list.keepCurrentInView) }
            }
            onActiveFocusChanged: {
                if (activeFocus) {
                    if (currentIndex < 0 && count > 0)
                        currentIndex = 0
                    positionViewAtIndex(currentIndex, ListView.Contain)
                }
            }
            Keys.onUpPressed: event => {
                if (currentIndex > 0)
                    decrementCurrentIndex()
                else if (showFilter.visible)
                    showRepeater.itemAt(Math.max(0, showFilter.keys.indexOf(appBridge.catalogue.show))).forceActiveFocus()
                else
                    search.forceActiveFocus()
            }
            Keys.onDownPressed: incrementCurrentIndex()
            // A page of rows at a time, and the two ends: long catalogues by keyboard.
            function rowsPerPage() {
                const step = currentItem ? currentItem.height + spacing : 0
                return step > 0 ? Math.max(1, Math.floor(height / step) - 1) : 1
            }
            Keys.onPressed: event => {
                if (count === 0)
                    return
                if (event.key === Qt.Key_PageDown)
                    currentIndex = Math.min(count - 1, Math.max(0, currentIndex) + rowsPerPage())
                else if (event.key === Qt.Key_PageUp)
                    currentIndex = Math.max(0, currentIndex - rowsPerPage())
                else if (event.key === Qt.Key_Home && !(event.modifiers & Qt.ShiftModifier))
                    currentIndex = 0
                else if (event.key === Qt.Key_End && !(event.modifiers & Qt.ShiftModifier))
                    currentIndex = count - 1
                else
                    return
                positionViewAtIndex(currentIndex, ListView.Contain)
                event.accepted = true
            }

            // The list keeps the room for each category's heading; the first row of the category
            // draws the heading in it, so assistive tools read the heading before that row.
            section.property: "category"
            section.delegate: Text {
                textFormat: Text.PlainText
                required property string section
                width: ListView.view ? ListView.view.width : 0
                topPadding: 14
                bottomPadding: 4
                text: section
                font.pixelSize: 16
                font.bold: true
                opacity: 0
                Accessible.ignored: true
            }

            delegate: CatalogueRow {
                // Room for the scroll bar beside the rows.
                width: list.width - 12
                onUninstallRequested: (itemName, itemIsData) => page.askUninstall(itemName, itemIsData)
                onRollbackRequested: (itemName, isData, fromVersion, toVersion) => page.askRollback(itemName, isData, fromVersion, toVersion)
            }
        }

        // While the catalogue loads it holds the keyboard, so that something is focused and a
        // screen reader says what is happening; the list takes it over once the rows are in.
        // A dot that runs round a ring, turned by the render thread (it needs no control of its own).
        Item {
            id: loadingIndicator
            objectName: "loadingIndicator"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 48
            implicitHeight: 48
            readonly property bool running: !page.loaded
            visible: running
            activeFocusOnTab: true
            Accessible.role: Accessible.Indicator
            Accessible.name: Strings.t("loading_catalogue")
            Accessible.focusable: true
            Accessible.ignored: !visible
            // A faint ring and a dot that runs round it.
            Item {
                anchors.centerIn: parent
                width: 36
                height: 36
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.width: 3
                    border.color: Theme.muted
                    opacity: 0.3
                }
                Rectangle {
                    x: (parent.width - width) / 2
                    y: -1
                    width: 8
                    height: 8
                    radius: 4
                    color: Theme.muted
                }
                RotationAnimator on rotation {
                    from: 0
                    to: 360
                    duration: 1200
                    loops: Animation.Infinite
                    running: loadingIndicator.visible
                }
            }
            Component.onCompleted: if (visible) forceActiveFocus()
        }
        Text {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            visible: !page.loaded
            text: Strings.t("loading_catalogue")
            color: Theme.muted
            font.pixelSize: 14
            // Each message the page shows is read too, not only drawn.
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
        }
        // A search that found nothing says so and offers the way back.
        Text {
            textFormat: Text.PlainText
            objectName: "noResults"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Math.min(640, page.width - 40)
            visible: page.loaded && list.count === 0 && page.searching
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Strings.t("no_results", search.text.trim())
            color: Theme.muted
            font.pixelSize: 14
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
        }
        KButton {
            objectName: "clearSearchButton"
            Layout.alignment: Qt.AlignHCenter
            focusWhenHidden: list.count > 0 ? list : search
            visible: page.loaded && list.count === 0 && page.searching
            text: Strings.t("clear_search")
            onClicked: page.clearSearch()
        }
        Text {
            id: emptyState
            textFormat: Text.PlainText
            objectName: "emptyState"
            Layout.alignment: Qt.AlignHCenter
            visible: page.loaded && list.count === 0 && !page.searching
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.maximumWidth: Math.min(640, page.width - 40)
            // Said in the window's language; the loader's own words go in the details line below.
            readonly property string problem: appBridge.pluginList.loadProblem
            text: problem === "" ? Strings.t("catalogue_empty")
                : problem === "server error" ? Strings.t("load_server_error", appBridge.pluginList.loadHttpStatus)
                : problem === "no connection" ? Strings.t("load_no_connection")
                : problem === "timed out" ? Strings.t("load_timed_out")
                : problem === "certificate" ? Strings.t("load_certificate")
                : problem === "not a catalogue" ? Strings.t("load_not_a_catalogue")
                : problem === "signature" ? Strings.t("load_signature")
                : Strings.t("load_other")
            color: Theme.muted
            font.pixelSize: 14
            Accessible.role: problem === "" ? Accessible.StaticText : Accessible.AlertMessage
            Accessible.name: text
            Accessible.ignored: !visible
        }
        Text {
            textFormat: Text.PlainText
            objectName: "loadDetails"
            Layout.alignment: Qt.AlignHCenter
            visible: emptyState.visible && appBridge.pluginList.loadError.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.maximumWidth: Math.min(640, page.width - 40)
            text: Strings.t("load_details", appBridge.pluginList.loadError)
            color: Theme.muted
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
        }
        KButton {
            objectName: "emptyRetryButton"
            Layout.alignment: Qt.AlignHCenter
            focusWhenHidden: list
            visible: page.loaded && list.count === 0 && !page.searching && appBridge.pluginList.loadError.length > 0
            enabled: !appBridge.pluginList.loading
            text: Strings.t("retry")
            onClicked: appBridge.pluginList.reload()
        }
        Item { Layout.fillHeight: !list.visible }
    }

    // The uninstall prompt and the activity panel are built when first needed, not with the page.
    Loader {
        id: confirmLoader
        active: false
        source: "UninstallDialog.qml"
        onLoaded: item.parent = page
    }
    Connections {
        target: confirmLoader.item
        function onAccepted() {
            const confirm = confirmLoader.item
            // The row that shows the item now; it may have gone, or changed, meanwhile.
            const at = appBridge.pluginList.index_of_item(confirm.itemName, confirm.isData)
            if (confirm.rollback) {
                if (at < 0 || appBridge.pluginList.kept_version_of(at) !== confirm.keptVersion) {
                    page.showToast(Strings.t("item_changed", confirm.itemName))
                    return
                }
                appBridge.pluginList.rollback(at)
                return
            }
            if (at < 0 || appBridge.pluginList.status_of(at) !== "installed") {
                page.showToast(Strings.t("item_changed", confirm.itemName))
                return
            }
            removed.itemName = confirm.itemName
            removed.isData = confirm.isData
            appBridge.handleAction(at)
        }
        // The keyboard goes back to the list it came from.
        function onClosed() { list.forceActiveFocus() }
    }
    Loader {
        id: activityLoader
        active: false
        source: "ActivityPanel.qml"
        onLoaded: item.parent = page
    }
    Connections {
        target: activityLoader.item
        function onClosed() { activityButton.forceActiveFocus() }
    }
    function openActivity() {
        activityLoader.active = true
        activityLoader.item.open()
    }

    // A short confirmation once the removal has really ended.
    QtObject {
        id: removed
        property string itemName: ""
        property bool isData: false
    }
    // Each confirmation is read once as it appears: a new one while one shows hides it first, so
    // that it appears (and is announced) again.
    function showToast(text) {
        toast.visible = false
        toastText.text = text
        toast.visible = true
        toastTimer.restart()
    }
    Connections {
        target: appBridge.pluginList
        function onItemUninstallFinished(name, isData, ok) {
            if (name !== removed.itemName || isData !== removed.isData)
                return
            let text = ok ? Strings.t("was_uninstalled", removed.itemName) : Strings.t("could_not_uninstall", removed.itemName)
            if (!ok) {
                // A host holding the plug-in is said as such: the user can do something about it.
                const at = appBridge.pluginList.index_of_item(name, isData)
                if (at >= 0 && appBridge.pluginList.activity_of(at).failureKind === "in_use")
                    text = Strings.t("failure_in_use", name)
            }
            page.showToast(text)
            removed.itemName = ""
        }
        // A finished install, update or rollback is confirmed as a removal is.
        function onItemChangeFinished(name, isData, what, version) {
            page.showToast(Strings.t("was_" + what, name, version))
        }
        // A group that was cancelled part of the way says it stopped, not that it finished.
        function onUpdateAllEnded(updated, failed) {
            const stopped = updated + failed < appBridge.pluginList.updateAllCount
            page.showToast(failed > 0 ? Strings.t("update_all_done_failed", updated, failed)
                                      : Strings.t(stopped ? "update_all_stopped" : "update_all_done", updated))
        }
    }
    Rectangle {
        id: toast
        objectName: "noticeToast"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(toastText.implicitWidth + 32, page.width - 40)
        height: 40
        radius: 20
        color: Theme.toast
        AlertText {
            id: toastText
            objectName: "noticeText"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, toast.width - 32)
            elide: Text.ElideMiddle
            color: Theme.toastText
            font.pixelSize: 14
        }
        Timer {
            id: toastTimer
            interval: 4000
            onTriggered: toast.visible = false
        }
    }

    function askUninstall(name, isData) {
        const at = appBridge.pluginList.index_of_item(name, isData)
        confirmLoader.active = true
        const confirm = confirmLoader.item
        confirm.rollback = false
        confirm.itemName = name
        confirm.isData = isData
        confirm.location = at >= 0 ? appBridge.pluginList.location_of(at) : ""
        confirm.keptVersion = at >= 0 ? appBridge.pluginList.kept_version_of(at) : ""
        confirm.open()
    }
    // The same prompt, asking to put back the version the last update replaced.
    function askRollback(name, isData, fromVersion, toVersion) {
        confirmLoader.active = true
        const confirm = confirmLoader.item
        confirm.rollback = true
        confirm.itemName = name
        confirm.isData = isData
        confirm.fromVersion = fromVersion
        confirm.keptVersion = toVersion
        confirm.location = ""
        confirm.open()
    }
}
