#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::platform {

// Writes one line to standard output with a single write, flushed at once, so lines of several
// threads never interleave.
void log_line(std::string_view line);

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
