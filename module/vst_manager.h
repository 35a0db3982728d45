#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os.h"

namespace kestrio {

inline constexpr bool IS_MAC = platform::current_os() == platform::Os::MacOS;
inline constexpr bool IS_WIN = platform::current_os() == platform::Os::Windows;

// An environment lookup: the variable's value, or no value when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string &)>;
EnvLookup process_env();

// The per-platform tables, as pure functions of the platform and its environment.
namespace vst_paths {

std::string join(platform::Os os, const std::string &base, std::initializer_list<std::string> parts);
std::string download_dir(platform::Os os, const std::string &home, const std::string &app_dir);
std::vector<std::string> vst3_dirs(platform::Os os, const std::string &home, const EnvLookup &env);
std::string install_dir(platform::Os os, const std::string &home, const EnvLookup &env);

// A leading "~" becomes the home directory, then $NAME, ${NAME} (and %NAME% on Windows) become the
// variables' values; references to unset variables stay as written.
std::string expand_install_path(platform::Os os, const std::string &path, const std::string &home, const EnvLookup &env);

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
    static bool is_installed(const std::string &plugin_name);
    static std::vector<InstalledPlugin> get_all_installed();
    static double _get_folder_size_mb(const std::string &folder_path);
    static bool is_data_installed(const std::string &data_name, const std::string &install_path);
    static std::string expand_install_path(const std::string &path);
    static std::string _get_app_dir();
};

// The listing of get_all_installed over the given folders.
std::vector<InstalledPlugin> list_installed(const std::vector<std::string> &folders);

bool check_installation(const std::string &plugin_name);
std::vector<InstalledPlugin> get_installed_plugins();

// Bytes as MiB rounded to one decimal place, an exact half to the even tenth.
double bytes_to_mib_tenths(unsigned long long bytes);

} // namespace kestrio
