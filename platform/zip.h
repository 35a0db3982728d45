#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/os.h"

namespace kestrio::platform {
class SpaceClaim;
}

namespace kestrio::platform {

// Where a member lands below the extraction directory: "/" (and "\" on Windows) separate
// components; a drive letter, empty components, "." and ".." are dropped. No value when nothing is
// left (the member names the directory itself).
std::optional<std::filesystem::path> safe_member_path(const std::string &member_name, Os os);

// The most that one archive may unpack to.
inline constexpr unsigned long long MAX_EXTRACTED_BYTES = 32ull << 30;

// A ZIP archive opened for reading.
class ZipArchive
{
public:
    // Throws std::filesystem::filesystem_error for an unreadable or invalid archive.
    explicit ZipArchive(const std::filesystem::path &archive);
    ~ZipArchive();
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    // What the archive says its members hold, in all.
    unsigned long long declared_bytes() const;
    // What unpacking it takes on a disk: each member rounded up to whole 4 KiB blocks, and a block
    // for each entry, so that thousands of small presets are not claimed at a fraction of their room.
    unsigned long long disk_bytes() const;

    // Writes every member beneath `dir`: names ending in a separator become directories, all others
    // plain files with the member's content. Stored permissions, times and links are not applied.
    // The declared contents are claimed on `claim` (the operation's disk budget; a claim of its own
    // when none) before anything is written; platform::NoSpace when they do not fit. Throws
    // std::filesystem::filesystem_error for everything else.
    void extract_all(const std::filesystem::path &dir, SpaceClaim *claim = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace kestrio::platform
