/*
 * Fetches the metadata of a list of BVIDs and serves it to a view as a flat list model. setBvids
 * stores the list and calls fetch_all, which replaces all rows with records from
 * BilibiliVideo::to_dict; data then reads those records by key, so the keys used in both places
 * must agree.
 */
#include "module/videolist.h"

#include "platform/text.h"

#include "module/getvideo.h"
#include "platform/log.h"

namespace kestrio {

using platform::Json;

VideoListModel::VideoListModel(QObject *parent) : QAbstractListModel(parent) {}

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
    // to_dict writes "bvid" into every record, as null when there is none. The const lookup by []
    // depends on that, as it can't add a missing key.
    const bool has_bvid = v["bvid"].is_string() && !v["bvid"].get_ref<const std::string &>().empty();
    switch (role) {
    case TitleRole: return text("title");
    case DescriptionRole: return text("description");
    case DurationRole: return v.value("duration", 0LL);
    case DurationStrRole: return text("duration_str");
    case CoverUrlRole: return text("cover_url");
    case VideoUrlRole:
        // Without an ID there is no page to link to, so the view gets an empty string instead of a
        // broken address.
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

// An empty list leaves the earlier list and its rows in place, so it can't be used to clear the
// model.
void VideoListModel::setBvids(const QStringList &bvids)
{
    if (bvids.isEmpty()) {
        platform::log_line("[videolist] 收到空 BVID 列表，忽略");
        return;
    }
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
    // The rows are replaced inside one reset, so endResetModel must be reached after the loop for
    // views to read the model again.
    beginResetModel();
    _videos.clear();
    for (const QString &bvid : _bvid_list) {
        BilibiliVideo video(bvid.toStdString());
        video.fetch_info();
        // The result of fetch_info is not checked: a failed video still gets a row, which keeps
        // rows and BVIDs in the same order and number.
        _videos.push_back(video.to_dict());
    }
    endResetModel();
    platform::log_line("[videolist] 加载了 " + std::to_string(_videos.size()) + " 个视频");
}

} // namespace kestrio
