// What the Windows engine tests build in place of the archive reader and the child-process runner:
// those tests install from unpacked trees, and the macOS administrator path never runs on Windows.
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_unpack.h"
#include "platform/process.h"
#include "platform/zip_rules.h"

namespace kestrio::unpack {

bool is_archive(const std::string &source) { return staging::ends_with(source, ".zip"); }

void archive_into(const std::filesystem::path &, const std::filesystem::path &, const std::filesystem::path &,
                  platform::SpaceClaim *)
{
    throw platform::ArchiveError(platform::ArchiveError::Problem::Unsupported, "this build reads no archives");
}

} // namespace kestrio::unpack

namespace kestrio::platform {

ProcessResult run_process(const std::string &, const std::vector<std::string> &, std::chrono::milliseconds)
{
    ProcessResult r;
    r.error = "this build runs no programs";
    return r;
}

} // namespace kestrio::platform
