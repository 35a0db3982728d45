/*
 * Reads and replaces whole files, removes files, creates directories, and supplies the home
 * folder, environment values and program path that go with them. A replacement takes a lock chosen
 * by path, writes a randomly named temporary beside the target and renames it into place;
 * temporaries left by an interrupted run are later found by their name pattern. Failed system
 * calls come back as an error text in the result, with paths turned into UTF-8 by path_text on
 * each platform.
 */
#include "platform/files.h"

#include "platform/disk_space.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace kestrio::platform {

namespace {

// Gives one mutex per path, created at the first request and kept for the rest of the run, so the
// reference stays valid after the map's guard is released. The key is the absolute path with dots
// folded lexically: from /w, "a/../b" and "b" share a lock, but a link and its target do not.
std::mutex &path_lock(const fs::path &path)
{
    // Never destroyed: writers on detached threads may run while the process exits.
    static auto *guard = new std::mutex;
    static auto *locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
    std::lock_guard g(*guard);
    auto key = fs::absolute(path).lexically_normal().string();
    auto &slot = (*locks)[key];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

std::string errno_text(int err, const fs::path &path)
{
    return std::string(std::strerror(err)) + ": '" + path_text(path) + "'";
}

// Built as a path, not through a narrow string: on Windows a name outside the ANSI code page would
// not survive the round trip.
fs::path temp_name_for(const fs::path &path)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::ostringstream s;
    s << ".tmp-" << std::hex << rng();
    // For "state.json" the name becomes ".state.json.tmp-" plus hexadecimal digits.
    // remove_stale_temporaries looks for the leading dot and ".tmp-", so the two must change
    // together.
    fs::path name(".");
    name += path.filename();
    name += s.str();
    return name;
}

#ifndef _WIN32
FileResult write_posix(const fs::path &path, std::string_view bytes)
{
    // A bare file name has no parent path, so its temporary goes to the current directory. It must
    // lie in the target's own directory because a rename cannot cross file systems.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path tmp = dir / temp_name_for(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return {false, errno_text(errno, tmp)};
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, since close and unlink may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return {false, errno_text(err, path)};
        }
        // A write may take only part of the buffer: if 4096 of 10000 bytes went out, the next turn
        // starts at byte 4096 with 5904 left.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The content has to reach the disk before the rename; otherwise a power cut could leave the
    // target's name on an empty or partial file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return {false, errno_text(err, path)};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return {false, errno_text(err, path)};
    }
    // The rename itself must survive a power cut.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place here, so a directory that cannot be opened or synced
    // does not turn the write into a failure.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}
#else
// Paths past the old 260-character limit reach the file system only in the extended form.
std::wstring extended(const fs::path &path)
{
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec)
        full = path;
    std::wstring p = full.make_preferred().native();
    if (p.size() < 240 || p.rfind(L"\\\\?\\", 0) == 0)
        return p;
    // A share's two leading backslashes give way to the UNC form: a long "\\srv\d\f" becomes
    // "\\?\UNC\srv\d\f", while "C:\d\f" becomes "\\?\C:\d\f".
    return p.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + p.substr(2) : L"\\\\?\\" + p;
}

FileResult write_windows(const fs::path &path, std::string_view bytes)
{
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path tmp_path = dir / temp_name_for(path);
    const std::wstring tmp = extended(tmp_path);
    const std::wstring target = extended(path);
    HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {false, "CreateFile failed (" + std::to_string(::GetLastError()) + "): '" + path_text(tmp_path) + "'"};
    DWORD written = 0;
    const bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
                    && written == bytes.size() && ::FlushFileBuffers(h);
    ::CloseHandle(h);
    if (!ok || !::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        return {false, "write failed (" + std::to_string(err) + "): '" + path_text(path) + "'"};
    }
    return {};
}
#endif

} // namespace

ReadResult read_file(const fs::path &path)
{
    ReadResult r;
#ifndef _WIN32
    // Opened without waiting and checked before a byte is read: a FIFO or a device where a state
    // file belongs would otherwise hold the reader (and the whole start) for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        r.error = errno_text(errno, path);
        return r;
    }
    struct stat st{};
    // The check is made on the open descriptor, so the file tested is the one that is read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        r.error = "not a regular file: '" + path_text(path) + "'";
        return r;
    }
    std::string bytes;
    // Only a size hint: the loop below reads to the end of the file, so the content may turn out
    // longer or shorter than st_size.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            r.error = errno_text(err, path);
            return r;
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    r.bytes = std::move(bytes);
    r.ok = true;
    return r;
#else
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
        r.error = "not a regular file: '" + path_text(path) + "'";
        return r;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        r.error = errno_text(errno ? errno : ENOENT, path);
        return r;
    }
    std::ostringstream ss;
    // An empty file sets the fail bit on ss, not on in, so it passes the test below and yields
    // empty bytes with ok set.
    ss << in.rdbuf();
    if (in.bad()) {
        r.error = errno_text(errno ? errno : EIO, path);
        return r;
    }
    r.bytes = std::move(ss).str();
    r.ok = true;
    return r;
#endif
}

bool is_regular_or_absent(const fs::path &path)
{
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    return !fs::exists(st) || fs::is_regular_file(st);
}

bool is_real_dir_or_absent(const fs::path &path)
{
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    return !fs::exists(st) || fs::is_directory(st);
}

FileResult write_file_atomic(const fs::path &path, std::string_view bytes)
{
    // Held until the rename is done, so of two threads writing one path the later one replaces a
    // finished file. Readers take no lock and rely on the rename.
    std::lock_guard lock(path_lock(path));
#ifdef _WIN32
    return write_windows(path, bytes);
#else
    return write_posix(path, bytes);
#endif
}

// No path lock is taken and the temporary of a running write matches too, so this belongs where
// nothing is writing into dir. Failures are ignored: a file that cannot be removed stays.
void remove_stale_temporaries(const fs::path &dir)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        if (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos) {
            std::error_code ignore;
            fs::remove(it->path(), ignore);
        }
    }
}

FileResult make_dirs(const fs::path &dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return {false, ec.message() + ": '" + path_text(dir) + "'"};
    if (!fs::is_directory(dir, ec))
        return {false, "Not a directory: '" + path_text(dir) + "'"};
    return {};
}

FileResult remove_file(const fs::path &path)
{
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        return {false, ec.message() + ": '" + path_text(path) + "'"};
    return {};
}

std::vector<std::string> program_arguments(int argc, char *argv[])
{
    std::vector<std::string> out;
#ifdef _WIN32
    int n = 0;
    // If the system cannot split the line, control falls through to argv below.
    if (wchar_t **wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
        for (int i = 0; i < n; ++i)
            out.push_back(path_text(fs::path(wide[i])));
        ::LocalFree(wide);
        return out;
    }
#endif
    for (int i = 0; i < argc; ++i)
        out.emplace_back(argv[i]);
    return out;
}

// A variable set to nothing gives an optional holding an empty string; env folds that case and an
// unset variable into one.
std::optional<std::string> env_if_set(const char *name)
{
#ifdef _WIN32
    // The narrow environment is in the system's code page: a profile folder in Chinese would not
    // survive it. The wide one is read and given as UTF-8, as every text here is.
    const std::wstring wide_name(name, name + std::strlen(name));
    const wchar_t *v = ::_wgetenv(wide_name.c_str());
    return v ? std::optional(path_text(fs::path(v))) : std::nullopt;
#else
    const char *v = std::getenv(name);
    return v ? std::optional(std::string(v)) : std::nullopt;
#endif
}

std::string env(const char *name) { return env_if_set(name).value_or(""); }

fs::path home_dir()
{
#ifdef _WIN32
    std::string h = env("USERPROFILE");
#else
    std::string h = env("HOME");
#endif
    // Without a home variable the current directory stands in, and config_dir then keeps
    // "./.kestrio-studio" for the whole run.
    return h.empty() ? fs::path(".") : path_from_text(h);
}

const fs::path &config_dir()
{
    // Never destroyed: detached threads may still write the cache file while the process exits.
    static const auto *dir = new fs::path(home_dir() / ".kestrio-studio");
    return *dir;
}

// The u8string constructor makes the path read the bytes as UTF-8; a plain std::string would be
// taken in the platform's narrow encoding.
fs::path path_from_text(const std::string &utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string path_text(const fs::path &path)
{
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::FILE *open_file(const fs::path &path, const char *mode)
{
#ifdef _WIN32
    std::wstring wide_mode;
    for (const char *m = mode; *m; ++m)
        wide_mode += static_cast<wchar_t>(*m);
    return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

std::string bytes_text(unsigned long long bytes)
{
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1536 is divided once and prints "1.5 KB"; 1023 stays "1023 B". The bound of 4 is the last
    // index in units, so 2048 TB prints as "2048.0 TB".
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

fs::path executable_path()
{
#if defined(_WIN32)
    wchar_t buf[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    // A result equal to the buffer size means the path was cut, so it counts as unknown.
    return n > 0 && n < std::size(buf) ? fs::path(std::wstring(buf, n)) : fs::path();
#elif defined(__APPLE__)
    char buf[4096];
    uint32_t size = sizeof buf;
    return ::_NSGetExecutablePath(buf, &size) == 0 ? fs::path(buf) : fs::path();
#else
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
#endif
}

} // namespace kestrio::platform
