#pragma once

#include <filesystem>
#include <string>

// The one step of an install that reads an archive: everything after it (staging, the checks, the
// swap, the journal) works on the unpacked tree, however that tree was made.
namespace kestrio::platform {
class SpaceClaim;
}

namespace kestrio::unpack {

// The source is an archive this build unpacks (a ".zip"), not a folder to copy.
bool is_archive(const std::string &source);

// Opens the archive (an invalid one fails before anything is touched) and extracts every member
// into `dir`, which is created empty. The space for the archive's declared contents is claimed
// first (on `claim`, the change's disk budget; none: a claim of its own), and also on the file
// system of `final_place` when the tree will be copied there from another one.
void archive_into(const std::filesystem::path &archive, const std::filesystem::path &dir,
                  const std::filesystem::path &final_place = {}, platform::SpaceClaim *claim = nullptr);

// Copies an unpacked tree (a kept version put back) to `dir`, which must not exist, after claiming
// the blocks it takes there (and on the file system of `final_place`, when the copy will be copied
// on there from another one): platform::NoSpace, before anything is written, when they do not fit.
void tree_into(const std::filesystem::path &tree, const std::filesystem::path &dir,
               const std::filesystem::path &final_place = {}, platform::SpaceClaim *claim = nullptr);

} // namespace kestrio::unpack
