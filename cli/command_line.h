#pragma once

#include <QStringList>

#include <string>

namespace kestrio::cli {

// Exit statuses of the command line.
inline constexpr int DONE = 0;
inline constexpr int FAILED = 1;
inline constexpr int WRONG_USAGE = 2;

// True when the arguments ask for the command line rather than the window: any argument in the long
// form ("--list", also a misspelt one, which must not open a window) or -h, -v, -?.
bool wants_command_line(const QStringList &arguments);

// Runs the command the arguments give, with no window and no display, on the same catalogue, records
// and log lines as the window; returns the exit status. Needs a QCoreApplication; writes its answers
// to standard output and the log lines to the log file (and to standard error with --verbose).
int run(const QStringList &arguments);

// The program's entry when the arguments ask for the command line: makes the application object and
// the log file, runs the command and returns its exit status.
int run_program(int argc, char *argv[]);

// "[#####.....]  45%  12.3 MB of 27.0 MB  5.1 MB/s  3 s left" (the parts that are known).
std::string progress_text(long long done, long long total, double bytes_per_second, int bar_width = 24);

} // namespace kestrio::cli
