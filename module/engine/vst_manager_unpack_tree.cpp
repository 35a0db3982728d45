// The unpack step for a tree that is already unpacked (a kept version put back): the same disk
// budget as an archive's, so that a rollback never takes a disk below its reserve.
#include "module/engine/vst_manager_unpack.h"

#include "platform/disk_space.h"
#include "platform/fs_tree.h"

namespace kestrio::unpack {

namespace fs = std::filesystem;

namespace {

// The parent that exists: a claim is asked of the file system the folder will be made on.
fs::path existing_dir(fs::path dir)
{
    std::error_code ec;
    while (!dir.empty() && !fs::exists(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir)
        dir = dir.parent_path();
    return dir;
}

} // namespace

void tree_into(const fs::path &tree, const fs::path &dir, const fs::path &final_place, platform::SpaceClaim *given)
{
    platform::SpaceClaim local;
    platform::SpaceClaim *claim = given ? given : &local;
    const unsigned long long bytes = platform::fs_tree::allocated_bytes(tree);
    const fs::path here = existing_dir(dir);
    if (const auto lacking = claim->grow(here, bytes))
        throw platform::NoSpace(*lacking);
    if (!final_place.empty()) {
        const auto at_here = platform::free_space_of(here);
        const auto there = platform::free_space_of(existing_dir(final_place));
        if (at_here && there && at_here->device != there->device)
            if (const auto lacking = claim->grow(existing_dir(final_place), bytes))
                throw platform::NoSpace(*lacking);
    }
    platform::fs_tree::copy_tree(tree, dir);
    claim->wrote(here, bytes);
}

} // namespace kestrio::unpack
