#include "module/vst_manager_writer.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLockFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "module/vst_manager_staging.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kestrio::writer {

namespace fs = std::filesystem;

namespace {

struct State
{
    std::mutex mutex;
    std::unique_ptr<QLockFile> lock;
    fs::path lock_path;
    int leases = 0;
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
    if (s.leases <= 0 || --s.leases > 0)
        return;
    if (s.lock)
        s.lock->unlock();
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

Lease::Lease(Lease &&other) noexcept : _held(other._held) { other._held = false; }

Lease &Lease::operator=(Lease &&other) noexcept
{
    if (this != &other) {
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
    auto lock = std::make_unique<QLockFile>(QString::fromStdString(platform::path_text(path)));
    // Installs can take far longer than any age limit: a lock is stale only when its process is gone.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError) {
            if (error)
                *error = "cannot take the installation lock '" + platform::path_text(path)
                         + "': check that the folder can be written, then try again";
            return std::nullopt;
        }
        // A writer killed between creating the lock file and writing its owner leaves a file that
        // names nobody, which no owner check can ever find stale; it is written within moments of
        // its creation, so one that still names nobody after UNREADABLE_LOCK_MS is a leftover.
        qint64 owner = 0;
        QString host, app;
        const QFileInfo info(QString::fromStdString(platform::path_text(path)));
        if (lock->getLockInfo(&owner, &host, &app) || !info.exists()
            || info.lastModified().msecsTo(QDateTime::currentDateTime()) < UNREADABLE_LOCK_MS)
            return std::nullopt;
        platform::log_line("[vst] 安装锁文件无法读取，已作废: " + platform::path_text(path));
        lock->removeStaleLockFile();
        if (!lock->tryLock(0))
            return std::nullopt;
    }
    s.lock = std::move(lock);
    s.lock_path = path;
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
        if (!told) {
            told = true;
            platform::log_line("[vst] 另一个 Kestrio Studio 正在修改安装，等待中");
            if (on_wait)
                on_wait();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool held_here() { return state().held.load(); }

} // namespace kestrio::writer
