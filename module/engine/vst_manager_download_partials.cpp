// What interrupted downloads leave in the downloads folder; the recovery at the first install of a
// process clears it, so this builds without the HTTP client.
#include <chrono>
#include <filesystem>
#include <vector>

#include "module/engine/vst_manager_download_partials.h"
#include "module/engine/vst_manager_staging.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/log.h"

namespace kestrio {

namespace fs = std::filesystem;

void reclaim_partials(const fs::path &dir)
{
    if (const auto bad = staging::state_dir_problem(dir)) {
        platform::log_line("[vst] 无法清除安装遗留: " + *bad);
        return;
    }
    const auto now = fs::file_time_type::clock::now();
    const auto too_old = std::chrono::hours(24 * KEEP_PARTIAL_DAYS);
    auto is_file = [](const fs::path &p) {
        std::error_code ec;
        return fs::is_regular_file(fs::symlink_status(p, ec));
    };
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path());
    // An item's files are left alone while its download or install runs (here or in another
    // process): they are in use, not leftovers.
    const auto in_use = [](const std::string &archive) {
        platform::LockFile lock(platform::path_from_text(item_lock_path(archive)));
        return lock.try_take() != platform::LockFile::Outcome::Taken;
    };
    for (const auto &p : names) {
        if (!is_file(p))
            continue;
        const std::string name = platform::path_text(p.filename());
        std::string archive = platform::path_text(p);
        for (const char *suffix : {".download.validator", ".download"})
            if (staging::ends_with(archive, suffix))
                archive.resize(archive.size() - std::string_view(suffix).size());
        if (staging::ends_with(archive, ".zip") && in_use(archive))
            continue;
        fs::path validator = p;
        validator += ".validator";
        std::error_code ignore;
        if (staging::ends_with(name, ".zip.download")) {
            const auto written = fs::last_write_time(p, ignore);
            if (!is_file(validator) || ignore || now - written > too_old) {
                platform::log_line("[vst] 已删除无法继续的下载: " + platform::path_text(p));
                fs::remove(p, ignore);
                fs::remove(validator, ignore);
            }
        } else if (staging::ends_with(name, ".zip.download.validator")) {
            if (!is_file(p.parent_path() / p.stem()))
                fs::remove(p, ignore);
        } else if (staging::ends_with(name, ".zip.lock")) {
            // Where the system leaves a lock's file behind (Windows), one nobody holds goes.
            if (!in_use(platform::path_text(p.parent_path() / p.stem())))
                fs::remove(p, ignore);
        } else if (staging::ends_with(name, ".zip") && (name.rfind("plugin-", 0) == 0 || name.rfind("data-", 0) == 0)) {
            // A finished archive is deleted once installed; one that is still here lost its install.
            fs::remove(p, ignore);
        }
    }
}

std::string item_lock_path(const std::string &archive) { return archive + ".lock"; }

} // namespace kestrio
