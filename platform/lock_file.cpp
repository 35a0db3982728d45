#include "platform/lock_file.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <QDateTime>
#include <QFileInfo>
#include <QLockFile>
#include <QString>
#endif

#include "platform/files.h"
#include "platform/log.h"

namespace kestrio::platform {

#ifdef _WIN32

// A handle opened without write sharing: a second writer's open fails, and Windows closes the handle
// of a process that ends in any way, so a killed owner never leaves a lock behind.
struct LockFile::Impl
{
    std::filesystem::path path;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

LockFile::LockFile(const std::filesystem::path &path) : _impl(std::make_unique<Impl>()) { _impl->path = path; }

LockFile::~LockFile() { release(); }

LockFile::Outcome LockFile::try_take()
{
    if (_impl->handle != INVALID_HANDLE_VALUE)
        return Outcome::Taken;
    const HANDLE h = ::CreateFileW(_impl->path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? Outcome::HeldElsewhere : Outcome::Failed;
    // The owner, for whoever looks; nothing relies on it.
    const std::string owner = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    ::SetEndOfFile(h);
    ::WriteFile(h, owner.data(), static_cast<DWORD>(owner.size()), &written, nullptr);
    _impl->handle = h;
    return Outcome::Taken;
}

void LockFile::release()
{
    if (_impl->handle == INVALID_HANDLE_VALUE)
        return;
    ::CloseHandle(_impl->handle);
    _impl->handle = INVALID_HANDLE_VALUE;
}

#else

struct LockFile::Impl
{
    std::filesystem::path path;
    std::unique_ptr<QLockFile> lock;
};

LockFile::LockFile(const std::filesystem::path &path) : _impl(std::make_unique<Impl>()) { _impl->path = path; }

LockFile::~LockFile() { release(); }

LockFile::Outcome LockFile::try_take()
{
    if (_impl->lock)
        return Outcome::Taken;
    auto lock = std::make_unique<QLockFile>(QString::fromStdString(path_text(_impl->path)));
    // Installs can take far longer than any age limit: a lock is stale only when its process is gone.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError)
            return Outcome::Failed;
        // A writer killed between creating the lock file and writing its owner leaves a file that
        // names nobody, which no owner check can ever find stale; it is written within moments of
        // its creation, so one that still names nobody after UNREADABLE_LOCK_MS is a leftover.
        qint64 owner = 0;
        QString host, app;
        const QFileInfo info(QString::fromStdString(path_text(_impl->path)));
        if (lock->getLockInfo(&owner, &host, &app) || !info.exists()
            || info.lastModified().msecsTo(QDateTime::currentDateTime()) < UNREADABLE_LOCK_MS)
            return Outcome::HeldElsewhere;
        log_line("[vst] 安装锁文件无法读取，已作废: " + path_text(_impl->path));
        lock->removeStaleLockFile();
        if (!lock->tryLock(0))
            return Outcome::HeldElsewhere;
    }
    _impl->lock = std::move(lock);
    return Outcome::Taken;
}

void LockFile::release()
{
    if (!_impl->lock)
        return;
    _impl->lock->unlock();
    _impl->lock.reset();
}

#endif

} // namespace kestrio::platform
