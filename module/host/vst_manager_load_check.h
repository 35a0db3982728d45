#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What a host will see in an installed bundle: its binary is loaded in a child process of ours (the
// same program with an internal flag), under a time and a memory limit, as a host loads it: the
// module's entry, the factory, the factory's and each class's information. No instance is made
// and no audio runs; vendor code never runs in the window's or the command line's own process.
namespace kestrio::load_check {

// The internal flag: `<program> --probe-vst3 <binary> <report file>` writes its report as JSON to the
// file the parent names (never to an output the plug-in shares) and exits.
inline constexpr const char *PROBE_FLAG = "--probe-vst3";
inline constexpr std::chrono::seconds TIME_LIMIT{10};
inline constexpr unsigned long long MEMORY_LIMIT = 2ULL << 30;

struct ClassInfo
{
    std::string name;
    std::string category;      // "Audio Module Class", …
    std::string subcategories; // "Fx|Delay", "Instrument|Synth"
    std::string vendor;
    std::string version;
};

struct Report
{
    bool loaded = false;
    std::string error; // "libfoo.so.3 not found", "crashed", "timed out", …
    std::string vendor;
    std::vector<ClassInfo> classes;
    // The binary answered for itself (loaded, or said why not): the same binary gives the same
    // answer. A time-out, a crash or no answer may go another way next time: never kept on disk.
    bool lasting = true;
};

struct ProbeRequest
{
    std::filesystem::path binary;
    std::filesystem::path report;
};

// The child's side: loads `binary` and writes the report to the file the parent named. Returns
// the exit status.
int probe_main(const ProbeRequest &request);

// What to probe when the program was started as the check's child ("--probe-vst3 BINARY REPORT"),
// read whole from the system's arguments (a path in any script).
std::optional<ProbeRequest> probe_argument(int argc, char *argv[]);

// Runs the child on `binary` and reads its report; never throws.
Report check(const std::filesystem::path &binary);

// In words: "Echo Lab 2.0.0 by Kestrio: 1 effect", with "(the catalogue says 2.1.0)" when the
// version differs from `catalogue_version`, and "(the catalogue calls it Echo)" when the first
// class's name is not `catalogue_name` even ignoring case, spaces and punctuation (neither said
// when empty); or why it will not load: "hosts cannot load it: libfoo.so.3 not found".
std::string summary(const Report &report, const std::string &catalogue_version = {}, const std::string &catalogue_name = {});

// The report kept for an installed plug-in, as long as its binary is the one that was checked
// (same path, size and time); none when there is none or the binary changed. A report that is not
// lasting is kept only for the rest of this process: the binary is checked again at the next start.
std::optional<Report> kept_report(const std::string &plugin_name, const std::filesystem::path &binary);
void keep_report(const std::string &plugin_name, const std::filesystem::path &binary, const Report &report);

// The binary a host of this system opens in the plug-in's installed bundle, when it is installed
// by this program as a build of this system; none otherwise (nothing to check here).
std::optional<std::filesystem::path> installed_binary(const std::string &plugin_name);
// The same for a bundle whose record was already read.
std::optional<std::filesystem::path> binary_in(const std::filesystem::path &bundle);

// The kept report, or a new check (and kept) when there is none for the binary as it is now.
std::optional<Report> report_for(const std::string &plugin_name);

// Tests point the check at their own program.
void set_probe_program(const std::filesystem::path &program);

} // namespace kestrio::load_check
