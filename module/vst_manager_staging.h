#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Installs are built completely beside their target and then swapped in with renames, so a failed
// update never costs the working older version.
namespace kestrio::staging {

bool exists_here(const std::filesystem::path &p);
void remove_if_present(const std::filesystem::path &p);

// Opens the archive (an invalid one fails before anything is touched), empties `extract_dir` of
// whatever an earlier failed run left there, and extracts every member into it.
void extract_fresh(const std::filesystem::path &archive, const std::filesystem::path &extract_dir);

bool ends_with(const std::string &text, std::string_view suffix);

// Moves `dest` aside, `staged` into its place, then removes the old tree; if the second move fails
// the old tree goes back. `replacing_line`, when given, is logged when an old tree is replaced.
void swap_into_place(const std::filesystem::path &staged, const std::filesystem::path &dest,
                     const std::filesystem::path &aside, const char *replacing_line);

// A swap cut short by a crash leaves the old tree aside and nothing in place: put it back.
void recover_aside(const std::filesystem::path &dest, const std::filesystem::path &aside);

} // namespace kestrio::staging
