/*
 * Carries an install from a private scratch folder to its destination and keeps a journal on disk
 * so that a restart can settle it. An `Operation` is used in order: fill the scratch folder,
 * `bring_beside`, `set_record`, `swap_in`; its destructor then clears what is left. One random id
 * links the scratch folder, the two temporary names beside the destination and the journal.
 * `recover_interrupted` reads the journals back and decides from what is on disk how far each
 * install came.
 */
#include "module/vst_manager_staging.h"

#if defined(__linux__)
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#elif defined(__APPLE__)
#include <stdio.h>
#include <sys/stat.h>
#endif

#include <random>

#include "platform/fs_tree.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/zip.h"

namespace kestrio::staging {

namespace fs = std::filesystem;
using platform::Json;
using platform::log_line;

namespace {

fs::path staging_root() { return platform::config_dir() / "staging"; }
fs::path journal_root() { return platform::config_dir() / "journal"; }

// Writes 64 random bits as 16 hex digits, lowest digit first: 0x2A becomes "a2" followed by
// fourteen zeros.
std::string new_id()
{
    std::random_device random;
    std::mt19937_64 gen((static_cast<unsigned long long>(random()) << 32) ^ random());
    static const char *digits = "0123456789abcdef";
    std::string id;
    auto n = gen();
    for (int i = 0; i < 16; ++i, n >>= 4)
        id += digits[n & 15];
    return id;
}

// Which tree a path names, so that a restart can tell whether the swap had happened.
std::string identity_of(const fs::path &p)
{
#if defined(__linux__) || defined(__APPLE__)
    // Device and inode numbers stay the same when a tree is renamed within its file system, so the
    // incoming tree can be recognised later at the destination. Elsewhere the text is empty, and
    // recovery then writes no record.
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0)
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#else
    (void)p;
#endif
    return {};
}

void remove_tree(const fs::path &p)
{
    if (!exists_here(p))
        return;
    // A link to a directory is not a directory here, so only the link is removed and its
    // destination stays.
    if (fs::is_directory(fs::symlink_status(p)))
        fs::remove_all(p);
    else
        fs::remove(p);
}

// Removes each path; false (logged) when one of them stays.
bool remove_all_of(std::initializer_list<fs::path> paths)
{
    bool all = true;
    for (const auto &p : paths) {
        // Caught for each path, so one that cannot be removed does not keep the others from being
        // tried.
        try {
            remove_tree(p);
        } catch (const std::exception &e) {
            log_line(std::string("[vst] 无法清除安装遗留: ") + e.what());
            all = false;
        }
    }
    return all;
}

// Two paths swapped in one step where the system can; false where it cannot.
bool exchange(const fs::path &a, const fs::path &b)
{
#if defined(__linux__)
    // Both paths must exist. It also fails where the file system lacks the exchange, and `swap_in`
    // then uses two renames.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#elif defined(__APPLE__)
    return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

void write_record(const ownership::Record &record)
{
    // Only logged, because the new tree is already in place when this runs.
    const auto written = ownership::write(record);
    if (!written.ok)
        log_line("[vst] 安装记录写入失败: " + written.error);
}

} // namespace

// Looks at the entry itself, so a link that leads nowhere still exists.
bool exists_here(const fs::path &p) { return fs::exists(fs::symlink_status(p)); }

bool ends_with(const std::string &text, std::string_view suffix)
{
    // The size test comes first because the subtraction is unsigned: for "zip" and ".zip", 3 - 4
    // would wrap around.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void extract_fresh(const fs::path &archive_path, const fs::path &extract_dir)
{
    platform::ZipArchive archive(archive_path);
    remove_if_present(extract_dir);
    fs::create_directories(extract_dir);
    archive.extract_all(extract_dir);
}

void remove_if_present(const fs::path &p)
{
    if (exists_here(p))
        platform::fs_tree::remove_path(p);
}

Operation::Operation(const fs::path &dest) : _dest(dest)
{
    const std::string id = new_id();
    const fs::path parent = dest.parent_path();
    _scratch = staging_root() / id;
    // Both names share the destination's parent, so that the swap can be done by renaming.
    _incoming = parent / (".kestrio-incoming-" + id);
    _outgoing = parent / (".kestrio-outgoing-" + id);
    _journal = journal_root() / (id + ".json");
    fs::create_directories(journal_root());
    // Must precede the scratch folder: `recover_interrupted` takes a scratch folder without a
    // journal for abandoned and removes it.
    write_journal();
    fs::create_directories(_scratch);
}

Operation::~Operation()
{
    if (clear_leftovers()) {
        std::error_code ec;
        fs::remove(_journal, ec);
    }
}

// Writes the whole journal anew from the fields, so it must run after each change to them. It
// throws on failure, which stops the install before a step that a restart could not account for.
void Operation::write_journal()
{
    Json j = {{"dest", platform::path_text(_dest)},
              {"scratch", platform::path_text(_scratch)},
              {"incoming", platform::path_text(_incoming)},
              {"outgoing", platform::path_text(_outgoing)},
              {"incoming_identity", _incoming_identity},
              {"record", _record ? ownership::to_json(*_record) : Json()}};
    const auto written = platform::write_file_atomic(_journal, platform::dump_pretty(j));
    if (!written.ok)
        throw std::runtime_error("cannot write the install journal: " + written.error);
}

bool Operation::clear_leftovers() { return remove_all_of({_incoming, _outgoing, _scratch}); }

void Operation::bring_beside(const fs::path &tree)
{
    fs::create_directories(_incoming.parent_path());
    std::error_code ec;
    fs::rename(tree, _incoming, ec);
    if (ec) {
        // Only a move between file systems is answered with a copy; other errors end the install.
        if (ec != std::errc::cross_device_link)
            throw fs::filesystem_error("cannot move the staged files beside their destination", tree, _incoming, ec);
        platform::fs_tree::copy_tree(tree, _incoming);
    }
    // Taken after the move, since a copied tree has an inode of its own, and saved before the swap
    // that it is meant to prove.
    _incoming_identity = identity_of(_incoming);
    write_journal();
}

// Has to come before `swap_in`, which writes a record only if one is set.
void Operation::set_record(const ownership::Record &record)
{
    _record = record;
    write_journal();
}

void Operation::swap_in(const char *replacing_line)
{
    if (!exists_here(_dest)) {
        fs::rename(_incoming, _dest);
    } else {
        if (replacing_line)
            log_line(replacing_line);
        // In one step where the system can: the destination is whole at every instant.
        if (!exchange(_incoming, _dest)) {
            // From here until the next rename nothing is at the destination; recovery knows this
            // state by the outgoing tree.
            fs::rename(_dest, _outgoing);
            try {
                fs::rename(_incoming, _dest);
            } catch (...) {
                std::error_code ec;
                fs::rename(_outgoing, _dest, ec);
                throw;
            }
        }
    }
    if (_record)
        write_record(*_record);
    // The old tree is now at the incoming or outgoing name; the destructor removes it.
}

// Must not run while an `Operation` is alive, because it takes the journals it finds for
// interrupted installs.
void recover_interrupted()
{
    std::error_code ec;
    for (fs::directory_iterator it(journal_root(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto text = platform::read_file(it->path());
        const auto parsed = text.ok ? platform::parse_json(text.bytes) : platform::JsonParseResult{};
        if (!text.ok || !parsed.ok() || !parsed.value.is_object()) {
            // A journal cut short by a crash: nothing was moved yet, the scratch folder goes below.
            std::error_code ignore;
            fs::remove(it->path(), ignore);
            continue;
        }
        const Json &j = parsed.value;
        auto path_of = [&](const char *key) { return platform::path_from_text(j.value(key, std::string())); };
        const fs::path dest = path_of("dest");
        const fs::path incoming = path_of("incoming");
        const fs::path outgoing = path_of("outgoing");
        const fs::path scratch = path_of("scratch");
        // The journal stays, and with it the scratch folder of the same id, which the last loop
        // then passes over.
        if (dest.empty() || incoming.empty() || outgoing.empty())
            continue;
        try {
            // Killed between the two renames of a swap: the old tree goes back.
            if (!exists_here(dest) && exists_here(outgoing))
                fs::rename(outgoing, dest);
            // Killed after the swap, before the record was written.
            const std::string swapped_in = j.value("incoming_identity", std::string());
            // If the crash came before the swap, the destination still has its old identity: no
            // record is written, and the incoming tree is removed below.
            if (!swapped_in.empty() && identity_of(dest) == swapped_in && j.contains("record"))
                if (auto record = ownership::from_json(j["record"]))
                    write_record(*record);
        } catch (const std::exception &e) {
            log_line(std::string("[vst] 无法恢复中断的安装: ") + e.what());
            // Skips the cleanup, so the trees and the journal remain for the next start.
            continue;
        }
        if (remove_all_of({incoming, outgoing, scratch})) {
            std::error_code ignore;
            fs::remove(it->path(), ignore);
        }
    }
    // Scratch folders of extractions killed before they had a journal entry.
    for (fs::directory_iterator it(staging_root(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code exists;
        // The folder staging/<id> belongs to journal/<id>.json.
        if (!fs::exists(journal_root() / (platform::path_text(it->path().filename()) + ".json"), exists))
            remove_all_of({it->path()});
    }
}

} // namespace kestrio::staging
