#pragma once

#include <filesystem>
#include <string>

#include "platform/json_text.h"

namespace kestrio {

// Installed-version records of plug-ins and data packs, and version comparison. Nothing is kept in
// memory: every query reads the file again, so hand edits are seen at the next call.
class AppConfig
{
public:
    // Name -> version string, in the file's member order.
    using VersionMap = platform::Json;

    // The single instance; its first construction creates the configuration directory.
    static AppConfig &instance();

    static const std::filesystem::path &CONFIG_DIR();
    static const std::filesystem::path &PLUGIN_VERSIONS_FILE();
    static const std::filesystem::path &DATA_VERSIONS_FILE();

    static std::filesystem::path get_config_dir();

    static VersionMap get_plugin_versions();
    static void set_plugin_version(const std::string &plugin_name, const std::string &version);
    static void remove_plugin_version(const std::string &plugin_name);
    static std::string get_plugin_version(const std::string &plugin_name);

    static VersionMap get_data_versions();
    static void set_data_version(const std::string &data_name, const std::string &version);
    static void remove_data_version(const std::string &data_name);
    static std::string get_data_version(const std::string &data_name);

    // -1 when a is older than b, 0 when equal, 1 when newer.
    static int compare_versions(const std::string &a, const std::string &b);

private:
    AppConfig();
};

} // namespace kestrio
