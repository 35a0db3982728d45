#include "platform/quick_accessible.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleValueInterface>
#include <QPointer>
#include <QRectF>

#include <algorithm>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

namespace kestrio::platform {

namespace {

// The attached `Accessible` object of an item, where QML or the control made one.
QObject *accessible_attached(const QQuickItem *item)
{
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

void accessible_children(const QQuickItem *item, QList<QQuickItem *> &out)
{
    for (QQuickItem *child : item->childItems()) {
        if (stands_for_itself(child))
            out.append(child);
        else
            accessible_children(child, out);
    }
}

// An item as Qt Quick places it in the tree: its parent, children, place and name. The two kinds
// below add what Qt Quick's own interface leaves out.
class QuickItemAccessible : public QAccessibleObject
{
public:
    explicit QuickItemAccessible(QQuickItem *item) : QAccessibleObject(item) {}

    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }

    QWindow *window() const override { return item()->window(); }

    QAccessibleInterface *parent() const override
    {
        QQuickWindow *window = item()->window();
        const QQuickItem *content = window ? window->contentItem() : nullptr;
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
        return child ? children().indexOf(qobject_cast<QQuickItem *>(child->object())) : -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QList<QQuickItem *> items = children();
        for (auto it = items.crbegin(); it != items.crend(); ++it) {
            QAccessibleInterface *c = QAccessible::queryAccessibleInterface(*it);
            if (c && c->rect().contains(x, y))
                return c;
        }
        return nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        for (QQuickItem *c : children())
            if (c->hasActiveFocus())
                if (QAccessibleInterface *i = QAccessible::queryAccessibleInterface(c))
                    return i->focusChild() ? i->focusChild() : i;
        return nullptr;
    }

    QString text(QAccessible::Text t) const override
    {
        const QObject *attached = accessible_attached(item());
        if (t == QAccessible::Name && attached)
            return attached->property("name").toString();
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

    QAccessible::State state() const override
    {
        QAccessible::State st;
        const QQuickItem *i = item();
        st.invisible = !i->isVisible() || !i->window() || !i->window()->isVisible();
        st.focused = i->hasActiveFocus();
        st.disabled = !i->isEnabled();
        return st;
    }

protected:
    virtual QList<QQuickItem *> children() const
    {
        QList<QQuickItem *> out;
        accessible_children(item(), out);
        return out;
    }
};

// The popup's own item, as Qt Quick would show it, with the modal state added. Everything below
// it keeps Qt's own interfaces.
class ModalDialogAccessible : public QuickItemAccessible
{
public:
    ModalDialogAccessible(QQuickItem *item, QObject *popup) : QuickItemAccessible(item), _popup(popup) {}

    QString text(QAccessible::Text t) const override
    {
        const QString own = QuickItemAccessible::text(t);
        return t == QAccessible::Name && own.isEmpty() && _popup ? _popup->property("title").toString() : own;
    }

    QAccessible::Role role() const override { return QAccessible::Dialog; }

    QAccessible::State state() const override
    {
        QAccessible::State st = QuickItemAccessible::state();
        st.modal = true;
        return st;
    }

private:
    QPointer<QObject> _popup;
};

// A progress bar with the value a screen reader asks for (current, minimum, maximum), which this
// Qt's own interface only offers sliders and the like, though it sends the bar's value changes.
// Read only: the user does not set a progress. While it has no measure (indeterminate) it says
// it is busy.
class ProgressBarAccessible : public QuickItemAccessible, public QAccessibleValueInterface
{
public:
    using QuickItemAccessible::QuickItemAccessible;

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QuickItemAccessible::interface_cast(t);
    }

    QAccessible::Role role() const override { return QAccessible::ProgressBar; }

    QAccessible::State state() const override
    {
        QAccessible::State st = QuickItemAccessible::state();
        st.busy = item()->property("indeterminate").toBool();
        return st;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Value)
            return QuickItemAccessible::text(t);
        const double span = maximumValue().toDouble() - minimumValue().toDouble();
        if (item()->property("indeterminate").toBool() || span <= 0)
            return {};
        return QString::number(qRound((currentValue().toDouble() - minimumValue().toDouble()) / span * 100)) + u'%';
    }

    QVariant currentValue() const override { return item()->property("value"); }
    void setCurrentValue(const QVariant &) override {}
    QVariant maximumValue() const override { return item()->property("to"); }
    QVariant minimumValue() const override { return item()->property("from"); }
    QVariant minimumStepSize() const override { return 0.0; }

protected:
    // A bar is one thing to a screen reader; what draws it is not.
    QList<QQuickItem *> children() const override { return {}; }
};

// A one-line text field that assistive tools can both read and write (the editable-text
// interface dictation and voice control type through), which this Qt's own interface leaves out.
// Writing goes through the field's own methods, so its handlers (the search) run as for keys.
class TextFieldAccessible : public QuickItemAccessible, public QAccessibleTextInterface, public QAccessibleEditableTextInterface
{
public:
    using QuickItemAccessible::QuickItemAccessible;

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (t == QAccessible::EditableTextInterface && !read_only())
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QuickItemAccessible::interface_cast(t);
    }

    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QAccessible::State state() const override
    {
        QAccessible::State st = QuickItemAccessible::state();
        st.focusable = true;
        st.editable = !read_only();
        st.readOnly = read_only();
        st.selectableText = true;
        return st;
    }

    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Value ? content() : QuickItemAccessible::text(t);
    }

    // Reading.
    void selection(int index, int *start, int *end) const override
    {
        *start = *end = 0;
        if (index == 0 && selectionCount() == 1) {
            *start = item()->property("selectionStart").toInt();
            *end = item()->property("selectionEnd").toInt();
        }
    }
    int selectionCount() const override
    {
        return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { QMetaObject::invokeMethod(item(), "deselect"); }
    void setSelection(int, int start, int end) override
    {
        QMetaObject::invokeMethod(item(), "select", Q_ARG(int, clamp(start)), Q_ARG(int, clamp(end)));
    }
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override { item()->setProperty("cursorPosition", clamp(position)); }
    QString text(int start, int end) const override
    {
        const QString all = content();
        start = std::clamp(start, 0, int(all.size()));
        end = std::clamp(end, start, int(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return int(content().size()); }
    QRect characterRect(int offset) const override
    {
        QRectF r;
        QMetaObject::invokeMethod(item(), "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, clamp(offset)));
        QQuickWindow *window = item()->window();
        if (!window)
            return {};
        const QRectF scene = item()->mapRectToScene(r);
        return QRect(window->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        QQuickWindow *window = item()->window();
        if (!window)
            return -1;
        const QPointF local = item()->mapFromScene(window->mapFromGlobal(point));
        int at = -1;
        QMetaObject::invokeMethod(item(), "positionAt", Q_RETURN_ARG(int, at), Q_ARG(qreal, local.x()), Q_ARG(qreal, local.y()));
        return at;
    }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *start, int *end) const override
    {
        *start = *end = offset;
        return {};
    }

    // Writing.
    void deleteText(int start, int end) override
    {
        if (!read_only())
            QMetaObject::invokeMethod(item(), "remove", Q_ARG(int, clamp(start)), Q_ARG(int, clamp(end)));
    }
    void insertText(int offset, const QString &text) override
    {
        if (!read_only())
            QMetaObject::invokeMethod(item(), "insert", Q_ARG(int, clamp(offset)), Q_ARG(QString, text));
    }
    void replaceText(int start, int end, const QString &text) override
    {
        deleteText(start, end);
        insertText(std::min(clamp(start), clamp(end)), text);
    }

protected:
    // What draws the field (its placeholder, its background) is not part of it to a screen reader.
    QList<QQuickItem *> children() const override { return {}; }

private:
    QString content() const { return item()->property("text").toString(); }
    bool read_only() const { return item()->property("readOnly").toBool() || !item()->isEnabled(); }
    int clamp(int offset) const { return std::clamp(offset, 0, characterCount()); }
};

// The popup that owns a popup item: Qt Quick makes the item a QObject child of its popup.
QObject *owning_popup(QObject *item)
{
    QObject *p = item->parent();
    return p && p->metaObject()->indexOfProperty("modal") >= 0 ? p : nullptr;
}

QAccessibleInterface *quick_item_factory(const QString &class_name, QObject *object)
{
    // Any one-line text input (the controls' text field is one too), asked by its most derived
    // class name, before Qt Quick's own interface answers for it as an item.
    if (object && object->inherits("QQuickTextInput")) {
        auto *item = qobject_cast<QQuickItem *>(object);
        return item && stands_for_itself(item) ? new TextFieldAccessible(item) : nullptr;
    }
    if (class_name == QLatin1String("QQuickProgressBar")) {
        auto *item = qobject_cast<QQuickItem *>(object);
        return item && stands_for_itself(item) ? new ProgressBarAccessible(item) : nullptr;
    }
    if (class_name != QLatin1String("QQuickPopupItem"))
        return nullptr;
    auto *item = qobject_cast<QQuickItem *>(object);
    QObject *popup = item ? owning_popup(item) : nullptr;
    if (!popup || !popup->property("modal").toBool() || !stands_for_itself(item))
        return nullptr;
    return new ModalDialogAccessible(item, popup);
}

} // namespace

void install_quick_accessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(quick_item_factory);
}

} // namespace kestrio::platform
