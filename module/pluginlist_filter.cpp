/*
 * Folds the search query and each row's text to one form and lets through the rows that match both
 * the words and the chosen status. set_query and set_show store their setting and invalidate the
 * filter, which makes the proxy call filterAcceptsRow for the source rows again. Text matching
 * goes through _row_matches, which keeps the folded text of all source rows in _folded; the
 * handlers connected in setSourceModel empty that cache when the source changes. The order of rows
 * matters: packs are expected right after their plug-in.
 */
#include "module/pluginlist_filter.h"

#include "module/pluginlist.h"

namespace kestrio {

namespace {

// A query longer than any name or description is cut: it could match nothing more.
constexpr qsizetype MAX_QUERY_CHARS = 256;

} // namespace

// Query and row text must both pass through here, or equal text would fail to match. Compatibility
// normalization makes full-width letters ordinary and case folding drops case, so "ＥＱ" and "Eq"
// both become "eq".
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

// Returns words in the order typed: "Tape磁带 EQ" gives "tape", "磁", "带", "eq". An empty or blank
// query gives no words, which fields_match accepts for any row.
QStringList search_words(const QString &query)
{
    // A run of Chinese characters is searched character by character, so that "磁带混响" finds "磁带的
    // 混响" (as Chinese stores search); everything else by its space-separated words.
    QStringList out;
    // Folding comes before splitting because it turns the full-width space U+3000 into a plain
    // one, which then separates words too.
    for (const QString &word : fold_for_search(query.left(MAX_QUERY_CHARS)).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        QString rest;
        // Walking code points rather than QChars keeps a character outside the basic plane, stored
        // as two QChars, in one piece.
        for (const char32_t c : word.toUcs4()) {
            if (!is_written_without_spaces(c)) {
                rest += QString::fromUcs4(&c, 1);
                continue;
            }
            // Ends the word collected so far before the single character, so "eq混" gives "eq" and
            // "混" and not a joined word.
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

// Each word must occur in some field, but different words may be found in different fields. It is
// a substring test, so "verb" finds "reverb".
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
    // These are the proxy's own signals, sent after filtering, so the count is already the
    // filtered one. The list needs signals of one signature; modelReset and layoutChanged differ
    // and are connected separately.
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
    // The words must be replaced before invalidateFilter, since filterAcceptsRow reads _words and
    // not _query.
    _words = search_words(query);
    invalidateFilter();
    emit queryChanged();
    emit countChanged();
}

void PluginListFilter::set_show(const QString &show)
{
    // An unknown value counts as "all", so _show holds one of three strings and the comparisons
    // elsewhere need no further case.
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
    // A row with an update waiting is installed as well, so it belongs to both "installed" and
    // "updates".
    return status == QLatin1String("installed") || status == QLatin1String("update");
}

QHash<int, QByteArray> PluginListFilter::roleNames() const
{
    QHash<int, QByteArray> roles = QSortFilterProxyModel::roleNames();
    roles.insert(SourceRowRole, "sourceRow");
    return roles;
}

// SourceRowRole gives the row's position in the source model, which differs from the proxy's once
// a row above is hidden: with source row 1 filtered out, proxy row 1 reports 2. An invalid index
// gives -1.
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
    // Emptied before the base class takes the new source, since text cached from the old one could
    // have the same number of rows and pass for current.
    _folded.clear();
    QSortFilterProxyModel::setSourceModel(source);
    if (!source)
        return;
    // Cleared on the "about to" signals: the proxy filters the new rows in its handlers of the signals
    // that follow them.
    auto forget = [this] { _folded.clear(); };
    _source_connections << connect(source, &QAbstractItemModel::modelAboutToBeReset, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, forget);
    _source_connections << connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this, forget);
    // Connected after the base class's setSourceModel, so the proxy's own dataChanged handler runs
    // first and may still filter with the old text. That is why clearing _folded is followed by
    // another invalidateFilter. An empty role list means that any role may have changed.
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
                invalidateFilter();
                return;
            }
    });
}

bool PluginListFilter::_row_matches(int source_row) const
{
    const int rows = sourceModel()->rowCount();
    // A differing size means the cache was emptied, and the text of all rows is rebuilt at once.
    // The size can't reveal changed text in the same number of rows; that relies on the handlers
    // in setSourceModel.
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
    return fields_match(_words, {_folded[source_row]});
}

bool PluginListFilter::filterAcceptsRow(int source_row, const QModelIndex &) const
{
    if (_words.isEmpty() && _show == QLatin1String("all"))
        return true;
    if (_row_shown(source_row))
        return true;
    const QModelIndex i = sourceModel()->index(source_row, 0);
    // A pack gets in only by its own match; just plug-in rows look further down.
    if (i.data(PluginListModel::IsDataRole).toBool())
        return false;
    // A plug-in stays when one of its packs (the rows that follow it) matches.
    const QString name = i.data(PluginListModel::NameRole).toString();
    // Stops at the first row that is not a pack of this plug-in. For A, A1, A2, B with only A2
    // matching, A is kept when r reaches A2, and B's rows are not consulted.
    for (int r = source_row + 1; r < sourceModel()->rowCount(); ++r) {
        const QModelIndex pack = sourceModel()->index(r, 0);
        if (!pack.data(PluginListModel::IsDataRole).toBool() || pack.data(PluginListModel::PluginNameRole).toString() != name)
            break;
        if (_row_shown(r))
            return true;
    }
    return false;
}

// Compares neighbours among the rows now shown, so a heading moves to the next visible row when
// the first of its category is filtered out. Shown categories Delay, Delay, Reverb give true,
// false, true.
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
