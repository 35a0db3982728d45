#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/files.h"

namespace kestrio::test {

// Every file and folder below `root` ("/"-separated) with a file's content ("<dir>" for a folder),
// for byte-for-byte comparisons of whole trees.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path &root)
{
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root))
        return out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        out[std::filesystem::relative(e.path(), root).generic_string()] =
            e.is_regular_file() ? platform::read_file(e.path()).bytes : std::string("<dir>");
    return out;
}

} // namespace kestrio::test
