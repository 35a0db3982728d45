/*
 * Mirrors the operations' live and ended lists into one flat Qt list by following their start,
 * change and end signals. A start inserts a row at the end of the live part, an end moves that row
 * to the head of the ended part, and a change only announces new data. The positions are worked
 * out from the sizes of the operations' own lists, so those must be up to date before a signal
 * arrives. Where the rows kept here no longer fit them, the list is read again in full.
 */
#include "module/window/pluginlist_activity.h"

#include <algorithm>

#include "platform/text.h"

namespace kestrio {

// The operations object is not owned and must not be null, since the first rebuild reads it at
// once to pick up what ran before this model existed.
ActivityModel::ActivityModel(Operations *operations, QObject *parent) : QAbstractListModel(parent), _ops(operations)
{
    connect(_ops, &Operations::operationStarted, this, &ActivityModel::_started);
    connect(_ops, &Operations::operationEnded, this, &ActivityModel::_ended);
    connect(_ops, &Operations::operationChanged, this, &ActivityModel::_changed);
    _rebuild();
}

// Rows are inserted and moved, never reset, so that a list view keeps its place and its focus.
void ActivityModel::_started(Operation *op)
{
    // The newest live operation comes last among the live ones.
    const int at = static_cast<int>(_ops->running().size()) - 1;
    // An empty live list, a position past the rows or another operation in last place means an
    // insertion here would show the wrong row.
    if (at < 0 || at > rowCount() || _ops->running().back().get() != op)
        return _rebuild();
    beginInsertRows(QModelIndex(), at, at);
    _shown.insert(_shown.begin() + at, _ops->running().back());
    endInsertRows();
    emit countChanged();
}

void ActivityModel::_ended(Operation *op)
{
    const auto it = std::find_if(_shown.begin(), _shown.end(), [op](const OperationPtr &p) { return p.get() == op; });
    if (it == _shown.end())
        return _rebuild();
    // It leaves the live ones and heads the ended ones.
    const int from = static_cast<int>(it - _shown.begin());
    // The operation has already left the live list, so its size is the index of the first ended
    // row.
    const int to = static_cast<int>(_ops->running().size());
    if (to > from) {
        // Qt counts the destination before the row is taken out, hence the extra one. With A, B, C
        // live and A ending, from is 0 and to is 2: the destination is 3 and the rotation gives B,
        // C, A. When C ends, from equals to and nothing moves.
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), to + 1);
        std::rotate(_shown.begin() + from, _shown.begin() + from + 1, _shown.begin() + to + 1);
        endMoveRows();
    }
    _changed(op);
    // Ended operations that the operations object no longer keeps are cut from the tail, where the
    // oldest are.
    const int keep = static_cast<int>(_ops->running().size() + _ops->ended().size());
    if (rowCount() > keep) {
        beginRemoveRows(QModelIndex(), keep, rowCount() - 1);
        _shown.resize(static_cast<std::size_t>(keep));
        endRemoveRows();
    }
    emit countChanged();
}

void ActivityModel::_rebuild()
{
    beginResetModel();
    _shown.assign(_ops->running().begin(), _ops->running().end());
    _shown.insert(_shown.end(), _ops->ended().begin(), _ops->ended().end());
    endResetModel();
    emit countChanged();
}

void ActivityModel::_changed(Operation *op)
{
    for (std::size_t i = 0; i < _shown.size(); ++i) {
        if (_shown[i].get() == op) {
            const QModelIndex at = index(static_cast<int>(i), 0);
            emit dataChanged(at, at, {OutcomeRole, PhaseRole, DetailRole, FailureKindRole, ProgressRole, LiveRole});
            return;
        }
    }
}

int ActivityModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_shown.size());
}

QVariant ActivityModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const Operation &op = *_shown[static_cast<std::size_t>(index.row())];
    switch (role) {
    case TimeRole: return QString::fromStdString(op.ended() ? op.ended_at() : op.started_at());
    case NameRole: return QString::fromStdString(platform::shown_text(op.key().name));
    case IsDataRole: return op.key().kind == ownership::Kind::Data;
    case KindRole: return QString::fromLatin1(ownership::kind_word(op.key().kind));
    case ActionRole: return QString::fromLatin1(Operation::action_name(op.action()));
    case OutcomeRole: return QString::fromLatin1(op.outcome());
    case PhaseRole: return QString::fromLatin1(Operation::phase_name(op.phase()));
    case DetailRole: return QString::fromStdString(platform::shown_text(op.failure().text));
    case FailureKindRole: return QString::fromLatin1(failure_kind_name(op.failure().kind));
    case ProgressRole: return op.progress();
    case LiveRole: return !op.ended();
    default: return {};
    }
}

QHash<int, QByteArray> ActivityModel::roleNames() const
{
    static const QHash<int, QByteArray> names{
        {TimeRole, "time"},       {NameRole, "name"},     {IsDataRole, "isData"},
        {ActionRole, "action"},   {OutcomeRole, "outcome"}, {PhaseRole, "phase"},
        {DetailRole, "detail"},   {FailureKindRole, "failureKind"}, {ProgressRole, "progress"},
        {LiveRole, "live"},       {KindRole, "kind"},
    };
    return names;
}

bool ActivityModel::cancel(int row)
{
    if (row < 0 || row >= rowCount())
        return false;
    const OperationPtr op = _shown[static_cast<std::size_t>(row)];
    // Cancelling goes by item key, not by entry: without the check for an ended one, an old entry
    // could cancel a later operation on the same item.
    return !op->ended() && _ops->cancel(op->key());
}

} // namespace kestrio
