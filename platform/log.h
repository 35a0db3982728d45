#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::platform {

// Writes one line to standard output (or standard error, or nowhere: see set_log_console) with a
// single write, flushed at once, so lines of several threads never interleave; and, once a log file
// is set, the same line with a time stamp to that file.
void log_line(std::string_view line);

enum class LogConsole { StandardOutput, StandardError, None };
// Where the lines go on the console; the window uses standard output, the command line keeps it for
// its own answers.
void set_log_console(LogConsole console);

// Keeps the lines in `file` too, each behind "YYYY-MM-DD HH:MM:SS ", for someone who started the
// program from the desktop. Past `max_bytes` the file becomes "<file>.1" (and "<file>.1" "<file>.2",
// up to `keep` old files). False, with the file left unset, when it cannot be opened.
bool set_log_file(const std::filesystem::path &file, std::uintmax_t max_bytes = 1u << 20, int keep = 2);
void close_log_file();

// Records every logged line while it lives (lines still reach standard output). Used by tests to
// assert on the exact lines; captures nest.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view line) const;
    // Index of the first line equal to `line`, or -1.
    int index_of(std::string_view line) const;
    // Index of the first line that starts with `prefix`, or -1.
    int index_of_prefix(std::string_view prefix) const;
    void clear();

    struct State;

private:
    State *_state;
};

} // namespace kestrio::platform
