/*
 * Loads and saves the window's language and theme as a small JSON object, and picks the language
 * to show. Loading starts from default settings and overwrites a field only with a value that
 * passes its check, so each early return still gives usable settings. An empty language stands for
 * "not chosen": saving leaves it out, and effective_language then falls back to the system's list.
 */
#include "module/engine/app_config_settings.h"

#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/log.h"

namespace kestrio {

namespace fs = std::filesystem;

namespace {

// A settings file is a few dozen bytes; anything far larger is not ours.
constexpr std::size_t MAX_SETTINGS_BYTES = 64 * 1024;

bool is_language(const std::string &value) { return value == "zh" || value == "en"; }
bool is_theme(const std::string &value) { return value == "system" || value == "light" || value == "dark"; }

} // namespace

fs::path window_settings_file() { return platform::config_dir() / "settings.json"; }

WindowSettings load_window_settings(const fs::path &file)
{
    WindowSettings settings;
    std::error_code ec;
    // A missing file gives the defaults without a log line, and so does a failed lookup, since the
    // error goes to ec.
    if (!fs::exists(file, ec))
        return settings;
    const auto size = fs::file_size(file, ec);
    if (ec)
        return settings;
    // Checked before the read, so an oversized file is never loaded; exactly 65536 bytes still
    // passes.
    if (size > MAX_SETTINGS_BYTES) {
        platform::log_line("[config] 设置文件过大，已使用默认设置: " + platform::path_text(file));
        return settings;
    }
    const auto read = platform::read_file(file);
    if (!read.ok)
        return settings;
    const auto parsed = platform::parse_json(read.bytes);
    if (!parsed.ok() || !parsed.value.is_object()) {
        platform::log_line("[config] 设置文件无法解析，已使用默认设置: " + platform::path_text(file));
        return settings;
    }
    const auto &json = parsed.value;
    // Each key stands alone: {"language":"fr","theme":"dark"} leaves language empty but still
    // takes "dark".
    if (auto it = json.find("language"); it != json.end() && it->is_string() && is_language(it->get<std::string>()))
        settings.language = it->get<std::string>();
    if (auto it = json.find("theme"); it != json.end() && it->is_string() && is_theme(it->get<std::string>()))
        settings.theme = it->get<std::string>();
    return settings;
}

bool save_window_settings(const fs::path &file, const WindowSettings &settings)
{
    // Built afresh, not merged with the file on disk, so any other key there is dropped by a save.
    platform::Json json = platform::Json::object();
    if (!settings.language.empty())
        json["language"] = settings.language;
    json["theme"] = settings.theme;
    platform::make_dirs(file.parent_path());
    const auto written = platform::write_file_atomic(file, platform::dump_pretty(json));
    if (!written.ok)
        platform::log_line("[config] 保存设置失败: " + written.error);
    return written.ok;
}

std::string system_language(const std::vector<std::string> &ui_languages)
{
    if (ui_languages.empty())
        return "en";
    const std::string &first = ui_languages.front();
    // The size tests guard the indexing, and the third character must be a separator: "ZH_tw"
    // matches, "zho" does not.
    const bool chinese = first.size() >= 2 && (first[0] == 'z' || first[0] == 'Z') && (first[1] == 'h' || first[1] == 'H')
                         && (first.size() == 2 || first[2] == '-' || first[2] == '_');
    return chinese ? "zh" : "en";
}

std::string effective_language(const WindowSettings &settings, const std::vector<std::string> &ui_languages)
{
    return settings.language.empty() ? system_language(ui_languages) : settings.language;
}

} // namespace kestrio
