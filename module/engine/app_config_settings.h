#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio {

// The window's own choices (language, theme), kept in settings.json beside the version records so
// that they survive a restart. Plain C++: the file form and the first-start rules are tested without
// a window.
struct WindowSettings
{
    // "zh" or "en"; empty until the user has chosen.
    std::string language;
    // "system", "light" or "dark".
    std::string theme = "system";
};

// The file's place: settings.json in the configuration directory.
std::filesystem::path window_settings_file();

// Reads the file; a missing, unreadable or hand-broken file (or a value not in the lists above)
// gives the defaults for what it could not read.
WindowSettings load_window_settings(const std::filesystem::path &file);
// Replaces the whole file at once; false (and a log line) when it could not be written.
bool save_window_settings(const std::filesystem::path &file, const WindowSettings &settings);

// The language of the first start: Chinese when the system's first preferred language is a Chinese
// one ("zh", "zh-CN", "zh_Hant_TW", ...), English otherwise.
std::string system_language(const std::vector<std::string> &ui_languages);
// The language to show: the user's choice once made, else the system's.
std::string effective_language(const WindowSettings &settings, const std::vector<std::string> &ui_languages);

} // namespace kestrio
