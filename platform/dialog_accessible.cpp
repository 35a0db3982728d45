/*
 * Registers a factory with Qt's accessibility that gives the item of a modal popup an interface
 * reporting the dialog role and the modal state. The factory goes from the item to its owning
 * popup and answers null for anything else. The interface stores no list of children: each query
 * about them walks the item tree again, so the answers follow items as they come and go.
 */
#include "platform/dialog_accessible.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

namespace kestrio::platform {

namespace {

// The attached `Accessible` object of an item, where QML or the control made one.
QObject *accessible_attached(const QQuickItem *item)
{
    // The attached type is private to Qt Quick, so it is recognised by its class name.
    for (QObject *child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child;
    return nullptr;
}

// As Qt Quick decides it: an item with an `Accessible` that is not ignored stands for itself,
// any other item for its children.
bool stands_for_itself(const QQuickItem *item)
{
    const QObject *attached = accessible_attached(item);
    return attached && !attached->property("ignored").toBool();
}

// Gathers the nearest descendants that stand for themselves. Any other item is replaced in place
// by its own: an ignored A holding B and C, followed by D, gives B, C, D. The walk stops at an
// accepted item, whose interface reports what lies below it.
void accessible_children(const QQuickItem *item, QList<QQuickItem *> &out)
{
    for (QQuickItem *child : item->childItems()) {
        if (stands_for_itself(child))
            out.append(child);
        else
            accessible_children(child, out);
    }
}

// The popup's own item, as Qt Quick would show it, with the modal state added. Everything below
// it keeps Qt's own interfaces.
class ModalDialogAccessible : public QAccessibleObject
{
public:
    ModalDialogAccessible(QQuickItem *item, QObject *popup) : QAccessibleObject(item), _popup(popup) {}

    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }

    QWindow *window() const override { return item()->window(); }

    QAccessibleInterface *parent() const override
    {
        QQuickWindow *window = item()->window();
        const QQuickItem *content = window ? window->contentItem() : nullptr;
        // Skips the same items as accessible_children does on the way down, so parent and child
        // links agree. The content item ends the climb, and the window answers in its place.
        for (QQuickItem *p = item()->parentItem(); p; p = p->parentItem()) {
            if (p == content)
                break;
            if (stands_for_itself(p))
                return QAccessible::queryAccessibleInterface(p);
        }
        return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
    }

    int childCount() const override { return children().size(); }

    QAccessibleInterface *child(int index) const override
    {
        const QList<QQuickItem *> items = children();
        return index >= 0 && index < items.size() ? QAccessible::queryAccessibleInterface(items.at(index)) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // An object that is no QQuickItem casts to null, which the list never holds, so it gives
        // -1 too.
        return child ? children().indexOf(qobject_cast<QQuickItem *>(child->object())) : -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QList<QQuickItem *> items = children();
        // Later siblings are painted over earlier ones unless z says otherwise, so the search runs
        // backwards to meet the upper one first.
        for (auto it = items.crbegin(); it != items.crend(); ++it) {
            QAccessibleInterface *c = QAccessible::queryAccessibleInterface(*it);
            if (c && c->rect().contains(x, y))
                return c;
        }
        return nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        // A focus scope around the focused item has active focus as well, so the child is asked
        // for a deeper answer first and stands in when it has none.
        for (QQuickItem *c : children())
            if (c->hasActiveFocus())
                if (QAccessibleInterface *i = QAccessible::queryAccessibleInterface(c))
                    return i->focusChild() ? i->focusChild() : i;
        return nullptr;
    }

    QString text(QAccessible::Text t) const override
    {
        const QObject *attached = accessible_attached(item());
        if (t == QAccessible::Name) {
            const QString name = attached ? attached->property("name").toString() : QString();
            // The item's own name wins; the popup's title is used only when that is empty and the
            // popup still exists.
            return !name.isEmpty() || !_popup ? name : _popup->property("title").toString();
        }
        if (t == QAccessible::Description && attached)
            return attached->property("description").toString();
        return {};
    }

    QRect rect() const override
    {
        const QQuickItem *i = item();
        QQuickWindow *window = i->window();
        if (!window)
            return {};
        const QRectF scene = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
        return QRect(window->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

    QAccessible::Role role() const override { return QAccessible::Dialog; }

    QAccessible::State state() const override
    {
        QAccessible::State st;
        const QQuickItem *i = item();
        st.modal = true;
        st.invisible = !i->isVisible() || !i->window() || !i->window()->isVisible();
        st.focused = i->hasActiveFocus();
        st.disabled = !i->isEnabled();
        return st;
    }

private:
    QList<QQuickItem *> children() const
    {
        QList<QQuickItem *> out;
        accessible_children(item(), out);
        return out;
    }

    // Becomes null when the popup is destroyed, so an interface that outlives it can still be
    // asked for its text.
    QPointer<QObject> _popup;
};

// The popup that owns a popup item: Qt Quick makes the item a QObject child of its popup.
QObject *owning_popup(QObject *item)
{
    // Having a `modal` property marks the parent as a popup, so types derived from one pass too.
    QObject *p = item->parent();
    return p && p->metaObject()->indexOfProperty("modal") >= 0 ? p : nullptr;
}

QAccessibleInterface *modal_dialog_factory(const QString &class_name, QObject *object)
{
    if (class_name != QLatin1String("QQuickPopupItem"))
        return nullptr;
    auto *item = qobject_cast<QQuickItem *>(object);
    QObject *popup = item ? owning_popup(item) : nullptr;
    if (!popup || !popup->property("modal").toBool() || !stands_for_itself(item))
        return nullptr;
    // Qt keeps the interface it is given and reuses it for this item, so `modal` is judged when
    // the interface is made, not at each query.
    return new ModalDialogAccessible(item, popup);
}

} // namespace

void install_modal_dialog_accessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(modal_dialog_factory);
}

} // namespace kestrio::platform
