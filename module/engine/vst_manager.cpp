/*
 * Locates, lists and measures installed VST3 bundles, and settles which folders the engine works
 * in. The platform rules sit in vst_paths as functions of their arguments, and the VSTManager
 * methods here feed them the real system, home folder and environment. Searching and listing both
 * read folders through list_folder, keep entries by suffix and use the name without it as the
 * plug-in's name. The folder paths are worked out once and kept for the process, while folder
 * contents are read again on each call, so a plug-in added later is still found.
 */
#include "module/engine/vst_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "platform/files.h"

namespace kestrio {

namespace fs = std::filesystem;
using platform::Os;

namespace {

constexpr std::string_view SUFFIX = ".vst3";

// The comparison is case-sensitive, and the length test comes first because the subtraction would
// wrap around for a name shorter than the suffix.
bool is_plugin_entry(const std::string &name)
{
    return name.size() >= SUFFIX.size() && name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
}

// Call only on names that passed is_plugin_entry, since a shorter one would wrap the length.
std::string stem_of(const std::string &entry) { return entry.substr(0, entry.size() - SUFFIX.size()); }

std::string without_spaces(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

// Entry names of a folder in the file system's order; a folder that cannot be listed holds nothing.
std::vector<std::string> list_folder(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path dir = platform::path_from_text(folder);
    if (!fs::is_directory(dir, ec))
        return names;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway keeps the names read so far.
        if (ec)
            break;
        names.push_back(platform::path_text(it->path().filename()));
    }
    return names;
}

} // namespace


PluginLookup::PluginLookup(const std::vector<std::string> &folders)
{
    for (const auto &folder : folders) {
        Folder f;
        f.path = folder;
        const auto names = list_folder(folder);
        // The index i is the entry's place among all names in the folder, and find compares these
        // places to choose between two spellings.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (is_plugin_entry(names[i]))
                f.first.try_emplace(stem_of(names[i]), i, names[i]);
        _folders.push_back(std::move(f));
    }
}

// Folders are tried in the order given, and the first one with a match ends the search, even if a
// later folder has the exact spelling.
std::optional<std::string> PluginLookup::find(const std::string &plugin_name) const
{
    const std::string compact = without_spaces(plugin_name);
    for (const auto &f : _folders) {
        const auto exact = f.first.find(plugin_name);
        const auto spaceless = f.first.find(compact);
        const std::pair<std::size_t, std::string> *hit = nullptr;
        if (exact != f.first.end())
            hit = &exact->second;
        // Within a folder the entry listed earlier wins, not the exact spelling. For "My Synth",
        // with "MySynth.vst3" at 2 and "My Synth.vst3" at 5, the result is "MySynth.vst3". A name
        // without spaces finds the same entry twice, and the strict comparison keeps the first
        // hit.
        if (spaceless != f.first.end() && (!hit || spaceless->second.first < hit->first))
            hit = &spaceless->second;
        if (hit)
            return vst_paths::join(platform::current_os(), f.path, {hit->second});
    }
    return std::nullopt;
}

namespace {

// A trial write: on Windows the access check may pass where creating a file is then denied.
bool may_write_in(const std::string &dir)
{
    if (!IS_WIN)
        return true;
    const fs::path probe = platform::path_from_text(dir) / ".kestrio-write-test";
    std::FILE *f = platform::open_file(probe, "wb");
    if (!f)
        return false;
    std::fclose(f);
    std::error_code ec;
    fs::remove(probe, ec);
    return true;
}

} // namespace

const std::string &VSTManager::DOWNLOAD_DIR()
{
    // The string is never freed, so the returned reference stays valid even during static
    // destruction. Initialising it once also means the trial write happens once per process.
    static const auto *dir = [] {
        const std::string app_dir = _get_app_dir();
        return new std::string(vst_paths::download_dir(platform::current_os(), platform::path_text(platform::home_dir()),
                                                        app_dir, may_write_in(app_dir), platform::env("LOCALAPPDATA")));
    }();
    return *dir;
}

const std::vector<std::string> &VSTManager::VST3_DIRS()
{
    static const auto *dirs = new std::vector<std::string>(
        vst_paths::vst3_dirs(platform::current_os(), platform::path_text(platform::home_dir()), process_env()));
    return *dirs;
}

std::string VSTManager::get_install_dir()
{
    const std::string dir =
        vst_paths::install_dir(platform::current_os(), platform::path_text(platform::home_dir()), process_env());
    fs::create_directories(platform::path_from_text(dir));
    return dir;
}

std::optional<std::string> VSTManager::find_plugin(const std::string &plugin_name)
{
    // Lists all the folders for a single name; to ask about many names, build one PluginLookup and
    // reuse it.
    return PluginLookup(VST3_DIRS()).find(plugin_name);
}

bool VSTManager::is_installed(const std::string &plugin_name) { return find_plugin(plugin_name).has_value(); }

std::vector<InstalledPlugin> VSTManager::get_all_installed() { return list_installed(VST3_DIRS()); }

std::vector<InstalledPlugin> list_installed(const std::vector<std::string> &folders)
{
    std::vector<InstalledPlugin> out;
    for (const auto &folder : folders) {
        auto names = list_folder(folder);
        // Directory order is unspecified, so sorting makes the result repeatable. It applies
        // within each folder; the folders keep their given order, and a plug-in present in two of
        // them appears twice.
        std::sort(names.begin(), names.end());
        for (const auto &name : names) {
            if (!is_plugin_entry(name))
                continue;
            const std::string path = vst_paths::join(platform::current_os(), folder, {name});
            out.push_back({stem_of(name), path, VSTManager::_get_folder_size_mb(path)});
        }
    }
    return out;
}

double bytes_to_mib_tenths(unsigned long long bytes)
{
    constexpr unsigned long long MIB = 1048576;
    // Times ten can exceed 64 bits for very large counts, hence the 128-bit product. Integer
    // arithmetic also keeps exact halves exact.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
    auto tenths = static_cast<unsigned long long>(scaled / MIB);
    const auto rest = static_cast<unsigned long long>(scaled % MIB);
    // 262144 bytes (0.25 MiB) give 2 tenths and a rest of exactly half, and since 2 is even the
    // result is 0.2. 786432 bytes (0.75 MiB) give 7, which is odd, so it becomes 0.8.
    if (rest * 2 > MIB || (rest * 2 == MIB && (tenths & 1)))
        ++tenths;
    return static_cast<double>(tenths) / 10.0;
}

// A path that is not a directory, or is missing, gives 0.0.
double VSTManager::_get_folder_size_mb(const std::string &folder_path)
{
    unsigned long long total = 0;
    std::error_code ec;
    const fs::path root = platform::path_from_text(folder_path);
    if (fs::is_directory(root, ec)) {
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Kept apart from ec, which steers the loop, so a failed check on one entry does not
            // end the walk by itself.
            std::error_code e2;
            const auto &p = it->path();
            // Directories (links to them included) are walked or skipped, not summed.
            if (fs::is_directory(p, e2))
                continue;
            if (!fs::exists(p, e2))
                continue; // a dangling link
            const auto size = fs::file_size(p, e2);
            // Tested before adding, because a failed file_size returns the largest possible value.
            // The total so far is then what gets reported.
            if (e2)
                break;
            total += size;
        }
    }
    return bytes_to_mib_tenths(total);
}

std::string VSTManager::expand_install_path(const std::string &path)
{
    return vst_paths::expand_install_path(platform::current_os(), path, platform::path_text(platform::home_dir()),
                                          process_env());
}

std::string VSTManager::_get_app_dir()
{
    const fs::path exe = platform::executable_path();
    // With no known executable path, the app folder is the current working directory.
    return exe.empty() ? std::string(".") : platform::path_text(exe.parent_path());
}

bool check_installation(const std::string &plugin_name) { return VSTManager::is_installed(plugin_name); }

std::vector<InstalledPlugin> get_installed_plugins() { return VSTManager::get_all_installed(); }

// "35.2 MB" is read as 35.2 times 1048576 and cut to 36909875 bytes. Text that does not start with
// a digit or a dot, after spaces, gives none.
std::optional<unsigned long long> size_text_bytes(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    const std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        ++i;
    if (i == start)
        return std::nullopt;
    double value = 0;
    try {
        // Throws for a lone "." or a number too large for a double, both of which count as no
        // size.
        value = std::stod(text.substr(start, i - start));
    } catch (...) {
        return std::nullopt;
    }
    while (i < text.size() && text[i] == ' ')
        ++i;
    // Only the unit's first letter matters, so "MB" and "MiB" are both 1048576; a missing or
    // unknown unit means bytes.
    const char unit = i < text.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))) : 'B';
    const double scale = unit == 'K' ? 1024.0 : unit == 'M' ? 1048576.0 : unit == 'G' ? 1073741824.0 : unit == 'T' ? 1099511627776.0 : 1.0;
    const double bytes = value * scale;
    // The upper bound keeps the conversion to an integer within range.
    if (!(bytes >= 0) || bytes > 1e15)
        return std::nullopt;
    return static_cast<unsigned long long>(bytes);
}

} // namespace kestrio
