#pragma once

#include <QString>

class QQuickItem;

namespace kestrio::platform {

// The item named `name` at or below `root` in the visual tree (view delegates and popups are not
// among the QObject children); null when there is none.
QQuickItem *find_item(QQuickItem *root, const QString &name);

} // namespace kestrio::platform
