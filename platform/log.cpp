#include "platform/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrio::platform {

struct LogCapture::State
{
    std::vector<std::string> lines;
};

namespace {

// Never destroyed: detached threads may still log while the process exits.
std::mutex &log_mutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::vector<LogCapture::State *> &captures()
{
    static auto *c = new std::vector<LogCapture::State *>;
    return *c;
}

LogConsole g_console = LogConsole::StandardOutput;

struct LogFile
{
    std::filesystem::path path;
    std::FILE *out = nullptr;
    std::uintmax_t size = 0;
    std::uintmax_t max_bytes = 0;
    int keep = 0;
};

LogFile &log_file()
{
    static auto *f = new LogFile;
    return *f;
}

std::filesystem::path numbered(const std::filesystem::path &file, int n)
{
    std::filesystem::path p = file;
    p += "." + std::to_string(n);
    return p;
}

// Called with the log mutex held.
void write_to_file(const std::string &text)
{
    LogFile &f = log_file();
    if (!f.out)
        return;
    const std::string stamped = local_time_text(unix_time_now()) + " " + text;
    // Other processes of the program write the same file: the turnover goes by the file's real size,
    // and a file that another one turned over is followed to its new self.
#ifndef _WIN32
    struct stat here{}, there{};
    if (::stat(f.path.c_str(), &there) != 0 || ::fstat(::fileno(f.out), &here) != 0 || here.st_ino != there.st_ino
        || here.st_dev != there.st_dev) {
        std::fclose(f.out);
        f.out = is_regular_or_absent(f.path) ? open_file(f.path, "ab") : nullptr;
        if (!f.out)
            return;
        f.size = ::fstat(::fileno(f.out), &here) == 0 ? static_cast<std::uintmax_t>(here.st_size) : 0;
    } else {
        f.size = static_cast<std::uintmax_t>(there.st_size);
    }
#else
    {
        std::error_code ec;
        const auto real = std::filesystem::file_size(f.path, ec);
        if (!ec)
            f.size = real;
    }
#endif
    if (f.size > 0 && f.size + stamped.size() > f.max_bytes) {
        std::fclose(f.out);
        std::error_code ec;
        for (int n = f.keep; n >= 1; --n)
            std::filesystem::rename(n == 1 ? f.path : numbered(f.path, n - 1), numbered(f.path, n), ec);
        f.out = is_regular_or_absent(f.path) ? open_file(f.path, "ab") : nullptr;
        f.size = 0;
        if (!f.out)
            return;
    }
    if (std::fwrite(stamped.data(), 1, stamped.size(), f.out) == stamped.size())
        f.size += stamped.size();
    std::fflush(f.out);
}

void write_all(const std::string &text)
{
    if (g_console == LogConsole::None)
        return;
#ifdef _WIN32
    std::FILE *stream = g_console == LogConsole::StandardError ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
#else
    std::fflush(stdout); // anything a library left in stdio's buffer goes first
    const int fd = g_console == LogConsole::StandardError ? STDERR_FILENO : STDOUT_FILENO;
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
#endif
}

} // namespace

void log_line(std::string_view line)
{
    // A name or a version from outside holding a line end or a control character cannot forge a
    // line of its own, nor drive the terminal that shows the log.
    std::string text = terminal_text(line);
    text.push_back('\n');
    std::lock_guard lock(log_mutex());
    write_all(text);
    write_to_file(text);
    for (auto *c : captures())
        c->lines.emplace_back(line);
}

void set_log_console(LogConsole console)
{
    std::lock_guard lock(log_mutex());
    g_console = console;
}

bool set_log_file(const std::filesystem::path &file, std::uintmax_t max_bytes, int keep)
{
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // A FIFO or a device in the log's place would hold every start at the open: no log file then.
    if (!is_regular_or_absent(file))
        return false;
    std::FILE *out = open_file(file, "ab");
    if (!out)
        return false;
    const auto size = std::filesystem::file_size(file, ec);
    std::lock_guard lock(log_mutex());
    LogFile &f = log_file();
    if (f.out)
        std::fclose(f.out);
    f.path = file;
    f.out = out;
    f.size = ec ? 0 : size;
    f.max_bytes = max_bytes;
    f.keep = keep;
    return true;
}

void close_log_file()
{
    std::lock_guard lock(log_mutex());
    LogFile &f = log_file();
    if (f.out)
        std::fclose(f.out);
    f.out = nullptr;
}

LogCapture::LogCapture() : _state(new State)
{
    std::lock_guard lock(log_mutex());
    captures().push_back(_state);
}

LogCapture::~LogCapture()
{
    {
        std::lock_guard lock(log_mutex());
        auto &c = captures();
        c.erase(std::remove(c.begin(), c.end(), _state), c.end());
    }
    delete _state;
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(log_mutex());
    return _state->lines;
}

bool LogCapture::contains(std::string_view line) const { return index_of(line) >= 0; }

int LogCapture::index_of(std::string_view line) const
{
    std::lock_guard lock(log_mutex());
    const auto &l = _state->lines;
    for (std::size_t i = 0; i < l.size(); ++i)
        if (l[i] == line)
            return static_cast<int>(i);
    return -1;
}

int LogCapture::index_of_prefix(std::string_view prefix) const
{
    std::lock_guard lock(log_mutex());
    const auto &l = _state->lines;
    for (std::size_t i = 0; i < l.size(); ++i)
        if (std::string_view(l[i]).substr(0, prefix.size()) == prefix)
            return static_cast<int>(i);
    return -1;
}

void LogCapture::clear()
{
    std::lock_guard lock(log_mutex());
    _state->lines.clear();
}

} // namespace kestrio::platform
