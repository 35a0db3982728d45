// The VST3 folder tables, path expansion and name rules: pure functions of the platform, free of Qt
// and of the network, so that they are also built and tested for Windows.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "module/engine/vst_manager.h"
#include "platform/files.h"

namespace kestrio {

using platform::Os;

namespace {

// The cast is needed because isalnum is undefined for negative values, which a plain char may hold
// for non-ASCII bytes.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

} // namespace

EnvLookup process_env()
{
    // The environment is asked at each lookup, not copied here. The functions below take the
    // lookup as a parameter, so another table can stand in for the real environment.
    return [](const std::string &name) { return platform::env_if_set(name.c_str()); };
}

namespace vst_paths {

std::string join(Os os, const std::string &base, std::initializer_list<std::string> parts)
{
    const char sep = os == Os::Windows ? '\\' : '/';
    std::string out = base;
    for (const auto &p : parts) {
        // Adds a separator only where one is missing: "C:\" and "VST3" give "C:\VST3". An empty
        // base gets none, so the result does not turn into a path from the root. On Windows a
        // trailing "/" counts as well.
        if (!out.empty() && out.back() != sep && !(os == Os::Windows && out.back() == '/'))
            out.push_back(sep);
        out += p;
    }
    return out;
}

std::string download_dir(Os os, const std::string &home, const std::string &app_dir, bool app_dir_writable,
                         const std::string &local_app_data)
{
    // The order decides: on Windows a writable program folder wins, then the local application
    // data folder, then its usual place below the home folder. Elsewhere only `home` matters.
    if (os == Os::Windows && app_dir_writable)
        return join(os, app_dir, {"downloads"});
    if (os == Os::Windows)
        return join(os, local_app_data.empty() ? join(os, home, {"AppData", "Local"}) : local_app_data,
                    {"Kestrio Studio", "downloads"});
    return join(os, home, {".kestrio-studio", "downloads"});
}

namespace {

std::string program_files(const EnvLookup &env)
{
    auto v = env("ProgramFiles");
    return v ? *v : std::string("C:\\Program Files");
}

} // namespace

std::vector<std::string> vst3_dirs(Os os, const std::string &home, const EnvLookup &env)
{
    switch (os) {
    case Os::MacOS:
        return {"/Library/Audio/Plug-Ins/VST3"};
    case Os::Windows: {
        auto local = env("LOCALAPPDATA");
        const std::string local_dir = local ? *local : join(os, home, {"AppData", "Local"});
        return {join(os, program_files(env), {"Common Files", "VST3"}), join(os, local_dir, {"Programs", "Common", "VST3"})};
    }
    case Os::Other:
        break;
    }
    return {join(os, home, {".vst3"}), "/usr/lib/vst3"};
}

// Returns the first entry of vst3_dirs on each system. The paths are spelled out in both
// functions, so a change to one must be made in the other.
std::string install_dir(Os os, const std::string &home, const EnvLookup &env)
{
    switch (os) {
    case Os::MacOS:
        return "/Library/Audio/Plug-Ins/VST3";
    case Os::Windows:
        return join(os, program_files(env), {"Common Files", "VST3"});
    case Os::Other:
        break;
    }
    return join(os, home, {".vst3"});
}

std::string expand_install_path(Os os, const std::string &path, const std::string &home, const EnvLookup &env)
{
    std::string s = path;
    const bool windows = os == Os::Windows;
    // Only a lone "~" or one followed by a separator means the home folder: "~/x" is expanded,
    // while "~bob/x" stays as written.
    if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/' || (windows && s[1] == '\\')))
        s = home + s.substr(1);

    // One left-to-right pass; values put in are not scanned again.
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
            const auto close = s.find('}', i + 2);
            if (close != std::string::npos) {
                const auto value = env(s.substr(i + 2, close - i - 2));
                // An unset variable keeps its text, so "${X}/a" stays visible and
                // install_path_problem then refuses it as not a full path, instead of "/a" being
                // used by accident. A "${" without a closing brace is copied as plain text.
                out += value ? *value : s.substr(i, close - i + 1);
                i = close + 1;
                continue;
            }
        } else if (c == '$' && i + 1 < s.size() && is_name_char(s[i + 1])) {
            std::size_t j = i + 1;
            // Takes the longest run of name characters: "$HOME_x" looks up HOME_x, and "${HOME}_x"
            // is the way to end the name earlier.
            while (j < s.size() && is_name_char(s[j]))
                ++j;
            const auto value = env(s.substr(i + 1, j - i - 1));
            out += value ? *value : s.substr(i, j - i);
            i = j;
            continue;
        } else if (windows && c == '%') {
            const auto close = s.find('%', i + 1);
            // "%%" encloses no name, so its first sign is copied and the second may open a
            // reference: "%%A%" gives "%" followed by the value of A.
            if (close != std::string::npos && close > i + 1) {
                const auto value = env(s.substr(i + 1, close - i - 1));
                out += value ? *value : s.substr(i, close - i + 1);
                i = close + 1;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

namespace {
bool has_control_character(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the unsigned type the bytes of UTF-8 text could be negative and pass for control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}
} // namespace

std::optional<std::string> install_path_problem(platform::Os os, const std::string &raw, const std::string &expanded)
{
    if (raw.empty())
        return "the install path is empty";
    if (has_control_character(raw) || has_control_character(expanded))
        return "the install path holds a control character";
    const bool windows = os == platform::Os::Windows;
    auto separator = [&](char c) { return c == '/' || (windows && c == '\\'); };
    // The shape is checked on the expanded path, while messages quote what was typed. On Windows a
    // drive with a separator ("C:\x") or two leading separators are full paths; "C:x" and "\x" are
    // refused because they depend on the current folder or drive.
    const bool absolute = windows ? (expanded.size() >= 3 && std::isalpha(static_cast<unsigned char>(expanded[0]))
                                     && expanded[1] == ':' && separator(expanded[2]))
                                        || (expanded.size() >= 2 && separator(expanded[0]) && separator(expanded[1]))
                                  : !expanded.empty() && expanded[0] == '/';
    if (!absolute)
        return "the install path '" + raw + "' is not a full path (it must start with ~/ or a folder of the system)";
    std::size_t start = 0;
    while (start <= expanded.size()) {
        std::size_t end = start;
        while (end < expanded.size() && !separator(expanded[end]))
            ++end;
        // Compares whole components: "/a/../b" is refused but "/a/..b" is allowed. The last
        // component has no separator after it and is checked as well.
        if (expanded.compare(start, end - start, "..") == 0)
            return "the install path '" + raw + "' leaves its folder ('..')";
        start = end + 1;
    }
    return std::nullopt;
}


} // namespace vst_paths

namespace vst_names {

namespace {
bool has_separator(const std::string &name, Os os)
{
    // On Windows a colon also leads away from a plain file name: it ends a drive letter or begins
    // a stream name.
    return name.find('/') != std::string::npos
           || (os == Os::Windows && (name.find('\\') != std::string::npos || name.find(':') != std::string::npos));
}
} // namespace

bool is_valid_plugin_name(const std::string &name, Os os)
{
    // "." and ".." hold no separator but name the folder itself and its parent, so they are
    // excluded one by one.
    return !name.empty() && name != "." && name != ".." && !has_separator(name, os);
}

bool stays_in_download_dir(const std::string &name, Os os) { return !has_separator(name, os); }

namespace {
// Windows gives these names to devices in every folder, whatever follows a dot: "CON.vst3" or
// "nul.zip" would open the console or the null device instead of a file.
bool is_windows_device_name(const std::string &name)
{
    // Cuts at the first dot, or keeps the whole name when there is none: "nul .tar.gz" gives "nul
    // ", loses the space and matches as NUL.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    // Matches COM1 to COM9 and LPT1 to LPT9; "COM10" has five characters and passes.
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1'
           && stem[3] <= '9';
}
} // namespace

// Complements the separator checks above: an empty name or one with a separator gets no complaint
// here, so is_valid_plugin_name is needed too. Control characters are refused on every system, the
// other rules apply to Windows.
std::optional<std::string> name_problem(const std::string &name, Os os)
{
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return "the name holds a control character";
    }
    if (os == Os::Windows) {
        if (is_windows_device_name(name))
            return "'" + name + "' is a name Windows keeps for a device";
        if (name.find_first_of("<>\"|?*") != std::string::npos)
            return "the name holds a character Windows does not allow in file names (< > \" | ? *)";
        // Windows would store "Synth." as "Synth", so the file on disk would no longer match the
        // name it was asked for by.
        if (!name.empty() && (name.back() == '.' || name.back() == ' '))
            return "the name ends in a dot or a space, which Windows drops from file names";
    }
    return std::nullopt;
}

} // namespace vst_names

} // namespace kestrio
