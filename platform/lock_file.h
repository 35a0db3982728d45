#pragma once

#include <filesystem>
#include <memory>
#include <string>

// A lock that one process at a time holds through a file, and that the system or its owner check
// gives back when the process that held it is gone.
namespace kestrio::platform {

// How old a lock file that names no owner must be before it is taken for a leftover.
inline constexpr long long UNREADABLE_LOCK_MS = 10000;

class LockFile
{
public:
    enum class Outcome {
        Taken,
        HeldElsewhere, // another process holds it
        Failed,        // it cannot be taken at all (the folder cannot be written, say)
    };

    explicit LockFile(const std::filesystem::path &path);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // Without waiting.
    Outcome try_take();
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace kestrio::platform
