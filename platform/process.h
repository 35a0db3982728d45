#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::platform {

struct ProcessResult
{
    bool started = false;
    bool timed_out = false; // the child was killed when its time ran out
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string error; // why it could not be started or waited for
};

// Runs a program with arguments (no shell), captures its output, and kills it after `timeout`.
// At most `MAX_KEPT_OUTPUT` bytes of each stream are kept; the rest is read and dropped as it
// comes, so a program that prints without end never fills this one's memory.
inline constexpr std::size_t MAX_KEPT_OUTPUT = 64u << 10;
ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          std::chrono::milliseconds timeout);

// A fresh folder only this user may enter, under the system's temporary folder, removed with
// everything in it when this goes; a contained child's own folder.
class PrivateFolder
{
public:
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    // Empty when none could be made.
    const std::filesystem::path &path() const { return _path; }

private:
    std::filesystem::path _path;
};

// What a contained child may touch besides reading the system: its own folder, which it may write
// (its throwaway home and temporary folder are made there), and paths it must read that a
// throwaway temporary folder would hide.
struct Containment
{
    std::filesystem::path own_folder;
    std::vector<std::filesystem::path> readable;
    // False: contained without a sandbox even where one is available (its own process group).
    bool sandbox = true;
    // Written to the child's input once it is contained, before it may go on (the child waits for
    // it where containment can only begin after the start).
    std::string go;
};

// How a contained run was contained, in words for the log and the status.
enum class Contained { Sandbox, ProcessGroup, Job };
const char *contained_text(Contained how);

// Whether runs are contained in a sandbox here (on Linux, bubblewrap in its own namespaces: no
// network, the user's files read-only, nothing of the run survives it); asked once per process.
bool sandbox_available();

// Runs code that is not ours: its output is dropped unread, and no process it starts survives the
// run, its time limit, or this program (a sandbox where one is available, else its own process
// group; on Windows a job). Nothing of the child's words comes back: it answers in its own folder.
ProcessResult run_contained(const std::string &program, const std::vector<std::string> &args,
                            std::chrono::milliseconds timeout, const Containment &containment, Contained *how = nullptr);

} // namespace kestrio::platform
