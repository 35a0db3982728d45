#include "platform/fs_tree.h"

#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace kestrio::platform::fs_tree {

namespace {

// Access and modification times of the source go onto the destination (the link itself for links).
void copy_times(const fs::path &src, const fs::path &dst)
{
#ifndef _WIN32
    struct stat st{};
    if (::lstat(src.c_str(), &st) != 0)
        throw fs::filesystem_error("stat", src, std::error_code(errno, std::generic_category()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw fs::filesystem_error("set times", dst, std::error_code(errno, std::generic_category()));
#else
    fs::last_write_time(dst, fs::last_write_time(src));
#endif
}

void copy_dir_meta(const fs::path &src, const fs::path &dst)
{
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
    copy_times(src, dst);
}

} // namespace

bool is_permission_error(const std::error_code &code)
{
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

void copy_file_with_meta(const fs::path &src, const fs::path &dst)
{
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
    copy_times(src, dst);
}

void copy_tree(const fs::path &src, const fs::path &dst)
{
    if (fs::exists(fs::symlink_status(dst)))
        throw fs::filesystem_error("destination exists", dst, std::make_error_code(std::errc::file_exists));
    fs::create_directories(dst.parent_path());
    fs::create_directory(dst);
    // Directories get their permission bits and times after their contents are written.
    std::vector<std::pair<fs::path, fs::path>> dirs{{src, dst}};
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path from = it->path();
        // Lexically: the relative() that resolves links would name a link by its target.
        const fs::path to = dst / from.lexically_relative(src);
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            fs::copy_symlink(from, to);
#ifndef _WIN32
            copy_times(from, to);
#endif
        } else if (fs::is_directory(st)) {
            fs::create_directory(to);
            dirs.emplace_back(from, to);
        } else {
            copy_file_with_meta(from, to);
        }
    }
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        copy_dir_meta(d->first, d->second);
}

void remove_path(const fs::path &path)
{
    const auto st = fs::symlink_status(path);
    if (fs::is_symlink(st)) {
        if (fs::is_directory(path))
            throw fs::filesystem_error("refusing to remove a link to a directory", path,
                                       std::make_error_code(std::errc::not_a_directory));
        fs::remove(path);
        return;
    }
    if (fs::is_directory(st))
        fs::remove_all(path);
    else
        fs::remove(path);
}

} // namespace kestrio::platform::fs_tree
