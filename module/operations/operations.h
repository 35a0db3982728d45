#pragma once

#include <QObject>
#include <QElapsedTimer>

#include <atomic>
#include <compare>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/engine/failure.h"
#include "module/download/vst_manager_download.h"
#include "module/catalogue/catalogue_rows.h"
#include "module/engine/item_kind.h"
#include "platform/gui_inbox.h"

class QTimer;

namespace kestrio {

class Operations;

// One install, update, uninstall or rollback of one item, from the moment it is asked for until it
// has ended.
// Lives on the GUI thread; its task's thread reaches it only through queued calls of `Operations`.
class Operation : public QObject
{
    Q_OBJECT

public:
    enum class Action { Install, Update, Uninstall, Rollback };
    enum class Phase { Queued, Waiting, Downloading, Paused, Installing, Removing, Done, Failed, Cancelled };

    const ItemKey &key() const { return _item.key; }
    const ItemDetails &item() const { return _item; }
    Action action() const { return _action; }
    // An install or an update: it downloads first. An uninstall or a rollback works on what is here.
    bool downloads() const { return _action == Action::Install || _action == Action::Update; }
    Phase phase() const { return _phase; }
    bool ended() const { return _phase == Phase::Done || _phase == Phase::Failed || _phase == Phase::Cancelled; }
    // The archive is complete: what remains is the install (waiting for its turn, or under way).
    bool download_finished() const { return _download_finished; }

    long long bytes_done() const { return _done; }
    long long bytes_total() const { return _total; }
    // Bytes per second over the last seconds, and the seconds left at that speed (-1: unknown).
    double speed() const { return _speed; }
    double seconds_left() const;
    // The fraction downloaded, as the task last reported it.
    double progress() const { return _progress; }

    const Failure &failure() const { return _failure; }
    // Something odd the install found that did not stop it (a broken moduleinfo.json); empty else.
    const std::string &note() const { return _note; }
    // A failure the user has read: the row no longer shows it (the activity panel still does).
    bool dismissed() const { return _dismissed; }
    void dismiss();

    // Local time "HH:MM:SS" of the request and of the end.
    const std::string &started_at() const { return _started_at; }
    const std::string &ended_at() const { return _ended_at; }
    const std::shared_ptr<DownloadTask> &task() const { return _task; }
    // Which end this was, counted by its `Operations` (0 while live).
    unsigned long end_serial() const { return _end_serial; }

    static const char *action_name(Action action);   // "install", "update", "uninstall", "rollback"
    static const char *phase_name(Phase phase);      // "queued", "waiting", …, "done", "failed", "cancelled"
    // The activity panel's word: "running", "paused", "installed", "removed", "failed", "cancelled".
    const char *outcome() const;

signals:
    void changed();

private:
    friend class Operations;
    Operation(ItemDetails item, Action action);

    ItemDetails _item;
    Action _action;
    Phase _phase = Phase::Queued;
    bool _download_finished = false;
    // A paused download the user continued while every download slot was taken.
    bool _resume_in_line = false;
    long long _done = 0;
    long long _total = 0;
    double _speed = 0.0;
    double _progress = 0.0;
    long long _mark_bytes = -1;
    qint64 _mark_ms = 0;
    Failure _failure;
    std::string _note;
    bool _dismissed = false;
    std::string _started_at;
    std::string _ended_at;
    unsigned long _end_serial = 0;
    std::shared_ptr<DownloadTask> _task;
    // A removal: 0 in line, 1 under way, 2 cancelled before it began (set by whoever comes first).
    std::shared_ptr<std::atomic<int>> _removal_state;
    // Progress reports of the task's thread, coalesced: one queued call at a time.
    struct Reports
    {
        std::atomic<double> latest{0.0};
        std::atomic<bool> pending{false};
    };
    std::shared_ptr<Reports> _reports = std::make_shared<Reports>();
};

using OperationPtr = std::shared_ptr<Operation>;

// Every operation of this program, keyed by item: at most one live operation per item, at most
// MAX_DOWNLOADS downloads and MAX_CHANGES installs or removals at a time, the others in line in the
// order they were asked for. The window's list model and the command line both drive it.
class Operations : public QObject
{
    Q_OBJECT

public:
    static constexpr int MAX_DOWNLOADS = 3;
    static constexpr int MAX_CHANGES = 1;
    // Ended operations kept for the activity panel.
    static constexpr std::size_t KEEP_ENDED = 50;

    explicit Operations(QObject *parent = nullptr);
    ~Operations() override;

    // Installs (or updates) the item; a paused operation of the item continues instead. Nothing
    // when the item is being removed.
    OperationPtr install(const ItemDetails &item, bool update);
    // Removes the item; nothing when an operation of the item is under way.
    OperationPtr uninstall(const ItemDetails &item);
    // Puts back the version the item's last update replaced; nothing when an operation of the item
    // is under way.
    OperationPtr rollback(const ItemDetails &item);
    // A download pauses and frees its slot; one still in line leaves the line. An install under way
    // goes on (false).
    bool pause(const ItemKey &key);
    // Ends an operation that has not begun to change anything: in line, waiting, downloading,
    // paused. An install or removal under way goes on (false).
    bool cancel(const ItemKey &key);
    // Pauses every download (before a quit).
    void pause_all();

    // The item's live operation, if any.
    OperationPtr live(const ItemKey &key) const;
    // The live operation, else the latest ended one.
    OperationPtr last(const ItemKey &key) const;
    // Live operations in the order they were asked for, and the ended ones, newest first.
    const std::vector<OperationPtr> &running() const { return _running; }
    const std::deque<OperationPtr> &ended() const { return _ended; }
    // Counts ends so far: what ended after a moment can be told apart.
    unsigned long end_serial() const { return _end_serial; }

    // A download, install or removal would be cut short by quitting now.
    bool busy() const;
    // An install or removal is in the step that quitting must not interrupt.
    bool in_final_step() const;
    bool waiting_for_other_program() const { return _waiting; }

    // "Update all": the installs asked for between these two calls form one group.
    void begin_group();
    void end_group();
    bool group_running() const;
    int group_count() const { return static_cast<int>(_group.size()); }
    int group_ended() const;
    unsigned long long group_bytes() const { return _group_bytes; }
    double group_progress() const;
    // The item being installed, else the first one downloading (empty when none).
    std::string group_current() const;
    // Cancels what has not begun to change anything; installs under way finish.
    void cancel_group();
    bool in_group(const Operation *op) const;

signals:
    // Phase, bytes or failure of a live operation changed; also sent once when it ends.
    void operationChanged(kestrio::Operation *operation);
    void operationStarted(kestrio::Operation *operation);
    void operationEnded(kestrio::Operation *operation);
    void groupChanged();
    // The last operation of the group ended: how many changed what is installed, how many failed.
    void groupEnded(int done, int failed);
    void waitingForOtherProgramChanged();

private:
    struct Turns;

    void _pump();
    void _start_download(const OperationPtr &op);
    // A change of what is here, with no download: on its own thread, in its turn, under the lock.
    void _start_local(const OperationPtr &op, Operation::Phase working, const char *failed_line,
                      std::function<ChangeResult(const ItemDetails &)> work);
    void _start_removal(const OperationPtr &op);
    void _start_rollback(const OperationPtr &op);
    void _set_phase(Operation *op, Operation::Phase phase);
    void _finish(const OperationPtr &op, Operation::Phase phase, Failure failure = {});
    void _refresh_transfers();
    void _recount_waiting();
    void _changed(Operation *op);
    int _downloads_running() const;
    std::function<void(std::function<void(Operations *)>)> _poster() const;

    platform::GuiInbox<Operations> _inbox{this};
    std::shared_ptr<Turns> _turns;
    std::vector<OperationPtr> _running;
    std::deque<OperationPtr> _ended;
    unsigned long _end_serial = 0;
    bool _waiting = false;
    QTimer *_transfer_timer = nullptr;
    QElapsedTimer _clock;
    bool _collecting_group = false;
    std::vector<std::weak_ptr<Operation>> _group;
    unsigned long long _group_bytes = 0;
    int _group_done = 0;
    int _group_failed = 0;
};

} // namespace kestrio

Q_DECLARE_METATYPE(kestrio::Operation *)
