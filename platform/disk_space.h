#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

// One disk budget for everything the process writes: every operation claims, on each file system it
// will write to, the bytes it still has to write, and a claim is granted only when the free space
// minus every other operation's outstanding claims minus a reserve for the rest of the system
// covers it. Checks that each pass alone can no longer fill a disk together.
namespace kestrio::platform {

namespace fs = std::filesystem;

// Kept free on every disk the program writes to, for the rest of the system.
inline constexpr unsigned long long SPACE_RESERVE = 64ull << 20;

// What a file system has free, and a key that is the same for every path on it.
struct FreeSpace
{
    unsigned long long available = 0;
    std::string device;
};

// The free space of the file system holding `dir` (or its nearest existing ancestor); none when the
// system cannot tell. Tests replace it to play a small or a second disk.
using FreeSpaceSource = std::function<std::optional<FreeSpace>(const fs::path &dir)>;
void set_free_space_source(FreeSpaceSource source);
std::optional<FreeSpace> free_space_of(const fs::path &dir);

// A claim that did not fit, thrown by the steps that write (its text is the space message).
class NoSpace : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The message of a claim that does not fit: "not enough space on <dir>: needs X, has Y".
std::string no_space_text(const fs::path &dir, unsigned long long needs, unsigned long long has);

// The outstanding bytes one operation may still write, per file system. Released when destroyed.
class SpaceClaim
{
public:
    SpaceClaim();
    ~SpaceClaim();
    SpaceClaim(const SpaceClaim &) = delete;
    SpaceClaim &operator=(const SpaceClaim &) = delete;

    // Makes this claim's outstanding bytes on the file system of `dir` exactly `bytes` (more or
    // fewer than before). A growth that does not fit leaves the claim as it was and gives the
    // space message; a shrink always succeeds.
    std::optional<std::string> set(const fs::path &dir, unsigned long long bytes);
    // Adds `bytes` to what is outstanding on that file system, when it fits.
    std::optional<std::string> grow(const fs::path &dir, unsigned long long bytes);
    // `bytes` were written there: they are on the disk now, no longer outstanding.
    void wrote(const fs::path &dir, unsigned long long bytes);
    // The same by the file system's key (`device_of`), for writers that report every few blocks.
    void wrote_on(const std::string &device, unsigned long long bytes);
    static std::string device_of(const fs::path &dir);
    unsigned long long outstanding(const fs::path &dir) const;
    // Nothing outstanding any more (the operation ended).
    void clear();
    // The same by device key, for the budget's own sums (its lock held).
    unsigned long long outstanding_unlocked(const std::string &device) const;

private:
    std::map<std::string, unsigned long long> _outstanding; // by device, guarded by the registry
};

// The outstanding bytes of every live claim on a device (for tests and diagnostics).
unsigned long long outstanding_on(const std::string &device);

} // namespace kestrio::platform
