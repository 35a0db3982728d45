// Data packs: install into the manifest's path, and removal.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "module/vst_manager.h"
#include "module/vst_manager_staging.h"
#include "platform/files.h"
#include "platform/fs_tree.h"
#include "platform/log.h"
#include "platform/zip.h"

namespace kestrio {

namespace fs = std::filesystem;
using platform::log_line;
using namespace staging;

namespace {

// Outside Windows a backslash is an ordinary character in a file name, so there it must not count
// as a separator.
bool is_separator(char c) { return c == '/' || (platform::current_os() == platform::Os::Windows && c == '\\'); }

// The target's text without trailing separators (but never emptied to nothing).
std::string without_trailing_separators(std::string text)
{
    // The size test keeps "/" as it is, so `refuse_target` can still recognise the root.
    while (text.size() > 1 && is_separator(text.back()))
        text.pop_back();
    return text;
}

// Gives two spellings of one place the same path, so that they can be compared part by part.
// `weakly_canonical` resolves links in the part that exists, and the target need not exist yet. On
// an error the absolute path is only normalised as text, with its links unresolved.
fs::path comparable(const fs::path &p)
{
    std::error_code ec;
    auto c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return (ec ? fs::absolute(p) : c).lexically_normal();
}

// True when `a` is `b` or one of its ancestors.
bool is_same_or_ancestor(const fs::path &a, const fs::path &b)
{
    // Compares whole path parts, not characters: /a/pack is an ancestor of /a/pack/sub but not of
    // /a/pack2.
    auto ai = a.begin();
    auto bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (ai->empty())
            continue; // the empty last part of a trailing separator
        if (bi == b.end() || *ai != *bi)
            return false;
    }
    return true;
}

// Replacing or removing the root, the home directory or one of its ancestors, or the
// configuration directory would destroy far more than a data pack.
std::optional<std::string> refuse_target(const fs::path &target)
{
    const fs::path t = comparable(target);
    // With the home directory /home/u, both /home and /home/u are refused, while /home/u/Packs
    // passes.
    if (t == t.root_path() || is_same_or_ancestor(t, comparable(platform::home_dir()))
        || t == comparable(platform::config_dir()))
        return "refusing to replace '" + platform::path_text(t) + "': it is not a data pack's own folder";
    return std::nullopt;
}

// Installs whose targets are the same or nested wait for each other.
class TargetLocks
{
public:
    void acquire(const fs::path &t)
    {
        std::unique_lock lock(_mutex);
        // The test looks both ways, because an install into /a/pack must wait for one into
        // /a/pack/sub and the other way round. /a/pack and /a/pack2 run side by side.
        _changed.wait(lock, [&] {
            return std::none_of(_active.begin(), _active.end(), [&](const fs::path &a) {
                return is_same_or_ancestor(a, t) || is_same_or_ancestor(t, a);
            });
        });
        // Still under the mutex that the wait took back, so no overlapping target can be added
        // between the test and this line.
        _active.push_back(t);
    }
    void release(const fs::path &t)
    {
        {
            std::lock_guard lock(_mutex);
            // Needs exactly the path given to `acquire`: with no match, `find` returns the end
            // iterator, which `erase` must not be given.
            _active.erase(std::find(_active.begin(), _active.end(), t));
        }
        // Waiters have different targets, so all must wake and test again; a single wake-up could
        // go to one that is still blocked.
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<fs::path> _active;
};

TargetLocks &target_locks()
{
    // Allocated once and never destroyed, so a guard on a thread that is still running at exit
    // keeps a valid object.
    static auto *locks = new TargetLocks;
    return *locks;
}

struct TargetGuard
{
    // Keeps the path that was acquired, so the destructor releases the same one.
    fs::path target;
    explicit TargetGuard(fs::path t) : target(std::move(t)) { target_locks().acquire(target); }
    ~TargetGuard() { target_locks().release(target); }
};

} // namespace

// Works in stages: check the path, take the target's lock, build the new tree beside the target,
// then swap it in. Exceptions from the stages inside the outer try end as a log line and false.
bool VSTManager::install_data(const std::string &source_path, const std::string &, const std::string &install_path)
{
    if (install_path.empty()) {
        log_line("[vst] data 安装失败: the install path is empty");
        return false;
    }
    const std::string expanded = expand_install_path(install_path);
    // "/d/pack/" becomes "/d/pack" and is staged at "/d/pack_temp". Untrimmed, the suffix would
    // give "/d/pack/_temp", inside the folder to be replaced.
    const std::string target_text = without_trailing_separators(expanded);
    const fs::path target = platform::path_from_text(target_text);
    // Staged beside the target (also for a path that ends in a separator), so the swap can
    // replace the target whole.
    const fs::path extract = platform::path_from_text(target_text + "_temp");
    const fs::path aside = platform::path_from_text(target_text + "_old");
    try {
        if (const auto refused = refuse_target(target))
            throw std::runtime_error(*refused);
        // Taken before `recover_aside` and held until the outer try block is left, so the names
        // beside the target are not shared with an overlapping install.
        TargetGuard guard(comparable(target));
        // `symlink_status` looks at the link itself and `is_directory` follows it, so both hold
        // only for a link that leads to a directory.
        if (fs::is_symlink(fs::symlink_status(target)) && fs::is_directory(target))
            throw fs::filesystem_error("the target is a link to a directory", target,
                                       std::make_error_code(std::errc::not_a_directory));
        recover_aside(target, aside);
        try {
            fs::path staged;
            if (ends_with(source_path, ".zip")) {
                extract_fresh(platform::path_from_text(source_path), extract);
                std::vector<fs::path> entries;
                for (const auto &e : fs::directory_iterator(extract))
                    entries.push_back(e.path());
                // A single top-level directory gives only its contents.
                const bool single_dir = entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]));
                staged = single_dir ? entries[0] : extract;
            } else if (fs::is_directory(platform::path_from_text(source_path))) {
                remove_if_present(extract);
                fs::create_directories(extract);
                staged = extract / "content";
                platform::fs_tree::copy_tree(platform::path_from_text(source_path), staged);
            } else {
                return false;
            }
            swap_into_place(staged, target, aside, nullptr);
            // The error code keeps a failed cleanup from turning a finished install into a
            // failure.
            std::error_code ec;
            fs::remove_all(extract, ec);
        } catch (...) {
            // Clears the staging folder without throwing, then passes the first exception on to
            // the outer handler, which logs it.
            std::error_code ec;
            fs::remove_all(extract, ec);
            throw;
        }
    } catch (const std::exception &e) {
        log_line(std::string("[vst] data 安装失败: ") + e.what());
        return false;
    }
    log_line("[vst] data 已安装: " + expanded);
    return true;
}

// Applies the same refusals as the install before it looks at the disk, then removes the path and
// reports a failure as false.
bool VSTManager::uninstall_data(const std::string &data_name, const std::string &install_path)
{
    if (install_path.empty()) {
        log_line("[vst] data 安装路径为空: " + data_name);
        return false;
    }
    const std::string expanded = expand_install_path(install_path);
    const fs::path target = platform::path_from_text(expanded);
    if (const auto refused = refuse_target(target)) {
        log_line("[vst] data 卸载失败: " + *refused);
        return false;
    }
    // The trimmed text matters for a link: with a trailing separator the system may look through
    // it at its destination. A link that leads nowhere still counts as installed here.
    if (!exists_here(platform::path_from_text(without_trailing_separators(expanded)))) {
        log_line("[vst] data 未安装: " + expanded);
        return false;
    }
    try {
        platform::fs_tree::remove_path(platform::path_from_text(without_trailing_separators(expanded)));
    } catch (const std::exception &e) {
        log_line(std::string("[vst] data 卸载失败: ") + e.what());
        return false;
    }
    log_line("[vst] data 已卸载: " + expanded);
    return true;
}

} // namespace kestrio
