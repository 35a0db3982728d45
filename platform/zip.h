#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/os.h"
#include <utility>
#include <vector>

#include "platform/zip_rules.h"

namespace kestrio::platform {
class SpaceClaim;
}

namespace kestrio::platform {

// One archive's member names (raw bytes, and whether the archive flags each UTF-8) as UTF-8 text:
// as they are when flagged, ASCII or valid UTF-8. The others were written by one tool with one code
// page, and are read with one for the whole archive: GB18030 (as Chinese Windows tools write them)
// when every one of them is ASCII and two-byte sequences that decode as such and at least one reads
// as CJK text alone (so a GBK "Café" beside Chinese names is read right), else the ZIP format's
// default, CP437.
std::vector<std::string> member_names_text(const std::vector<std::pair<std::string, bool>> &names);

// One name read alone, as the rule above reads an archive holding only it.
std::string member_name_text(const std::string &raw, bool utf8_flag);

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

    // Writes every member beneath `dir`: names ending in a separator become directories, links
    // (stored by Unix tools) relative links that stay below `dir`, made after every other member so
    // that nothing is written through one; all others plain files with the member's content. Junk
    // (is_archive_junk) is skipped. In an archive whose names use no "/", "\" separates. Stored
    // permissions and times are not applied. The declared contents are claimed on `claim` (the
    // operation's disk budget; a claim of its own when none) before anything is written;
    // platform::NoSpace when they do not fit. ArchiveError for what is wrong with the archive;
    // std::filesystem::filesystem_error for everything else.
    // Two members whose names differ but name one file where they are unpacked, or where the tree
    // goes afterwards (`final_place`, when given: a disk that does not tell case apart, or takes two
    // Unicode forms of a name for one), stop it before anything is written (ArchiveError::Unsafe).
    void extract_all(const std::filesystem::path &dir, SpaceClaim *claim = nullptr, const std::filesystem::path &final_place = {});

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// How a file system compares names: whether it takes names that differ only in case, or only in
// their Unicode form (a composed "é" and "e" with its accent apart), for one.
struct NameRules
{
    bool folds_case = false;
    bool folds_forms = false;
    NameRules operator|(const NameRules &o) const { return {folds_case || o.folds_case, folds_forms || o.folds_forms}; }
};

// The rules of the disk holding `dir` (or its nearest folder that exists): on Windows and macOS
// both, as their disks are by default; on Linux as the file system is known to compare names (vfat,
// exFAT, NTFS and SMB mounts fold case; HFS+ and ext4 or f2fs folders with case folding fold both).
NameRules name_rules_of(const std::filesystem::path &dir);

// The first two different "/"-separated paths that name one file under `rules`, in words; none
// when no two do. One path given twice is no collision (the later member replaces the earlier).
std::optional<std::string> name_collision(const std::vector<std::string> &paths, NameRules rules);

} // namespace kestrio::platform
