// The data-pack kind: packs installed into the catalogue's folder beside the user's own files, their
// removal and rollback; and the records read once for a whole status pass.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "module/engine/app_config.h"
#include "module/engine/item_kind_steps.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_unpack.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/fs_tree.h"
#include "platform/log.h"
#include "platform/zip_rules.h"

namespace kestrio {

namespace fs = std::filesystem;
using platform::log_line;
using namespace staging;

namespace {

bool is_separator(char c) { return c == '/' || (platform::current_os() == platform::Os::Windows && c == '\\'); }

// The target's text without trailing separators (but never emptied to nothing).
std::string without_trailing_separators(std::string text)
{
    while (text.size() > 1 && is_separator(text.back()))
        text.pop_back();
    return text;
}

fs::path comparable(const fs::path &p)
{
    std::error_code ec;
    auto c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return (ec ? fs::absolute(p) : c).lexically_normal();
}

// True when `a` is `b` or one of its ancestors.
bool is_same_or_ancestor(const fs::path &a, const fs::path &b)
{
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

// Replacing or removing these would destroy far more than a data pack, or put content where audio
// hosts and the program itself look for their own files.
// The folders no pack may be, hold or lie inside; fixed at their first use, like the folders themselves.
struct ProtectedFolders
{
    fs::path home = comparable(platform::home_dir());
    fs::path config = comparable(platform::config_dir());
    fs::path downloads = comparable(platform::path_from_text(VSTManager::DOWNLOAD_DIR()));
    std::vector<std::pair<fs::path, std::string>> vst3;
    ProtectedFolders()
    {
        for (const auto &dir : VSTManager::VST3_DIRS())
            vst3.emplace_back(comparable(platform::path_from_text(dir)), dir);
    }
};

const ProtectedFolders &protected_folders()
{
    static const auto *folders = new ProtectedFolders;
    return *folders;
}

std::optional<std::string> refuse_target(const fs::path &target, const std::function<fs::path(const fs::path &)> &resolve = comparable)
{
    const fs::path t = resolve(target);
    const auto refused = [&](const std::string &what) {
        return "refusing to install a data pack at '" + platform::path_text(t) + "': " + what;
    };
    const ProtectedFolders &p = protected_folders();
    if (t == t.root_path() || is_same_or_ancestor(t, p.home))
        return refused("it is the home folder or holds it");
    if (is_same_or_ancestor(t, p.config) || is_same_or_ancestor(p.config, t))
        return refused("it is the program's own folder");
    if (is_same_or_ancestor(t, p.downloads) || is_same_or_ancestor(p.downloads, t))
        return refused("it is the downloads folder");
    for (const auto &[vst3, dir] : p.vst3)
        if (is_same_or_ancestor(t, vst3) || is_same_or_ancestor(vst3, t))
            return refused("audio hosts scan '" + dir + "' for plug-ins");
    return std::nullopt;
}

// Installs whose targets are the same or nested wait for each other.
class TargetLocks
{
public:
    void acquire(const fs::path &t)
    {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] {
            return std::none_of(_active.begin(), _active.end(), [&](const fs::path &a) {
                return is_same_or_ancestor(a, t) || is_same_or_ancestor(t, a);
            });
        });
        _active.push_back(t);
    }
    // For removals on the GUI thread: never waits.
    bool try_acquire(const fs::path &t)
    {
        std::lock_guard lock(_mutex);
        if (std::any_of(_active.begin(), _active.end(), [&](const fs::path &a) {
                return is_same_or_ancestor(a, t) || is_same_or_ancestor(t, a);
            }))
            return false;
        _active.push_back(t);
        return true;
    }
    void release(const fs::path &t)
    {
        {
            std::lock_guard lock(_mutex);
            _active.erase(std::find(_active.begin(), _active.end(), t));
        }
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<fs::path> _active;
};

TargetLocks &target_locks()
{
    static auto *locks = new TargetLocks;
    return *locks;
}

struct TargetGuard
{
    fs::path target;
    explicit TargetGuard(fs::path t) : target(std::move(t)) { target_locks().acquire(target); }
    ~TargetGuard() { target_locks().release(target); }
};

} // namespace

namespace {

using ownership::Kind;
using ownership::Record;

// The pack's record, when it is the record of this very target.
std::optional<Record> record_at(const std::string &data_name, const fs::path &target, std::string *refused = nullptr)
{
    auto record = ownership::read(Kind::Data, data_name, refused);
    if (record && comparable(platform::path_from_text(record->target)) == comparable(target))
        return record;
    return std::nullopt;
}

// Files below `target` that other packs' records name: another pack nested inside this one.
std::set<std::string> owned_by_others(const std::string &data_name, const fs::path &target)
{
    std::set<std::string> out;
    const fs::path t = comparable(target);
    for (const auto &r : ownership::read_all(Kind::Data)) {
        if (r.name == data_name)
            continue;
        const fs::path other = comparable(platform::path_from_text(r.target));
        if (!is_same_or_ancestor(t, other))
            continue;
        const auto prefix = ownership::relative_below(t, other);
        for (const auto &f : r.files)
            out.insert(prefix ? *prefix + "/" + f : f);
    }
    return out;
}

// The place a record's relative entry names below `target`, reached through real folders only: an
// entry that climbs out, is absolute, or passes a link (a folder the user replaced by a link to
// somewhere else) names nothing the pack owns.
std::optional<fs::path> below_without_links(const fs::path &target, const std::string &relative)
{
    const fs::path rel = platform::path_from_text(relative);
    if (rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
        return std::nullopt;
    fs::path at = target;
    auto part = rel.begin();
    for (; part != rel.end(); ++part) {
        if (part->empty() || *part == "." || *part == "..")
            return std::nullopt;
        if (std::next(part) == rel.end())
            break;
        at /= *part;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(at, ec)))
            return std::nullopt;
    }
    return at / *part;
}

// Puts what is not the old pack's own (the user's files, packs nested inside) into the new tree,
// linked where the file system allows it, so that the swap takes nothing away.
void carry_over(const fs::path &old_root, const fs::path &new_root, const std::vector<std::string> &keep,
                platform::SpaceClaim *given)
{
    std::vector<std::pair<fs::path, fs::path>> copies;
    unsigned long long copy_bytes = 0;
    for (const auto &rel : keep) {
        const fs::path from = old_root / platform::path_from_text(rel);
        const fs::path to = new_root / platform::path_from_text(rel);
        fs::create_directories(to.parent_path());
        const auto st = fs::symlink_status(from);
        if (fs::is_symlink(st)) {
            fs::copy_symlink(from, to);
            continue;
        }
        if (!fs::is_regular_file(st))
            throw std::runtime_error("'" + platform::path_text(from) + "' is not a plain file and cannot be kept");
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) {
            copies.emplace_back(from, to);
            copy_bytes += platform::fs_tree::allocated_bytes(from);
        }
    }
    if (copies.empty())
        return;
    // Where the file system cannot link them, the user's files are copied: within the disk budget,
    // claimed for all of them before the first is written.
    platform::SpaceClaim local;
    platform::SpaceClaim *claim = given ? given : &local;
    if (const auto lacking = claim->grow(new_root, copy_bytes))
        throw platform::NoSpace(*lacking);
    for (const auto &[from, to] : copies)
        platform::fs_tree::copy_file_with_meta(from, to);
    claim->wrote(new_root, copy_bytes);
}

} // namespace

InstallRecords::InstallRecords()
{
    for (const auto &r : ownership::read_all(Kind::Plugin)) {
        _plugin_targets[r.name] = r.target;
        if (!r.loads_here)
            _plugin_notes[r.name] = r.build_note.empty() ? "a build of another system" : r.build_note;
    }
    for (const auto &r : ownership::read_all(Kind::Data))
        _data_targets[r.name] = r.target;
    // An item known only by its version is one an earlier release installed, unless a record of it is
    // there that could not be used: that one is refused, never taken on its version alone.
    const auto known_by_version = [](const platform::Json &versions, Kind kind, const auto &targets, auto &out) {
        for (auto it = versions.begin(); it != versions.end(); ++it)
            out[it.key()] = it->is_string() && (targets.count(it.key()) || !ownership::record_unusable(kind, it.key()));
    };
    known_by_version(AppConfig::get_plugin_versions(), Kind::Plugin, _plugin_targets, _plugin_versions);
    known_by_version(AppConfig::get_data_versions(), Kind::Data, _data_targets, _data_versions);
}

bool InstallRecords::owns_bundle(const std::string &plugin_name, const std::string &bundle_path) const
{
    if (const auto it = _plugin_targets.find(plugin_name); it != _plugin_targets.end())
        return platform::path_from_text(it->second).lexically_normal() == platform::path_from_text(bundle_path).lexically_normal();
    // Known by its version only: the bundle under its own name, never another folder of the user's.
    const auto v = _plugin_versions.find(plugin_name);
    return v != _plugin_versions.end() && v->second
           && ownership::bundle_named_as_item(plugin_name, platform::path_from_text(bundle_path));
}

std::string InstallRecords::build_note(const std::string &plugin_name) const
{
    const auto it = _plugin_notes.find(plugin_name);
    return it == _plugin_notes.end() ? std::string() : it->second;
}

std::optional<std::string> InstallRecords::recorded_bundle(const std::string &plugin_name) const
{
    const auto it = _plugin_targets.find(plugin_name);
    std::error_code ec;
    if (it == _plugin_targets.end() || !fs::is_directory(fs::symlink_status(platform::path_from_text(it->second), ec)))
        return std::nullopt;
    return it->second;
}

std::optional<std::string> VSTManager::plugin_location(const std::string &plugin_name)
{
    // One record read: the window asks this for a row on the GUI thread.
    if (const auto r = ownership::read(Kind::Plugin, plugin_name)) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(platform::path_from_text(r->target), ec)))
            return r->target;
    }
    return find_plugin(plugin_name);
}

fs::path InstallRecords::_comparable(const fs::path &p) const
{
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    const fs::path leaf = abs.filename();
    // The target itself a link, or a name that is no plain leaf: resolved whole, as always.
    if (ec || leaf.empty() || leaf == "." || leaf == ".." || fs::is_symlink(link_status(abs)))
        return comparable(p);
    // A leaf that is no link resolves to its resolved folder with the leaf below it.
    const std::string parent = platform::path_text(abs.parent_path());
    auto at = _resolved_parents.find(parent);
    if (at == _resolved_parents.end())
        at = _resolved_parents.emplace(parent, comparable(abs.parent_path())).first;
    return (at->second / leaf).lexically_normal();
}

fs::file_status InstallRecords::link_status(const fs::path &p) const
{
    const std::string key = platform::path_text(p);
    if (const auto at = _link_statuses.find(key); at != _link_statuses.end())
        return at->second;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    _link_statuses.emplace(key, st);
    return st;
}

std::optional<std::string> InstallRecords::data_target_problem(const std::string &, const std::string &install_path) const
{
    const std::string expanded = VSTManager::expand_install_path(install_path);
    if (auto bad = vst_paths::install_path_problem(platform::current_os(), install_path, expanded))
        return bad;
    const fs::path target = platform::path_from_text(without_trailing_separators(expanded));
    return refuse_target(target, [this](const fs::path &p) { return _comparable(p); });
}

bool InstallRecords::data_installed(const std::string &data_name, const std::string &install_path) const
{
    if (install_path.empty())
        return false;
    const fs::path target =
        platform::path_from_text(without_trailing_separators(VSTManager::expand_install_path(install_path)));
    std::error_code ec;
    // Installed means installed by this program: a folder of the user's at that path is not the pack.
    // A link counts by what it leads to.
    const fs::file_status own = link_status(target);
    if (fs::is_symlink(own) ? !fs::exists(target, ec) : !fs::exists(own))
        return false;
    if (const auto it = _data_targets.find(data_name); it != _data_targets.end())
        return _comparable(platform::path_from_text(it->second)) == _comparable(target);
    return data_from_earlier_release(data_name);
}

bool InstallRecords::data_from_earlier_release(const std::string &data_name) const
{
    if (_data_targets.count(data_name))
        return false;
    const auto v = _data_versions.find(data_name);
    return v != _data_versions.end() && v->second;
}

bool VSTManager::is_data_installed(const std::string &data_name, const std::string &install_path)
{
    return InstallRecords().data_installed(data_name, install_path);
}

bool VSTManager::installed_by_earlier_release(const std::string &data_name)
{
    return InstallRecords().data_from_earlier_release(data_name);
}

std::optional<std::string> VSTManager::data_target_problem(const std::string &, const std::string &install_path)
{
    const std::string expanded = expand_install_path(install_path);
    if (auto bad = vst_paths::install_path_problem(platform::current_os(), install_path, expanded))
        return bad;
    const fs::path target = platform::path_from_text(without_trailing_separators(expanded));
    if (auto refused = refuse_target(target))
        return refused;
    return std::nullopt;
}

using kind_steps::failed;
using kind_steps::failure_kind_of;

namespace {

// Keeps the pack an update replaced, with its own files only: what else was in its folder (the
// user's files) went on into the new one. Links are removed as themselves, never followed.
void keep_previous_pack(const Record &previous, const fs::path &old_tree)
{
    const std::set<std::string> files(previous.files.begin(), previous.files.end());
    const std::set<std::string> dirs(previous.dirs.begin(), previous.dirs.end());
    std::error_code ec;
    auto entries = platform::fs_tree::walk(old_tree, ec);
    if (ec) {
        log_line("[vst] 旧版本无法保留: " + platform::path_text(old_tree) + ": " + ec.message());
        return;
    }
    try {
        // The deepest first, so that a folder is looked at once what it held is gone.
        for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
            const auto rel = ownership::relative_below(old_tree, e->path);
            if (!rel)
                continue;
            if (e->is_dir()) {
                if (!dirs.count(*rel) && platform::fs_tree::is_empty_dir(e->path))
                    fs::remove(e->path);
            } else if (!files.count(*rel)) {
                if (e->is_link())
                    platform::fs_tree::remove_link(e->path);
                else
                    platform::fs_tree::remove_path(e->path);
            }
        }
    } catch (const std::exception &e) {
        log_line(std::string("[vst] 旧版本无法保留: ") + e.what());
        return;
    }
    kept_versions::keep(previous, old_tree);
}


ChangeResult install_pack(const std::string &source_path, const std::string &data_name, const std::string &install_path,
                          const ChangeContext &context)
{
    if (const auto bad = VSTManager::data_target_problem(data_name, install_path))
        return failed("[vst] data 安装失败", FailureKind::Refused, *bad);
    ChangeResult result;
    const auto lease = kind_steps::lease_or_failure("[vst] data 安装失败", result);
    if (!lease)
        return result;
    const std::string expanded = VSTManager::expand_install_path(install_path);
    const std::string target_text = without_trailing_separators(expanded);
    const fs::path target = platform::path_from_text(target_text);
    try {
        TargetGuard guard(comparable(target));
        const auto st = fs::symlink_status(target);
        if (fs::is_symlink(st) && fs::is_directory(target))
            throw fs::filesystem_error("the target is a link to a directory", target,
                                       std::make_error_code(std::errc::not_a_directory));
        const auto old = record_at(data_name, target);
        const bool existed = fs::exists(st);
        // Told before anything is unpacked, and looked at again just before the swap.
        if (existed && fs::is_directory(st))
            refuse_if_in_use(data_name, target);
        if (existed && !fs::is_directory(st))
            throw Refusal(VSTManager::not_ours_text(target_text) + " (a file): move it away, then install again");

        // What is in the target and not the old pack's own stays.
        std::vector<std::string> keep;
        if (existed) {
            std::vector<std::string> files, dirs;
            ownership::list_tree(target, files, dirs);
            std::set<std::string> ours;
            if (old)
                ours.insert(old->files.begin(), old->files.end());
            const std::set<std::string> nested = owned_by_others(data_name, target);
            for (const auto &f : files) {
                if (ours.count(f))
                    continue;
                // Files of the user's own in a folder that is not yet this pack's: the pack would
                // claim the user's folder.
                if (!old && !nested.count(f))
                    throw Refusal(VSTManager::not_ours_text(target_text) + " with files of its own ('" + f
                                             + "'): move them away, then install again");
                keep.push_back(f);
            }
        }

        fs::path staged;
        staging::Operation op(target, Kind::Data, data_name);
        if (unpack::is_archive(source_path)) {
            const fs::path extract = op.scratch() / "extract";
            unpack::archive_into(platform::path_from_text(source_path), extract, target.parent_path(), context.space);
            std::vector<fs::path> entries;
            for (const auto &e : fs::directory_iterator(extract))
                entries.push_back(e.path());
            // A single top-level directory gives only its contents (junk that tools add beside it
            // was never unpacked).
            const bool single_dir = entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]));
            staged = single_dir ? entries[0] : extract;
            staging::check_links_stay_inside(staged);
        } else if (fs::is_directory(platform::path_from_text(source_path))) {
            staged = op.scratch() / "content";
            unpack::tree_into(platform::path_from_text(source_path), staged, target.parent_path(), context.space);
            staging::check_links_stay_inside(staged);
        } else {
            return result;
        }
        Record record;
        record.kind = Kind::Data;
        record.name = data_name;
        record.target = target_text;
        record.created_target = !existed || (old && old->created_target);
        record.version = old ? old->version : std::string();
        ownership::list_tree(staged, record.files, record.dirs);
        for (const auto &f : keep)
            if (std::binary_search(record.files.begin(), record.files.end(), f))
                throw Refusal("the pack would replace '" + platform::path_text(target / platform::path_from_text(f))
                                         + "', which it did not install: move it away, then install again");
        op.bring_beside(staged);
        carry_over(target, op.incoming(), keep, context.space);
        op.set_record(record);
        if (existed)
            refuse_if_in_use(data_name, target);
        in_use_as_such(data_name, target, [&] { op.swap_in(nullptr); });
        if (old && context.keep_previous)
            if (const auto previous_tree = op.previous_tree())
                keep_previous_pack(*old, *previous_tree);
    } catch (const std::exception &e) {
        return failed("[vst] data 安装失败", failure_kind_of(e, FailureKind::InstallFailed), e.what());
    }
    log_line("[vst] data 已安装: " + expanded);
    if (!context.version.empty())
        kind_of(Kind::Data).note_installed_version(data_name, context.version);
    return ChangeResult::done();
}

ChangeResult remove_pack(const std::string &data_name, const std::string &install_path, const ChangeContext &context)
{
    if (install_path.empty()) {
        log_line("[vst] data 安装路径为空: " + data_name);
        return ChangeResult::failed(FailureKind::Other, "the catalogue gives no folder for this pack");
    }
    const std::string expanded = VSTManager::expand_install_path(install_path);
    if (const auto bad = VSTManager::data_target_problem(data_name, install_path))
        return failed("[vst] data 卸载失败", FailureKind::Refused, *bad);
    const std::string target_text = without_trailing_separators(expanded);
    const fs::path target = platform::path_from_text(target_text);
    ChangeResult result;
    const auto lease = kind_steps::lease_or_failure("[vst] data 卸载失败", result);
    if (!lease)
        return result;
    std::error_code ec;
    // A dangling link is no installed pack.
    if (!fs::exists(target, ec)) {
        log_line("[vst] data 未安装: " + expanded);
        return ChangeResult::failed(FailureKind::Other, "nothing is installed at '" + expanded + "'");
    }
    std::string refused;
    const auto record = record_at(data_name, target, &refused);
    if (!record && !refused.empty())
        return failed("[vst] data 卸载失败", FailureKind::Refused, refused);
    if (!record)
        return failed("[vst] data 卸载失败", FailureKind::Refused, VSTManager::not_ours_text(target_text) + "; it is left in place");
    if (!target_locks().try_acquire(comparable(target)))
        return failed("[vst] data 卸载失败", FailureKind::Other,
                      "a pack at or inside '" + target_text + "' is being installed; try again when it is done");
    try {
        struct Release
        {
            fs::path t;
            ~Release() { target_locks().release(t); }
        } release{comparable(target)};
        if (fs::is_symlink(fs::symlink_status(target)))
            throw fs::filesystem_error("the target is a link", target, std::make_error_code(std::errc::not_a_directory));
        // Moved aside in one step, the pack's own files deleted there, the rest put back: a quit or
        // a crash in between is finished at the next start.
        Record at_target = *record;
        at_target.target = target_text;
        refuse_if_in_use(data_name, target);
        staging::Removal removal(at_target);
        in_use_as_such(data_name, target, [&] { removal.move_aside(); });
        const std::size_t kept = removal.finish();
        // While the removal's journal entry still stands: a crash before the record is gone is
        // finished at the next start, never left as a record of a pack that is not there.
        const auto erased = ownership::erase(Kind::Data, data_name);
        if (!erased.ok)
            log_line("[vst] 安装记录删除失败: " + erased.error);
        log_line("[vst] data 已卸载: " + expanded);
        if (kept > 0)
            log_line("[vst] data 保留了 " + std::to_string(kept) + " 个不是由安装放入的文件: " + target_text);
        // Nothing to go back to once the pack is gone.
        kept_versions::forget(Kind::Data, data_name);
        if (context.record_versions)
            kind_of(Kind::Data).forget_version(data_name);
    } catch (const std::exception &e) {
        return failed("[vst] data 卸载失败", failure_kind_of(e, FailureKind::Other), e.what());
    }
    return ChangeResult::done();
}

class DataKind final : public ItemKind
{
public:
    Kind id() const override { return Kind::Data; }

    std::optional<std::string> start_problem(const std::string &name, const std::string &install_path) const override
    {
        return VSTManager::data_target_problem(name, install_path);
    }

    bool installed(const std::string &name, const std::string &install_path) const override
    {
        return VSTManager::is_data_installed(name, install_path);
    }

    std::string location(const std::string &, const std::string &install_path) const override
    {
        if (install_path.empty())
            return {};
        // Said in the system's own form: "~/Documents/…" expands to the profile folder with '/' after
        // it, which Windows takes but its users do not write.
        return platform::path_text(platform::path_from_text(VSTManager::expand_install_path(install_path)).make_preferred());
    }

    std::string recorded_version(const std::string &name) const override { return AppConfig::get_data_version(name); }
    platform::Json recorded_versions() const override { return AppConfig::get_data_versions(); }
    void record_version(const std::string &name, const std::string &version) const override
    {
        AppConfig::set_data_version(name, version);
    }
    void forget_version(const std::string &name) const override { AppConfig::remove_data_version(name); }

    ChangeResult install(const std::string &source, const std::string &name, const std::string &install_path,
                         const ChangeContext &context) const override
    {
        return install_pack(source, name, install_path, context);
    }

    ChangeResult remove(const std::string &name, const std::string &install_path, const ChangeContext &context) const override
    {
        return remove_pack(name, install_path, context);
    }

    ChangeResult roll_back(const std::string &data_name, const ChangeContext &context) const override
    {
        return kind_steps::roll_back_kept(*this, data_name, context, [&](const kept_versions::Kept &kept, const ChangeContext &put_back) {
            // Where the pack is now, as its record says: the kept files go back there.
            const auto current = ownership::read(Kind::Data, data_name);
            if (!current)
                return failed("[vst] 回滚失败", FailureKind::Other, "'" + data_name + "' is not installed");
            return install_pack(platform::path_text(kept.tree), data_name, current->target, put_back);
        });
    }
};

} // namespace

const ItemKind &data_kind()
{
    static const DataKind kind;
    return kind;
}

bool VSTManager::install_data(const std::string &source_path, const std::string &data_name, const std::string &install_path)
{
    return data_kind().install(source_path, data_name, install_path).ok;
}

bool VSTManager::uninstall_data(const std::string &data_name, const std::string &install_path)
{
    return data_kind().remove(data_name, install_path, ChangeContext::without_version_records()).ok;
}

bool VSTManager::rollback_data(const std::string &data_name) { return data_kind().roll_back(data_name).ok; }

std::optional<std::string> VSTManager::kept_data_version(const std::string &data_name)
{
    return data_kind().kept_version(data_name);
}

std::size_t staging::delete_owned(const ownership::Record &record, const fs::path &tree)
{
    if (!fs::is_directory(fs::symlink_status(tree)))
        return 0;
    if (record.kind == Kind::Plugin) {
        // A bundle is the program's whole.
        platform::fs_tree::remove_path(tree);
        return 0;
    }
    for (const auto &f : record.files) {
        const auto p = below_without_links(tree, f);
        if (!p)
            continue;
        const auto st = fs::symlink_status(*p);
        if (!fs::exists(st) || fs::is_directory(st))
            continue;
        // A link the pack holds (`Current -> A`) goes as a link, whatever it points to.
        if (fs::is_symlink(st))
            platform::fs_tree::remove_link(*p);
        else
            platform::fs_tree::remove_path(*p);
    }
    // Folders go when nothing is left in them: what the user put there keeps its folder.
    std::vector<std::string> dirs = record.dirs;
    std::sort(dirs.begin(), dirs.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const auto &d : dirs) {
        const auto p = below_without_links(tree, d);
        std::error_code ignore;
        if (p && fs::is_directory(fs::symlink_status(*p)) && platform::fs_tree::is_empty_dir(*p))
            fs::remove(*p, ignore);
    }
    if (record.created_target && platform::fs_tree::is_empty_dir(tree)) {
        fs::remove(tree);
        return 0;
    }
    std::size_t kept = 0;
    std::error_code ignore;
    for (const auto &e : platform::fs_tree::walk(tree, ignore))
        kept += e.is_dir() ? 0 : 1;
    return kept;
}

} // namespace kestrio
