/*
 * Keeps the current catalogue as one JSON record and answers questions about the app, its videos
 * and its plug-in rows from it. A refresh downloads, rebuilds the record and writes the cache file
 * on a background thread, then posts a step to the emitter's thread that swaps the record in and
 * signals the change. When a refresh yields no rows or throws, the posted step keeps the record
 * already held, or reads the cache file if there is none. The held record has no lock: the worker
 * never touches it, so readers belong on the emitter's thread.
 */
#include "module/catalogue/manifest_service.h"

#include <QMetaObject>

#include "platform/log.h"
#include "platform/threads.h"

namespace kestrio {

using platform::log_line;
namespace fs = std::filesystem;

// The first call constructs the service, which reads the cache file before returning and ties the
// emitter to the calling thread. Queued steps run on that thread, so it must be one with a Qt
// event loop.
ManifestService &ManifestService::get_instance()
{
    // Never destroyed: a refresh worker may still post to it while the process exits.
    static auto *instance = new ManifestService;
    return *instance;
}

ManifestService::ManifestService() : _emitter(std::make_unique<SignalEmitter>())
{
    _load_cache();
}

// False leaves _cached_data as it was. A missing file, or one whose existence cannot be checked,
// returns without a log line; an unreadable file or a non-object such as [] is logged.
bool ManifestService::_load_cache()
{
    std::error_code ec;
    if (!fs::exists(ManifestLoader::CACHE_FILE(), ec))
        return false;
    std::string error;
    if (auto doc = read_manifest_cache(error)) {
        if (doc->is_object()) {
            _cached_data = std::move(*doc);
            return true;
        }
        error = "the cache file does not hold a JSON object";
    }
    log_line("[manifest] 加载缓存失败: " + error);
    return false;
}

// The record is taken by reference because the write stamps its time members into it, so the copy
// held in memory carries them too. A failed write is only logged: the caller goes on with the
// record.
void ManifestService::_save_cache(Json &record)
{
    try {
        std::string time_text;
        const auto written = write_manifest_cache(record, time_text);
        if (!written.ok)
            log_line("[manifest] 缓存写入失败: " + written.error);
    } catch (const std::exception &e) {
        log_line(std::string("[manifest] 缓存写入失败: ") + e.what());
    }
}

// Returns at once; the result arrives as manifestUpdated, or as no signal when there is neither a
// held record nor a usable cache. The worker captures a bare this, which relies on the instance
// never being destroyed.
void ManifestService::fetch()
{
    const std::string url = effective_manifest_url();
    log_line("[manifest] 开始拉取远端清单: " + url);
    platform::start_background([this, url]() {
        try {
            ManifestLoader loader(url);
            auto manifest = std::make_shared<ManifestData>(loader.fetch());
            // The loader reports failure as empty data, not by throwing, so this test is what
            // detects it. A manifest with app details or videos but no plug-in and no data rows
            // also counts as empty.
            if (!manifest->plugins.empty() || !manifest->data_list.empty()) {
                // The record is rebuilt and the cache written here, off the GUI thread: the write
                // waits until the disk has it, which takes long while installs keep the disk busy.
                std::shared_ptr<Json> record;
                try {
                    record = std::make_shared<Json>(build_record(*manifest));
                    _save_cache(*record);
                } catch (const std::exception &e) {
                    log_line(std::string("[manifest] 应用数据失败: ") + e.what());
                    _dispatch_to_main_thread([this]() { _handle_manifest_error(); });
                    return;
                }
                // The shared pointer lets the posted callback be copied without copying the whole
                // JSON, and lets it move the record out when it runs.
                _dispatch_to_main_thread([this, record]() { _hold_record(std::move(*record)); });
            } else {
                log_line("[manifest] 远端获取数据为空，尝试使用缓存");
                _dispatch_to_main_thread([this]() { _handle_manifest_error(); });
            }
        } catch (const std::exception &e) {
            log_line(std::string("[manifest] 后台线程下载失败: ") + e.what());
            _dispatch_to_main_thread([this]() { _handle_manifest_error(); });
        }
    });
}

void ManifestService::_dispatch_to_main_thread(std::function<void()> callback)
{
    // Queued, so the callback runs later from the event loop even if the caller is already on that
    // thread.
    QMetaObject::invokeMethod(_emitter.get(), std::move(callback), Qt::QueuedConnection);
}

namespace {

// The archive checks go into the rebuilt record too: a catalogue read back from the cache must check
// a download exactly as the one fetched did.
template <typename Item>
void keep_checks(Json &entry, const Item &item)
{
    // A check the catalogue did not give is left out rather than stored as "" or 0.
    if (!item.sha256_mac.empty())
        entry["sha256_mac"] = item.sha256_mac;
    if (!item.sha256_win.empty())
        entry["sha256_win"] = item.sha256_win;
    if (item.bytes_mac > 0)
        entry["bytes_mac"] = item.bytes_mac;
    if (item.bytes_win > 0)
        entry["bytes_win"] = item.bytes_win;
}

} // namespace

Json ManifestService::build_record(const ManifestData &m)
{
    Json record = Json::object();
    // A build beyond 64 bits has build 0 and its digits in build_digits: "99999999999999999999" is
    // stored as that number, not as 0.
    record["app"] = {{"version", m.app.version},
                     {"build", m.app.build_digits.empty() ? Json(m.app.build) : platform::big_integer(m.app.build_digits)},
                     {"description_cn", m.app.description_cn},
                     {"description_en", m.app.description_en},
                     {"download_url", m.app.download_url},
                     {"file_size_mb", m.app.file_size_mb}};
    Json plugins = Json::array();
    for (const auto &p : m.plugins) {
        plugins.push_back({{"name", p.name},
                           {"category", p.category},
                           {"version", p.version},
                           {"size", p.size},
                           {"download_url_mac", p.download_url_mac},
                           {"download_url_win", p.download_url_win},
                           {"description_cn", p.description_zh},
                           {"description_en", p.description_en},
                           {"price", p.price},
                           {"platforms", p.platforms}});
        keep_checks(plugins.back(), p);
    }
    record["plugins"] = std::move(plugins);
    Json data = Json::array();
    for (const auto &d : m.data_list) {
        data.push_back({{"name", d.name},
                        {"version", d.version},
                        {"size", d.size},
                        {"download_url_mac", d.download_url_mac},
                        {"download_url_win", d.download_url_win},
                        {"description_cn", d.description_zh},
                        {"description_en", d.description_en},
                        {"price", d.price},
                        {"pluginname", d.plugin_name},
                        {"install_path_mac", d.install_path_mac},
                        {"install_path_win", d.install_path_win}});
        keep_checks(data.back(), d);
    }
    record["data"] = std::move(data);
    record["videos"] = m.videos;
    // The server's validators: the next load (here or in the command line) asks whether it changed
    // instead of fetching it whole again.
    if (!m.etag.empty())
        record["_etag"] = m.etag;
    if (!m.last_modified.empty())
        record["_last_modified"] = m.last_modified;
    return record;
}

// Does the same work as the end of fetch, but on the calling thread, disk write included. Saving
// comes first because holding the record moves it away.
void ManifestService::_apply_manifest_data(const ManifestData &manifest)
{
    try {
        Json record = build_record(manifest);
        _save_cache(record);
        _hold_record(std::move(record));
    } catch (const std::exception &e) {
        log_line(std::string("[manifest] 应用数据失败: ") + e.what());
        _handle_manifest_error();
    }
}

void ManifestService::_hold_record(Json record)
{
    _cached_data = std::move(record);
    // Emitted after the assignment, so a slot that runs directly already reads the new record.
    emit _emitter->manifestUpdated();
}

void ManifestService::_handle_manifest_error()
{
    // A record in memory wins over the file. The signal is sent even when nothing changed, so
    // listeners still learn that the refresh has ended with something to show.
    if (!_cached_data)
        _load_cache();
    if (_record())
        emit _emitter->manifestUpdated();
}

// Null for no record, a non-object or an empty object. The pointer leads into _cached_data, so it
// must not be kept across a replacement or clear_cache.
const Json *ManifestService::_record() const
{
    if (!_cached_data || !_cached_data->is_object() || _cached_data->empty())
        return nullptr;
    return &*_cached_data;
}

namespace {

// A missing or non-object "app" yields a shared empty object, so callers can search the result
// without a check.
const Json &app_of(const Json &record)
{
    static const auto *empty = new Json(Json::object());
    const auto it = record.find("app");
    return (it != record.end() && it->is_object()) ? *it : *empty;
}

// The first present key's value, copied unchanged; an empty text when none is present.
Json first_present_value(const Json &obj, std::initializer_list<const char *> keys)
{
    // Presence decides, not content: with "update_description_cn" as "" and "description_cn" as
    // "New", the result is "".
    for (const char *k : keys)
        if (const auto it = obj.find(k); it != obj.end())
            return *it;
    return "";
}

} // namespace

Json ManifestService::get_app_info() const
{
    // All five keys exist whatever the record holds. Build is turned into text, so 120 becomes
    // "120" and null becomes ""; the other values keep their JSON type.
    Json info = {{"version", ""}, {"build", ""}, {"description_cn", ""}, {"description_en", ""}, {"download_url", ""}};
    const Json *record = _record();
    if (!record)
        return info;
    const Json &app = app_of(*record);
    info["version"] = first_present_value(app, {"version"});
    if (const auto b = app.find("build"); b != app.end())
        info["build"] = json_as_text(*b);
    info["description_cn"] = first_present_value(app, {"update_description_cn", "description_cn", "release_notes_zh"});
    info["description_en"] = first_present_value(app, {"update_description_en", "description_en", "release_notes_en"});
    info["download_url"] = first_present_value(app, {"download_url"});
    return info;
}

std::string ManifestService::get_app_version() const
{
    const Json *record = _record();
    if (!record)
        return {};
    const Json &app = app_of(*record);
    const auto v = app.find("version");
    return v == app.end() ? std::string() : json_as_text(*v);
}

std::vector<std::string> ManifestService::get_videos() const
{
    std::vector<std::string> out;
    const Json *record = _record();
    if (!record)
        return out;
    if (const auto v = record->find("videos"); v != record->end() && v->is_array())
        for (const auto &e : *v)
            out.push_back(json_as_text(e));
    return out;
}

// The rows are copies, so they outlast a refresh, but their shape is not checked: an entry may be
// something other than an object.
std::vector<Json> ManifestService::get_plugins_raw() const
{
    std::vector<Json> out;
    const Json *record = _record();
    if (!record)
        return out;
    if (const auto p = record->find("plugins"); p != record->end() && p->is_array())
        for (const auto &e : *p)
            out.push_back(e);
    return out;
}

bool ManifestService::clear_cache()
{
    std::error_code ec;
    if (fs::exists(ManifestLoader::CACHE_FILE(), ec)) {
        const auto removed = platform::remove_file(ManifestLoader::CACHE_FILE());
        // A failed removal keeps the held record too, so memory and disk stay in step. A file that
        // does not exist counts as cleared.
        if (!removed.ok) {
            log_line("[manifest] 清除缓存失败: " + removed.error);
            return false;
        }
    }
    _cached_data.reset();
    return true;
}

} // namespace kestrio
