#pragma once

#include <QSortFilterProxyModel>
#include <QString>
#include <QRegularExpression>
#include <QStringList>

#include <vector>

namespace kestrio {

// Text folded for search: compatibility forms (full-width letters and digits, ligatures) turned into
// their plain forms, then case folded, so that "ＤＥＬＡＹ", "Delay" and "delay" are one word.
QString fold_for_search(const QString &text);
// The query's words, folded; a row matches when every word is found in one of its fields.
QStringList search_words(const QString &query);
bool fields_match(const QStringList &words, const QStringList &folded_fields);

// How well a row's folded fields (name first, one per line) answer a query (lower is better):
// 0 the name is the query, 1 the name holds it as typed, 2 another field does, 3 its words are
// found apart. -1: it does not match.
int search_rank(const QString &folded_query, const QStringList &words, const QString &folded_fields);

// The catalogue page's view of the plug-in list: the rows whose name, category or either description
// holds every word of `query`. A data pack that matches brings its plug-in along, so it shows under
// it; a category with no row left has no row to carry its heading. While searching, the best
// answers come first: categories and plug-ins (each with its packs) by their best row's rank, the
// catalogue's order among equals. Each row also gives `sourceRow`, its index in the plug-in list,
// which the row's actions take.
class PluginListFilter : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_PROPERTY(QString query READ query WRITE set_query NOTIFY queryChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Which rows show besides the query: every row, what is installed, or what has an update.
    Q_PROPERTY(QString show READ show WRITE set_show NOTIFY showChanged)

public:
    static constexpr int SourceRowRole = Qt::UserRole + 100;

    explicit PluginListFilter(QObject *parent = nullptr);

    QString query() const { return _query; }
    void set_query(const QString &query);
    int count() const { return rowCount(); }
    // "all", "installed" (an update counts: an older version is installed) or "updates".
    QString show() const { return _show; }
    void set_show(const QString &show);

    void setSourceModel(QAbstractItemModel *source) override;
    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex &index, int role) const override;
    // Whether the shown row starts its category (the row then carries the category's heading).
    Q_INVOKABLE bool starts_category(int row) const;

signals:
    void queryChanged();
    void countChanged();
    void showChanged();

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex &source_parent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    bool _row_matches(int source_row) const;
    void _fold_rows() const;
    // Each source row's place while searching: its category's rank, its plug-in's rank, then the
    // catalogue's order. Made again when the query or the rows change.
    struct Place
    {
        int category_rank;
        int category_first;
        int group_rank;
        int group_first;
        int row;
        auto operator<=>(const Place &) const = default;
    };
    void _rank_rows() const;
    void _refilter();
    bool _status_shown(int source_row) const;
    bool _row_shown(int source_row) const { return _status_shown(source_row) && (_words.isEmpty() || _row_matches(source_row)); }

    QString _query;
    QString _show = QStringLiteral("all");
    QStringList _words;
    QString _phrase;
    mutable std::vector<Place> _places;
    // Each source row's searched fields, folded once, one per line: typing in the search field folds
    // only the query, not thousands of descriptions per key. Cleared whenever the rows change.
    mutable std::vector<QString> _folded;
    QList<QMetaObject::Connection> _source_connections;
};

} // namespace kestrio
