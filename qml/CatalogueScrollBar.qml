import QtQuick
import QtQuick.Controls.Basic

// The catalogue list's vertical scroll bar, attached to `target` once the list has shown its rows
// (a page of rows starts without the controls). Shown whenever there is more than fits, not only
// on hover.
ScrollBar {
    id: bar
    required property Flickable target
    policy: size > 0 && size < 1.0 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    Accessible.name: Strings.t("scroll_catalogue")
    Component.onCompleted: target.ScrollBar.vertical = bar
}
