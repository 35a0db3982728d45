#include "module/engine/app_config.h"

#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "module/engine/vst_manager_ownership.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kestrio {

using platform::log_line;
namespace fs = std::filesystem;

namespace {

// The log lines of one version file.
struct StoreText
{
    const char *read_failed;
    const char *saved;
    const char *save_failed;
    const char *removed;
    const char *remove_failed;
};

const StoreText PLUGIN_TEXT{"[config] 读取插件版本失败: ", "[config] 插件版本已保存: ", "[config] 保存插件版本失败: ",
                            "[config] 已移除插件版本记录: ", "[config] 移除插件版本记录失败: "};
const StoreText DATA_TEXT{"[config] 读取 data 版本失败: ", "[config] data 版本已保存: ", "[config] 保存 data 版本失败: ",
                          "[config] 已移除 data 版本记录: ", "[config] 移除 data 版本记录失败: "};

// Held from a recording's read through its write, so concurrent updates never lose a member.
std::mutex &store_mutex()
{
    static auto *m = new std::mutex;
    return *m;
}

AppConfig::VersionMap read_map(const fs::path &file, const StoreText &text, bool *unreadable = nullptr)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return AppConfig::VersionMap::object();
    const auto read = platform::read_file(file);
    std::string error;
    if (!read.ok) {
        error = read.error;
    } else {
        auto parsed = platform::parse_json(read.bytes);
        if (!parsed.ok())
            error = parsed.error;
        else if (!parsed.value.is_object())
            error = "the file does not hold a JSON object";
        else
            return std::move(parsed.value);
    }
    log_line(text.read_failed + error);
    if (unreadable)
        *unreadable = true;
    return AppConfig::VersionMap::object();
}

// Before a recording replaces a file that cannot be read (a hand edit gone wrong), the file is kept
// aside under a time-stamped name, and what the install records know is written back into the map.
bool keep_unreadable_aside(const fs::path &file, AppConfig::VersionMap &map)
{
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    fs::path aside = file;
    aside += std::string(".unreadable-") + stamp;
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) {
        log_line("[config] 无法另存无法读取的版本文件: " + platform::path_text(file) + ": " + ec.message());
        return false;
    }
    log_line("[config] 版本文件无法读取，已另存为: " + platform::path_text(aside));
    const auto kind = file == AppConfig::PLUGIN_VERSIONS_FILE() ? ownership::Kind::Plugin : ownership::Kind::Data;
    for (const auto &r : ownership::read_all(kind))
        if (!r.version.empty() && !map.contains(r.name))
            map[r.name] = r.version;
    return true;
}

platform::FileResult write_map(const fs::path &file, const AppConfig::VersionMap &map)
{
    return platform::write_file_atomic(file, platform::dump_version_map(map, platform::current_os()));
}

std::string lookup(const fs::path &file, const StoreText &text, const std::string &name)
{
    const auto map = read_map(file, text);
    const auto it = map.find(name);
    // Only a text counts as a recorded version; anything else a hand edit left is no version.
    return (it != map.end() && it->is_string()) ? it->get<std::string>() : std::string("0.0.0");
}

void record(const fs::path &file, const StoreText &text, const std::string &name, const std::string &version)
{
    std::lock_guard lock(store_mutex());
    bool unreadable = false;
    auto map = read_map(file, text, &unreadable);
    if (unreadable && !keep_unreadable_aside(file, map)) {
        log_line(std::string(text.save_failed) + "the file cannot be read and could not be kept aside");
        return;
    }
    map[name] = version; // an existing member keeps its place
    auto result = platform::make_dirs(AppConfig::CONFIG_DIR());
    if (result.ok)
        result = write_map(file, map);
    if (!result.ok) {
        log_line(text.save_failed + result.error);
        return;
    }
    log_line(std::string(text.saved) + name + " -> v" + version);
}

void remove(const fs::path &file, const StoreText &text, const std::string &name)
{
    std::lock_guard lock(store_mutex());
    // An unreadable file reads as empty and is left as it is: nothing in it is lost to a removal.
    auto map = read_map(file, text);
    if (!map.contains(name))
        return;
    map.erase(name);
    const auto result = write_map(file, map);
    if (!result.ok) {
        log_line(text.remove_failed + result.error);
        return;
    }
    log_line(text.removed + name);
}

} // namespace

AppConfig::AppConfig()
{
    // Start-up goes on without the directory: recordings create it again or log their failure.
    platform::make_dirs(CONFIG_DIR());
    // A run killed while it replaced a state file may have left its temporary file behind.
    platform::remove_stale_temporaries(CONFIG_DIR());
}

AppConfig &AppConfig::instance()
{
    static auto *config = new AppConfig;
    return *config;
}

const fs::path &AppConfig::CONFIG_DIR() { return platform::config_dir(); }

const fs::path &AppConfig::PLUGIN_VERSIONS_FILE()
{
    static const auto *file = new fs::path(CONFIG_DIR() / "plugins.json");
    return *file;
}

const fs::path &AppConfig::DATA_VERSIONS_FILE()
{
    static const auto *file = new fs::path(CONFIG_DIR() / "data_versions.json");
    return *file;
}

fs::path AppConfig::get_config_dir() { return CONFIG_DIR(); }

AppConfig::VersionMap AppConfig::get_plugin_versions() { return read_map(PLUGIN_VERSIONS_FILE(), PLUGIN_TEXT); }
void AppConfig::set_plugin_version(const std::string &n, const std::string &v) { record(PLUGIN_VERSIONS_FILE(), PLUGIN_TEXT, n, v); }
void AppConfig::remove_plugin_version(const std::string &n) { remove(PLUGIN_VERSIONS_FILE(), PLUGIN_TEXT, n); }
std::string AppConfig::get_plugin_version(const std::string &n) { return lookup(PLUGIN_VERSIONS_FILE(), PLUGIN_TEXT, n); }

AppConfig::VersionMap AppConfig::get_data_versions() { return read_map(DATA_VERSIONS_FILE(), DATA_TEXT); }
void AppConfig::set_data_version(const std::string &n, const std::string &v) { record(DATA_VERSIONS_FILE(), DATA_TEXT, n, v); }
void AppConfig::remove_data_version(const std::string &n) { remove(DATA_VERSIONS_FILE(), DATA_TEXT, n); }
std::string AppConfig::get_data_version(const std::string &n) { return lookup(DATA_VERSIONS_FILE(), DATA_TEXT, n); }

} // namespace kestrio
