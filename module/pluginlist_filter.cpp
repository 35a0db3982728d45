#include "module/pluginlist_filter.h"

#include "module/pluginlist.h"

namespace kestrio {

namespace {

// A query longer than any name or description is cut: it could match nothing more.
constexpr qsizetype MAX_QUERY_CHARS = 256;

} // namespace

QString fold_for_search(const QString &text)
{
    return text.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

QStringList search_words(const QString &query)
{
    return fold_for_search(query.left(MAX_QUERY_CHARS)).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

bool fields_match(const QStringList &words, const QStringList &folded_fields)
{
    for (const QString &word : words) {
        bool found = false;
        for (const QString &field : folded_fields)
            if (field.contains(word)) {
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    return true;
}

PluginListFilter::PluginListFilter(QObject *parent) : QSortFilterProxyModel(parent)
{
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(this, signal, this, &PluginListFilter::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &PluginListFilter::countChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &PluginListFilter::countChanged);
}

void PluginListFilter::set_query(const QString &query)
{
    if (query == _query)
        return;
    _query = query;
    _words = search_words(query);
    invalidateFilter();
    emit queryChanged();
    emit countChanged();
}

QHash<int, QByteArray> PluginListFilter::roleNames() const
{
    QHash<int, QByteArray> roles = QSortFilterProxyModel::roleNames();
    roles.insert(SourceRowRole, "sourceRow");
    return roles;
}

QVariant PluginListFilter::data(const QModelIndex &index, int role) const
{
    if (role == SourceRowRole)
        return index.isValid() ? mapToSource(index).row() : -1;
    return QSortFilterProxyModel::data(index, role);
}

bool PluginListFilter::_row_matches(int source_row) const
{
    const QModelIndex i = sourceModel()->index(source_row, 0);
    QStringList fields;
    for (int role : {PluginListModel::NameRole, PluginListModel::CategoryRole, PluginListModel::DescriptionZhRole,
                     PluginListModel::DescriptionEnRole})
        fields << fold_for_search(i.data(role).toString());
    return fields_match(_words, fields);
}

bool PluginListFilter::filterAcceptsRow(int source_row, const QModelIndex &) const
{
    if (_words.isEmpty())
        return true;
    if (_row_matches(source_row))
        return true;
    const QModelIndex i = sourceModel()->index(source_row, 0);
    if (i.data(PluginListModel::IsDataRole).toBool())
        return false;
    // A plug-in stays when one of its packs (the rows that follow it) matches.
    const QString name = i.data(PluginListModel::NameRole).toString();
    for (int r = source_row + 1; r < sourceModel()->rowCount(); ++r) {
        const QModelIndex pack = sourceModel()->index(r, 0);
        if (!pack.data(PluginListModel::IsDataRole).toBool() || pack.data(PluginListModel::PluginNameRole).toString() != name)
            break;
        if (_row_matches(r))
            return true;
    }
    return false;
}

} // namespace kestrio
