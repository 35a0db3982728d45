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

#include "module/manifest_loader.h"
#include "module/vst_manager_download.h"

Q_DECLARE_METATYPE(kestrio::ManifestData)

namespace kestrio {

// A row record shared by the row list and the plug-in or data-pack list it comes from, so a change
// of status or progress is seen through all of them.
using RowPtr = std::shared_ptr<CatalogueItem>;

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
    Q_PROPERTY(QString loadError READ load_error NOTIFY catalogueStateChanged)
    Q_PROPERTY(bool fromCache READ from_cache NOTIFY catalogueStateChanged)
    Q_PROPERTY(QString cacheTime READ cache_time NOTIFY catalogueStateChanged)
    // A start waits because another Kestrio Studio is changing the installation; it goes on by itself
    // when that program is done.
    Q_PROPERTY(bool waitingForOtherProgram READ waiting_for_other_program NOTIFY waitingForOtherProgramChanged)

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
    };

    // The reason given when an archive arrived but could not be installed (the log has the details).
    static constexpr const char *INSTALL_FAILED_TEXT = "the archive could not be installed";

    // The manifest to load; tests point it at loopback.
    // `recover_at_load`: a catalogue load first finishes what a crashed writer left (when no other
    // process is writing); a read-only listing passes false and never changes anything.
    explicit PluginListModel(QObject *parent = nullptr, std::string manifest_url = effective_manifest_url(),
                             bool recover_at_load = true);
    ~PluginListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<RowPtr> &get_items() const { return _items; }
    int update_count() const { return _update_count; }
    QString update_size_text() const;
    int installed_count() const { return _installed_count; }
    bool is_loading() const { return _loading; }
    QString load_error() const { return QString::fromStdString(_load_error); }
    bool from_cache() const { return _from_cache; }
    QString cache_time() const { return QString::fromStdString(_cache_time); }
    bool waiting_for_other_program() const { return _waiting_for_other; }
    // Something would be cut short by quitting now: a download, an install or a removal.
    Q_INVOKABLE bool busy() const { return _busy(); }
    // Quitting while busy: downloads pause (their partial files are continued at the next start), and
    // `readyToQuit` follows once no install or removal is in its final step any more.
    Q_INVOKABLE void prepare_quit();
    // Loads the catalogue again (Retry); while a row downloads, is paused or is removed, later.
    Q_INVOKABLE void reload();
    // Waits between automatic retries while offline.
    static constexpr int RETRY_FIRST_MS = 15000;
    static constexpr int RETRY_LAST_MS = 300000;
    // Indexes of the rows that show `status`, in row order (the page's "update all").
    Q_INVOKABLE QList<int> rows_with_status(const QString &status) const;
    // What a row is doing now, beside its status (the window asks on activityChanged and on every
    // change of status or progress):
    //   phase: "", "waiting" (for another program that is changing the installation),
    //   "downloading", "paused", "installing", "removing" or "failed";
    //   bytesDone, bytesTotal, speed (bytes per second over the last seconds), secondsLeft (-1: unknown);
    //   failure: the reason of the last failure as the program got it; failureKind: see failure_kind.
    Q_INVOKABLE QVariantMap activity_of(int index) const;
    // The version the records give for an installed row, and where it is (a bundle or a pack's folder).
    Q_INVOKABLE QString installed_version_of(int index) const;
    Q_INVOKABLE QString location_of(int index) const;
    Q_INVOKABLE bool item_is_data(int index) const { const RowPtr r = item_at(index); return r && r->isData; }
    Q_INVOKABLE QString status_of(int index) const { const RowPtr r = item_at(index); return r ? QString::fromStdString(r->status) : QString(); }
    Q_INVOKABLE double progress_of(int index) const { const RowPtr r = item_at(index); return r ? r->progress : 0.0; }
    // The running and recent operations, newest first: time ("HH:MM:SS"), name, action ("install",
    // "update", "uninstall"), outcome ("running", "installed", "removed", "paused", "failed") and,
    // for a failure, its reason.
    Q_INVOKABLE QVariantList recent_operations() const;
    // Clears a row's failure once the user has read it.
    Q_INVOKABLE void dismiss(int index);

    // The kind of a failure's text: "not_found", "server", "offline", "stalled", "no_space", "damaged",
    // "refused", "permission", "install_failed" or "other".
    static std::string failure_kind(const std::string &reason);
    const std::vector<RowPtr> &get_plugins() const { return _plugins; }
    const std::vector<std::string> &get_categories() const { return _categories; }
    RowPtr item_at(int index) const;

    void _load_remote();
    void _apply_manifest(const kestrio::ManifestData &manifest);
    void _build_flat_list();
    // Plug-ins by sorted category, each followed by its data packs; packs take their plug-in's category.
    static std::vector<RowPtr> flat_list(const std::vector<RowPtr> &plugins, const std::vector<RowPtr> &data_items,
                                         const std::vector<std::string> &categories);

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
    void operationsChanged();
    void waitingForOtherProgramChanged();
    void readyToQuit();
    // A start of the row failed: the row shows what is on disk again; `reason` says why.
    void rowFailed(int index, const QString &reason);
    // An uninstall that runs in the background has ended and the row shows the outcome.
    void uninstallFinished(int index, bool removed);
    void _manifestReady(const kestrio::ManifestData &manifest);

private:
    // Lets the loader's thread reach the model only while it exists.
    struct Mailbox
    {
        std::mutex mutex;
        PluginListModel *model = nullptr;
    };

    struct RowReports;
    struct Rows;
    static Rows _prepare_rows(const ManifestData &manifest);
    void _apply_rows(Rows rows);
    // The three callbacks of one start, handing their effects to the GUI thread in order.
    struct Callbacks
    {
        std::function<void(double)> on_progress;
        std::function<void(bool)> on_complete;
        std::function<void(const std::string &)> on_error;
    };
    Callbacks _callbacks_for(const RowPtr &row, int index);
    void _start_task(const RowPtr &row, int index,
                     const std::function<std::shared_ptr<DownloadTask>(const Callbacks &)> &start);
    void _apply_progress(int index, unsigned generation, const std::shared_ptr<RowReports> &reports);
    void _apply_outcome(int index, unsigned generation, bool installed, const std::string &reason = {});
    void _apply_uninstall(int index, unsigned generation, bool removed, const std::string &status_before);
    void _recount_updates();

    // A row's activity, beside its status.
    struct Activity
    {
        std::string phase;
        long long done = 0;
        long long total = 0;
        double speed = 0.0;
        long long mark_bytes = -1;
        qint64 mark_ms = 0;
        std::string failure;
    };
    void _set_phase(int index, const std::string &phase, const std::string &failure = {});
    bool _busy() const;
    void _begin_operation(int index, const std::string &action);
    void _end_operation(int index, const std::string &outcome, const std::string &detail = {});
    void _schedule_retry();
    void _refresh_transfers();
    void _set_waiting_for_other(bool waiting);
    void _recount_waiting();
    void _show_removal_phase(int index, const char *phase);
    bool _in_final_step() const;
    // What the catalogue load would show for the row now, from the disk and the records.
    void _set_status_from_disk(CatalogueItem &row, bool keep_progress);
    void _row_changed(int index, const QList<int> &roles);

    std::string _manifest_url;
    bool _recover_at_load = true;
    bool _waiting_for_other = false;
    QTimer *_quit_timer = nullptr;
    std::shared_ptr<Mailbox> _mailbox;
    std::map<int, std::shared_ptr<DownloadTask>> _download_tasks;
    // Bumped by every start of a row: effects of an earlier start no longer touch the row.
    std::map<int, unsigned> _generation;
    std::vector<RowPtr> _plugins;
    std::vector<RowPtr> _data_items;
    std::vector<std::string> _categories;
    std::vector<RowPtr> _items;
    int _update_count = 0;
    int _installed_count = 0;
    unsigned long long _update_bytes = 0;
    std::map<int, Activity> _activity;
    struct Operation
    {
        int index = -1;
        std::string time;
        std::string name;
        std::string action;
        std::string outcome;
        std::string detail;
    };
    std::vector<Operation> _operations; // oldest first, at most MAX_OPERATIONS
    static constexpr std::size_t MAX_OPERATIONS = 50;
    QTimer *_transfer_timer = nullptr;
    QTimer *_retry_timer = nullptr;
    int _retry_ms = RETRY_FIRST_MS;
    bool _loading = false;
    std::string _load_error;
    bool _from_cache = false;
    std::string _cache_time;
    QElapsedTimer _clock;
};

} // namespace kestrio
