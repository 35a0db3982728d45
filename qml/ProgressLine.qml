import QtQuick
import QtQuick.Controls.Basic

// The controls' progress bar, built where a progress is first shown (a page of rows starts without
// the controls): assistive tools read its value and hear it change. What it shows is bound by the
// loader that builds it.
ProgressBar {
    property string accessibleName: ""
    property string accessibleDescription: ""
    Accessible.name: accessibleName
    Accessible.description: accessibleDescription
    Accessible.ignored: !visible
}
