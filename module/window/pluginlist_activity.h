#pragma once

#include <QAbstractListModel>

#include <vector>

#include "module/operations/operations.h"

namespace kestrio {

// The activity panel's list: the live operations in the order they were asked for, then the last
// ended ones, newest first, each with its outcome, time and, for a failure, its reason.
class ActivityModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
        TimeRole = Qt::UserRole + 1,
        NameRole,
        IsDataRole,
        ActionRole,  // "install", "update", "uninstall"
        OutcomeRole, // "running", "paused", "installed", "removed", "failed", "cancelled"
        PhaseRole,   // the operation's phase ("queued", "downloading", …)
        DetailRole,  // a failure's reason
        FailureKindRole,
        ProgressRole,
        LiveRole,
        KindRole, // the kind's word: "plugin", "data"
    };

    explicit ActivityModel(Operations *operations, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(_shown.size()); }

    // Cancels the operation of that entry while it has not begun to change anything.
    Q_INVOKABLE bool cancel(int row);

signals:
    void countChanged();

private:
    void _rebuild();
    void _started(Operation *op);
    void _ended(Operation *op);
    void _changed(Operation *op);

    Operations *_ops;
    std::vector<OperationPtr> _shown;
};

} // namespace kestrio
