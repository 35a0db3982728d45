#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::platform {

namespace fs = std::filesystem;

struct FileResult
{
    bool ok = true;
    std::string error; // the platform's description of the failure
};

struct ReadResult
{
    bool ok = false;
    std::string bytes;
    std::string error;
};

// The whole content of a regular file; anything else (a FIFO, a device, a folder) is an error and
// is never opened for reading in a way that could wait.
ReadResult read_file(const fs::path &path);

// The path is a regular file (not a link to one) or nothing; false for FIFOs, devices, folders, links.
bool is_regular_or_absent(const fs::path &path);
// The path is a real folder (not a link to one) or nothing.
bool is_real_dir_or_absent(const fs::path &path);

// Replaces the whole file: a temporary file in the same directory is written, synced, renamed over
// the target and the directory synced. Writers of one path are serialised across threads; a reader
// sees the old or the new content, and a failed write leaves the old content.
FileResult write_file_atomic(const fs::path &path, std::string_view bytes);

// Removes the temporary files that whole-file writes killed midway left in `dir`.
void remove_stale_temporaries(const fs::path &dir);

// Creates the directory and its missing parents; an existing directory is accepted.
FileResult make_dirs(const fs::path &dir);

// Removes a file; a missing file is not an error.
FileResult remove_file(const fs::path &path);

// The user's home directory (HOME, or USERPROFILE on Windows).
fs::path home_dir();

// The running program's own file; empty when the system does not say.
fs::path executable_path();

// The configuration directory "~/.kestrio-studio", worked out once, at its first use (start-up).
const fs::path &config_dir();

// The environment variable's value; empty when unset.
// The program's arguments as UTF-8: on Windows read from the system's wide command line (argv is
// in the system's code page there, which loses names in other scripts), elsewhere argv as it is.
std::vector<std::string> program_arguments(int argc, char *argv[]);

// A variable of the environment as UTF-8 (on Windows from the wide environment), when it is set.
std::optional<std::string> env_if_set(const char *name);
std::string env(const char *name);

// A path from UTF-8 text.
fs::path path_from_text(const std::string &utf8);

// UTF-8 text of a path, for log lines.
std::string path_text(const fs::path &path);

// Opens a file with fopen's modes; on Windows through the wide API, so any path works.
std::FILE *open_file(const fs::path &path, const char *mode);

// A size for people: "512 B", "3.4 MB", "1.2 GB".
std::string bytes_text(unsigned long long bytes);

} // namespace kestrio::platform
