#include "module/pluginlist.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "module/app_config.h"
#include "module/vst_manager.h"
#include "module/vst_manager_ownership.h"
#include "module/vst_manager_staging.h"
#include "module/vst_manager_writer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace kestrio {

namespace fs = std::filesystem;

// The rows of one manifest with their statuses: everything the disk and the records say, worked out
// away from the model, so that the background load can do it off the GUI thread.
struct PluginListModel::Rows
{
    std::vector<RowPtr> plugins;
    std::vector<RowPtr> data_items;
    std::vector<std::string> categories;
    std::vector<RowPtr> items;
};

PluginListModel::PluginListModel(QObject *parent, std::string manifest_url, bool recover_at_load)
    : QAbstractListModel(parent),
      _manifest_url(std::move(manifest_url)),
      _recover_at_load(recover_at_load),
      _mailbox(std::make_shared<Mailbox>())
{
    qRegisterMetaType<kestrio::ManifestData>();
    _mailbox->model = this;
    connect(this, &PluginListModel::_manifestReady, this, &PluginListModel::_apply_manifest, Qt::QueuedConnection);
    _clock.start();
    // Bytes, speed and time left of the rows that download, twice a second while any does.
    _retry_timer = new QTimer(this);
    _retry_timer->setSingleShot(true);
    connect(_retry_timer, &QTimer::timeout, this, &PluginListModel::reload);
    _transfer_timer = new QTimer(this);
    _transfer_timer->setInterval(500);
    connect(_transfer_timer, &QTimer::timeout, this, &PluginListModel::_refresh_transfers);
    _load_remote();
}

PluginListModel::~PluginListModel()
{
    std::lock_guard lock(_mailbox->mutex);
    _mailbox->model = nullptr;
}

void PluginListModel::_load_remote()
{
    _loading = true;
    auto loader = std::make_shared<ManifestLoader>(_manifest_url);
    loader->fetch_async([mailbox = _mailbox, loader, recover = _recover_at_load](ManifestData manifest) {
        // What a writer that is gone left half done is finished or undone before any row looks at
        // the disk (only when no other process is changing the installation, and never waiting).
        if (recover)
            staging::recover_interrupted();
        // The statuses are worked out here, on the loader's thread: with thousands of rows the
        // disk checks would otherwise hold the window.
        auto rows = std::make_shared<Rows>(_prepare_rows(manifest));
        // Where the rows came from: the network, the cache (offline), or nowhere.
        const std::string error = loader->last_error().value_or("");
        const bool from_cache = !error.empty() && !(manifest.plugins.empty() && manifest.data_list.empty());
        const std::string cache_time = from_cache ? ManifestLoader::get_cache_time().value_or("") : std::string();
        // Held while posting, so the model cannot be destroyed in between; the queued call is
        // dropped by Qt if the model goes before it arrives.
        std::lock_guard lock(mailbox->mutex);
        if (PluginListModel *model = mailbox->model)
            QMetaObject::invokeMethod(
                model,
                [model, rows, error, from_cache, cache_time]() {
                    model->_loading = false;
                    model->_load_error = error;
                    model->_from_cache = from_cache;
                    model->_cache_time = cache_time;
                    emit model->catalogueStateChanged();
                    model->_apply_rows(std::move(*rows));
                    model->_schedule_retry();
                },
                Qt::QueuedConnection);
    });
}

bool PluginListModel::_busy() const
{
    for (const auto &[index, task] : _download_tasks)
        if (task && task->is_downloading())
            return true;
    return std::any_of(_items.begin(), _items.end(), [](const RowPtr &r) { return r->status == "removing"; });
}

bool PluginListModel::_in_final_step() const
{
    // A paused transfer is held and loses nothing by a quit; a transfer that is not held yet will
    // be in a moment, and an install under way finishes its short swap.
    for (const auto &[index, task] : _download_tasks)
        if (task && task->is_downloading() && !task->is_held() && !task->is_waiting())
            return true;
    return std::any_of(_items.begin(), _items.end(), [](const RowPtr &r) { return r->status == "removing"; });
}

void PluginListModel::prepare_quit()
{
    for (const auto &[index, task] : _download_tasks)
        if (task && task->is_downloading() && !task->is_paused())
            pause_download(index);
    if (!_quit_timer) {
        _quit_timer = new QTimer(this);
        _quit_timer->setInterval(100);
        connect(_quit_timer, &QTimer::timeout, this, [this]() {
            if (_in_final_step())
                return;
            _quit_timer->stop();
            emit readyToQuit();
        });
    }
    _quit_timer->start();
}

void PluginListModel::reload()
{
    if (_loading)
        return;
    // New rows replace the old ones: never under a running or paused download, nor a removal.
    if (_busy()) {
        platform::log_line("[pluginlist] 有任务进行中，稍后刷新目录");
        _retry_timer->start(RETRY_FIRST_MS);
        return;
    }
    _retry_timer->stop();
    _download_tasks.clear();
    _generation.clear();
    emit catalogueStateChanged();
    _load_remote();
}

void PluginListModel::_schedule_retry()
{
    if (_load_error.empty()) {
        _retry_ms = RETRY_FIRST_MS;
        return;
    }
    // Offline: tried again with growing waits, so the catalogue refreshes in place when the
    // network comes back.
    _retry_timer->start(_retry_ms);
    _retry_ms = std::min(_retry_ms * 2, RETRY_LAST_MS);
}

int PluginListModel::rowCount(const QModelIndex &parent) const
{
    // A list has no children below its rows.
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

QVariant PluginListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const CatalogueItem &row = *_items[static_cast<std::size_t>(index.row())];
    // A text of millions of characters must not freeze the window: longer ones are cut.
    auto text = [](const std::string &s) { return QString::fromStdString(platform::shown_text(s)); };
    switch (role) {
    case NameRole: return text(row.name);
    case CategoryRole: return text(row.category);
    case VersionRole: return text(row.version);
    case SizeRole: return text(row.size);
    case StatusRole: return text(row.status);
    case ProgressRole: return row.progress;
    case DescriptionRole: return text(row.description);
    case PriceRole: return text(row.price);
    case DescriptionZhRole: return text(row.description_zh);
    case DescriptionEnRole: return text(row.description_en);
    case IsDataRole: return row.isData;
    case PluginNameRole: return text(row.plugin_name);
    case InstallPathRole: return text(row.install_path);
    case ProblemRole: return text(row.problem);
    default: return {};
    }
}

QHash<int, QByteArray> PluginListModel::roleNames() const
{
    static const QHash<int, QByteArray> names{
        {NameRole, "name"},
        {CategoryRole, "category"},
        {VersionRole, "version"},
        {SizeRole, "size"},
        {StatusRole, "status"},
        {ProgressRole, "progress"},
        {DescriptionRole, "description"},
        {PriceRole, "price"},
        {DescriptionZhRole, "description_zh"},
        {DescriptionEnRole, "description_en"},
        {IsDataRole, "isData"},
        {PluginNameRole, "pluginName"},
        {InstallPathRole, "installPath"},
        {ProblemRole, "problem"},
    };
    return names;
}

RowPtr PluginListModel::item_at(int index) const
{
    if (index < 0 || index >= static_cast<int>(_items.size()))
        return nullptr;
    return _items[static_cast<std::size_t>(index)];
}

namespace {

// The recorded versions, read at most once per status computation instead of once per row.
class RecordedVersions
{
public:
    explicit RecordedVersions(AppConfig::VersionMap (*read)()) : _read(read) {}
    std::string of(const std::string &name)
    {
        if (!_map)
            _map = _read();
        const auto it = _map->find(name);
        return (it != _map->end() && it->is_string()) ? it->get<std::string>() : std::string("0.0.0");
    }

private:
    AppConfig::VersionMap (*_read)();
    std::optional<AppConfig::VersionMap> _map;
};

void set_status(CatalogueItem &row, bool installed, RecordedVersions &records)
{
    row.installed_version = installed ? records.of(row.name) : std::string();
    if (installed) {
        const bool older = AppConfig::compare_versions(row.installed_version, row.version) < 0;
        row.status = older ? "update" : "installed";
        row.progress = 1.0;
    } else {
        row.status = "install";
        row.progress = 0.0;
    }
}

// A name or install path that cannot be used safely: the row says why and is never acted on.
bool is_sha256_hex(const std::string &d)
{
    return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void refuse_if_unusable(CatalogueItem &row)
{
    auto problem = vst_names::name_problem(row.name, platform::current_os());
    // A digest that cannot be checked must not be taken for a checked one.
    if (!problem && !row.sha256.empty() && !is_sha256_hex(row.sha256))
        problem = "the catalogue's checksum for this item is not a SHA-256 digest: " + row.sha256;
    // An empty install path is the install's own failure to report, as before.
    if (!problem && row.isData && !row.install_path.empty())
        problem = VSTManager::data_target_problem(row.name, row.install_path);
    if (!problem)
        return;
    platform::log_line("[pluginlist] 拒绝条目 '" + row.name + "': " + *problem);
    row.problem = *problem;
    // An installed item stays shown as installed, and can be removed: only a new install or an
    // update from this entry is refused (the problem says why).
    if (row.status == "installed" || row.status == "update") {
        row.status = "installed";
        return;
    }
    row.status = "refused";
    row.progress = 0.0;
}

// A pack's folder that holds something this program did not install there, or a pack that an
// earlier release installed without a list of its files.
void note_foreign_content(CatalogueItem &row, const InstallRecords &known)
{
    if (row.install_path.empty())
        return;
    if (row.status != "install") {
        if (known.data_from_earlier_release(row.name))
            row.problem = "'" + VSTManager::expand_install_path(row.install_path)
                          + "' was installed by an earlier release that kept no list of its files: remove it yourself "
                            "to reinstall or update this pack";
        return;
    }
    const fs::path target = platform::path_from_text(VSTManager::expand_install_path(row.install_path));
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    if (ec || !fs::exists(st))
        return;
    if (!fs::is_directory(st) || !fs::is_empty(target, ec))
        row.problem = VSTManager::not_ours_text(VSTManager::expand_install_path(row.install_path));
}

// A download without an announced length stops well past the size the manifest shows for the item.
long long download_cap(const CatalogueItem &row)
{
    const auto shown = size_text_bytes(row.size);
    if (!shown || *shown == 0)
        return 0;
    return static_cast<long long>(std::max<unsigned long long>(*shown * 2, *shown + (64ull << 20)));
}

} // namespace

PluginListModel::Rows PluginListModel::_prepare_rows(const ManifestData &manifest)
{
    Rows r;
    // One row per name: two rows of one name would share one download file and one record.
    std::set<std::string> seen;
    for (const auto &p : manifest.plugins) {
        if (seen.insert(p.name).second)
            r.plugins.push_back(std::make_shared<CatalogueItem>(p.to_internal()));
        else
            platform::log_line("[pluginlist] 忽略重复的插件条目: " + p.name);
    }
    seen.clear();
    for (const auto &d : manifest.data_list) {
        if (seen.insert(d.name).second)
            r.data_items.push_back(std::make_shared<CatalogueItem>(d.to_internal()));
        else
            platform::log_line("[pluginlist] 忽略重复的数据包条目: " + d.name);
    }

    std::set<std::string> known_categories;
    for (const auto &p : r.plugins)
        if (!p->category.empty() && known_categories.insert(p->category).second)
            r.categories.push_back(p->category);

    // Each VST3 folder is listed once for all rows; the answers are find_plugin's.
    const PluginLookup lookup(VSTManager::VST3_DIRS());
    RecordedVersions plugin_versions(&AppConfig::get_plugin_versions);
    const InstallRecords known;
    for (const auto &p : r.plugins) {
        // Ownership is judged on the bundle the record names, whatever else a folder lists first.
        auto found = known.recorded_bundle(p->name);
        if (!found)
            found = lookup.find(p->name);
        set_status(*p, found.has_value(), plugin_versions);
        if (found && !known.owns_bundle(p->name, *found))
            p->problem = VSTManager::not_ours_text(*found);
        refuse_if_unusable(*p);
    }
    RecordedVersions data_versions(&AppConfig::get_data_versions);
    for (const auto &d : r.data_items) {
        set_status(*d, known.data_installed(d->name, d->install_path), data_versions);
        note_foreign_content(*d, known);
        refuse_if_unusable(*d);
    }
    r.items = flat_list(r.plugins, r.data_items, r.categories);
    return r;
}

void PluginListModel::_apply_manifest(const ManifestData &manifest)
{
    _apply_rows(_prepare_rows(manifest));
}

void PluginListModel::_apply_rows(Rows rows)
{
    beginResetModel();
    _activity.clear();
    _plugins = std::move(rows.plugins);
    _data_items = std::move(rows.data_items);
    _categories = std::move(rows.categories);
    _items = std::move(rows.items);
    endResetModel();
    _recount_updates();

    platform::log_line("[pluginlist] 加载完成: " + std::to_string(_plugins.size()) + " 个插件, "
                       + std::to_string(_categories.size()) + " 个分类, " + std::to_string(_data_items.size())
                       + " 个数据文件, 共 " + std::to_string(_items.size()) + " 行");
    emit pluginsLoaded();
}

void PluginListModel::_build_flat_list()
{
    _items = flat_list(_plugins, _data_items, _categories);
}

std::vector<RowPtr> PluginListModel::flat_list(const std::vector<RowPtr> &plugins, const std::vector<RowPtr> &data_items,
                                               const std::vector<std::string> &categories)
{
    std::vector<RowPtr> items;
    std::map<std::string, std::vector<RowPtr>> packs_of;
    for (const auto &d : data_items)
        packs_of[d->plugin_name].push_back(d);

    // Byte order of UTF-8 is code point order.
    std::vector<std::string> sorted = categories;
    std::sort(sorted.begin(), sorted.end());

    std::map<std::string, std::vector<RowPtr>> plugins_of;
    for (const auto &p : plugins)
        plugins_of[p->category].push_back(p);

    for (const auto &category : sorted) {
        for (const auto &p : plugins_of[category]) {
            items.push_back(p);
            const auto packs = packs_of.find(p->name);
            if (packs == packs_of.end())
                continue;
            for (const auto &d : packs->second) {
                d->category = p->category;
                items.push_back(d);
            }
        }
    }
    return items;
}

// Progress reported by a task's thread, coalesced: at most one queued progress call per row is
// pending, and it applies the latest value when it runs.
struct PluginListModel::RowReports
{
    std::atomic<double> latest{0.0};
    std::atomic<bool> pending{false};
};

void PluginListModel::_row_changed(int index, const QList<int> &roles)
{
    const QModelIndex i = this->index(index, 0);
    emit dataChanged(i, i, roles);
    if (roles.contains(StatusRole))
        _recount_updates();
}

void PluginListModel::_recount_updates()
{
    int updates = 0, installed = 0;
    unsigned long long bytes = 0;
    for (const auto &r : _items) {
        if (r->status == "update") {
            ++updates;
            bytes += size_text_bytes(r->size).value_or(0);
        }
        if (r->status == "update" || r->status == "installed")
            ++installed;
    }
    if (updates == _update_count && installed == _installed_count && bytes == _update_bytes)
        return;
    _update_count = updates;
    _installed_count = installed;
    _update_bytes = bytes;
    emit updateCountChanged();
}

QString PluginListModel::update_size_text() const
{
    return QString::fromStdString(platform::bytes_text(_update_bytes));
}

QList<int> PluginListModel::rows_with_status(const QString &status) const
{
    const std::string wanted = status.toStdString();
    QList<int> out;
    for (std::size_t i = 0; i < _items.size(); ++i)
        if (_items[i]->status == wanted)
            out << static_cast<int>(i);
    return out;
}

void PluginListModel::_set_status_from_disk(CatalogueItem &row, bool keep_progress)
{
    const bool installed = row.isData ? VSTManager::is_data_installed(row.name, row.install_path)
                                      : VSTManager::is_installed(row.name);
    const double progress = row.progress;
    RecordedVersions records(row.isData ? &AppConfig::get_data_versions : &AppConfig::get_plugin_versions);
    set_status(row, installed, records);
    if (keep_progress)
        row.progress = progress;
}

PluginListModel::Callbacks PluginListModel::_callbacks_for(const RowPtr &row, int index)
{
    const unsigned generation = ++_generation[index];
    auto reports = std::make_shared<RowReports>();
    auto mailbox = _mailbox;
    // Effects always go through the event queue, also when reported on the GUI thread itself, so
    // they come after start_download has returned and in the order reported.
    auto post = [mailbox](std::function<void(PluginListModel *)> effect) {
        std::lock_guard lock(mailbox->mutex);
        if (PluginListModel *model = mailbox->model)
            QMetaObject::invokeMethod(model, [model, effect]() { effect(model); }, Qt::QueuedConnection);
    };
    Callbacks c;
    c.on_progress = [post, reports, index, generation](double fraction) {
        // The latest report, also when a download starts again from its beginning (the row shows what
        // is true); one pending call at a time however fast the reports come.
        reports->latest.store(fraction);
        if (!reports->pending.exchange(true))
            post([reports, index, generation](PluginListModel *m) { m->_apply_progress(index, generation, reports); });
    };
    c.on_complete = [post, index, generation, name = row->name, version = row->version, is_data = row->isData](bool ok) {
        // Recorded here, on the task's thread, while the install still holds the installation lock:
        // another process never writes the version files at the same time.
        if (ok) {
            if (is_data)
                AppConfig::set_data_version(name, version);
            else
                AppConfig::set_plugin_version(name, version);
            ownership::set_version(is_data ? ownership::Kind::Data : ownership::Kind::Plugin, name, version);
        }
        post([index, generation, ok](PluginListModel *m) {
            m->_apply_outcome(index, generation, ok, ok ? std::string() : std::string(INSTALL_FAILED_TEXT));
        });
    };
    c.on_error = [post, index, generation, name = row->name](const std::string &error) {
        // Every failure reaches the log in its own words (a cap passed, no space, an HTTP error).
        platform::log_line("[pluginlist] '" + name + "' 下载失败: " + error);
        post([index, generation, error](PluginListModel *m) { m->_apply_outcome(index, generation, false, error); });
    };
    return c;
}

void PluginListModel::_apply_progress(int index, unsigned generation, const std::shared_ptr<RowReports> &reports)
{
    reports->pending = false;
    const RowPtr row = item_at(index);
    if (!row || _generation[index] != generation)
        return;
    row->progress = reports->latest.load();
    _row_changed(index, {ProgressRole});
}

void PluginListModel::_apply_outcome(int index, unsigned generation, bool installed, const std::string &reason)
{
    const RowPtr row = item_at(index);
    if (!row)
        return;
    // An outcome of an earlier start of this row no longer moves the row; an install it made is on
    // disk all the same and was recorded on the task's thread.
    const bool current = _generation[index] == generation;
    if (installed) {
        if (current) {
            row->status = "installed";
            row->progress = 1.0;
            row->installed_version = row->version;
            _set_phase(index, "");
            _end_operation(index, "installed");
        }
        if (current) {
            QList<int> roles{StatusRole, ProgressRole};
            if (!row->problem.empty()) {
                row->problem.clear();
                roles << ProblemRole;
            }
            _row_changed(index, roles);
        }
        return;
    }
    if (!current)
        return;
    // A failed update leaves the older version installed: show what is on disk.
    _set_status_from_disk(*row, false);
    _row_changed(index, {StatusRole, ProgressRole});
    _set_phase(index, "failed", reason.empty() ? std::string(INSTALL_FAILED_TEXT) : reason);
    _end_operation(index, "failed", reason.empty() ? std::string(INSTALL_FAILED_TEXT) : reason);
    emit rowFailed(index, QString::fromStdString(reason));
}

void PluginListModel::start_download(int index)
{
    const RowPtr row = item_at(index);
    if (!row || row->status == "installed" || row->status == "coming_soon" || row->status == "downloading"
        || row->status == "refused")
        return;
    if (!row->problem.empty()) {
        platform::log_line("[pluginlist] 无法开始下载 '" + row->name + "': " + row->problem);
        return;
    }
    if (row->download_url.empty()) {
        platform::log_line("[pluginlist] '" + row->name + "' 无下载链接");
        return;
    }
    // A paused task whose thread still runs is continued, not replaced: nothing waits for it here,
    // two tasks never write one file, and an install it has under way is not made a second time.
    // Its callbacks still belong to the row's current start.
    if (const auto old = _download_tasks.find(index);
        old != _download_tasks.end() && old->second && old->second->is_downloading()) {
        old->second->resume();
        platform::log_line("[pluginlist] 继续下载 '" + row->name + "'");
        row->status = "downloading";
        row->progress = old->second->progress();
        _row_changed(index, {StatusRole, ProgressRole});
        _set_phase(index, "downloading");
        _begin_operation(index, row->installed_version.empty() ? "install" : "update");
        return;
    }

    const std::string action = row->status == "update" ? "update" : "install";
    row->status = "downloading";
    row->progress = 0.0;
    _row_changed(index, {StatusRole, ProgressRole});
    _activity.erase(index);
    _set_phase(index, "downloading");
    _begin_operation(index, action);
    const QModelIndex model_index = this->index(index, 0);
    if (row->isData)
        _start_data_download(row, model_index, index);
    else
        _start_plugin_download(row, model_index, index);
}

void PluginListModel::_start_task(const RowPtr &row, int index,
                                  const std::function<std::shared_ptr<DownloadTask>(const Callbacks &)> &start)
{
    try {
        _download_tasks[index] = start(_callbacks_for(row, index));
    } catch (const std::exception &e) {
        // No task could start: the row must not stay "downloading" with nothing behind it.
        platform::log_line("[pluginlist] 无法开始下载 '" + row->name + "': " + e.what());
        _set_status_from_disk(*row, false);
        _row_changed(index, {StatusRole, ProgressRole});
        _set_phase(index, "failed", e.what());
        _end_operation(index, "failed", e.what());
        emit rowFailed(index, QString::fromUtf8(e.what()));
    }
}

void PluginListModel::_start_plugin_download(const RowPtr &row, const QModelIndex &, int index)
{
    _start_task(row, index, [&row](const Callbacks &c) {
        return VSTManager::download_and_install(row->name, row->download_url, c.on_progress, c.on_complete, c.on_error,
                                                download_cap(*row), {row->sha256, row->bytes});
    });
}

void PluginListModel::_start_data_download(const RowPtr &row, const QModelIndex &, int index)
{
    _start_task(row, index, [&row](const Callbacks &c) {
        return VSTManager::download_and_install_data(row->name, row->download_url, row->install_path, c.on_progress,
                                                     c.on_complete, c.on_error, download_cap(*row), {row->sha256, row->bytes});
    });
}

void PluginListModel::pause_download(int index)
{
    if (const auto task = _download_tasks.find(index); task != _download_tasks.end() && task->second)
        task->second->pause();
    const RowPtr row = item_at(index);
    if (!row)
        return;
    _set_status_from_disk(*row, true);
    _row_changed(index, {StatusRole});
    _set_phase(index, "paused");
    _end_operation(index, "paused");
}

void PluginListModel::uninstall(int index)
{
    const RowPtr row = item_at(index);
    if (!row || row->status == "removing")
        return;
    // A removal of many files (or the system's password dialog) must not hold the window: it runs
    // in the background and the row says so; the row and the records change when it ends.
    const unsigned generation = ++_generation[index];
    const std::string status_before = row->status;
    row->status = "removing";
    _row_changed(index, {StatusRole});
    _set_phase(index, "removing");
    _begin_operation(index, "uninstall");
    auto mailbox = _mailbox;
    platform::start_background([mailbox, index, generation, status_before, name = row->name, is_data = row->isData,
                                install_path = row->install_path]() {
        bool removed = false;
        try {
            // The removal and the forgetting of its version, under one hold of the installation lock.
            std::string error;
            const auto say = [&mailbox, index](const char *phase) {
                std::lock_guard lock(mailbox->mutex);
                if (PluginListModel *model = mailbox->model)
                    QMetaObject::invokeMethod(
                        model, [model, index, phase]() { model->_show_removal_phase(index, phase); }, Qt::QueuedConnection);
            };
            bool waited = false;
            const auto lease = writer::take([&] { waited = true; say("waiting"); }, {}, &error);
            if (waited)
                say("removing");
            if (!lease)
                throw std::runtime_error(error);
            removed = is_data ? VSTManager::uninstall_data(name, install_path) : VSTManager::uninstall_plugin(name);
            if (removed && is_data)
                AppConfig::remove_data_version(name);
            else if (removed)
                AppConfig::remove_plugin_version(name);
        } catch (const std::exception &e) {
            platform::log_line("[pluginlist] 卸载 '" + name + "' 失败: " + e.what());
        }
        std::lock_guard lock(mailbox->mutex);
        if (PluginListModel *model = mailbox->model)
            QMetaObject::invokeMethod(
                model,
                [model, index, generation, removed, status_before]() {
                    model->_apply_uninstall(index, generation, removed, status_before);
                },
                Qt::QueuedConnection);
    });
}

void PluginListModel::_apply_uninstall(int index, unsigned generation, bool removed, const std::string &status_before)
{
    const RowPtr row = item_at(index);
    if (!row || _generation[index] != generation)
        return;
    if (!removed) {
        // A failed removal changes neither the row nor the records.
        row->status = status_before;
        _row_changed(index, {StatusRole});
        _set_phase(index, "failed", "the item could not be removed");
        _end_operation(index, "failed", "the item could not be removed");
        emit uninstallFinished(index, false);
        return;
    }
    // The version was forgotten with the removal, under the installation lock.
    // Another copy (the name without spaces) may still be there: show what is on disk.
    _set_status_from_disk(*row, false);
    const std::string problem_before = row->problem;
    row->problem.clear();
    if (row->isData)
        note_foreign_content(*row, InstallRecords());
    QList<int> roles{StatusRole, ProgressRole};
    if (row->problem != problem_before)
        roles << ProblemRole;
    _row_changed(index, roles);
    _set_phase(index, "");
    _end_operation(index, "removed");
    emit uninstallFinished(index, true);
}

void PluginListModel::_set_phase(int index, const std::string &phase, const std::string &failure)
{
    Activity &a = _activity[index];
    a.phase = phase;
    a.failure = failure;
    // The bytes as they stand now (a pause shows where the transfer holds).
    if (const auto task = _download_tasks.find(index); task != _download_tasks.end() && task->second) {
        a.done = task->second->downloaded();
        a.total = task->second->total();
    }
    if (phase == "downloading") {
        a.mark_bytes = -1;
        a.speed = 0.0;
        if (!_transfer_timer->isActive())
            _transfer_timer->start();
    }
    if (phase.empty() && failure.empty())
        _activity.erase(index);
    emit activityChanged(index);
    _recount_waiting();
}

void PluginListModel::_show_removal_phase(int index, const char *phase)
{
    const RowPtr row = item_at(index);
    if (!row || row->status != "removing")
        return;
    _set_phase(index, phase);
}

void PluginListModel::_recount_waiting()
{
    // Removals wait for the lock too (without a task): every row that waits keeps the banner up.
    _set_waiting_for_other(std::any_of(_activity.begin(), _activity.end(), [](const auto &a) { return a.second.phase == "waiting"; }));
}

void PluginListModel::_set_waiting_for_other(bool waiting)
{
    if (waiting == _waiting_for_other)
        return;
    _waiting_for_other = waiting;
    emit waitingForOtherProgramChanged();
}

void PluginListModel::_refresh_transfers()
{
    bool any = false;
    const qint64 now = _clock.elapsed();
    for (auto &[index, a] : _activity) {
        if (a.phase != "downloading" && a.phase != "installing" && a.phase != "waiting")
            continue;
        const auto task = _download_tasks.find(index);
        if (task == _download_tasks.end() || !task->second)
            continue;
        any = true;
        a.done = task->second->downloaded();
        a.total = task->second->total();
        // The speed over the last seconds: a stall shows as it falls to nothing.
        if (a.mark_bytes >= 0 && now > a.mark_ms) {
            const double recent = static_cast<double>(a.done - a.mark_bytes) * 1000.0 / static_cast<double>(now - a.mark_ms);
            a.speed = a.speed <= 0 ? std::max(0.0, recent) : 0.6 * a.speed + 0.4 * std::max(0.0, recent);
        }
        a.mark_bytes = a.done;
        a.mark_ms = now;
        a.phase = task->second->is_waiting() ? "waiting" : a.total > 0 && a.done >= a.total ? "installing" : "downloading";
        emit activityChanged(index);
    }
    _recount_waiting();
    if (!any)
        _transfer_timer->stop();
}

QVariantMap PluginListModel::activity_of(int index) const
{
    const auto a = _activity.find(index);
    const Activity none;
    const Activity &act = a == _activity.end() ? none : a->second;
    return {
        {"phase", QString::fromStdString(act.phase)},
        {"bytesDone", static_cast<double>(act.done)},
        {"bytesTotal", static_cast<double>(act.total)},
        {"speed", act.speed},
        {"secondsLeft", act.speed > 0 && act.total > act.done ? static_cast<double>(act.total - act.done) / act.speed : -1.0},
        {"failure", QString::fromStdString(platform::shown_text(act.failure))},
        {"failureKind", act.failure.empty() ? QString() : QString::fromStdString(failure_kind(act.failure))},
    };
}

QString PluginListModel::installed_version_of(int index) const
{
    const RowPtr row = item_at(index);
    return row ? QString::fromStdString(platform::shown_text(row->installed_version)) : QString();
}

QString PluginListModel::location_of(int index) const
{
    const RowPtr row = item_at(index);
    if (!row || (row->status != "installed" && row->status != "update"))
        return {};
    const std::string where = row->isData ? (row->install_path.empty() ? std::string() : VSTManager::expand_install_path(row->install_path))
                                          : VSTManager::plugin_location(row->name).value_or("");
    return QString::fromStdString(platform::shown_text(where));
}

void PluginListModel::_begin_operation(int index, const std::string &action)
{
    const RowPtr row = item_at(index);
    if (!row)
        return;
    const std::string now = platform::local_time_text(platform::unix_time_now());
    _operations.push_back({index, now.size() >= 19 ? now.substr(11, 8) : now, row->name, action, "running", {}});
    if (_operations.size() > MAX_OPERATIONS)
        _operations.erase(_operations.begin());
    emit operationsChanged();
}

void PluginListModel::_end_operation(int index, const std::string &outcome, const std::string &detail)
{
    for (auto it = _operations.rbegin(); it != _operations.rend(); ++it) {
        if (it->index == index && it->outcome == "running") {
            it->outcome = outcome;
            it->detail = detail;
            emit operationsChanged();
            return;
        }
    }
}

QVariantList PluginListModel::recent_operations() const
{
    QVariantList out;
    for (auto it = _operations.rbegin(); it != _operations.rend(); ++it)
        out.push_back(QVariantMap{{"time", QString::fromStdString(it->time)},
                                  {"name", QString::fromStdString(platform::shown_text(it->name))},
                                  {"action", QString::fromStdString(it->action)},
                                  {"outcome", QString::fromStdString(it->outcome)},
                                  {"detail", QString::fromStdString(platform::shown_text(it->detail))}});
    return out;
}

void PluginListModel::dismiss(int index)
{
    const auto a = _activity.find(index);
    if (a == _activity.end() || a->second.phase != "failed")
        return;
    _set_phase(index, "");
}

std::string PluginListModel::failure_kind(const std::string &reason)
{
    auto has = [&reason](const char *part) { return reason.find(part) != std::string::npos; };
    if (reason.rfind("HTTP 404", 0) == 0 || reason.rfind("HTTP 410", 0) == 0)
        return "not_found";
    if (reason.rfind("HTTP ", 0) == 0)
        return "server";
    if (has("archive damaged"))
        return "damaged";
    if (has("not enough space"))
        return "no_space";
    if (has("timed out") || has("Timeout") || has("no complete answer"))
        return "stalled";
    if (has("Could not resolve") || has("Couldn't connect") || has("Failed to connect") || has("Connection refused")
        || has("Network is unreachable"))
        return "offline";
    if (has("refusing") || has("refused"))
        return "refused";
    if (has("Permission denied") || has("permission"))
        return "permission";
    if (reason == INSTALL_FAILED_TEXT)
        return "install_failed";
    return "other";
}

} // namespace kestrio
