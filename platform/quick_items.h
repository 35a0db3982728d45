#pragma once

#include <QString>

#include <functional>

class QQuickItem;
class QQuickWindow;

namespace kestrio::platform {

// The item named `name` at or below `root` in the visual tree (view delegates and popups are not
// among the QObject children); null when there is none.
QQuickItem *find_item(QQuickItem *root, const QString &name);

// Calls `on_screen` once, as soon as the first frame of `window` that shows the first row (a
// visible delegate for index 0) of the view named `view_name` is on screen. Each frame is looked
// at while it is synchronised, when the GUI thread stands still, so a render thread may draw it;
// `on_screen` runs on the thread that presents the frame.
void when_first_row_drawn(QQuickWindow *window, const QString &view_name, std::function<void()> on_screen);

} // namespace kestrio::platform
