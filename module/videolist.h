/*
 * Declares a read-only list model whose rows change only through its two slots.
 */
#pragma once

#include <QAbstractListModel>
#include <QStringList>

#include <vector>

#include "platform/json_text.h"

namespace kestrio {

// The tutorial-video list: one row of fetched metadata per BVID of the manifest.
class VideoListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Roles {
        TitleRole = Qt::UserRole + 1,
        DescriptionRole,
        DurationRole,
        DurationStrRole,
        CoverUrlRole,
        VideoUrlRole,
        BvidRole,
        AuthorRole,
    };

    explicit VideoListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The reference stays valid with the model, but references to single records end when
    // fetch_all clears the vector.
    const std::vector<platform::Json> &videos() const { return _videos; }

public slots:
    void setBvids(const QStringList &bvids);
    void fetch_all();

private:
    std::vector<platform::Json> _videos;
    // Kept after loading so that fetch_all can be called again by itself to refresh the same
    // videos.
    QStringList _bvid_list;
};

} // namespace kestrio
