/*
 * Backs a Qt list view with one row per BVID and fills the rows from background threads. setBvids
 * stores the list and calls fetch_all, which resets the rows to placeholders and starts threads
 * that share one Batch. A thread takes the next row number, fetches that video and posts the
 * record through the inbox to _apply_answer. A newer list retires an older one in two ways: the
 * Batch flag stops its threads from taking more rows, and the generation number discards answers
 * already under way.
 */
#include "module/videos/videolist.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "module/videos/getvideo.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace kestrio {

using platform::Json;

// One list's requests: the threads take the next BVID until none is left or a newer list came.
struct VideoListModel::Batch
{
    // Guards next. The BVIDs are filled in before the threads start and are only read afterwards,
    // so reading them needs no lock.
    std::mutex mutex;
    std::vector<std::string> bvids;
    std::size_t next = 0;
    // Atomic because fetch_all and the destructor set it without taking the mutex.
    std::atomic<bool> superseded{false};
};

VideoListModel::VideoListModel(QObject *parent) : QAbstractListModel(parent) {}

VideoListModel::~VideoListModel()
{
    // The threads share ownership of the batch and may outlive the model. The flag stops them
    // before their next row; a request already running still finishes.
    if (_batch)
        _batch->superseded = true;
    _inbox.close();
}

int VideoListModel::unavailable_count() const
{
    // While loading, rows still waiting look the same as failed ones, so a count would be too
    // high.
    if (is_loading())
        return 0;
    return static_cast<int>(std::count_if(_videos.begin(), _videos.end(), [](const Json &v) {
        const auto f = v.find("fetched");
        return f == v.end() || !f->is_boolean() || !f->get<bool>();
    }));
}

int VideoListModel::rowCount(const QModelIndex &parent) const
{
    // A list has no children below its rows.
    return parent.isValid() ? 0 : static_cast<int>(_videos.size());
}

QVariant VideoListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const Json &v = _videos[static_cast<std::size_t>(index.row())];
    auto text = [&v](const char *key) { return QString::fromStdString(platform::shown_text(v.value(key, std::string()))); };
    const bool has_bvid = v["bvid"].is_string() && !v["bvid"].get_ref<const std::string &>().empty();
    switch (role) {
    case TitleRole: return text("title");
    case DescriptionRole: return text("description");
    case DurationRole: return v.value("duration", 0LL);
    case DurationStrRole: return text("duration_str");
    case CoverUrlRole: return text("cover_url");
    case VideoUrlRole:
        return has_bvid ? QString::fromStdString(VIDEO_SITE_URL + "/video/" + v["bvid"].get<std::string>()) : QString();
    case BvidRole: return v["bvid"].is_string() ? QVariant(text("bvid")) : QVariant();
    case AuthorRole: return text("author");
    default: return {};
    }
}

QHash<int, QByteArray> VideoListModel::roleNames() const
{
    static const QHash<int, QByteArray> names{
        {TitleRole, "title"},       {DescriptionRole, "description"}, {DurationRole, "duration"},
        {DurationStrRole, "durationStr"}, {CoverUrlRole, "coverUrl"},   {VideoUrlRole, "videoUrl"},
        {BvidRole, "bvid"},         {AuthorRole, "author"},
    };
    return names;
}

void VideoListModel::setBvids(const QStringList &bvids)
{
    // An empty list leaves the current rows and any running requests as they are.
    if (bvids.isEmpty()) {
        platform::log_line("[videolist] 收到空 BVID 列表，忽略");
        return;
    }
    // Kept so that fetch_all can be called again to reload the same list.
    _bvid_list = bvids;
    std::string listed = "[";
    for (int i = 0; i < bvids.size(); ++i)
        listed += (i ? ", '" : "'") + bvids[i].toStdString() + "'";
    listed += "]";
    platform::log_line("[videolist] 从云端加载 BVID 列表: " + listed);
    fetch_all();
}

void VideoListModel::fetch_all()
{
    if (_batch)
        _batch->superseded = true;
    // Read before _waiting changes, so that loadingChanged is emitted here only when the state
    // really flips. A reload during loading stays silent.
    const bool was_loading = is_loading();
    ++_generation;
    auto batch = std::make_shared<Batch>();
    // Each row starts as the record of a video not fetched yet, which is also what a failed fetch
    // leaves: the BVID and empty values.
    beginResetModel();
    _videos.clear();
    // BVIDs and rows are added in step, so an index into the batch is also the row number.
    for (const QString &bvid : _bvid_list) {
        batch->bvids.push_back(bvid.toStdString());
        _videos.push_back(BilibiliVideo(batch->bvids.back()).to_dict());
    }
    endResetModel();
    _waiting = _videos.size();
    _batch = batch;
    // With no rows no answer would ever arrive to end the loading, so it is ended here.
    if (_waiting == 0) {
        platform::log_line("[videolist] 加载了 0 个视频");
        if (was_loading)
            emit loadingChanged();
        emit videosLoaded();
        return;
    }
    if (!was_loading)
        emit loadingChanged();

    // Two videos start two threads, ten start four.
    const std::size_t threads = std::min<std::size_t>(PARALLEL_REQUESTS, batch->bvids.size());
    for (std::size_t t = 0; t < threads; ++t) {
        // The lambda captures no pointer to the model, only the shared batch, a sender and a copy
        // of the generation.
        platform::start_background([batch, inbox = _inbox.sender(), generation = _generation]() {
            for (;;) {
                std::size_t row = 0;
                {
                    // Checking and taking happen under one lock, so no two threads get the same
                    // row. It is released before the slow request.
                    std::lock_guard lock(batch->mutex);
                    if (batch->superseded || batch->next >= batch->bvids.size())
                        return;
                    row = batch->next++;
                }
                BilibiliVideo video(batch->bvids[row]);
                // The result is not needed: a failed fetch must post its record too, or _waiting
                // would never reach zero.
                video.fetch_info();
                const Json record = video.to_dict();
                inbox.post([generation, row, record](VideoListModel *model) { model->_apply_answer(generation, row, record); });
            }
        });
    }
}

void VideoListModel::_apply_answer(unsigned generation, std::size_t row, const Json &record)
{
    // An answer from generation 1 that arrives after a second fetch_all is dropped before it can
    // change a row or lower the new count.
    if (generation != _generation || row >= _videos.size())
        return;
    _videos[row] = record;
    const QModelIndex i = index(static_cast<int>(row), 0);
    emit dataChanged(i, i);
    if (--_waiting > 0)
        return;
    platform::log_line("[videolist] 加载了 " + std::to_string(_videos.size()) + " 个视频");
    // _waiting is already zero here, so listeners that read loading or unavailableCount get the
    // final values.
    emit loadingChanged();
    emit videosLoaded();
}

} // namespace kestrio
