#include "module/vst_manager_staging.h"

#if defined(__linux__)
#include <fcntl.h>
#include <stdio.h>
#elif defined(__APPLE__)
#include <stdio.h>
#endif

#include "platform/fs_tree.h"
#include "platform/log.h"
#include "platform/zip.h"

namespace kestrio::staging {

namespace fs = std::filesystem;

bool exists_here(const fs::path &p) { return fs::exists(fs::symlink_status(p)); }

bool ends_with(const std::string &text, std::string_view suffix)
{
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

// Puts the staged tree in the place of `dest`: the old one is moved aside, the new one moved in,
// and only then the old one removed, so a failure leaves the previous installation as it was.
void swap_into_place(const fs::path &staged, const fs::path &dest, const fs::path &aside, const char *replacing_line)
{
    if (!exists_here(dest)) {
        fs::rename(staged, dest);
        return;
    }
    if (replacing_line)
        platform::log_line(replacing_line);
    // Where the system can swap two paths in one step, the target is whole at every instant,
    // even when the process dies in the middle of an update.
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
        std::error_code ec;
        fs::remove_all(staged, ec);
        return;
    }
#elif defined(__APPLE__)
    if (::renamex_np(staged.c_str(), dest.c_str(), RENAME_SWAP) == 0) {
        std::error_code ec;
        fs::remove_all(staged, ec);
        return;
    }
#endif
    fs::rename(dest, aside);
    try {
        fs::rename(staged, dest);
    } catch (...) {
        std::error_code ec;
        fs::rename(aside, dest, ec);
        throw;
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(aside)))
        fs::remove_all(aside, ec);
    else
        fs::remove(aside, ec);
}

// A swap cut short by a crash leaves the old tree aside and nothing in place: put it back.
void recover_aside(const fs::path &dest, const fs::path &aside)
{
    if (!exists_here(dest) && exists_here(aside))
        fs::rename(aside, dest);
    else
        remove_if_present(aside);
}

} // namespace kestrio::staging
