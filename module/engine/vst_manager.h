#pragma once

#include <stdexcept>

#include "module/engine/failure.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os.h"

namespace kestrio {

// The download layer's task: the engine only names it.
class DownloadTask;

inline constexpr bool IS_MAC = platform::current_os() == platform::Os::MacOS;
inline constexpr bool IS_WIN = platform::current_os() == platform::Os::Windows;

// An environment lookup: the variable's value, or no value when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string &)>;
EnvLookup process_env();

// The per-platform tables, as pure functions of the platform and its environment.
namespace vst_paths {

std::string join(platform::Os os, const std::string &base, std::initializer_list<std::string> parts);
// On Windows the downloads sit beside the program when it may write there, else (an install under
// Program Files) in the user's own local application data.
std::string download_dir(platform::Os os, const std::string &home, const std::string &app_dir,
                         bool app_dir_writable = true, const std::string &local_app_data = {});
std::vector<std::string> vst3_dirs(platform::Os os, const std::string &home, const EnvLookup &env);
std::string install_dir(platform::Os os, const std::string &home, const EnvLookup &env);

// A leading "~" becomes the home directory, then $NAME, ${NAME} (and %NAME% on Windows) become the
// variables' values; references to unset variables stay as written.
std::string expand_install_path(platform::Os os, const std::string &path, const std::string &home, const EnvLookup &env);
// Why an install path from the manifest cannot be used: empty, a control character, not absolute
// once expanded, or a ".." component. None when it can.
std::optional<std::string> install_path_problem(platform::Os os, const std::string &raw, const std::string &expanded);

} // namespace vst_paths

struct InstalledPlugin
{
    std::string name;
    std::string path;
    double size_mb = 0.0;
};

// One listing of each VST3 folder, answering any number of find_plugin questions exactly as a fresh
// search would, without listing the folders again for every name.
class PluginLookup
{
public:
    explicit PluginLookup(const std::vector<std::string> &folders);
    std::optional<std::string> find(const std::string &plugin_name) const;

private:
    struct Folder
    {
        std::string path;
        // stem -> position of its first entry in listing order, and the entry's name
        std::unordered_map<std::string, std::pair<std::size_t, std::string>> first;
    };
    std::vector<Folder> _folders;
};

// What the program knows it installed, read once (ownership records and version files) for any
// number of questions: one status computation asks it for every row.
class InstallRecords
{
public:
    InstallRecords();
    // The bundle at `bundle_path` was installed by this program as `plugin_name` (its ownership record
    // names it, or, for bundles of a release without such records, its version is recorded).
    bool owns_bundle(const std::string &plugin_name, const std::string &bundle_path) const;
    // The pack's record names that path (or only its version is recorded), and something is there.
    bool data_installed(const std::string &data_name, const std::string &install_path) const;
    // A pack recorded only by its version: an earlier release installed it without a list of its files.
    bool data_from_earlier_release(const std::string &data_name) const;
    // The bundle the plug-in's ownership record names, when something is there.
    std::optional<std::string> recorded_bundle(const std::string &plugin_name) const;
    // What the record says of a build of another system ("a Windows build: …"); empty otherwise.
    std::string build_note(const std::string &plugin_name) const;
    // VSTManager::data_target_problem, answered for many packs in one pass: the folders above their
    // targets are resolved once each, not once per pack.
    std::optional<std::string> data_target_problem(const std::string &data_name, const std::string &install_path) const;
    // A path's own status (a link is not followed), asked of the system once in this pass: the
    // checks of one pack ask it three times.
    std::filesystem::file_status link_status(const std::filesystem::path &p) const;

private:
    // A path as the checks compare it (links resolved), with the resolved folders above it kept for
    // the rest of this pass.
    std::filesystem::path _comparable(const std::filesystem::path &p) const;
    mutable std::unordered_map<std::string, std::filesystem::path> _resolved_parents;
    mutable std::unordered_map<std::string, std::filesystem::file_status> _link_statuses;

    std::unordered_map<std::string, std::string> _plugin_targets;
    std::unordered_map<std::string, std::string> _plugin_notes;
    std::unordered_map<std::string, std::string> _data_targets;
    std::unordered_map<std::string, bool> _plugin_versions;
    std::unordered_map<std::string, bool> _data_versions;
};

// What a downloaded archive must be before it is installed: its lower-case hex SHA-256 and its length
// in bytes (empty, 0: not checked).
// A refusal to touch what the program did not install (or an unsafe target): the user's to move.
struct Refusal : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The installed item is held open by another program (on Windows, an audio host that loaded the
// plug-in): nothing was changed, and the same step succeeds once that program lets go.
struct InUse : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// "<name> is in use by another program (close your audio software and try again)"
std::string in_use_text(const std::string &name);

// Throws InUse when another program holds a file of `installed` open so that it cannot be moved.
void refuse_if_in_use(const std::string &name, const std::filesystem::path &installed);

// Runs `step` (a rename of the installed item) and, when it fails because another program holds a
// file of it open, throws InUse in place of the system's error.
void in_use_as_such(const std::string &name, const std::filesystem::path &installed, const std::function<void()> &step);

struct ArchiveCheck
{
    std::string sha256;
    long long bytes = 0;
    // Called on the task's thread once the archive is complete, before it is installed: waits for
    // this install's turn and returns what holds it until the install has ended (nothing: the
    // task was stopped while waiting, and the archive is dropped without a callback). Unset: at once.
    std::function<std::shared_ptr<void>(DownloadTask &)> install_turn;
};

// The VST3 folders, the downloads directory, and the lookup of installed plug-ins and data packs.
class VSTManager
{
public:
    // Fixed at their first use, during start-up.
    static const std::string &DOWNLOAD_DIR();
    static const std::vector<std::string> &VST3_DIRS();

    // Creates the directory when missing; a failure to create it is thrown to the caller.
    static std::string get_install_dir();
    static std::optional<std::string> find_plugin(const std::string &plugin_name);
    // Where the plug-in is installed: the bundle its ownership record names when that is there (a
    // bundle of the user's under a similar name is not it), else what find_plugin finds.
    static std::optional<std::string> plugin_location(const std::string &plugin_name);
    static bool is_installed(const std::string &plugin_name);
    static std::vector<InstalledPlugin> get_all_installed();
    static double _get_folder_size_mb(const std::string &folder_path);
    // Installed by this program: its ownership record names that path (or, for packs of a release
    // that kept no ownership records, its version is recorded), and something is there.
    static bool is_data_installed(const std::string &data_name, const std::string &install_path);
    // A pack recorded only by its version: an earlier release installed it without a list of its files.
    static bool installed_by_earlier_release(const std::string &data_name);
    static std::string expand_install_path(const std::string &path);
    static std::string _get_app_dir();

    // Plug-in bundles.
    static bool install_plugin(const std::string &source_path, const std::string &plugin_name);
    static bool _direct_install(const std::string &source_path, const std::string &plugin_name,
                                const std::string &dest_path);
    static bool _install_with_admin(const std::string &source_path, const std::string &plugin_name);
    static bool uninstall_plugin(const std::string &plugin_name);
    static bool _uninstall_with_admin(const std::string &plugin_name, const std::string &plugin_path);
    static bool ensure_vst3_writable();
    // The bundle at `bundle_path` was installed by this program as `plugin_name` (by its ownership
    // record, or for bundles of a release without such records, by its version record).
    static bool owns_bundle(const std::string &plugin_name, const std::string &bundle_path);
    static std::string not_ours_text(const std::string &path);
    static bool _run_admin_command(const std::string &shell_command, int timeout = 120);

    // Data packs.
    static bool install_data(const std::string &source_path, const std::string &data_name, const std::string &install_path);
    static bool uninstall_data(const std::string &data_name, const std::string &install_path);
    // Why a pack's install path may not be used (control characters, relative, "..", or a folder
    // such as the home or a VST3 folder); none when it may.
    static std::optional<std::string> data_target_problem(const std::string &data_name, const std::string &install_path);

    // Download, then install on the download's thread. Throws when the downloads directory cannot be
    // created; a name that would leave it gives an unstarted task and on_complete(false).
    using ProgressFn = std::function<void(double)>;
    using CompleteFn = std::function<void(bool)>;
    using ErrorFn = std::function<void(const std::string &)>;
    // `max_bytes` bounds a download whose server announces no length (0: the task's default).
    // `check`, when it holds a digest or a length, is what the archive must be before it is installed.
    using ArchiveCheck = kestrio::ArchiveCheck;
    static std::shared_ptr<DownloadTask> download_and_install(const std::string &plugin_name,
                                                              const std::string &download_url,
                                                              ProgressFn on_progress = {}, CompleteFn on_complete = {},
                                                              ErrorFn on_error = {}, long long max_bytes = 0,
                                                              const ArchiveCheck &check = {});
    static std::shared_ptr<DownloadTask> download_and_install_data(const std::string &data_name,
                                                                   const std::string &download_url,
                                                                   const std::string &install_path,
                                                                   ProgressFn on_progress = {},
                                                                   CompleteFn on_complete = {}, ErrorFn on_error = {},
                                                                   long long max_bytes = 0, const ArchiveCheck &check = {});

    // Called on a task's thread with the archive's path just before a downloaded archive is
    // installed (empty: nothing). Tests hold an install there to act while it is under way.
    static void set_install_gate(std::function<void(const std::string &)> gate);

    // Where an item's archive is downloaded: named after its kind and its whole name.
    static std::string archive_path(bool is_data, const std::string &name);
    // The version that the last update of an installed plug-in replaced, when it is kept (an empty
    // text when its record did not name it); none when nothing is kept.
    static std::optional<std::string> kept_version(const std::string &plugin_name);
    // Puts that version back through the same staging, journal and checks as any install, and records
    // its version; the kept copy is then gone. False when none is kept or the install of it fails
    // (the installed version then stays): kind_of(kind).roll_back says why.
    static bool rollback_plugin(const std::string &plugin_name);
    // The same for a data pack, in the folder where it is installed now: the kept version's own files
    // come back, the user's files there stay, and what only the newer version had goes.
    static std::optional<std::string> kept_data_version(const std::string &data_name);
    static bool rollback_data(const std::string &data_name);
};

// Name rules, as pure functions of the platform.
namespace vst_names {
// One path component: not empty, not "." or "..", no "/" (on Windows no "" or ":" either).
bool is_valid_plugin_name(const std::string &name, platform::Os os);
// Stays one file name inside the downloads directory: no "/" (on Windows no "" or ":").
bool stays_in_download_dir(const std::string &name, platform::Os os);
// Why a manifest name is refused when the manifest is loaded: a control character (NUL among them),
// which the system would cut or misread in a path; on Windows also a device name ("CON", "nul.txt",
// "COM1"), a character Windows forbids in file names, or a trailing dot or space. Names that break
// the plug-in name rule are rejected when an install starts, as before.
std::optional<std::string> name_problem(const std::string &name, platform::Os os);
} // namespace vst_names

// The listing of get_all_installed over the given folders.
std::vector<InstalledPlugin> list_installed(const std::vector<std::string> &folders);

bool check_installation(const std::string &plugin_name);
std::vector<InstalledPlugin> get_installed_plugins();

// The bytes a manifest's display size names ("35.2 MB", "1.2GB", "800 KiB"); none when it names none.
std::optional<unsigned long long> size_text_bytes(const std::string &text);

// Bytes as MiB rounded to one decimal place, an exact half to the even tenth.
double bytes_to_mib_tenths(unsigned long long bytes);

} // namespace kestrio
