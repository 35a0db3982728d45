#include "module/operations/operations.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "module/engine/app_config.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/threads.h"

namespace kestrio {

namespace {

std::string clock_time_now()
{
    const std::string now = platform::local_time_text(platform::unix_time_now());
    return now.size() >= 19 ? now.substr(11, 8) : now;
}

} // namespace

Operation::Operation(ItemDetails item, Action action) : _item(std::move(item)), _action(action), _started_at(clock_time_now()) {}

double Operation::seconds_left() const
{
    return _speed > 0 && _total > _done ? static_cast<double>(_total - _done) / _speed : -1.0;
}

void Operation::dismiss()
{
    if (_phase != Phase::Failed || _dismissed)
        return;
    _dismissed = true;
    emit changed();
}

const char *Operation::action_name(Action action)
{
    switch (action) {
    case Action::Install: return "install";
    case Action::Update: return "update";
    case Action::Uninstall: return "uninstall";
    case Action::Rollback: return "rollback";
    }
    return "install";
}

const char *Operation::phase_name(Phase phase)
{
    switch (phase) {
    case Phase::Queued: return "queued";
    case Phase::Waiting: return "waiting";
    case Phase::Downloading: return "downloading";
    case Phase::Paused: return "paused";
    case Phase::Installing: return "installing";
    case Phase::Removing: return "removing";
    case Phase::Done: return "done";
    case Phase::Failed: return "failed";
    case Phase::Cancelled: return "cancelled";
    }
    return "queued";
}

const char *Operation::outcome() const
{
    switch (_phase) {
    case Phase::Paused: return "paused";
    case Phase::Done: return _action == Action::Uninstall ? "removed" : "installed";
    case Phase::Failed: return "failed";
    case Phase::Cancelled: return "cancelled";
    default: return "running";
    }
}

// The turns of installs and removals: first come, first served, MAX_CHANGES at a time. Shared with
// the workers' threads, which may outlive the operations.
struct Operations::Turns : std::enable_shared_from_this<Turns>
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<unsigned long> line;
    unsigned long next = 0;
    int active = 0;

    // Waits for the turn; nothing when `keep_waiting` says to give up first. What it returns holds
    // the turn until it is dropped.
    std::shared_ptr<void> take(const std::function<bool()> &keep_waiting)
    {
        std::unique_lock lock(mutex);
        const unsigned long ticket = next++;
        line.push_back(ticket);
        while (line.front() != ticket || active >= MAX_CHANGES) {
            if (keep_waiting && !keep_waiting()) {
                line.erase(std::find(line.begin(), line.end(), ticket));
                changed.notify_all();
                return nullptr;
            }
            // Woken by every release; the time limit only looks at keep_waiting again.
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        line.pop_front();
        ++active;
        changed.notify_all();
        auto self = shared_from_this();
        return std::shared_ptr<void>(new int(0), [self](void *p) {
            delete static_cast<int *>(p);
            std::lock_guard release(self->mutex);
            --self->active;
            self->changed.notify_all();
        });
    }
};

Operations::Operations(QObject *parent)
    : QObject(parent), _turns(std::make_shared<Turns>())
{
    qRegisterMetaType<kestrio::Operation *>();
    _clock.start();
    // Bytes, speed and time left of what downloads, twice a second while anything does.
    _transfer_timer = new QTimer(this);
    _transfer_timer->setInterval(500);
    connect(_transfer_timer, &QTimer::timeout, this, &Operations::_refresh_transfers);
}

Operations::~Operations() { _inbox.close(); }

// Hands an effect to the GUI thread while the operations exist; callable from any thread, also after
// they are gone. Always through the event queue, also from the GUI thread itself: effects come after
// the call that started them has returned, in the order they were reported.
std::function<void(std::function<void(Operations *)>)> Operations::_poster() const
{
    return [sender = _inbox.sender()](std::function<void(Operations *)> effect) { sender.post(std::move(effect)); };
}

OperationPtr Operations::live(const ItemKey &key) const
{
    for (const auto &op : _running)
        if (op->key() == key)
            return op;
    return nullptr;
}

OperationPtr Operations::last(const ItemKey &key) const
{
    if (auto op = live(key))
        return op;
    for (const auto &op : _ended)
        if (op->key() == key)
            return op;
    return nullptr;
}

OperationPtr Operations::install(const ItemDetails &item, bool update)
{
    if (const auto op = live(item.key)) {
        if (!op->downloads())
            return nullptr;
        // A paused download continues where it stopped, now or when a slot is free.
        if (op->phase() == Operation::Phase::Paused) {
            op->_resume_in_line = true;
            _set_phase(op.get(), Operation::Phase::Queued);
            _pump();
        }
        return op;
    }
    auto op = OperationPtr(new Operation(item, update ? Operation::Action::Update : Operation::Action::Install));
    _running.push_back(op);
    if (_collecting_group) {
        _group.push_back(op);
        _group_bytes += item.size_bytes;
    }
    emit operationStarted(op.get());
    _pump();
    return op;
}

OperationPtr Operations::uninstall(const ItemDetails &item)
{
    if (live(item.key))
        return nullptr;
    auto op = OperationPtr(new Operation(item, Operation::Action::Uninstall));
    _running.push_back(op);
    emit operationStarted(op.get());
    // A removal waits for its turn on its own thread, so it starts at once.
    _start_removal(op);
    return op;
}

OperationPtr Operations::rollback(const ItemDetails &item)
{
    if (live(item.key))
        return nullptr;
    auto op = OperationPtr(new Operation(item, Operation::Action::Rollback));
    _running.push_back(op);
    emit operationStarted(op.get());
    _start_rollback(op);
    return op;
}

int Operations::_downloads_running() const
{
    int n = 0;
    for (const auto &op : _running)
        if (op->downloads() && !op->_download_finished
            && (op->phase() == Operation::Phase::Downloading || op->phase() == Operation::Phase::Waiting))
            ++n;
    return n;
}

void Operations::_pump()
{
    // In the order asked for: the first in line takes the next free download slot.
    for (const auto &op : std::vector<OperationPtr>(_running)) {
        if (_downloads_running() >= MAX_DOWNLOADS)
            break;
        if (!op->downloads() || op->phase() != Operation::Phase::Queued || op->_download_finished)
            continue;
        if (op->_resume_in_line && op->_task && op->_task->is_downloading()) {
            op->_resume_in_line = false;
            op->_task->resume();
            platform::log_line("[pluginlist] 继续下载 '" + op->key().name + "'");
            _set_phase(op.get(), Operation::Phase::Downloading);
            continue;
        }
        op->_resume_in_line = false;
        _start_download(op);
    }
}

void Operations::_start_download(const OperationPtr &op)
{
    const ItemDetails &item = op->item();
    std::weak_ptr<Operation> weak = op;
    auto reports = op->_reports;
    const auto post = _poster();
    const auto on_progress = [post, weak, reports](double fraction) {
        // The latest report, one pending call however fast they come.
        reports->latest.store(fraction);
        if (!reports->pending.exchange(true))
            post([weak, reports](Operations *self) {
                reports->pending = false;
                const auto op = weak.lock();
                if (!op || op->ended())
                    return;
                op->_progress = reports->latest.load();
                self->_changed(op.get());
            });
    };
    // Called once on the task's thread with what happened: the download's failure, or the install's
    // result (which recorded the version under its own hold of the installation lock).
    const auto on_result = [post, weak, name = item.key.name](const ChangeResult &result, bool as_error) {
        if (as_error)
            // Every failure reaches the log in its own words (a cap passed, no space, an HTTP error).
            platform::log_line("[pluginlist] '" + name + "' 下载失败: " + result.failure.text);
        post([weak, result](Operations *self) {
            const auto op = weak.lock();
            if (!op || op->ended())
                return;
            op->_note = result.note;
            if (result)
                self->_finish(op, Operation::Phase::Done);
            else
                self->_finish(op, Operation::Phase::Failed, result.failure);
        });
    };
    VSTManager::ArchiveCheck check;
    check.sha256 = item.sha256;
    check.bytes = item.bytes;
    // The archive is complete: the download's slot goes to the next in line, and the install waits
    // for its turn.
    check.install_turn = [post, weak, turns = _turns](DownloadTask &task) -> std::shared_ptr<void> {
        post([weak](Operations *self) {
            const auto op = weak.lock();
            if (!op || op->ended())
                return;
            op->_download_finished = true;
            self->_set_phase(op.get(), Operation::Phase::Queued);
            self->_pump();
        });
        auto turn = turns->take([&task] { return !task.stop_requested(); });
        if (turn)
            post([weak](Operations *self) {
                const auto op = weak.lock();
                if (op && !op->ended())
                    self->_set_phase(op.get(), Operation::Phase::Installing);
            });
        return turn;
    };
    _set_phase(op.get(), Operation::Phase::Downloading);
    try {
        const ItemDownload download{item.key.name, item.install_path, item.download_url, item.version, item.max_bytes, check};
        op->_task = download_and_change(kind_of(item.key.kind), download, on_progress, on_result);
    } catch (const std::exception &e) {
        // No task could start: nothing is behind the operation.
        platform::log_line("[pluginlist] 无法开始下载 '" + item.key.name + "': " + e.what());
        FailureKind kind = FailureKind::Other;
        std::string text = e.what();
        if (const auto *fe = dynamic_cast<const std::filesystem::filesystem_error *>(&e)) {
            if (fe->code() == std::errc::permission_denied || fe->code() == std::errc::operation_not_permitted
                || fe->code() == std::errc::read_only_file_system)
                kind = FailureKind::Permission;
            else if (fe->code() == std::errc::no_space_on_device)
                kind = FailureKind::NoSpace;
            // The folder named, in words, with what to do: the system's own words say neither.
            if (!fe->path1().empty())
                text = "the folder '" + platform::path_text(fe->path1()) + "' cannot be written to (" + fe->code().message()
                       + "): make it writable, then try again";
        }
        _finish(op, Operation::Phase::Failed, {kind, text});
        return;
    }
    if (!_transfer_timer->isActive())
        _transfer_timer->start();
    _changed(op.get());
}

void Operations::_start_local(const OperationPtr &op, Operation::Phase working, const char *failed_line,
                              std::function<ChangeResult(const ItemDetails &)> work)
{
    op->_removal_state = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<Operation> weak = op;
    const auto post = _poster();
    const auto say = [post, weak](Operation::Phase phase) {
        post([weak, phase](Operations *self) {
            const auto op = weak.lock();
            if (op && !op->ended())
                self->_set_phase(op.get(), phase);
        });
    };
    // A removal of many files (or the system's password dialog) must not hold the window.
    platform::start_background([post, say, weak, working, failed_line, work = std::move(work),
                                state = op->_removal_state, turns = _turns, item = op->item()]() {
        const auto turn = turns->take([&state] { return state->load() != 2; });
        int expected = 0;
        if (!turn || !state->compare_exchange_strong(expected, 1))
            return; // cancelled while in line: the operation has ended already
        bool done = false;
        Failure failure;
        try {
            // The change and what it records, under one hold of the installation lock.
            std::string error;
            const auto lease = writer::take([&] { say(Operation::Phase::Waiting); }, {}, &error);
            if (!lease)
                throw std::runtime_error(error);
            say(working);
            const ChangeResult result = work(item);
            done = result.ok;
            failure = result.failure;
        } catch (const std::exception &e) {
            platform::log_line(std::string(failed_line) + " '" + item.key.name + "' 失败: " + e.what());
            failure = {FailureKind::Other, e.what()};
        }
        post([weak, done, failure](Operations *self) {
            const auto op = weak.lock();
            if (op && !op->ended())
                self->_finish(op, done ? Operation::Phase::Done : Operation::Phase::Failed, failure);
        });
    });
}

void Operations::_start_removal(const OperationPtr &op)
{
    _start_local(op, Operation::Phase::Removing, "[pluginlist] 卸载", [](const ItemDetails &item) {
        ChangeResult result = kind_of(item.key.kind).remove(item.key.name, item.install_path);
        if (!result && !result.failure)
            result.failure = {FailureKind::Other, "the item could not be removed"};
        return result;
    });
}

void Operations::_start_rollback(const OperationPtr &op)
{
    // As a removal: nothing to download, its turn among installs, cancellable only while in line.
    _start_local(op, Operation::Phase::Installing, "[pluginlist] 回滚", [](const ItemDetails &item) {
        ChangeResult result = kind_of(item.key.kind).roll_back(item.key.name);
        if (!result && !result.failure)
            result.failure = {FailureKind::InstallFailed, "the earlier version could not be put back"};
        return result;
    });
}

bool Operations::pause(const ItemKey &key)
{
    const auto op = live(key);
    if (!op || !op->downloads())
        return false;
    if (op->_download_finished) {
        // In line for its install: nothing has changed yet, so it leaves the line; an install
        // under way goes on.
        return op->phase() == Operation::Phase::Queued && cancel(key);
    }
    switch (op->phase()) {
    case Operation::Phase::Queued:
        if (op->_resume_in_line) {
            // Continued while every slot was taken, then paused again: it stays paused.
            op->_resume_in_line = false;
            _set_phase(op.get(), Operation::Phase::Paused);
            return true;
        }
        // Never began: it leaves the line.
        _finish(op, Operation::Phase::Cancelled);
        return true;
    case Operation::Phase::Waiting:
    case Operation::Phase::Downloading:
        if (op->_task)
            op->_task->pause();
        _set_phase(op.get(), Operation::Phase::Paused);
        _pump();
        return true;
    default:
        return false;
    }
}

bool Operations::cancel(const ItemKey &key)
{
    const auto op = live(key);
    if (!op)
        return false;
    if (!op->downloads()) {
        int expected = 0;
        if (!op->_removal_state || !op->_removal_state->compare_exchange_strong(expected, 2))
            return false;
        _finish(op, Operation::Phase::Cancelled);
        return true;
    }
    if (op->phase() == Operation::Phase::Installing)
        return false;
    // A download, or an archive waiting for its install's turn: the task ends without a callback
    // (the partial file is deleted; a finished archive is dropped at its turn).
    if (op->_task)
        op->_task->cancel();
    _finish(op, Operation::Phase::Cancelled);
    return true;
}

void Operations::pause_all()
{
    for (const auto &op : std::vector<OperationPtr>(_running))
        if (op->phase() == Operation::Phase::Downloading || op->phase() == Operation::Phase::Waiting
            || (op->phase() == Operation::Phase::Queued && !op->_download_finished))
            pause(op->key());
}

bool Operations::busy() const
{
    return std::any_of(_running.begin(), _running.end(), [](const OperationPtr &op) {
        if (!op->downloads())
            return true;
        return op->_task && op->_task->is_downloading();
    });
}

bool Operations::in_final_step() const
{
    // A paused transfer is held and loses nothing by a quit; a transfer not held yet will be in a
    // moment, and an install under way finishes its short swap.
    return std::any_of(_running.begin(), _running.end(), [](const OperationPtr &op) {
        if (op->action() == Operation::Action::Uninstall)
            return op->phase() == Operation::Phase::Removing;
        if (op->action() == Operation::Action::Rollback)
            return op->phase() == Operation::Phase::Installing;
        const auto &t = op->_task;
        if (!t || !t->is_downloading())
            return false;
        if (op->_download_finished)
            return op->phase() == Operation::Phase::Installing;
        return !t->is_held() && !t->is_waiting();
    });
}

void Operations::_set_phase(Operation *op, Operation::Phase phase)
{
    if (op->_phase == phase)
        return;
    op->_phase = phase;
    if (op->_task) {
        // The bytes as they stand now (a pause shows where the transfer holds).
        op->_done = op->_task->downloaded();
        op->_total = op->_task->total();
    }
    if (phase == Operation::Phase::Downloading) {
        op->_mark_bytes = -1;
        op->_speed = 0.0;
        if (!_transfer_timer->isActive())
            _transfer_timer->start();
    } else if (phase != Operation::Phase::Waiting) {
        op->_speed = 0.0;
        // An install after a download may yet wait for the installation lock: watched as transfers are.
        if (phase == Operation::Phase::Installing && op->_task && !_transfer_timer->isActive())
            _transfer_timer->start();
    }
    _changed(op);
    _recount_waiting();
}

void Operations::_changed(Operation *op)
{
    emit op->changed();
    emit operationChanged(op);
    if (in_group(op))
        emit groupChanged();
}

bool Operations::in_group(const Operation *op) const
{
    return std::any_of(_group.begin(), _group.end(), [op](const std::weak_ptr<Operation> &g) { return g.lock().get() == op; });
}

void Operations::_finish(const OperationPtr &op, Operation::Phase phase, Failure failure)
{
    if (op->ended())
        return;
    if (op->_task) {
        op->_done = op->_task->downloaded();
        op->_total = op->_task->total();
    }
    op->_phase = phase;
    op->_speed = 0.0;
    op->_failure = phase == Operation::Phase::Failed ? std::move(failure) : Failure{};
    op->_ended_at = clock_time_now();
    op->_end_serial = ++_end_serial;
    _running.erase(std::remove(_running.begin(), _running.end(), op), _running.end());
    _ended.push_front(op);
    if (_ended.size() > KEEP_ENDED)
        _ended.pop_back();
    const bool grouped = in_group(op.get());
    _group_done += grouped && phase == Operation::Phase::Done;
    _group_failed += grouped && phase == Operation::Phase::Failed;
    _changed(op.get());
    emit operationEnded(op.get());
    if (grouped && !_collecting_group && !group_running())
        emit groupEnded(_group_done, _group_failed);
    _recount_waiting();
    _pump();
}

void Operations::_refresh_transfers()
{
    bool any = false;
    const qint64 now = _clock.elapsed();
    for (const auto &op : std::vector<OperationPtr>(_running)) {
        const auto phase = op->phase();
        if (op->_task && op->_download_finished
            && (phase == Operation::Phase::Installing || phase == Operation::Phase::Waiting)) {
            // The install takes the installation lock only now: while another process changes
            // what is installed, the row waits, and says so, then installs.
            any = true;
            const auto shown = op->_task->is_waiting() ? Operation::Phase::Waiting : Operation::Phase::Installing;
            if (shown != phase)
                _set_phase(op.get(), shown);
            continue;
        }
        if (!op->_task || (phase != Operation::Phase::Downloading && phase != Operation::Phase::Waiting))
            continue;
        any = true;
        op->_done = op->_task->downloaded();
        op->_total = op->_task->total();
        // The speed over the last seconds: a stall shows as it falls to nothing.
        if (op->_mark_bytes >= 0 && now > op->_mark_ms) {
            const double recent = static_cast<double>(op->_done - op->_mark_bytes) * 1000.0 / static_cast<double>(now - op->_mark_ms);
            op->_speed = op->_speed <= 0 ? std::max(0.0, recent) : 0.6 * op->_speed + 0.4 * std::max(0.0, recent);
        }
        op->_mark_bytes = op->_done;
        op->_mark_ms = now;
        const auto shown = op->_task->is_waiting() ? Operation::Phase::Waiting : Operation::Phase::Downloading;
        if (shown != phase)
            _set_phase(op.get(), shown);
        else
            _changed(op.get());
    }
    _recount_waiting();
    if (!any)
        _transfer_timer->stop();
}

void Operations::_recount_waiting()
{
    // Removals wait for the lock too (without a task): every operation that waits keeps the banner up.
    const bool waiting = std::any_of(_running.begin(), _running.end(),
                                     [](const OperationPtr &op) { return op->phase() == Operation::Phase::Waiting; });
    if (waiting == _waiting)
        return;
    _waiting = waiting;
    emit waitingForOtherProgramChanged();
}

void Operations::begin_group()
{
    _collecting_group = true;
    _group.clear();
    _group_bytes = 0;
    _group_done = 0;
    _group_failed = 0;
}

void Operations::end_group()
{
    _collecting_group = false;
    emit groupChanged();
    // Every item of it may have ended (or been refused) while it was being asked for.
    if (!_group.empty() && !group_running())
        emit groupEnded(_group_done, _group_failed);
}

bool Operations::group_running() const
{
    return std::any_of(_group.begin(), _group.end(), [](const std::weak_ptr<Operation> &g) {
        const auto op = g.lock();
        return op && !op->ended();
    });
}

int Operations::group_ended() const
{
    return static_cast<int>(std::count_if(_group.begin(), _group.end(), [](const std::weak_ptr<Operation> &g) {
        const auto op = g.lock();
        return !op || op->ended();
    }));
}

double Operations::group_progress() const
{
    if (_group.empty())
        return 0.0;
    // Each item counts alike: downloaded part first, its install the rest.
    double sum = 0.0;
    for (const auto &g : _group) {
        const auto op = g.lock();
        if (!op || op->ended())
            sum += 1.0;
        else if (op->_download_finished)
            sum += 0.95;
        else
            sum += 0.9 * op->progress();
    }
    return sum / static_cast<double>(_group.size());
}

std::string Operations::group_current() const
{
    std::string downloading;
    for (const auto &g : _group) {
        const auto op = g.lock();
        if (!op || op->ended())
            continue;
        if (op->phase() == Operation::Phase::Installing)
            return op->key().name;
        if (downloading.empty() && op->phase() == Operation::Phase::Downloading)
            downloading = op->key().name;
    }
    return downloading;
}

void Operations::cancel_group()
{
    for (const auto &g : std::vector<std::weak_ptr<Operation>>(_group))
        if (const auto op = g.lock(); op && !op->ended())
            cancel(op->key());
    emit groupChanged();
}

} // namespace kestrio
