#include "module/window/pluginlist_filter.h"

#include "module/window/pluginlist.h"

#include <algorithm>

namespace kestrio {

namespace {

// A query longer than any name or description is cut: it could match nothing more.
constexpr qsizetype MAX_QUERY_CHARS = 256;

} // namespace

QString fold_for_search(const QString &text)
{
    return text.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

namespace {

// Chinese and Japanese are written without spaces between words.
bool is_written_without_spaces(char32_t c)
{
    const QChar::Script script = QChar::script(c);
    return script == QChar::Script_Han || script == QChar::Script_Hiragana || script == QChar::Script_Katakana;
}

} // namespace

QStringList search_words(const QString &query)
{
    // A run of Chinese characters is searched character by character, so that "磁带混响" finds "磁带的
    // 混响" (as Chinese stores search); everything else by its space-separated words.
    QStringList out;
    for (const QString &word : fold_for_search(query.left(MAX_QUERY_CHARS)).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        QString rest;
        for (const char32_t c : word.toUcs4()) {
            if (!is_written_without_spaces(c)) {
                rest += QString::fromUcs4(&c, 1);
                continue;
            }
            if (!rest.isEmpty())
                out << rest;
            rest.clear();
            const QString one = QString::fromUcs4(&c, 1);
            if (!out.contains(one))
                out << one;
        }
        if (!rest.isEmpty())
            out << rest;
    }
    return out;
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

int search_rank(const QString &folded_query, const QStringList &words, const QString &folded_fields)
{
    if (!fields_match(words, {folded_fields}))
        return -1;
    const QString name = folded_fields.section(QLatin1Char('\n'), 0, 0);
    if (!folded_query.isEmpty() && name == folded_query)
        return 0;
    if (!folded_query.isEmpty() && name.contains(folded_query))
        return 1;
    if (!folded_query.isEmpty() && folded_fields.contains(folded_query))
        return 2;
    return 3;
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
    // The query as typed, its spaces made single: what "as typed" compares.
    _phrase = _words.isEmpty() ? QString() : fold_for_search(query.left(MAX_QUERY_CHARS)).simplified();
    _places.clear();
    _refilter();
    emit queryChanged();
    emit countChanged();
}

void PluginListFilter::set_show(const QString &show)
{
    const QString known = show == QLatin1String("installed") || show == QLatin1String("updates") ? show : QStringLiteral("all");
    if (known == _show)
        return;
    _show = known;
    invalidateFilter();
    emit showChanged();
    emit countChanged();
}

bool PluginListFilter::_status_shown(int source_row) const
{
    if (_show == QLatin1String("all"))
        return true;
    const QString status = sourceModel()->index(source_row, 0).data(PluginListModel::StatusRole).toString();
    if (_show == QLatin1String("updates"))
        return status == QLatin1String("update");
    return status == QLatin1String("installed") || status == QLatin1String("update");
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

void PluginListFilter::setSourceModel(QAbstractItemModel *source)
{
    // Only this class's own connections: the base class keeps its own to the source.
    for (const auto &c : _source_connections)
        disconnect(c);
    _source_connections.clear();
    _folded.clear();
    QSortFilterProxyModel::setSourceModel(source);
    if (!source)
        return;
    // Cleared on the "about to" signals: the proxy filters the new rows in its handlers of the signals
    // that follow them.
    auto forget = [this] {
        _folded.clear();
        _places.clear();
    };
    _source_connections << connect(source, &QAbstractItemModel::modelAboutToBeReset, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
        // A row that is installed or updated now joins or leaves the rows shown by status.
        if (_show != QLatin1String("all") && (roles.isEmpty() || roles.contains(PluginListModel::StatusRole))) {
            invalidateFilter();
            emit countChanged();
        }
        for (int role : {PluginListModel::NameRole, PluginListModel::CategoryRole, PluginListModel::DescriptionZhRole,
                         PluginListModel::DescriptionEnRole})
            if (roles.isEmpty() || roles.contains(role)) {
                _folded.clear();
                _places.clear();
                _refilter();
                return;
            }
    });
    sort(0);
}

void PluginListFilter::_fold_rows() const
{
    const int rows = sourceModel()->rowCount();
    if (int(_folded.size()) != rows) {
        _folded.assign(rows, QString());
        for (int r = 0; r < rows; ++r) {
            const QModelIndex i = sourceModel()->index(r, 0);
            QStringList fields;
            for (int role : {PluginListModel::NameRole, PluginListModel::CategoryRole, PluginListModel::DescriptionZhRole,
                             PluginListModel::DescriptionEnRole})
                fields << i.data(role).toString();
            // Words never hold a line break, so no word matches across two fields.
            _folded[r] = fold_for_search(fields.join(QLatin1Char('\n')));
        }
    }
}

bool PluginListFilter::_row_matches(int source_row) const
{
    _fold_rows();
    return fields_match(_words, {_folded[source_row]});
}

void PluginListFilter::_rank_rows() const
{
    const int rows = sourceModel()->rowCount();
    if (int(_places.size()) == rows)
        return;
    _places.assign(rows, Place{});
    if (_words.isEmpty()) {
        for (int r = 0; r < rows; ++r)
            _places[r] = Place{0, 0, 0, 0, r};
        return;
    }
    _fold_rows();
    // The rows come as the catalogue orders them: categories in turn, each plug-in followed by
    // its packs. A group's rank is its best row's, a category's its best group's.
    constexpr int NONE = 4;
    std::vector<int> rank(rows);
    for (int r = 0; r < rows; ++r) {
        const int k = search_rank(_phrase, _words, _folded[r]);
        rank[r] = k < 0 ? NONE : k;
    }
    int category_first = 0;
    while (category_first < rows) {
        const QVariant category = sourceModel()->index(category_first, 0).data(PluginListModel::CategoryRole);
        int category_end = category_first + 1;
        while (category_end < rows && sourceModel()->index(category_end, 0).data(PluginListModel::CategoryRole) == category)
            ++category_end;
        int category_rank = NONE;
        for (int r = category_first; r < category_end; ++r)
            category_rank = std::min(category_rank, rank[r]);
        int group_first = category_first;
        while (group_first < category_end) {
            int group_end = group_first + 1;
            while (group_end < category_end && sourceModel()->index(group_end, 0).data(PluginListModel::IsDataRole).toBool())
                ++group_end;
            int group_rank = NONE;
            for (int r = group_first; r < group_end; ++r)
                group_rank = std::min(group_rank, rank[r]);
            for (int r = group_first; r < group_end; ++r)
                _places[r] = Place{category_rank, category_first, group_rank, group_first, r};
            group_first = group_end;
        }
        category_first = category_end;
    }
}

void PluginListFilter::_refilter()
{
    // Rows that leave or join go as removals and insertions (a view then keeps the rest), and the
    // ranks are applied after as a change of order: one change of both would reach a view that is
    // still making the rows it had.
    invalidateFilter();
    sort(0);
}

bool PluginListFilter::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (_words.isEmpty())
        return left.row() < right.row();
    _rank_rows();
    const auto place = [this](int row) { return row >= 0 && row < int(_places.size()) ? _places[row] : Place{0, 0, 0, 0, row}; };
    return place(left.row()) < place(right.row());
}

bool PluginListFilter::filterAcceptsRow(int source_row, const QModelIndex &) const
{
    if (_words.isEmpty() && _show == QLatin1String("all"))
        return true;
    if (_row_shown(source_row))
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
        if (_row_shown(r))
            return true;
    }
    return false;
}

bool PluginListFilter::starts_category(int row) const
{
    if (row < 0 || row >= rowCount())
        return false;
    if (row == 0)
        return true;
    const int role = PluginListModel::CategoryRole;
    return data(index(row, 0), role) != data(index(row - 1, 0), role);
}

} // namespace kestrio
