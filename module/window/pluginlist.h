#pragma once

#include <QAbstractListModel>
#include <QVariantMap>
#include <QElapsedTimer>
#include <QTimer>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QFileSystemWatcher;

#include "module/catalogue/manifest_loader.h"
#include "module/operations/operations.h"
#include "platform/gui_inbox.h"
#include "module/download/vst_manager_download.h"

Q_DECLARE_METATYPE(kestrio::ManifestData)

namespace kestrio {

// A row record shared by the row list and the plug-in or data-pack list it comes from, so a change
// of status or progress is seen through all of them.

// The rows of one manifest with their statuses: everything the disk and the records say, worked out
// away from any model (the window's loader thread, the command line).

class ActivityModel;

// The catalogue page's model: one row per plug-in and data pack, grouped by category, each with its
// install status. It loads the manifest once, by itself, on a background thread.
class PluginListModel : public QAbstractListModel
{
    Q_OBJECT
    // Rows whose status is "update", kept as statuses change, so the page never walks every row.
    Q_PROPERTY(int updateCount READ update_count NOTIFY updateCountChanged)
    // The download size of those updates, as the catalogue gives it, and the rows installed at all.
    Q_PROPERTY(QString updateSizeText READ update_size_text NOTIFY updateCountChanged)
    Q_PROPERTY(int installedCount READ installed_count NOTIFY updateCountChanged)
    // Where the rows came from: loading, the last load's failure (empty when the network answered),
    // whether the rows are the cache's, and the cache's time.
    Q_PROPERTY(bool loading READ is_loading NOTIFY catalogueStateChanged)
    // Rows have been taken at least once (a failed load with no cache gives none): a page built
    // after that knows it without having seen the load.
    Q_PROPERTY(bool loaded READ has_loaded NOTIFY pluginsLoaded)
    Q_PROPERTY(QString loadError READ load_error NOTIFY catalogueStateChanged)
    // The load's failure as the window says it: "no connection", "server error", "timed out",
    // "certificate", "not a catalogue" or "other" (empty when it loaded), and the HTTP status.
    Q_PROPERTY(QString loadProblem READ load_problem_kind NOTIFY catalogueStateChanged)
    Q_PROPERTY(int loadHttpStatus READ load_http_status NOTIFY catalogueStateChanged)
    Q_PROPERTY(bool fromCache READ from_cache NOTIFY catalogueStateChanged)
    Q_PROPERTY(QString cacheTime READ cache_time NOTIFY catalogueStateChanged)
    // Whether the catalogue was checked to be the vendor's: "" (no key here), "checked", "old"
    // (the newest one was signed more than 30 days ago); and when it was signed.
    Q_PROPERTY(QString signatureState READ signature_state NOTIFY catalogueStateChanged)
    Q_PROPERTY(QString signedAt READ signed_at NOTIFY catalogueStateChanged)
    // A start waits because another Kestrio Studio is changing the installation; it goes on by itself
    // when that program is done.
    Q_PROPERTY(bool waitingForOtherProgram READ waiting_for_other_program NOTIFY waitingForOtherProgramChanged)
    // "Update all" as one group: whether it runs, its items (ended so far), their download size, the
    // overall fraction and the item being worked on now.
    Q_PROPERTY(bool updatingAll READ updating_all NOTIFY updateAllChanged)
    Q_PROPERTY(int updateAllCount READ update_all_count NOTIFY updateAllChanged)
    Q_PROPERTY(int updateAllEnded READ update_all_ended NOTIFY updateAllChanged)
    Q_PROPERTY(QString updateAllSizeText READ update_all_size_text NOTIFY updateAllChanged)
    Q_PROPERTY(double updateAllProgress READ update_all_progress NOTIFY updateAllChanged)
    Q_PROPERTY(QString updateAllCurrent READ update_all_current NOTIFY updateAllChanged)
    // What runs now (downloads, installs and removals not paused), and the item of the first, for
    // the status line.
    Q_PROPERTY(int runningCount READ running_count NOTIFY runningChanged)
    Q_PROPERTY(QString runningName READ running_name NOTIFY runningChanged)
    // The running and recent operations (the activity panel).
    Q_PROPERTY(QObject *activity READ activity CONSTANT)

public:
    enum Roles {
        NameRole = Qt::UserRole + 1,
        CategoryRole,
        VersionRole,
        SizeRole,
        StatusRole,
        ProgressRole,
        DescriptionRole,
        PriceRole,
        DescriptionZhRole,
        DescriptionEnRole,
        IsDataRole,
        PluginNameRole,
        InstallPathRole,
        ProblemRole,
        KindRole, // the kind's word: "plugin", "data"
    };

    // The manifest to load; tests point it at loopback.
    // `recover_at_load`: a catalogue load first finishes what a crashed writer left (when no other
    // process is writing); a read-only listing passes false and never changes anything.
    // `load_now`: the first load starts at once; the window passes false and calls start_loading()
    // once it has shown its first frame.
    explicit PluginListModel(QObject *parent = nullptr, std::string manifest_url = effective_manifest_url(),
                             bool recover_at_load = true, bool load_now = true);
    ~PluginListModel() override;

    // Starts the first load if it has not started yet.
    void start_loading();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<RowPtr> &get_items() const { return _items; }
    int update_count() const { return _update_count; }
    QString update_size_text() const;
    int installed_count() const { return _installed_count; }
    bool is_loading() const { return _loading; }
    bool has_loaded() const { return _loads > 0; }
    QString load_error() const { return QString::fromStdString(_load_error); }
    QString load_problem_kind() const { return QString::fromStdString(load_problem(_load_error).kind); }
    int load_http_status() const { return load_problem(_load_error).http_status; }
    bool from_cache() const { return _from_cache; }
    QString cache_time() const { return QString::fromStdString(_cache_time); }
    QString signature_state() const { return QString::fromStdString(_signature_state); }
    QString signed_at() const { return QString::fromStdString(_signed_at); }
    bool waiting_for_other_program() const { return _ops->waiting_for_other_program(); }
    bool updating_all() const { return _ops->group_running(); }
    int update_all_count() const { return _ops->group_count(); }
    int update_all_ended() const { return _ops->group_ended(); }
    QString update_all_size_text() const;
    double update_all_progress() const { return _ops->group_progress(); }
    QString update_all_current() const;
    QObject *activity() const;
    int running_count() const;
    QString running_name() const;
    Operations &operations() const { return *_ops; }
    // Updates every row that shows "update", as one group (the page's "Update all").
    Q_INVOKABLE void update_all();
    // Cancels what the group has not begun to install; installs under way finish.
    Q_INVOKABLE void cancel_update_all();
    // The row that shows the item now (-1: none): dialogs and pending actions hold the item.
    Q_INVOKABLE int index_of_item(const QString &name, bool isData) const;
    // Ends the row's operation while it waits in line or downloads (the row shows what is on disk).
    Q_INVOKABLE void cancel(int index);
    // Something would be cut short by quitting now: a download, an install or a removal.
    Q_INVOKABLE bool busy() const { return _ops->busy(); }
    // Quitting while busy: downloads pause (their partial files are continued at the next start), and
    // `readyToQuit` follows once no install or removal is in its final step any more.
    Q_INVOKABLE void prepare_quit();
    // Loads the catalogue again (Retry, back online): at any time; rows find their item's operation
    // again when they come back.
    Q_INVOKABLE void reload();
    // Waits between automatic retries while offline.
    static constexpr int RETRY_FIRST_MS = 15000;
    static constexpr int RETRY_LAST_MS = 300000;
    // A window left open reads the catalogue again this often (an unchanged one costs one small answer).
    static constexpr int REFRESH_MS = 3600000;
    void set_refresh_interval(int ms) { _refresh_ms = ms; }
    // Indexes of the rows that show `status`, in row order (the page's "update all").
    Q_INVOKABLE QList<int> rows_with_status(const QString &status) const;
    // What a row is doing now, beside its status (the window asks on activityChanged and on every
    // change of status or progress):
    //   phase: "", "queued" (waiting for a download slot or for the install's turn), "waiting" (for
    //   another program that is changing the installation), "downloading", "paused", "installing",
    //   "removing" or "failed";
    //   bytesDone, bytesTotal, speed (bytes per second over the last seconds), secondsLeft (-1: unknown);
    //   failure: the reason of the last failure as the program got it; failureKind: "not_found",
    //   "server", "offline", "stalled", "no_space", "damaged", "refused", "permission",
    //   "install_failed", "wrong_system" or "other", as the operation knew it;
    //   note: what the last install of an installed row noted without failing (empty: nothing).
    Q_INVOKABLE QVariantMap activity_of(int index) const;
    // The version the records give for an installed row, and where it is (a bundle or a pack's folder).
    Q_INVOKABLE QString installed_version_of(int index) const;
    Q_INVOKABLE QString location_of(int index) const;
    // A catalogue's size text as the window shows it ("1234.5 MB" as "1.2 GB"); empty when it names
    // no size (the "0.0 MB" that stands for unknown).
    Q_INVOKABLE QString shown_size(const QString &size) const;
    // A path with the home folder as "~" (the whole path goes in the tooltip).
    Q_INVOKABLE QString short_path(const QString &path) const;
    Q_INVOKABLE QString status_of(int index) const { const RowPtr r = item_at(index); return r ? QString::fromStdString(r->status) : QString(); }
    // Clears a row's failure once the user has read it.
    Q_INVOKABLE void dismiss(int index);
    // The version an installed plug-in's last update replaced, kept to go back to ("" when none is
    // kept; "?" when one is kept whose version its record did not name).
    Q_INVOKABLE QString kept_version_of(int index) const;
    // Puts that version back, as an operation of the row's item (the activity panel lists it).
    Q_INVOKABLE void rollback(int index);

    const std::vector<RowPtr> &get_plugins() const { return _plugins; }
    const std::vector<std::string> &get_categories() const { return _categories; }
    RowPtr item_at(int index) const;

    void _load_remote();
    void _watch_network();
    bool _network_watched = false;
    void _apply_manifest(const kestrio::ManifestData &manifest);
    void _build_flat_list();
    // Rows and statuses of a manifest (catalogue_rows.h), as the model makes them; any thread.
    static CatalogueRows prepare_rows(const ManifestData &manifest) { return kestrio::prepare_rows(manifest); }

    // Row actions; the bridge's handleAction chooses among them.
    void start_download(int index);
    void pause_download(int index);
    void uninstall(int index);
    void _start_plugin_download(const RowPtr &row, const QModelIndex &model_index, int index);
    void _start_data_download(const RowPtr &row, const QModelIndex &model_index, int index);

    // The task of each row's latest start.
    const std::map<int, std::shared_ptr<DownloadTask>> &download_tasks() const { return _download_tasks; }

signals:
    void pluginsLoaded();
    void updateCountChanged();
    void catalogueStateChanged();
    // A row's activity (activity_of) changed.
    void activityChanged(int index);
    void updateAllChanged();
    void runningChanged();
    void waitingForOtherProgramChanged();
    void readyToQuit();
    // A start of the row failed: the row shows what is on disk again; `reason` says why.
    void rowFailed(int index, const QString &reason);
    // An uninstall that runs in the background has ended and the row shows the outcome.
    void uninstallFinished(int index, bool removed);
    // The same, by item: the row may have moved or gone since.
    void itemUninstallFinished(const QString &name, bool isData, bool removed);
    // An install, update or rollback went live (`what`: "installed", "updated", "rolled_back"),
    // now at `version`. Not sent for the items of "Update all", which ends with updateAllEnded.
    void itemChangeFinished(const QString &name, bool isData, const QString &what, const QString &version);
    // The last item of "Update all" ended: how many were updated, how many failed.
    void updateAllEnded(int updated, int failed);
    void _manifestReady(const kestrio::ManifestData &manifest);

private:
    // Lets the loader's thread reach the model only while it exists.
    void _apply_rows(CatalogueRows rows);
    void _schedule_retry();
    void _recount_updates();
    // An operation changed or ended: whatever row shows its item follows.
    void _operation_changed(Operation *op);
    void _operation_ended(Operation *op);
    void _attach_operations(unsigned long ended_since);
    void _fail_start(int index, const RowPtr &row, const std::string &reason);
    // What the catalogue load would show for the row now, from the disk and the records.
    void _set_status_from_disk(CatalogueItem &row, bool keep_progress);
    void _row_changed(int index, const QList<int> &roles);
    // Another process (the command line) changed what is installed: the rows follow, in place,
    // read on a background thread; rows under an operation of ours stay as they are.
    void _watch_state();
    void _refresh_from_disk();
    void _apply_statuses(const CatalogueRows &fresh, unsigned long ends_at_start, unsigned long loads_at_start);
    // After a bundle went live: what a host will see in it, found by the load check's child
    // process on a background thread and shown in the row's details.
    void _check_host_load(const std::string &plugin_name);
    void _apply_host_load(const std::string &plugin_name, const std::string &seen);

    std::string _manifest_url;
    bool _recover_at_load = true;
    bool _load_started = false;
    QTimer *_quit_timer = nullptr;
    platform::GuiInbox<PluginListModel> _inbox{this};
    Operations *_ops = nullptr;
    ActivityModel *_activity = nullptr;
    std::map<int, std::shared_ptr<DownloadTask>> _download_tasks;
    // Where each item's row is now.
    std::map<ItemKey, int> _row_of;
    // The status a removed row had, shown again when the removal fails.
    std::map<ItemKey, std::string> _status_before_removal;
    // Kept versions by plug-in name, read when the rows load and when an operation ends (a few small
    // files in the program's own folder).
    std::map<ItemKey, std::string> _kept;
    void _read_kept();
    // Ends of operations counted when the loading catalogue read the disk.
    unsigned long _ends_at_load = 0;
    std::vector<RowPtr> _plugins;
    std::vector<RowPtr> _data_items;
    std::vector<std::string> _categories;
    std::vector<RowPtr> _items;
    int _update_count = 0;
    int _installed_count = 0;
    unsigned long long _update_bytes = 0;
    QTimer *_retry_timer = nullptr;
    QFileSystemWatcher *_state_watcher = nullptr;
    QTimer *_state_timer = nullptr;
    bool _refreshing = false;
    // Counts the catalogue's loads: a refresh read before the latest load is not applied.
    unsigned long _loads = 0;
    int _retry_ms = RETRY_FIRST_MS;
    int _refresh_ms = REFRESH_MS;
    bool _loading = false;
    std::string _load_error;
    bool _from_cache = false;
    std::string _cache_time;
    std::string _signature_state;
    std::string _signed_at;
};

} // namespace kestrio
