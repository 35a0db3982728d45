/*
 * Shares one lock file among all the leases of a process by counting them under a mutex. The first
 * try_take() creates the file lock and runs recovery; later ones only raise the count, and the
 * lease that brings it back to zero releases the file. take() builds waiting on top of this by
 * polling try_take(), telling a busy lock from a broken one by whether an error text came back. A
 * separate process-wide policy, under its own mutex, decides whether waiting is allowed and who
 * hears about it.
 */
#include "module/engine/vst_manager_writer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "module/engine/vst_manager_staging.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/log.h"

namespace kestrio::writer {

namespace fs = std::filesystem;

namespace {

// While leases is above zero, lock is set and held is true; give_back() and try_take() change the
// three together under mutex.
struct State
{
    std::mutex mutex;
    std::unique_ptr<platform::LockFile> lock;
    int leases = 0;
    // Atomic so that held_here() can read it without the mutex, which try_take() keeps locked for
    // the whole of a recovery.
    std::atomic<bool> held{false};
};

State &state()
{
    // Never destroyed: leases on detached threads may outlive static destruction.
    static auto *s = new State;
    return *s;
}

void give_back()
{
    State &s = state();
    std::lock_guard guard(s.mutex);
    // With two leases the count drops to 1 and the file stays locked; only the step from 1 to 0
    // goes on to release it.
    if (s.leases <= 0 || --s.leases > 0)
        return;
    if (s.lock)
        s.lock->release();
    s.lock.reset();
    s.held = false;
}

} // namespace

fs::path lock_file() { return platform::config_dir() / "writer.lock"; }

Lease::~Lease()
{
    if (_held)
        give_back();
}

// Clearing the source keeps one count per lease: its destructor then gives nothing back.
Lease::Lease(Lease &&other) noexcept : _held(other._held) { other._held = false; }

Lease &Lease::operator=(Lease &&other) noexcept
{
    if (this != &other) {
        // The lease being overwritten has its own count, which must be returned before the flag is
        // replaced.
        if (_held)
            give_back();
        _held = other._held;
        other._held = false;
    }
    return *this;
}

std::optional<Lease> try_take(std::string *error)
{
    State &s = state();
    std::lock_guard guard(s.mutex);
    // The process already owns the file, so neither the path checks nor recovery run again.
    if (s.leases > 0) {
        ++s.leases;
        Lease l;
        l._held = true;
        return l;
    }
    const fs::path path = lock_file();
    // Only a regular file is ever read as a lock: reading a FIFO there would hold this process.
    if (!platform::is_regular_or_absent(path)) {
        if (error)
            *error = "cannot take the installation lock: '" + platform::path_text(path)
                     + "' is not a regular file: move it away, then try again";
        return std::nullopt;
    }
    if (const auto made = platform::make_dirs(path.parent_path()); !made.ok) {
        if (error)
            *error = "cannot take the installation lock: " + made.error;
        return std::nullopt;
    }
    auto lock = std::make_unique<platform::LockFile>(path);
    switch (lock->try_take()) {
    case platform::LockFile::Outcome::Taken: break;
    // Leaves error untouched: take() reads an empty text as "busy, keep trying" and any other as a
    // final failure.
    case platform::LockFile::Outcome::HeldElsewhere: return std::nullopt;
    case platform::LockFile::Outcome::Failed:
        if (error)
            *error = "cannot take the installation lock '" + platform::path_text(path)
                     + "': check that the folder can be written, then try again";
        return std::nullopt;
    }
    // Set before recovery, so held_here() already answers true while it runs. The mutex is still
    // locked then, so recovery must not take or drop a lease on this thread.
    s.lock = std::move(lock);
    s.leases = 1;
    s.held = true;
    Lease l;
    l._held = true;
    // Every other writer is gone now: what they left half done is finished or undone before this
    // process changes anything.
    staging::recover_unlocked();
    return l;
}

std::optional<Lease> take(const std::function<void()> &on_wait, const std::function<bool()> &keep_waiting,
                          std::string *error)
{
    bool told = false;
    while (true) {
        if (keep_waiting && !keep_waiting())
            return std::nullopt;
        std::string why;
        if (auto lease = try_take(&why))
            return lease;
        if (!why.empty()) {
            if (error)
                *error = why;
            return std::nullopt;
        }
        // Asked only after a failed try, so a free lock is still taken when waiting is forbidden.
        if (never_waits()) {
            if (error)
                *error = busy_text();
            return std::nullopt;
        }
        if (!told) {
            told = true;
            platform::log_line("[vst] 另一个 Kestrio Studio 正在修改安装，等待中");
            notice_wait(WAITING_TEXT);
            if (on_wait)
                on_wait();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool held_here() { return state().held.load(); }

namespace {

struct WaitPolicy
{
    std::mutex mutex;
    std::function<void(const std::string &)> notice;
    bool never_wait = false;
};

WaitPolicy &wait_policy()
{
    static auto *p = new WaitPolicy;
    return *p;
}

} // namespace

void set_wait_policy(std::function<void(const std::string &)> notice, bool never_wait)
{
    std::lock_guard lock(wait_policy().mutex);
    wait_policy().notice = std::move(notice);
    wait_policy().never_wait = never_wait;
}

void notice_wait(const std::string &text)
{
    std::function<void(const std::string &)> notice;
    {
        // The callback is copied under the lock and called outside it, so it may itself call
        // set_wait_policy() or never_waits() without deadlock.
        std::lock_guard lock(wait_policy().mutex);
        notice = wait_policy().notice;
    }
    if (notice)
        notice(text);
}

bool never_waits()
{
    std::lock_guard lock(wait_policy().mutex);
    return wait_policy().never_wait;
}

std::string item_waiting_text(const std::string &name)
{
    return "another Kestrio Studio is downloading or installing " + name + "; waiting…";
}

std::string busy_text(const std::string &name)
{
    return name.empty() ? "another Kestrio Studio is changing the installation; try again when it is done"
                        : "another Kestrio Studio is downloading or installing " + name + "; try again when it is done";
}

} // namespace kestrio::writer
