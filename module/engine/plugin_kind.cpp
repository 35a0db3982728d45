// The plug-in kind: bundles installed whole into the VST3 folder, their removal, their rollback,
// and the macOS administrator path.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "module/engine/app_config.h"
#include "module/engine/item_kind_steps.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_admin.h"
#include "module/engine/vst_manager_bundle.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_unpack.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/fs_tree.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/zip_rules.h"

namespace kestrio {

namespace {

// A failure's diagnostic details on standard error. They hold names, paths and archive members from
// outside, made safe for a terminal first.
void diagnose(const std::string &details) { std::cerr << platform::terminal_text(details) << "\n"; }

} // namespace

namespace fs = std::filesystem;
using platform::log_line;
using platform::Os;
namespace fs_tree = platform::fs_tree;
using staging::ends_with;
using staging::exists_here;
using staging::remove_if_present;

using kind_steps::failed;
using kind_steps::failure_kind_of;

namespace {

// Every bundle in an unpacked archive, the same on every machine: the directories named "*.vst3"
// in a walk by levels, each level in name order, never looking into a bundle. Links and macOS's
// "__MACOSX" folder are never looked into.
std::vector<fs::path> bundles_in(const fs::path &dir)
{
    const auto subdirs_of = [](const fs::path &d) {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(d))
            if (e.is_directory() && !e.is_symlink() && !platform::is_archive_junk(e.path().filename()))
                out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<fs::path> found;
    std::vector<fs::path> level = subdirs_of(dir);
    while (!level.empty()) {
        std::vector<fs::path> next;
        for (const auto &d : level) {
            if (ends_with(platform::path_text(d.filename()), ".vst3"))
                found.push_back(d);
            else
                for (auto &s : subdirs_of(d))
                    next.push_back(std::move(s));
        }
        level = std::move(next);
    }
    return found;
}

std::string stem_of(const fs::path &folder);

// The bundle of this item in an unpacked archive: the only one, or, in an archive of several (a
// suite), the one named after the item (ignoring case, spaces and punctuation). None when there is
// no bundle; a refusal naming the bundles found when several could be it or none is.
std::optional<fs::path> find_bundle(const fs::path &dir, const std::string &plugin_name)
{
    const std::vector<fs::path> all = bundles_in(dir);
    if (all.size() <= 1)
        return all.empty() ? std::nullopt : std::optional(all.front());
    std::vector<fs::path> named;
    for (const auto &b : all)
        if (platform::loose_name(stem_of(b)) == platform::loose_name(plugin_name))
            named.push_back(b);
    if (named.size() == 1)
        return named.front();
    std::string listed;
    for (const auto &b : all)
        listed += (listed.empty() ? "'" : ", '") + platform::path_text(b.lexically_relative(dir)) + "'";
    throw Refusal("the archive holds several bundles (" + listed + ") and " + (named.empty() ? "none" : "more than one")
                  + " of them is named '" + plugin_name + "': nothing was installed");
}

std::string stem_of(const fs::path &folder)
{
    const std::string leaf = platform::path_text(folder.filename());
    return ends_with(leaf, ".vst3") ? leaf.substr(0, leaf.size() - 5) : std::string();
}

// The name a staged bundle goes live under, checked as a host of this system opens it; none when
// no host could load it under any name it may take, the installed version then staying as it is.
// Something odd that does not stop a host (a broken moduleinfo.json, a build of another system) is
// logged and kept as the result's note.
std::optional<bundle_check::Naming> name_for_host(const fs::path &bundle, const std::string &plugin_name,
                                                  std::string own_stem, ChangeResult &result)
{
    if (vst_names::name_problem(own_stem, platform::current_os()) || !vst_names::is_valid_plugin_name(own_stem, platform::current_os()))
        own_stem.clear();
    auto naming = bundle_check::choose_name(bundle, plugin_name, own_stem, platform::current_os(), bundle_check::this_machine());
    const auto &verdict = naming.verdict;
    std::string note = verdict.note;
    if (!verdict.build_note.empty())
        note = verdict.build_note + (note.empty() ? "" : "; " + note);
    if (!note.empty()) {
        log_line("[vst] 注意: " + note);
        result.note = note;
    }
    if (!naming.stem.empty())
        return naming;
    result.failure = {FailureKind::WrongSystem, verdict.problem};
    log_line("[vst] 安装失败: " + verdict.problem);
    return std::nullopt;
}

// Hosts that cache their scans by modification time read a bundle that goes live again: a kept or
// copied tree keeps its old times, older than their cache.
void touch_for_hosts(const fs::path &bundle)
{
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    fs::last_write_time(bundle, now, ec);
    const fs::path contents = bundle / "Contents";
    if (!fs::is_directory(fs::symlink_status(contents, ec)))
        return;
    fs::last_write_time(contents, now, ec);
    for (fs::directory_iterator it(contents, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->symlink_status(ec).type() != fs::file_type::directory)
            continue;
        std::error_code inner;
        fs::last_write_time(it->path(), now, inner);
        std::size_t count = 0;
        for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend && ++count <= 256; f.increment(inner))
            if (f->symlink_status(inner).type() == fs::file_type::regular) {
                std::error_code ignore;
                fs::last_write_time(f->path(), now, ignore);
            }
    }
}

ownership::Record bundle_record(const std::string &plugin_name, const std::string &target, const bundle_check::Verdict &verdict)
{
    ownership::Record record;
    record.kind = ownership::Kind::Plugin;
    record.name = plugin_name;
    record.target = target;
    record.loads_here = verdict.loads_here;
    record.build_note = verdict.build_note;
    return record;
}

// Staging, the checks, the swap: true once the bundle is live at `dest_path` (or under the name it
// was built for beside it). Filesystem errors are thrown to the caller.
bool direct_install(const std::string &source_path, const std::string &plugin_name, const std::string &dest_path,
                    const ChangeContext &context, ChangeResult &result)
{
    fs::path dest = platform::path_from_text(dest_path);
    // The item's bundle live now, as its record names it (perhaps under another folder name).
    const std::optional<ownership::Record> previous = ownership::read(ownership::Kind::Plugin, plugin_name);
    std::optional<fs::path> live;
    if (previous && exists_here(platform::path_from_text(previous->target)))
        live = platform::path_from_text(previous->target);
    else if (exists_here(dest))
        live = dest;
    if (live && !VSTManager::owns_bundle(plugin_name, platform::path_text(*live)))
        throw Refusal(VSTManager::not_ours_text(platform::path_text(*live)) + ": move it away, then install again");

    // Told before anything is unpacked, and looked at again just before the swap.
    if (live)
        refuse_if_in_use(plugin_name, *live);
    staging::Operation op(dest, ownership::Kind::Plugin, plugin_name);
    fs::path staged;
    std::string own_stem;
    if (unpack::is_archive(source_path)) {
        const fs::path extract = op.scratch() / "extract";
        unpack::archive_into(platform::path_from_text(source_path), extract, dest.parent_path(), context.space);
        const auto bundle = find_bundle(extract, plugin_name);
        if (!bundle) {
            result.failure = {FailureKind::InstallFailed, "the archive holds no .vst3 bundle"};
            log_line("[vst] 压缩包中未找到 .vst3 文件");
            return false;
        }
        log_line("[vst] 找到 .vst3 目录: " + platform::path_text(*bundle));
        staging::check_links_stay_inside(*bundle);
        staged = *bundle;
        own_stem = stem_of(*bundle);
    } else if (fs::is_directory(platform::path_from_text(source_path))) {
        staged = op.scratch() / "bundle";
        unpack::tree_into(platform::path_from_text(source_path), staged, dest.parent_path(), context.space);
        // A kept version is read back from disk: its links are checked as an archive's are.
        staging::check_links_stay_inside(staged);
        own_stem = !context.folder_hint.empty() ? context.folder_hint : stem_of(platform::path_from_text(source_path));
    } else {
        return false;
    }
    const auto naming = name_for_host(staged, plugin_name, own_stem, result);
    if (!naming)
        return false;
    if (naming->stem != plugin_name) {
        // Hosts open the binary by the folder's name: the bundle keeps the name it was built for.
        dest = dest.parent_path() / platform::path_from_text(naming->stem + ".vst3");
        log_line("[vst] 目标路径改为: " + platform::path_text(dest));
        op.retarget(dest);
    }
    // Whatever is at the place it goes live under is replaced only when it is this item's own.
    if (exists_here(dest) && !VSTManager::owns_bundle(plugin_name, platform::path_text(dest)))
        throw Refusal(VSTManager::not_ours_text(platform::path_text(dest)) + ": move it away, then install again");
    // One bundle of the item live afterwards: the one under another name goes out in the same change.
    const bool renamed = live && live->lexically_normal() != dest.lexically_normal();
    if (renamed)
        op.retire(*live);
    op.bring_beside(staged);
    op.set_record(bundle_record(plugin_name, platform::path_text(dest), naming->verdict));
    refuse_if_in_use(plugin_name, dest);
    if (renamed)
        refuse_if_in_use(plugin_name, *live);
    in_use_as_such(plugin_name, renamed ? *live : dest, [&] { op.swap_in("[vst] 发现已存在安装，删除旧版本"); });
    if (previous && context.keep_previous)
        if (const auto old = op.previous_tree())
            kept_versions::keep(*previous, *old);
    if (exists_here(dest)) {
        touch_for_hosts(dest);
        log_line("[vst] 插件已安装: " + platform::path_text(dest));
        return true;
    }
    log_line("[vst] 安装后验证失败");
    return false;
}

bool install_with_admin(const std::string &source_path, const std::string &plugin_name, const ChangeContext &context,
                        ChangeResult &result)
{
    if (!IS_MAC)
        return false;
    // All administrator installs share one scratch directory: one at a time.
    static std::mutex *one_at_a_time = new std::mutex;
    std::lock_guard lock(*one_at_a_time);
    const fs::path scratch = platform::config_dir() / "tmp_extract";
    bool ok = false;
    try {
        remove_if_present(scratch);
        fs::create_directories(scratch);
        std::optional<fs::path> bundle;
        if (unpack::is_archive(source_path)) {
            unpack::archive_into(platform::path_from_text(source_path), scratch, {}, context.space);
            bundle = find_bundle(scratch, plugin_name);
            if (bundle)
                staging::check_links_stay_inside(*bundle);
        } else if (fs::is_directory(platform::path_from_text(source_path))) {
            bundle = platform::path_from_text(source_path);
        } else {
            std::error_code ec;
            fs::remove_all(scratch, ec);
            return false;
        }
        if (!bundle) {
            log_line("[vst] 压缩包中未找到 .vst3 文件");
        } else if (const auto naming = name_for_host(*bundle, plugin_name,
                                                      !context.folder_hint.empty() ? context.folder_hint : stem_of(*bundle), result)) {
            const std::string named = vst_paths::join(Os::MacOS, "/Library/Audio/Plug-Ins/VST3", {naming->stem + ".vst3"});
            // The item's bundle under another folder name, as its record names it, goes with it.
            const auto previous = ownership::read(ownership::Kind::Plugin, plugin_name);
            const std::string retire = previous && previous->target != named ? previous->target : std::string();
            log_line("[vst] 请求管理员权限安装: " + plugin_name);
            ok = VSTManager::_run_admin_command(vst_admin::install_command(platform::path_text(*bundle), named, retire), 120);
            if (ok) {
                const auto written = ownership::write(bundle_record(plugin_name, named, naming->verdict));
                if (!written.ok)
                    log_line("[vst] 安装记录写入失败: " + written.error);
            }
        }
    } catch (const std::exception &e) {
        log_line(std::string("[vst] 管理员权限安装失败: ") + e.what());
        diagnose("administrator install of '" + plugin_name + "' failed: " + e.what());
        ok = false;
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return ok;
}

class PluginKind final : public ItemKind
{
public:
    ownership::Kind id() const override { return ownership::Kind::Plugin; }

    std::optional<std::string> start_problem(const std::string &name, const std::string &) const override
    {
        if (!vst_names::is_valid_plugin_name(name, platform::current_os()))
            return "invalid plug-in name '" + name + "'";
        return std::nullopt;
    }

    bool installed(const std::string &name, const std::string &) const override
    {
        // The bundle its record names when that is there, else one found by name.
        return VSTManager::plugin_location(name).has_value();
    }

    std::string location(const std::string &name, const std::string &) const override
    {
        return VSTManager::plugin_location(name).value_or(std::string());
    }

    std::string recorded_version(const std::string &name) const override { return AppConfig::get_plugin_version(name); }
    platform::Json recorded_versions() const override { return AppConfig::get_plugin_versions(); }
    void record_version(const std::string &name, const std::string &version) const override
    {
        AppConfig::set_plugin_version(name, version);
    }
    void forget_version(const std::string &name) const override { AppConfig::remove_plugin_version(name); }

    ChangeResult install(const std::string &source_path, const std::string &plugin_name, const std::string &,
                         const ChangeContext &context) const override
    {
        if (const auto bad = start_problem(plugin_name, {}))
            return failed("[vst] 安装失败", FailureKind::Refused, *bad);
        ChangeResult result;
        const auto lease = kind_steps::lease_or_failure("[vst] 安装失败", result);
        if (!lease)
            return result;
        const std::string dir = VSTManager::get_install_dir();
        const std::string dest = vst_paths::join(platform::current_os(), dir, {plugin_name + ".vst3"});
        log_line("[vst] 开始安装: " + plugin_name);
        log_line("[vst] 目标路径: " + dest);
        if (!VSTManager::ensure_vst3_writable()) {
            log_line("[vst] 未获得 VST3 目录写权限，安装失败");
            return ChangeResult::failed(FailureKind::Permission, "the VST3 folder '" + dir + "' cannot be written to");
        }
        bool ok = false;
        try {
            ok = direct_install(source_path, plugin_name, dest, context, result);
        } catch (const fs::filesystem_error &e) {
            // Only macOS asks for an administrator; elsewhere the refusal is the answer, in words.
            if (IS_MAC && fs_tree::is_permission_error(e.code())) {
                ok = install_with_admin(source_path, plugin_name, context, result);
            } else {
                result.failure = {failure_kind_of(e, FailureKind::InstallFailed), e.what()};
                log_line(std::string("[vst] 安装失败: ") + e.what());
                diagnose("install of '" + plugin_name + "' from '" + source_path + "' failed: " + e.what() + " ("
                         + e.code().message() + ")");
            }
        } catch (const std::exception &e) {
            result.failure = {failure_kind_of(e, FailureKind::InstallFailed), e.what()};
            log_line(std::string("[vst] 安装失败: ") + e.what());
            diagnose("install of '" + plugin_name + "' from '" + source_path + "' failed: " + e.what());
        }
        result.ok = ok;
        if (ok) {
            result.failure = {};
            if (!context.version.empty())
                note_installed_version(plugin_name, context.version);
        }
        return result;
    }

    ChangeResult remove(const std::string &plugin_name, const std::string &, const ChangeContext &context) const override
    {
        ChangeResult result;
        const auto lease = kind_steps::lease_or_failure("[vst] 卸载失败", result);
        if (!lease)
            return result;
        // A record that names a place of someone else's stops the removal: no other bundle is taken
        // for the item in its stead either.
        std::string refused;
        if (!ownership::read(ownership::Kind::Plugin, plugin_name, &refused) && !refused.empty())
            return failed("[vst] 卸载失败", FailureKind::Refused, refused);
        const auto found = VSTManager::plugin_location(plugin_name);
        if (!found) {
            log_line("[vst] 插件未安装: " + plugin_name);
            return ChangeResult::failed(FailureKind::Other, "'" + plugin_name + "' is not installed");
        }
        // Only a bundle this program installed is removed; another one of that name is the user's.
        if (!VSTManager::owns_bundle(plugin_name, *found))
            return failed("[vst] 卸载失败", FailureKind::Refused, VSTManager::not_ours_text(*found) + "; it is left in place");
        if (!VSTManager::ensure_vst3_writable()) {
            log_line("[vst] 未获得 VST3 目录写权限，卸载失败");
            return ChangeResult::failed(FailureKind::Permission, "the VST3 folder cannot be written to");
        }
        try {
            // Moved aside in one step first: a quit or a crash during the deletion never leaves a
            // half bundle where hosts look, and the next start finishes it.
            ownership::Record record;
            record.kind = ownership::Kind::Plugin;
            record.name = plugin_name;
            record.target = *found;
            const fs::path bundle = platform::path_from_text(*found);
            refuse_if_in_use(plugin_name, bundle);
            staging::Removal removal(record);
            in_use_as_such(plugin_name, bundle, [&] { removal.move_aside(); });
            removal.finish();
            log_line("[vst] 插件已卸载: " + *found);
            // While the removal's journal entry still stands: a crash before the record is gone is
            // finished at the next start.
            forget(plugin_name, context);
            return ChangeResult::done();
        } catch (const fs::filesystem_error &e) {
            if (!fs_tree::is_permission_error(e.code()))
                return failed("[vst] 卸载失败", failure_kind_of(e, FailureKind::Other), e.what());
            if (!VSTManager::_uninstall_with_admin(plugin_name, *found))
                return ChangeResult::failed(FailureKind::Permission, e.what());
            forget(plugin_name, context);
            return ChangeResult::done();
        } catch (const std::exception &e) {
            return failed("[vst] 卸载失败", failure_kind_of(e, FailureKind::Other), e.what());
        }
    }

    ChangeResult roll_back(const std::string &plugin_name, const ChangeContext &context) const override
    {
        return kind_steps::roll_back_kept(*this, plugin_name, context, [&](const kept_versions::Kept &kept, ChangeContext put_back) {
            // The kept version goes back under the folder name it had.
            put_back.folder_hint = stem_of(platform::path_from_text(kept.target));
            return install(platform::path_text(kept.tree), plugin_name, {}, put_back);
        });
    }

private:
    void forget(const std::string &plugin_name, const ChangeContext &context) const
    {
        const auto erased = ownership::erase(ownership::Kind::Plugin, plugin_name);
        if (!erased.ok)
            log_line("[vst] 安装记录删除失败: " + erased.error);
        // Nothing to go back to once the item is gone.
        kept_versions::forget(ownership::Kind::Plugin, plugin_name);
        if (context.record_versions)
            forget_version(plugin_name);
    }
};

} // namespace

const ItemKind &plugin_kind()
{
    static const PluginKind kind;
    return kind;
}

bool VSTManager::install_plugin(const std::string &source_path, const std::string &plugin_name)
{
    return plugin_kind().install(source_path, plugin_name, {}).ok;
}

bool VSTManager::_direct_install(const std::string &source_path, const std::string &plugin_name, const std::string &dest_path)
{
    ChangeResult ignored;
    return direct_install(source_path, plugin_name, dest_path, {}, ignored);
}

bool VSTManager::_install_with_admin(const std::string &source_path, const std::string &plugin_name)
{
    ChangeResult ignored;
    return install_with_admin(source_path, plugin_name, {}, ignored);
}

bool VSTManager::uninstall_plugin(const std::string &plugin_name)
{
    return plugin_kind().remove(plugin_name, {}, ChangeContext::without_version_records()).ok;
}

bool VSTManager::rollback_plugin(const std::string &plugin_name) { return plugin_kind().roll_back(plugin_name).ok; }

std::optional<std::string> VSTManager::kept_version(const std::string &plugin_name)
{
    return plugin_kind().kept_version(plugin_name);
}

bool VSTManager::owns_bundle(const std::string &plugin_name, const std::string &bundle_path)
{
    return InstallRecords().owns_bundle(plugin_name, bundle_path);
}

std::string VSTManager::not_ours_text(const std::string &path)
{
    return "'" + path + "' is already there and was not installed by Kestrio Studio";
}

bool VSTManager::_uninstall_with_admin(const std::string &plugin_name, const std::string &plugin_path)
{
    if (!IS_MAC)
        return false;
    log_line("[vst] 请求管理员权限卸载: " + plugin_name);
    return _run_admin_command(vst_admin::remove_command(plugin_path), 60);
}

bool VSTManager::ensure_vst3_writable()
{
    const std::string dir =
        vst_paths::install_dir(platform::current_os(), platform::path_text(platform::home_dir()), process_env());
    if (fs_tree::may_write(platform::path_from_text(dir)))
        return true;
    if (!IS_MAC)
        return false;
    log_line("[vst] VST3 目录不可写，请求一次性授权（之后无需再授权）...");
    return _run_admin_command(vst_admin::folder_fix_command(dir, platform::env("USER")), 60);
}

bool VSTManager::_run_admin_command(const std::string &shell_command, int timeout)
{
    if (!IS_MAC)
        return false;
    const auto result = platform::run_process("osascript", {"-e", vst_admin::applescript_statement(shell_command)},
                                              std::chrono::seconds(timeout));
    std::vector<std::string> lines;
    const bool ok = vst_admin::interpret(result, timeout, lines);
    for (const auto &l : lines)
        log_line(l);
    if (!result.started)
        diagnose("osascript could not be run: " + result.error);
    return ok;
}

} // namespace kestrio
