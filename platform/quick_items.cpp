#include "platform/quick_items.h"

#include <QQuickItem>

namespace kestrio::platform {

QQuickItem *find_item(QQuickItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems())
        if (QQuickItem *found = find_item(child, name))
            return found;
    return nullptr;
}

} // namespace kestrio::platform
