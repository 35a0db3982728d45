#include "platform/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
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

void write_all(const std::string &text)
{
#ifdef _WIN32
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
#else
    std::fflush(stdout); // anything a library left in stdio's buffer goes first
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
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
    std::string text(line);
    text.push_back('\n');
    std::lock_guard lock(log_mutex());
    write_all(text);
    for (auto *c : captures())
        c->lines.emplace_back(line);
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
