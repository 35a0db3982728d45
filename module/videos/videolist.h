#pragma once

#include <QAbstractListModel>
#include <QStringList>

#include <memory>
#include <vector>

#include "platform/gui_inbox.h"
#include "platform/json_text.h"

namespace kestrio {

// The tutorial-video list: one row of fetched metadata per BVID of the manifest. The rows appear at
// once, in list order, with their BVIDs; a few background requests at a time fill them in as the
// answers arrive, so a slow or dead video site never holds the window.
class VideoListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(bool loading READ is_loading NOTIFY loadingChanged)
    // Rows whose details could not be fetched, once every answer is in (0 while loading).
    Q_PROPERTY(int unavailableCount READ unavailable_count NOTIFY loadingChanged)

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

    // Requests in flight at once for one list.
    static constexpr int PARALLEL_REQUESTS = 4;

    explicit VideoListModel(QObject *parent = nullptr);
    ~VideoListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<platform::Json> &videos() const { return _videos; }
    // True from a fetch_all until every row of it has its answer.
    bool is_loading() const { return _waiting > 0; }
    int unavailable_count() const;

public slots:
    void setBvids(const QStringList &bvids);
    void fetch_all();

signals:
    // Every row of the latest fetch_all has its answer (or its failure).
    void videosLoaded();
    void loadingChanged();

private:
    struct Batch;
    void _apply_answer(unsigned generation, std::size_t row, const platform::Json &record);

    std::vector<platform::Json> _videos;
    QStringList _bvid_list;
    platform::GuiInbox<VideoListModel> _inbox{this};
    std::shared_ptr<Batch> _batch;
    // Bumped by every fetch_all: answers for an earlier list never touch the rows.
    unsigned _generation = 0;
    std::size_t _waiting = 0;
};

} // namespace kestrio
