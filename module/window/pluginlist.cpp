#include "module/window/pluginlist.h"

#include "module/catalogue/catalogue_signature.h"
#include "platform/clock.h"

#include <QFileSystemWatcher>
#include <QMetaObject>
#include <QNetworkInformation>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "module/engine/app_config.h"
#include "module/window/pluginlist_activity.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_kept.h"
#include "module/host/vst_manager_load_check.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace kestrio {

namespace fs = std::filesystem;


PluginListModel::PluginListModel(QObject *parent, std::string manifest_url, bool recover_at_load, bool load_now)
    : QAbstractListModel(parent),
      _manifest_url(std::move(manifest_url)),
      _recover_at_load(recover_at_load)
{
    qRegisterMetaType<kestrio::ManifestData>();
    connect(this, &PluginListModel::_manifestReady, this, &PluginListModel::_apply_manifest, Qt::QueuedConnection);
    _ops = new Operations(this);
    _activity = new ActivityModel(_ops, this);
    connect(_ops, &Operations::operationChanged, this, &PluginListModel::_operation_changed);
    connect(_ops, &Operations::operationEnded, this, &PluginListModel::_operation_ended);
    connect(_ops, &Operations::groupChanged, this, &PluginListModel::updateAllChanged);
    connect(_ops, &Operations::groupEnded, this, &PluginListModel::updateAllEnded);
    connect(_ops, &Operations::operationStarted, this, &PluginListModel::runningChanged);
    connect(_ops, &Operations::operationEnded, this, &PluginListModel::runningChanged);
    connect(_ops, &Operations::waitingForOtherProgramChanged, this, &PluginListModel::waitingForOtherProgramChanged);
    _retry_timer = new QTimer(this);
    _retry_timer->setSingleShot(true);
    connect(_retry_timer, &QTimer::timeout, this, &PluginListModel::reload);
    if (load_now)
        _load_remote();
}

void PluginListModel::start_loading()
{
    if (!_load_started)
        _load_remote();
}

PluginListModel::~PluginListModel() { _inbox.close(); }

QObject *PluginListModel::activity() const { return _activity; }

int PluginListModel::running_count() const
{
    return static_cast<int>(std::count_if(_ops->running().begin(), _ops->running().end(),
                                          [](const OperationPtr &op) { return op->phase() != Operation::Phase::Paused; }));
}

QString PluginListModel::running_name() const
{
    for (const auto &op : _ops->running())
        if (op->phase() != Operation::Phase::Paused)
            return QString::fromStdString(platform::shown_text(op->key().name));
    return {};
}

void PluginListModel::_watch_network()
{
    // Where the system says when the network comes back, an offline catalogue is read again then,
    // not at the next retry. Asked only once a load finds the network gone: the system's backend is
    // a plug-in that talks to a system service, and loading it held the first rows back.
    if (std::exchange(_network_watched, true))
        return;
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                [this](QNetworkInformation::Reachability reachability) {
                    if (reachability == QNetworkInformation::Reachability::Online && !_load_error.empty())
                        reload();
                });
}

void PluginListModel::_load_remote()
{
    _load_started = true;
    _loading = true;
    // What ends from now on may not be in what the loader reads from the disk.
    _ends_at_load = _ops->end_serial();
    auto loader = std::make_shared<ManifestLoader>(_manifest_url);
    loader->fetch_async([inbox = _inbox.sender(), loader, recover = _recover_at_load](ManifestData manifest) {
        // What a writer that is gone left half done is finished or undone before any row looks at
        // the disk (only when no other process is changing the installation, and never waiting).
        if (recover)
            staging::recover_interrupted();
        // The statuses are worked out here, on the loader's thread: with thousands of rows the
        // disk checks would otherwise hold the window.
        auto rows = std::make_shared<CatalogueRows>(prepare_rows(manifest));
        // Where the rows came from: the network, the cache (offline), or nowhere.
        const std::string error = loader->last_error().value_or("");
        const bool from_cache = !error.empty() && !(manifest.plugins.empty() && manifest.data_list.empty());
        const std::string cache_time = from_cache ? ManifestLoader::get_cache_time().value_or("") : std::string();
        const auto signature = catalogue_signature::state();
        const std::string signature_state = !signature.checked ? "" : signature.old ? "old" : "checked";
        const std::string signed_at =
            signature.signed_at > 0 ? platform::local_time_text(static_cast<double>(signature.signed_at)) : std::string();
        inbox.post([rows, error, from_cache, cache_time, signature_state, signed_at](PluginListModel *model) {
            model->_loading = false;
            model->_load_error = error;
            model->_from_cache = from_cache;
            model->_cache_time = cache_time;
            model->_signature_state = signature_state;
            model->_signed_at = signed_at;
            emit model->catalogueStateChanged();
            model->_apply_rows(std::move(*rows));
            model->_schedule_retry();
            if (!error.empty())
                model->_watch_network();
        });
    });
}

void PluginListModel::prepare_quit()
{
    _ops->pause_all();
    if (!_quit_timer) {
        _quit_timer = new QTimer(this);
        _quit_timer->setInterval(100);
        connect(_quit_timer, &QTimer::timeout, this, [this]() {
            if (_ops->in_final_step())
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
    // Operations belong to items, not rows: the new rows find theirs again.
    _retry_timer->stop();
    emit catalogueStateChanged();
    _load_remote();
}

void PluginListModel::_schedule_retry()
{
    if (_load_error.empty()) {
        _retry_ms = RETRY_FIRST_MS;
        // Loaded: read again in an hour, so a window left open shows new versions.
        _retry_timer->start(_refresh_ms);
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
    case KindRole: return QString::fromLatin1(ownership::kind_word(row.kind()));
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
        {KindRole, "kind"},
    };
    return names;
}

RowPtr PluginListModel::item_at(int index) const
{
    if (index < 0 || index >= static_cast<int>(_items.size()))
        return nullptr;
    return _items[static_cast<std::size_t>(index)];
}

void PluginListModel::_watch_state()
{
    if (!_state_watcher) {
        _state_watcher = new QFileSystemWatcher(this);
        _state_timer = new QTimer(this);
        _state_timer->setSingleShot(true);
        // Changes come in bursts (a record, the version file, the lock): read once they settle.
        _state_timer->setInterval(300);
        connect(_state_timer, &QTimer::timeout, this, &PluginListModel::_refresh_from_disk);
        const auto changed = [this] { _state_timer->start(); };
        connect(_state_watcher, &QFileSystemWatcher::directoryChanged, this, changed);
    }
    // The configuration folder (the version files, the installation lock) and the records' folder,
    // once they exist.
    for (const auto &dir : {platform::config_dir(), ownership::records_dir()}) {
        const QString path = QString::fromStdString(platform::path_text(dir));
        std::error_code ec;
        if (!_state_watcher->directories().contains(path) && platform::is_real_dir_or_absent(dir)
            && std::filesystem::is_directory(dir, ec))
            _state_watcher->addPath(path);
    }
}

void PluginListModel::_refresh_from_disk()
{
    _watch_state();
    if (_loading || _refreshing) {
        _state_timer->start();
        return;
    }
    _refreshing = true;
    // Copies of the rows: the disk is read on another thread, never on this one.
    auto rows = std::make_shared<CatalogueRows>();
    for (const auto &p : _plugins)
        rows->plugins.push_back(std::make_shared<CatalogueItem>(*p));
    for (const auto &d : _data_items)
        rows->data_items.push_back(std::make_shared<CatalogueItem>(*d));
    const unsigned long ends = _ops->end_serial();
    const unsigned long loads = _loads;
    platform::start_background([rows, ends, loads, inbox = _inbox.sender()] {
        read_statuses(*rows);
        inbox.post([rows, ends, loads](PluginListModel *model) { model->_apply_statuses(*rows, ends, loads); });
    });
}

void PluginListModel::_apply_statuses(const CatalogueRows &fresh, unsigned long ends_at_start, unsigned long loads_at_start)
{
    _refreshing = false;
    // A load of the catalogue meanwhile read the disk later than this: nothing to apply.
    if (_loads != loads_at_start)
        return;
    // An operation of ours that ended meanwhile wrote what this read may have missed: read again.
    if (_ops->end_serial() != ends_at_start) {
        _state_timer->start();
        return;
    }
    const auto kept_before = _kept;
    _read_kept();
    const auto kept_of = [](const std::map<ItemKey, std::string> &kept, const CatalogueItem &row) {
        const auto at = kept.find(item_key(row));
        return at == kept.end() ? std::string() : at->second;
    };
    for (const auto &rows : {&fresh.plugins, &fresh.data_items})
        for (const auto &f : *rows) {
            const auto at = _row_of.find(item_key(*f));
            if (at == _row_of.end() || _ops->live(at->first))
                continue;
            CatalogueItem &row = *_items[static_cast<std::size_t>(at->second)];
            if (row.status == "removing")
                continue;
            const bool kept_changed = kept_of(kept_before, row) != kept_of(_kept, row);
            if (row.status == f->status && row.problem == f->problem && row.build_note == f->build_note
                && row.host_sees == f->host_sees && row.installed_version == f->installed_version && !kept_changed)
                continue;
            row.host_sees = f->host_sees;
            row.status = f->status;
            // What another process installed, as the row shows after the window's own operations.
            row.installed_version = f->installed_version;
            row.problem = f->problem;
            row.build_note = f->build_note;
            row.progress = f->progress;
            _row_changed(at->second, {StatusRole, ProgressRole});
            emit activityChanged(at->second);
        }
    _recount_updates();
}

void PluginListModel::_apply_manifest(const ManifestData &manifest)
{
    _ends_at_load = _ops->end_serial();
    _apply_rows(prepare_rows(manifest));
}

void PluginListModel::_apply_rows(CatalogueRows rows)
{
    const unsigned long ends_at_load = _ends_at_load;
    ++_loads;
    beginResetModel();
    _plugins = std::move(rows.plugins);
    _data_items = std::move(rows.data_items);
    _categories = std::move(rows.categories);
    _items = std::move(rows.items);
    _row_of.clear();
    for (std::size_t i = 0; i < _items.size(); ++i)
        _row_of.emplace(item_key(*_items[i]), static_cast<int>(i));
    _attach_operations(ends_at_load);
    _read_kept();
    endResetModel();
    _recount_updates();
    _watch_state();

    platform::log_line("[pluginlist] 加载完成: " + std::to_string(_plugins.size()) + " 个插件, "
                       + std::to_string(_categories.size()) + " 个分类, " + std::to_string(_data_items.size())
                       + " 个数据文件, 共 " + std::to_string(_items.size()) + " 行");
    emit pluginsLoaded();
}

void PluginListModel::_build_flat_list()
{
    _items = flat_list(_plugins, _data_items, _categories);
}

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
    // A plug-in's bundle is where its record says (its folder may bear another name), else found by name.
    const ItemKind &kind = kind_of(row.kind());
    const bool installed = kind.installed(row.name, row.install_path);
    if (!row.isData) {
        const auto record = installed ? ownership::read(ownership::Kind::Plugin, row.name) : std::nullopt;
        row.build_note = record && !record->loads_here ? record->build_note : std::string();
    }
    const double progress = row.progress;
    RecordedVersions records(kind);
    set_status(row, installed, records);
    if (keep_progress)
        row.progress = progress;
}

void PluginListModel::_attach_operations(unsigned long ended_since)
{
    // New rows, read from the disk on the loader's thread: each finds its item's live operation
    // again, and an item whose operation ended meanwhile is read again.
    _download_tasks.clear();
    for (const auto &op : _ops->ended()) {
        if (op->end_serial() <= ended_since)
            break;
        if (const auto at = _row_of.find(op->key()); at != _row_of.end()) {
            CatalogueItem &row = *_items[static_cast<std::size_t>(at->second)];
            const std::string problem = row.problem;
            _set_status_from_disk(row, false);
            if (!problem.empty() && row.status == "update")
                row.status = "installed";
        }
    }
    for (const auto &op : _ops->running()) {
        const auto at = _row_of.find(op->key());
        if (at == _row_of.end())
            continue; // the item left the catalogue: the activity panel still lists its operation
        CatalogueItem &row = *_items[static_cast<std::size_t>(at->second)];
        if (op->task())
            _download_tasks[at->second] = op->task();
        if (op->action() == Operation::Action::Uninstall) {
            _status_before_removal[op->key()] = row.status;
            row.status = "removing";
        } else if (op->action() == Operation::Action::Rollback) {
            // The row keeps its status while its earlier version goes back in.
        } else if (op->phase() == Operation::Phase::Paused) {
            row.progress = op->progress();
        } else {
            row.status = "downloading";
            row.progress = op->progress();
        }
    }
}

void PluginListModel::_operation_changed(Operation *op)
{
    // A pause or a continue changes what runs.
    if (op->phase() == Operation::Phase::Paused || op->phase() == Operation::Phase::Queued)
        emit runningChanged();
    const auto at = _row_of.find(op->key());
    if (at == _row_of.end())
        return;
    const int index = at->second;
    const RowPtr row = item_at(index);
    if (op->task() && !op->ended())
        _download_tasks[index] = op->task();
    // The download's fraction, also when a download starts again from its beginning.
    if (!op->ended() && op->downloads() && row->progress != op->progress()
        && (row->status == "downloading" || op->phase() == Operation::Phase::Paused)) {
        row->progress = op->progress();
        _row_changed(index, {ProgressRole});
    }
    emit activityChanged(index);
}

void PluginListModel::_operation_ended(Operation *op)
{
    const auto at = _row_of.find(op->key());
    if (at == _row_of.end())
        return;
    const int index = at->second;
    const RowPtr row = item_at(index);
    const std::string reason = op->failure().text;
    // What is kept changes with updates, rollbacks and removals.
    _read_kept();
    if (op->action() == Operation::Action::Rollback) {
        // The earlier version is back (the catalogue's own is an update again), or the installed
        // one stayed: the row shows what is on disk.
        _set_status_from_disk(*row, false);
        if (!row->isData && op->phase() == Operation::Phase::Done && row->build_note.empty()) {
            row->host_sees.clear();
            _check_host_load(row->name);
        }
        _row_changed(index, {StatusRole, ProgressRole});
        emit activityChanged(index);
        if (op->phase() == Operation::Phase::Failed)
            emit rowFailed(index, QString::fromStdString(reason));
        if (op->phase() == Operation::Phase::Done)
            emit itemChangeFinished(QString::fromStdString(row->name), row->isData, QStringLiteral("rolled_back"),
                                    QString::fromStdString(row->installed_version));
        return;
    }
    if (op->action() == Operation::Action::Uninstall) {
        const auto before = _status_before_removal.find(op->key());
        const std::string status_before = before != _status_before_removal.end() ? before->second : std::string("installed");
        _status_before_removal.erase(op->key());
        if (op->phase() != Operation::Phase::Done) {
            // A failed removal changes neither the row nor the records; one cancelled in line never began.
            row->status = status_before;
            _row_changed(index, {StatusRole});
            emit activityChanged(index);
            if (op->phase() == Operation::Phase::Cancelled)
                return;
            emit uninstallFinished(index, false);
            emit itemUninstallFinished(QString::fromStdString(row->name), row->isData, false);
            return;
        }
        // The version was forgotten with the removal, under the installation lock. Another copy
        // (the name without spaces) may still be there: show what is on disk.
        _set_status_from_disk(*row, false);
        const std::string problem_before = row->problem;
        row->problem.clear();
        if (row->isData)
            note_foreign_content(*row, InstallRecords());
        QList<int> roles{StatusRole, ProgressRole};
        if (row->problem != problem_before)
            roles << ProblemRole;
        _row_changed(index, roles);
        emit activityChanged(index);
        emit uninstallFinished(index, true);
        emit itemUninstallFinished(QString::fromStdString(row->name), row->isData, true);
        return;
    }
    if (op->phase() == Operation::Phase::Done) {
        // A catalogue that was refreshed during the download may offer a newer version already.
        const bool older = AppConfig::compare_versions(op->item().version, row->version) < 0;
        const bool was_installed = !row->installed_version.empty();
        row->status = older ? "update" : "installed";
        row->progress = 1.0;
        row->installed_version = op->item().version;
        if (!row->isData) {
            const auto record = ownership::read(ownership::Kind::Plugin, row->name);
            row->build_note = record && !record->loads_here ? record->build_note : std::string();
            row->host_sees.clear();
            if (row->build_note.empty())
                _check_host_load(row->name);
        }
        QList<int> roles{StatusRole, ProgressRole};
        if (!row->problem.empty()) {
            row->problem.clear();
            roles << ProblemRole;
        }
        _row_changed(index, roles);
        emit activityChanged(index);
        if (!_ops->in_group(op))
            emit itemChangeFinished(QString::fromStdString(row->name), row->isData,
                                    was_installed ? QStringLiteral("updated") : QStringLiteral("installed"),
                                    QString::fromStdString(row->installed_version));
        return;
    }
    // Failed or cancelled: a failed update leaves the older version installed; show what is on disk.
    _set_status_from_disk(*row, false);
    _row_changed(index, {StatusRole, ProgressRole});
    emit activityChanged(index);
    if (op->phase() == Operation::Phase::Failed)
        emit rowFailed(index, QString::fromStdString(reason));
}

void PluginListModel::start_download(int index)
{
    const RowPtr row = item_at(index);
    if (!row || row->status == "installed" || row->status == "coming_soon" || row->status == "downloading"
        || row->status == "refused" || row->status == "removing")
        return;
    if (!row->problem.empty()) {
        platform::log_line("[pluginlist] 无法开始下载 '" + row->name + "': " + row->problem);
        return;
    }
    if (row->download_url.empty()) {
        platform::log_line("[pluginlist] '" + row->name + "' 无下载链接");
        return;
    }
    // A paused operation continues (now, or when a download slot is free): its thread still holds
    // the partial transfer, and nothing waits for it here.
    if (const auto op = _ops->live(item_key(*row)); op && op->phase() == Operation::Phase::Paused) {
        _ops->install(item_details(*row), row->status == "update");
        row->status = "downloading";
        row->progress = op->progress();
        _row_changed(index, {StatusRole, ProgressRole});
        emit activityChanged(index);
        return;
    }
    row->status = "downloading";
    row->progress = 0.0;
    _row_changed(index, {StatusRole, ProgressRole});
    const QModelIndex model_index = this->index(index, 0);
    if (row->isData)
        _start_data_download(row, model_index, index);
    else
        _start_plugin_download(row, model_index, index);
}

void PluginListModel::_fail_start(int index, const RowPtr &row, const std::string &reason)
{
    // No operation could start: the row must not stay "downloading" with nothing behind it.
    platform::log_line("[pluginlist] 无法开始下载 '" + row->name + "': " + reason);
    _set_status_from_disk(*row, false);
    _row_changed(index, {StatusRole, ProgressRole});
    emit rowFailed(index, QString::fromStdString(reason));
}

void PluginListModel::_start_plugin_download(const RowPtr &row, const QModelIndex &, int index)
{
    // The status before this start says whether it is an update.
    const bool update = !row->installed_version.empty();
    const auto op = _ops->install(item_details(*row), update);
    if (!op)
        return _fail_start(index, row, "the item is being removed");
    if (op->task())
        _download_tasks[index] = op->task();
    emit activityChanged(index);
}

void PluginListModel::_start_data_download(const RowPtr &row, const QModelIndex &model_index, int index)
{
    // The same operation: the item's kind says which pipeline it takes.
    _start_plugin_download(row, model_index, index);
}

void PluginListModel::pause_download(int index)
{
    const RowPtr row = item_at(index);
    if (!row)
        return;
    // A download pauses, one in line leaves it; an install under way goes on and its outcome
    // still reaches the row.
    _ops->pause(item_key(*row));
    _set_status_from_disk(*row, true);
    _row_changed(index, {StatusRole});
    emit activityChanged(index);
}

void PluginListModel::cancel(int index)
{
    const RowPtr row = item_at(index);
    if (row)
        _ops->cancel(item_key(*row));
}

void PluginListModel::uninstall(int index)
{
    const RowPtr row = item_at(index);
    if (!row || row->status == "removing")
        return;
    // A removal of many files (or the system's password dialog) must not hold the window: it runs
    // in the background and the row says so; the row and the records change when it ends.
    const auto op = _ops->uninstall(item_details(*row));
    if (!op) {
        platform::log_line("[pluginlist] '" + row->name + "' 有任务进行中，无法卸载");
        return;
    }
    _status_before_removal[item_key(*row)] = row->status;
    row->status = "removing";
    _row_changed(index, {StatusRole});
    emit activityChanged(index);
}

void PluginListModel::_read_kept()
{
    _kept.clear();
    // Each kind's version file is read once, however many kept entries there are.
    std::map<ownership::Kind, platform::Json> installed;
    for (const auto &k : kept_versions::all()) {
        // A kept version equal to the installed one (another process put it back) is nothing to offer.
        if (!installed.count(k.kind))
            installed[k.kind] = kind_of(k.kind).recorded_versions();
        const auto now = installed[k.kind].find(k.name);
        if (!k.version.empty() && now != installed[k.kind].end() && now->is_string() && now->get<std::string>() == k.version)
            continue;
        _kept[ItemKey{k.kind, k.name}] = k.version.empty() ? std::string("?") : k.version;
    }
}

QString PluginListModel::kept_version_of(int index) const
{
    const RowPtr row = item_at(index);
    if (!row || (row->status != "installed" && row->status != "update"))
        return {};
    const auto at = _kept.find(item_key(*row));
    return at == _kept.end() ? QString() : QString::fromStdString(platform::shown_text(at->second));
}

void PluginListModel::rollback(int index)
{
    const RowPtr row = item_at(index);
    if (!row || kept_version_of(index).isEmpty())
        return;
    if (!_ops->rollback(item_details(*row))) {
        platform::log_line("[pluginlist] '" + row->name + "' 有任务进行中，无法回滚");
        return;
    }
    emit activityChanged(index);
}

void PluginListModel::update_all()
{
    // One group of operations: three download at a time, one installs at a time, and the page
    // follows the group instead of the rows.
    _ops->begin_group();
    for (std::size_t i = 0; i < _items.size(); ++i)
        if (_items[i]->status == "update")
            start_download(static_cast<int>(i));
    _ops->end_group();
}

void PluginListModel::cancel_update_all() { _ops->cancel_group(); }

QString PluginListModel::update_all_size_text() const
{
    return QString::fromStdString(platform::bytes_text(_ops->group_bytes()));
}

QString PluginListModel::update_all_current() const
{
    return QString::fromStdString(platform::shown_text(_ops->group_current()));
}

int PluginListModel::index_of_item(const QString &name, bool isData) const
{
    const auto at = _row_of.find(ItemKey{isData ? ownership::Kind::Data : ownership::Kind::Plugin, name.toStdString()});
    return at == _row_of.end() ? -1 : at->second;
}

QVariantMap PluginListModel::activity_of(int index) const
{
    const RowPtr row = item_at(index);
    const OperationPtr op = row ? _ops->last(item_key(*row)) : nullptr;
    // An ended operation shows only as a failure the user has not dismissed.
    const bool shown = op && (!op->ended() || (op->phase() == Operation::Phase::Failed && !op->dismissed()));
    // What the last install of an installed row noted, shown until the next operation; else what
    // its record says of a build of another system, for as long as it is installed.
    const bool installed = row && (row->status == "installed" || row->status == "update");
    QString note = op && op->phase() == Operation::Phase::Done && row->status == "installed"
                       ? QString::fromStdString(platform::shown_text(op->note()))
                       : QString();
    if (note.isEmpty() && installed)
        note = QString::fromStdString(platform::shown_text(row->build_note));
    const QString host_sees = installed ? QString::fromStdString(platform::shown_text(row->host_sees)) : QString();
    if (!shown)
        return {{"phase", QString()}, {"bytesDone", 0.0}, {"bytesTotal", 0.0}, {"speed", 0.0},
                {"secondsLeft", -1.0}, {"failure", QString()}, {"failureKind", QString()}, {"note", note},
                {"hostSees", host_sees}};
    const bool queued = op->phase() == Operation::Phase::Queued;
    // The bytes as they are now, read from the task: the percent the row shows is worked out from
    // them, so the two always agree.
    long long done = op->bytes_done(), total = op->bytes_total();
    if (!op->ended() && op->task()) {
        done = op->task()->downloaded();
        total = op->task()->total();
    }
    return {
        {"phase", QString::fromLatin1(Operation::phase_name(op->phase()))},
        // In line for its install: the archive is complete.
        {"downloaded", queued && op->download_finished()},
        {"bytesDone", static_cast<double>(done)},
        {"bytesTotal", static_cast<double>(total)},
        {"speed", op->speed()},
        {"secondsLeft", op->seconds_left()},
        {"failure", QString::fromStdString(platform::shown_text(op->failure().text))},
        {"failureKind", QString::fromLatin1(failure_kind_name(op->failure().kind))},
        {"note", note},
        {"hostSees", host_sees},
    };
}

void PluginListModel::_check_host_load(const std::string &plugin_name)
{
    platform::start_background([plugin_name, inbox = _inbox.sender()] {
        // Vendor code runs only in the child; this thread waits for it, never the window's.
        const auto binary = load_check::installed_binary(plugin_name);
        if (!binary)
            return;
        auto report = load_check::kept_report(plugin_name, *binary);
        const bool fresh = !report;
        if (!report)
            report = load_check::check(*binary);
        inbox.post([plugin_name, binary = *binary, report = *report, fresh](PluginListModel *model) {
            // Kept only while the model that asked is there: nothing is written after it.
            if (fresh)
                load_check::keep_report(plugin_name, binary, report);
            const auto at = model->_row_of.find(ItemKey{ownership::Kind::Plugin, plugin_name});
            const RowPtr row = at == model->_row_of.end() ? nullptr : model->item_at(at->second);
            model->_apply_host_load(plugin_name, row ? load_check::summary(report, row->installed_version, plugin_name) : std::string());
        });
    });
}

void PluginListModel::_apply_host_load(const std::string &plugin_name, const std::string &seen)
{
    const auto at = _row_of.find(ItemKey{ownership::Kind::Plugin, plugin_name});
    if (at == _row_of.end())
        return;
    CatalogueItem &row = *_items[static_cast<std::size_t>(at->second)];
    if (row.host_sees == seen)
        return;
    row.host_sees = seen;
    platform::log_line("[pluginlist] '" + plugin_name + "' 在宿主中: " + seen);
    emit activityChanged(at->second);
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
    const std::string where = kind_of(row->kind()).location(row->name, row->install_path);
    return QString::fromStdString(platform::shown_text(where));
}

QString PluginListModel::shown_size(const QString &size) const
{
    const auto bytes = size_text_bytes(size.toStdString());
    return bytes && *bytes > 0 ? QString::fromStdString(platform::bytes_text(*bytes)) : QString();
}

QString PluginListModel::short_path(const QString &path) const
{
    const QString home = QString::fromStdString(platform::path_text(platform::home_dir()));
    if (home.isEmpty() || home == "/" || !path.startsWith(home))
        return path;
    if (path.size() == home.size())
        return "~";
    const QChar next = path.at(home.size());
    return next == '/' || next == '\\' ? "~" + path.mid(home.size()) : path;
}

void PluginListModel::dismiss(int index)
{
    const RowPtr row = item_at(index);
    if (!row)
        return;
    if (const auto op = _ops->last(item_key(*row)); op && op->phase() == Operation::Phase::Failed && !op->dismissed()) {
        op->dismiss();
        emit activityChanged(index);
    }
}

} // namespace kestrio
