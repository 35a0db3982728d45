/*
 * Keeps a process-wide registry of live claims and grants more bytes only from what the other
 * claims leave free on a disk. A claim enters the registry when constructed and leaves it when
 * destroyed, and one mutex guards the registry and the claims' per-device counts. Free space is
 * looked up before that mutex is taken, because free_space_of locks it too and it is not
 * recursive.
 */
#include "platform/disk_space.h"

#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/files.h"

namespace kestrio::platform {

namespace {

struct Registry
{
    std::mutex mutex;
    std::set<SpaceClaim *> claims;
    FreeSpaceSource source;
};

Registry &registry()
{
    // Never destroyed: claims on detached threads may outlive static destruction.
    static auto *r = new Registry;
    return *r;
}

// Lets a directory that is yet to be made be measured: with only /data there, /data/a/b gives
// /data. A root is its own parent, which ends the climb.
fs::path nearest_existing(const fs::path &dir)
{
    fs::path probe = dir.empty() ? fs::path(".") : dir;
    std::error_code ec;
    while (!fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path())
        probe = probe.parent_path();
    return probe;
}

std::optional<FreeSpace> system_free_space(const fs::path &dir)
{
    const fs::path probe = nearest_existing(dir);
    std::error_code ec;
    const auto info = fs::space(probe, ec);
    if (ec)
        return std::nullopt;
    FreeSpace out;
    // `available` is what an unprivileged process may use, which can be less than `free`.
    out.available = info.available;
#ifdef _WIN32
    out.device = path_text(fs::absolute(probe, ec).root_name());
#else
    struct stat st{};
    if (::stat(probe.c_str(), &st) != 0)
        return std::nullopt;
    out.device = std::to_string(static_cast<unsigned long long>(st.st_dev));
#endif
    return out;
}

// The claims of every other operation on `device`; called with the registry locked.
unsigned long long others_on(const std::string &device, const SpaceClaim *except)
{
    unsigned long long sum = 0;
    for (const SpaceClaim *c : registry().claims)
        if (c != except)
            sum += c->outstanding_unlocked(device);
    return sum;
}

} // namespace

// An empty function brings back the system's own answer.
void set_free_space_source(FreeSpaceSource source)
{
    std::lock_guard lock(registry().mutex);
    registry().source = std::move(source);
}

std::optional<FreeSpace> free_space_of(const fs::path &dir)
{
    FreeSpaceSource source;
    {
        std::lock_guard lock(registry().mutex);
        // Copied under the lock but called outside it, so a slow query does not hold up other
        // claims.
        source = registry().source;
    }
    return source ? source(dir) : system_free_space(dir);
}

std::string no_space_text(const fs::path &dir, unsigned long long needs, unsigned long long has)
{
    return "not enough space on " + path_text(dir) + ": needs " + bytes_text(needs) + ", has " + bytes_text(has);
}

SpaceClaim::SpaceClaim()
{
    std::lock_guard lock(registry().mutex);
    registry().claims.insert(this);
}

SpaceClaim::~SpaceClaim()
{
    std::lock_guard lock(registry().mutex);
    registry().claims.erase(this);
}

unsigned long long SpaceClaim::outstanding_unlocked(const std::string &device) const
{
    const auto it = _outstanding.find(device);
    return it == _outstanding.end() ? 0 : it->second;
}

std::optional<std::string> SpaceClaim::set(const fs::path &dir, unsigned long long bytes)
{
    const auto space = free_space_of(dir);
    // Unknown space (the system cannot tell): the write itself will.
    const std::string device = space ? space->device : "?" + path_text(nearest_existing(dir).root_path());
    std::lock_guard lock(registry().mutex);
    unsigned long long &mine = _outstanding[device];
    // A shrink, or a disk whose space is unknown, is recorded without a check.
    if (bytes <= mine || !space) {
        mine = bytes;
        return std::nullopt;
    }
    const unsigned long long others = others_on(device, this);
    // With 1000 MiB available and 300 claimed by others, 700 are left, and after the reserve of 64
    // up to 636 can be granted. Both subtractions are guarded by a comparison first, since
    // unsigned values would wrap below zero.
    const unsigned long long left = space->available > others ? space->available - others : 0;
    if (left >= SPACE_RESERVE && left - SPACE_RESERVE >= bytes) {
        mine = bytes;
        return std::nullopt;
    }
    // The reserve is counted in the need: asking for 700 MiB there reads as needs 764, has 700.
    return no_space_text(dir, bytes + SPACE_RESERVE, left);
}

std::optional<std::string> SpaceClaim::grow(const fs::path &dir, unsigned long long bytes)
{
    // `set` takes a new total, so 10 outstanding and 5 more are checked as 15.
    return set(dir, outstanding(dir) + bytes);
}

std::string SpaceClaim::device_of(const fs::path &dir)
{
    const auto space = free_space_of(dir);
    // The "?" keeps a key made from a path's root apart from the system's device keys. `set` and
    // `outstanding` build it the same way, so the same entry is found.
    return space ? space->device : "?" + path_text(nearest_existing(dir).root_path());
}

void SpaceClaim::wrote(const fs::path &dir, unsigned long long bytes) { wrote_on(device_of(dir), bytes); }

void SpaceClaim::wrote_on(const std::string &device, unsigned long long bytes)
{
    std::lock_guard lock(registry().mutex);
    unsigned long long &mine = _outstanding[device];
    // Writing more than was claimed stops at 0 instead of wrapping: 4096 written against 1000
    // leaves nothing outstanding.
    mine = bytes >= mine ? 0 : mine - bytes;
}

unsigned long long SpaceClaim::outstanding(const fs::path &dir) const
{
    const auto space = free_space_of(dir);
    const std::string device = space ? space->device : "?" + path_text(nearest_existing(dir).root_path());
    std::lock_guard lock(registry().mutex);
    return outstanding_unlocked(device);
}

void SpaceClaim::clear()
{
    std::lock_guard lock(registry().mutex);
    _outstanding.clear();
}

unsigned long long outstanding_on(const std::string &device)
{
    std::lock_guard lock(registry().mutex);
    // No claim equals null, so none is left out of the sum.
    return others_on(device, nullptr);
}

} // namespace kestrio::platform
