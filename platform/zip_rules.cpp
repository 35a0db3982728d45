#include "platform/zip_rules.h"

#include <cctype>
#include <vector>

#include "platform/files.h"

namespace kestrio::platform {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c, Os os) { return c == '/' || (os == Os::Windows && c == '\\'); }

} // namespace

bool is_archive_junk(const fs::path &relative)
{
    for (const auto &part : relative)
        if (part == "__MACOSX")
            return true;
    const std::string name = path_text(relative.filename());
    return name == ".DS_Store" || name.rfind("._", 0) == 0;
}

std::optional<fs::path> link_stays_below(const fs::path &link, const std::string &target)
{
    // A NUL would cut the link the system makes short of the text checked here.
    if (target.empty() || target.find('\0') != std::string::npos || target.front() == '/' || target.front() == '\\'
        || (target.size() >= 2 && std::isalpha(static_cast<unsigned char>(target[0])) && target[1] == ':'))
        return std::nullopt;
    std::vector<std::string> parts;
    for (const auto &p : link.parent_path())
        parts.push_back(path_text(p));
    std::size_t i = 0;
    while (i <= target.size()) {
        std::size_t j = i;
        while (j < target.size() && target[j] != '/' && target[j] != '\\')
            ++j;
        const std::string part = target.substr(i, j - i);
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    // A link to its own root would make a loop of the whole tree.
    if (parts.empty())
        return std::nullopt;
    fs::path out;
    for (const auto &p : parts)
        out /= path_from_text(p);
    return out;
}

std::optional<fs::path> safe_member_path(const std::string &member_name, Os os)
{
    std::string name = member_name;
    // A drive letter is dropped on every system: an archive made on Windows may carry one.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        name.erase(0, 2);
    fs::path out;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = i;
        while (j < name.size() && !is_separator(name[j], os))
            ++j;
        const std::string part = name.substr(i, j - i);
        if (!part.empty() && part != "." && part != "..")
            out /= fs::path(std::u8string(part.begin(), part.end()));
        i = j + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace kestrio::platform
