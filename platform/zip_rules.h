#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/os.h"

// The rules an unpacked archive's tree is held to, apart from reading the archive itself: the code
// that installs a tree checks them as well, however the tree was made.
namespace kestrio::platform {

// Where a member lands below the extraction directory: "/" (and "\" on Windows) separate
// components; a drive letter, empty components, "." and ".." are dropped. No value when nothing is
// left (the member names the directory itself).
std::optional<std::filesystem::path> safe_member_path(const std::string &member_name, Os os);

// Why an archive cannot be unpacked, with the member it is about in its text.
class ArchiveError : public std::runtime_error
{
public:
    enum class Problem {
        Damaged,     // not an archive, or a member that does not read back whole
        Unsupported, // a compression method or an encryption this program cannot read
        Unsafe,      // a link that leaves the tree, or a member in a link's place
        CannotLink,  // the system refused to make a link the archive holds
    };
    ArchiveError(Problem problem, const std::string &text) : std::runtime_error(text), _problem(problem) {}
    Problem problem() const { return _problem; }

private:
    Problem _problem;
};

// What macOS and Windows tools add to archives beside the content, never installed: the
// "__MACOSX" folder, AppleDouble "._*" files and ".DS_Store".
bool is_archive_junk(const std::filesystem::path &relative);

// A link stored at `link` (relative, below a root) pointing to `target` resolves, by its text alone,
// to a place below that root; the root-relative place, when it does.
std::optional<std::filesystem::path> link_stays_below(const std::filesystem::path &link, const std::string &target);

} // namespace kestrio::platform
