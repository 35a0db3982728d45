#pragma once

#include <filesystem>
#include <system_error>

// Whole-tree file operations. Failures are thrown as std::filesystem::filesystem_error, whose code
// tells a permission failure from others.
namespace kestrio::platform::fs_tree {

namespace fs = std::filesystem;

// Copies a tree to `dst`, which must not exist: links are recreated as links, files keep content,
// permission bits and times, directories take their source's permission bits and times.
void copy_tree(const fs::path &src, const fs::path &dst);

// One file's content, permission bits and access and modification times.
void copy_file_with_meta(const fs::path &src, const fs::path &dst);

// Removes a directory tree, or a plain file or link as a file. A path that is itself a link to a
// directory is refused.
void remove_path(const fs::path &path);

bool is_permission_error(const std::error_code &code);

} // namespace kestrio::platform::fs_tree
