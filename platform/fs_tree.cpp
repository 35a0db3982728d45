/*
 * Lists, measures, copies, removes and identifies whole trees without following the links found
 * inside them. Sizing, copying and the search for held files rest on walk, which chains the
 * one-folder listings of list with an explicit stack and puts each folder ahead of what it holds.
 * copy_tree needs that order to create folders, then goes over them backwards to set permissions
 * and times. Listing reports through an error code, which copying and removal turn into
 * filesystem_error.
 */
#include "platform/fs_tree.h"

#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrio::platform::fs_tree {

namespace {

#ifdef _WIN32
// The form of an absolute path that the system's wide calls take past 260 characters.
std::wstring long_form(const fs::path &p)
{
    // The system takes the prefixed form literally, so dots and forward slashes have to be
    // resolved before the prefix is added: "C:/a/../b" becomes "C:\b" and then "\\?\C:\b".
    std::wstring text = p.lexically_normal().make_preferred().wstring();
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return text;
    if (text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\')
        return L"\\\\?\\UNC\\" + text.substr(2);
    if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\')
        return L"\\\\?\\" + text;
    // A relative path cannot carry the prefix and comes back merely normalised, which is why
    // callers make it absolute first.
    return text;
}
#endif

} // namespace

// An error partway through leaves the entries read so far in the result with ec set, so callers
// must look at ec and not at emptiness.
std::vector<Entry> list(const fs::path &dir, std::error_code &ec)
{
    ec.clear();
    std::vector<Entry> out;
#ifdef _WIN32
    WIN32_FIND_DATAW data;
    // Only the query uses the absolute path; the entries are built on dir as given, so copy_tree
    // can later take them relative to its source.
    const fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir, ec);
    if (ec)
        return out;
    const HANDLE h = ::FindFirstFileExW((long_form(absolute) + L"\\*").c_str(), FindExInfoBasic, &data,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
        return out;
    }
    do {
        const std::wstring name = data.cFileName;
        // Left in, "." would send walk into the same folder again and again.
        if (name == L"." || name == L"..")
            continue;
        Entry e;
        e.path = dir / fs::path(name);
        // The reparse test comes first because a junction or a link to a folder carries the
        // directory attribute too, and walk would enter it.
        e.type = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fs::file_type::symlink
                 : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)    ? fs::file_type::directory
                                                                        : fs::file_type::regular;
        out.push_back(std::move(e));
    } while (::FindNextFileW(h, &data));
    // Read before FindClose, which may change it. The loop also ends on a real failure, so only
    // the "no more files" code counts as a full listing.
    const DWORD last = ::GetLastError();
    ::FindClose(h);
    if (last != ERROR_NO_MORE_FILES)
        ec = std::error_code(static_cast<int>(last), std::system_category());
#else
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        out.push_back({it->path(), it->symlink_status(type_ec).type()});
    }
#endif
    return out;
}

// The root itself is not in the result. Reaching the limit is not an error: ec stays clear and the
// result simply holds that many entries.
std::vector<Entry> walk(const fs::path &root, std::error_code &ec, std::size_t limit)
{
    ec.clear();
    std::vector<Entry> out;
    std::vector<fs::path> pending{root};
    while (!pending.empty() && out.size() < limit) {
        const fs::path dir = pending.back();
        pending.pop_back();
        auto entries = list(dir, ec);
        if (ec)
            return out;
        // Depth first, each folder right before its contents.
        std::vector<fs::path> below;
        for (auto &e : entries) {
            if (out.size() >= limit)
                break;
            if (e.is_dir())
                below.push_back(e.path);
            out.push_back(std::move(e));
        }
        // Pushed in reverse so the stack hands them back in listing order. With folders a and b in
        // the root, the result is a, b, everything below a, then everything below b.
        for (auto d = below.rbegin(); d != below.rend(); ++d)
            pending.push_back(*d);
    }
    return out;
}

std::uintmax_t allocated_bytes(const fs::path &root)
{
    const auto one = [](const fs::path &p, fs::file_type type) -> std::uintmax_t {
#ifndef _WIN32
        (void)type;
        struct stat st{};
        // st_blocks counts units of 512 bytes whatever the file system's own block size; an entry
        // that cannot be examined adds nothing.
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_blocks) * 512u : 0;
#else
        // The length rounded up to a cluster of the usual 4 KiB, and a cluster for each entry.
        constexpr std::uintmax_t CLUSTER = 4096;
        std::error_code ec;
        const std::uintmax_t size = type == fs::file_type::regular ? fs::file_size(p, ec) : 0;
        // A 5000-byte file gives (5000 + 4095) / 4096 = 2 clusters, plus one for the entry: 12288
        // bytes. A folder or link has size 0 here and counts just its entry's 4096.
        return (ec ? 0 : (size + CLUSTER - 1) / CLUSTER * CLUSTER) + CLUSTER;
#endif
    };
    std::error_code ec;
    const auto st = fs::symlink_status(root, ec);
    if (ec || !fs::exists(st))
        return 0;
    std::uintmax_t total = one(root, st.type());
    if (!fs::is_directory(st))
        return total;
    // ec is not looked at: a folder that cannot be read ends the walk, and the total then covers
    // what was listed before it.
    for (const auto &e : walk(root, ec))
        total += one(e.path, e.type);
    return total;
}

bool is_empty_dir(const fs::path &dir)
{
    std::error_code ec;
    return list(dir, ec).empty() && !ec;
}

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
    // Folders too (which the C runtime's time call cannot open), and read-only files: attributes and
    // times may be written where the content may not.
    const auto open = [](const fs::path &p, DWORD access) {
        // Backup semantics are what lets CreateFileW open a folder; the reparse flag opens a link
        // itself instead of its target.
        return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    const HANDLE from = open(src, FILE_READ_ATTRIBUTES);
    if (from == INVALID_HANDLE_VALUE)
        throw fs::filesystem_error("stat", src, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    FILETIME created{}, accessed{}, written{};
    const bool read = ::GetFileTime(from, &created, &accessed, &written);
    const DWORD read_error = ::GetLastError();
    ::CloseHandle(from);
    if (!read)
        throw fs::filesystem_error("stat", src, std::error_code(static_cast<int>(read_error), std::system_category()));
    const HANDLE to = open(dst, FILE_WRITE_ATTRIBUTES);
    if (to == INVALID_HANDLE_VALUE)
        throw fs::filesystem_error("set times", dst, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    // The null leaves the destination's creation time as it is.
    const bool set = ::SetFileTime(to, nullptr, &accessed, &written);
    const DWORD set_error = ::GetLastError();
    ::CloseHandle(to);
    if (!set)
        throw fs::filesystem_error("set times", dst, std::error_code(static_cast<int>(set_error), std::system_category()));
#endif
}

void copy_dir_meta(const fs::path &src, const fs::path &dst)
{
#ifdef _WIN32
    // Times before the read-only attribute, as for files.
    copy_times(src, dst);
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
#else
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
    copy_times(src, dst);
#endif
}

#ifdef _WIN32
// Deletes a tree through the system's own calls (long paths, read-only entries); a reparse point
// is removed as itself, never entered.
void remove_native(const fs::path &path)
{
    // Reads the last error itself, so it has to follow the failed call directly.
    const auto fail = [&](const char *what) {
        throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    };
    const std::wstring at = long_form(fs::absolute(path));
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(at.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!::DeleteFileW(at.c_str()))
            fail("cannot remove");
        return;
    }
    // What shows up under a junction belongs to its target, so only real folders are emptied.
    // RemoveDirectoryW needs a folder to be empty but takes a reparse point as it stands.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::error_code ec;
        const auto entries = list(path, ec);
        if (ec)
            throw fs::filesystem_error("cannot list", path, ec);
        for (const auto &e : entries)
            remove_native(e.path);
    }
    if (!::RemoveDirectoryW(at.c_str()))
        fail("cannot remove");
}
#endif

} // namespace

bool is_permission_error(const std::error_code &code)
{
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

void copy_file_with_meta(const fs::path &src, const fs::path &dst)
{
    // Content goes first, because writing it later would change the modification time again. An
    // existing destination is overwritten.
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
#ifdef _WIN32
    copy_times(src, dst);
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
#else
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
    copy_times(src, dst);
#endif
}

// A failure throws partway and leaves what was already copied, so clearing dst is up to the
// caller.
void copy_tree(const fs::path &src, const fs::path &dst)
{
    // symlink_status also sees a link whose target is gone, which a plain exists would report as
    // absent.
    if (fs::exists(fs::symlink_status(dst)))
        throw fs::filesystem_error("destination exists", dst, std::make_error_code(std::errc::file_exists));
    fs::create_directories(dst.parent_path());
    fs::create_directory(dst);
    // Directories get their permission bits and times after their contents are written.
    std::vector<std::pair<fs::path, fs::path>> dirs{{src, dst}};
    std::error_code ec;
    const auto entries = walk(src, ec);
    if (ec)
        throw fs::filesystem_error("cannot list", src, ec);
    for (const auto &e : entries) {
        // With src "/p/x" and dst "/q", the entry "/p/x/b/c" is copied to "/q/b/c".
        const fs::path &from = e.path;
        // Lexically: the relative() that resolves links would name a link by its target.
        const fs::path to = dst / from.lexically_relative(src);
        const auto st = fs::symlink_status(from);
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
    // From the deepest up: a parent that lost its search permission first would bar the way to the
    // folders inside it.
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        copy_dir_meta(d->first, d->second);
}

void remove_path(const fs::path &path)
{
    const auto st = fs::symlink_status(path);
    if (fs::is_symlink(st)) {
        // This is_directory follows the link, unlike st; links to files or to nothing are removed
        // as themselves.
        if (fs::is_directory(path))
            throw fs::filesystem_error("refusing to remove a link to a directory", path,
                                       std::make_error_code(std::errc::not_a_directory));
        fs::remove(path);
        return;
    }
#ifdef _WIN32
    remove_native(path);
    return;
#endif
    if (fs::is_directory(st))
        fs::remove_all(path);
    else
        fs::remove(path);
}

// Nothing here tests that path is a link: a plain file or an empty folder would be removed as
// well, so the caller has to know what it passes.
void remove_link(const fs::path &path)
{
#ifdef _WIN32
    // A link to a folder (or a junction) is itself a folder entry there, removed as one.
    const std::wstring at = long_form(fs::absolute(path));
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!::RemoveDirectoryW(at.c_str()))
            throw fs::filesystem_error("cannot remove the link", path,
                                       std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
        return;
    }
#endif
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        throw fs::filesystem_error("cannot remove the link", path, ec);
}

bool is_in_use_error(const std::error_code &code)
{
#ifdef _WIN32
    return code.category() == std::system_category()
           && (code.value() == ERROR_SHARING_VIOLATION || code.value() == ERROR_LOCK_VIOLATION);
#else
    (void)code;
    return false;
#endif
}

std::optional<fs::path> first_file_in_use(const fs::path &path, std::size_t limit)
{
#ifdef _WIN32
    // An open that asks to delete (and to write, which a loaded program's image refuses) while
    // sharing everything: it fails with a sharing violation exactly when another handle, or a loaded
    // image, would make the move or the delete fail. Nothing is changed by it.
    const auto held = [](const fs::path &file) {
        const std::wstring at = long_form(fs::absolute(file));
        const DWORD attributes = ::GetFileAttributesW(at.c_str());
        // Asking to write to a read-only file would fail with access denied and tell nothing about
        // other handles, so only DELETE is asked for there.
        const DWORD access = DELETE | ((attributes & FILE_ATTRIBUTE_READONLY) ? 0 : FILE_WRITE_DATA);
        const HANDLE h = ::CreateFileW(at.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return false;
        }
        const DWORD err = ::GetLastError();
        return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    };
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st))
        return std::nullopt;
    if (!fs::is_directory(st))
        return held(path) ? std::optional<fs::path>(path) : std::nullopt;
    // The limit counts every entry walked, folders and links included, though only regular files
    // are tested. A folder that cannot be read ends the walk, and the search covers what was
    // listed before it.
    for (const auto &e : walk(path, ec, limit))
        if (e.type == fs::file_type::regular && held(e.path))
            return e.path;
    return std::nullopt;
#else
    (void)path;
    (void)limit;
    return std::nullopt;
#endif
}

// Gives text such as "2049:131", the device and then the inode. Two hard links to one file give
// the same text. An empty result means "unknown", so two empty results do not show that the paths
// name the same file.
std::string identity_of(const fs::path &p)
{
#ifdef _WIN32
    // The volume and the file index: what the system keeps for a folder across renames.
    const HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ok = ::GetFileInformationByHandle(h, &info);
        ::CloseHandle(h);
        if (ok)
            return std::to_string(info.dwVolumeSerialNumber) + ":"
                   + std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    }
#else
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0)
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
    return {};
}

std::string lasting_identity_of(const fs::path &p)
{
#ifdef _WIN32
    const HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok)
        return {};
    // The high half is widened before the shift, since unsigned long has 32 bits on Windows and
    // could not hold the result: high 1 and low 5 give 4294967301.
    const auto high_low = [](unsigned long high, unsigned long low) {
        return std::to_string((static_cast<unsigned long long>(high) << 32) | low);
    };
    return high_low(info.nFileIndexHigh, info.nFileIndexLow) + "@"
           + high_low(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime);
#elif defined(__APPLE__)
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0)
        return {};
    // The nanoseconds are not padded: 12 s and 7 ns give "12.7". The text serves for comparing,
    // not for reading the time back.
    return std::to_string(st.st_ino) + "@" + std::to_string(st.st_birthtimespec.tv_sec) + "."
           + std::to_string(st.st_birthtimespec.tv_nsec);
#else
    // The device number is left out: it may change between starts (a disk found in another order).
    struct statx st{};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0)
        return {};
    std::string out = std::to_string(st.stx_ino);
    // Not every file system records a birth time; stx_mask says whether it was filled in. Without
    // one the text is just the inode number.
    if (st.stx_mask & STATX_BTIME)
        out += "@" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
    return out;
#endif
}

// Both paths must exist and lie on one file system. False also covers a call that the system
// refused, so callers need another way to replace.
bool exchange(const fs::path &a, const fs::path &b)
{
#if defined(__linux__)
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#elif defined(__APPLE__)
    return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

bool may_write(const fs::path &dir)
{
#ifdef _WIN32
    return ::_waccess(dir.c_str(), 2) == 0;
#else
    // access tests with the real user and group ids, and a missing folder gives false.
    return ::access(dir.c_str(), W_OK) == 0;
#endif
}

} // namespace kestrio::platform::fs_tree
