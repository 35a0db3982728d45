#pragma once

namespace kestrio::platform {

// Assistive tools are told that a modal dialog is modal (the MODAL state), which Qt Quick's own
// accessibility layer never says and QML cannot set: a screen reader then keeps the user inside
// the dialog. Installed once, before the window is built; other popups are left to Qt.
void install_modal_dialog_accessibility();

} // namespace kestrio::platform
