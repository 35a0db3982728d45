/*
 * Searches a window's visual tree by object name and reports once that a view's first row has been
 * presented. Two direct connections share one flag: the handler run before synchronising sets it
 * when the row is visible, and the one run after a buffer swap reads it and calls back.
 */
#include "platform/quick_items.h"

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>

#include <atomic>
#include <memory>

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

void when_first_row_drawn(QQuickWindow *window, const QString &view_name, std::function<void()> on_screen)
{
    auto row_in_frame = std::make_shared<std::atomic<bool>>(false);
    // Kept behind a shared pointer because the handler must disconnect itself, and its connection
    // exists only once connect has returned.
    auto look = std::make_shared<QMetaObject::Connection>();
    *look = QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [look, row_in_frame, window, view_name]() {
        QQuickItem *view = find_item(window->contentItem(), view_name);
        QQuickItem *first = nullptr;
        if (view)
            QMetaObject::invokeMethod(view, "itemAtIndex", Qt::DirectConnection, Q_RETURN_ARG(QQuickItem *, first), Q_ARG(int, 0));
        if (!first || !first->isVisible())
            return;
        QObject::disconnect(*look);
        row_in_frame->store(true);
    }, Qt::DirectConnection);
    auto drawn = std::make_shared<QMetaObject::Connection>();
    *drawn = QObject::connect(window, &QQuickWindow::frameSwapped, window, [drawn, row_in_frame, on_screen = std::move(on_screen)]() {
        if (!row_in_frame->load())
            return;
        // Disconnected before the callback, so later frames cannot call it again.
        QObject::disconnect(*drawn);
        on_screen();
    }, Qt::DirectConnection);
}

} // namespace kestrio::platform
