#pragma once

namespace kestrio::platform {

// What Qt Quick's own accessibility layer leaves out and QML cannot set, added for assistive
// tools: a modal dialog says it is modal (a screen reader then keeps the user inside it), a
// progress bar offers its value (current, minimum, maximum), and a text field can be written by
// dictation and voice control. Installed once, before the window is built; other items are left
// to Qt.
void install_quick_accessibility();

} // namespace kestrio::platform
