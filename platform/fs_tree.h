#pragma once

#include <filesystem>
#include <string>
#include <cstdint>
#include <optional>
#include <vector>
#include <system_error>

// Whole-tree file operations. Failures are thrown as std::filesystem::filesystem_error, whose code
// tells a permission failure from others.
namespace kestrio::platform::fs_tree {

namespace fs = std::filesystem;

// One entry of a listing, with its own type (a link is a link: never followed).
struct Entry
{
    fs::path path;
    fs::file_type type = fs::file_type::unknown;
    bool is_dir() const { return type == fs::file_type::directory; }
    bool is_link() const { return type == fs::file_type::symlink; }
};

// The entries of one folder; empty (with `ec` set) when it cannot be read. On Windows through the
// system's own listing, which knows no 260-character limit (the C runtime's does); a reparse point
// (a link or a junction) is a link there.
std::vector<Entry> list(const fs::path &dir, std::error_code &ec);

// Every entry below `root`, each folder before what it holds; links are listed, never followed. At
// most `limit` entries; `ec` tells a folder that could not be read (the walk stops there).
std::vector<Entry> walk(const fs::path &root, std::error_code &ec, std::size_t limit = SIZE_MAX);

// What a tree (or a file) takes on its disk: the blocks given to its files, folders and links, not
// their lengths (15,000 presets of ten bytes take some 60 MiB). Links are counted, never followed.
std::uintmax_t allocated_bytes(const fs::path &root);

// A folder with nothing in it (false when it cannot be read).
bool is_empty_dir(const fs::path &dir);

// Copies a tree to `dst`, which must not exist: links are recreated as links, files keep content,
// permission bits and times, directories take their source's permission bits and times.
void copy_tree(const fs::path &src, const fs::path &dst);

// One file's content, permission bits and access and modification times.
void copy_file_with_meta(const fs::path &src, const fs::path &dst);

// Removes a directory tree, or a plain file or link as a file. A path that is itself a link to a
// directory is refused. On Windows read-only files and folders are removed too (the attribute is
// cleared first, as the program's own trees carry whatever their archive or copy gave them).
void remove_path(const fs::path &path);

// Removes a link as itself, whatever it points to (a folder among them); never follows it.
void remove_link(const fs::path &path);

bool is_permission_error(const std::error_code &code);

// On Windows, the first file below `path` (or `path` itself) that another program holds open in a
// way that stops it from being moved or deleted (an audio host that loaded the plug-in); none
// elsewhere, where an open file never stops a rename or a delete. Looks at no more than `limit` files.
std::optional<fs::path> first_file_in_use(const fs::path &path, std::size_t limit = 20000);

// The error a rename or a delete on Windows fails with when a file is held open by another program.
bool is_in_use_error(const std::error_code &code);

// Which file or folder a path names (a link is not followed), kept by the system across renames:
// the device and inode, on Windows the volume and file index; empty when it cannot be told.
std::string identity_of(const fs::path &path);
// Which folder a path names, lastingly: its file number with its birth time, so that another
// folder made later at that place (even one given the same number again) is not taken for it.
// Kept across renames; empty when the system cannot tell.
std::string lasting_identity_of(const fs::path &path);

// Swaps two paths in one step where the system can (Linux, macOS); false where it cannot.
bool exchange(const fs::path &a, const fs::path &b);

// This process may create and delete entries in the folder `dir`.
bool may_write(const fs::path &dir);

} // namespace kestrio::platform::fs_tree
