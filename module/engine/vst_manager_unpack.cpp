/*
 * Unpacks a zip into a freshly emptied folder and charges the space to the caller's claim, or to a
 * local one when none is given.
 */
#include "module/engine/vst_manager_unpack.h"

#include "module/engine/vst_manager_staging.h"
#include "platform/disk_space.h"
#include "platform/zip.h"

namespace kestrio::unpack {

namespace fs = std::filesystem;

bool is_archive(const std::string &source) { return staging::ends_with(source, ".zip"); }

void archive_into(const fs::path &archive_path, const fs::path &extract_dir, const fs::path &final_place,
                  platform::SpaceClaim *given)
{
    // Opened before the old folder is removed, so a constructor that throws leaves that folder as
    // it was.
    platform::ZipArchive archive(archive_path);
    staging::remove_if_present(extract_dir);
    fs::create_directories(extract_dir);
    platform::SpaceClaim local;
    platform::SpaceClaim *claim = given ? given : &local;
    // A copy to another file system needs room there as well: claimed before anything is written.
    if (!final_place.empty()) {
        // If either query gives nothing, the devices cannot be compared and this extra claim is
        // skipped; on one shared device it is skipped too.
        const auto here = platform::free_space_of(extract_dir);
        const auto there = platform::free_space_of(final_place);
        if (here && there && here->device != there->device)
            if (const auto lacking = claim->set(final_place, archive.disk_bytes()))
                throw platform::NoSpace(*lacking);
    }
    archive.extract_all(extract_dir, claim, final_place);
}

} // namespace kestrio::unpack
