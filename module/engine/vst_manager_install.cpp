// Plug-in bundles: install, removal, and the macOS administrator path.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "module/engine/app_config.h"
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
#include "platform/zip_rules.h"

namespace kestrio {

namespace fs = std::filesystem;
using platform::log_line;
using platform::Os;
namespace fs_tree = platform::fs_tree;
using staging::ends_with;
using staging::exists_here;
using staging::remove_if_present;

void note_failure(FailureKind kind, const std::string &text);

namespace {

// The bundle in an unpacked archive, the same on every machine: the one named after the item first,
// else the first directory named "*.vst3" in a walk by levels, each level in name order. Links and
// macOS's "__MACOSX" folder are never looked into.
std::optional<fs::path> find_bundle(const fs::path &dir, const std::string &plugin_name)
{
    const auto subdirs_of = [](const fs::path &d) {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(d))
            if (e.is_directory() && !e.is_symlink() && !platform::is_archive_junk(e.path().filename()))
                out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string named = plugin_name + ".vst3";
    for (const bool by_name : {true, false}) {
        std::vector<fs::path> level = subdirs_of(dir);
        while (!level.empty()) {
            for (const auto &d : level) {
                const std::string leaf = platform::path_text(d.filename());
                if (by_name ? leaf == named : ends_with(leaf, ".vst3"))
                    return d;
            }
            std::vector<fs::path> next;
            for (const auto &d : level)
                if (!ends_with(platform::path_text(d.filename()), ".vst3"))
                    for (auto &s : subdirs_of(d))
                        next.push_back(std::move(s));
            level = std::move(next);
        }
    }
    return std::nullopt;
}

void forget_plugin(const std::string &plugin_name)
{
    const auto erased = ownership::erase(ownership::Kind::Plugin, plugin_name);
    if (!erased.ok)
        log_line("[vst] 安装记录删除失败: " + erased.error);
    // Nothing to go back to once the item is gone.
    kept_versions::forget(ownership::Kind::Plugin, plugin_name);
}

// An update keeps the version it replaces, except the install that a rollback itself makes.
thread_local bool keep_previous_here = true;

// Resets the flag however the rollback's install ends.
struct NotKeeping
{
    NotKeeping() { keep_previous_here = false; }
    ~NotKeeping() { keep_previous_here = true; }
};

thread_local Failure last_failure_here;
thread_local std::string last_note_here;

void note_install_note(const std::string &text) { last_note_here = text; }

// The folder name a rollback's kept tree had, tried after the catalogue's name as an archive's own
// folder name is.
thread_local std::string folder_hint_here;

struct FolderHint
{
    explicit FolderHint(std::string stem) { folder_hint_here = std::move(stem); }
    ~FolderHint() { folder_hint_here.clear(); }
};

std::string stem_of(const fs::path &folder)
{
    const std::string leaf = platform::path_text(folder.filename());
    return ends_with(leaf, ".vst3") ? leaf.substr(0, leaf.size() - 5) : std::string();
}

// The name a staged bundle goes live under, checked as a host of this system opens it; none when
// no host could load it under any name it may take, the installed version then staying as it is.
// Something odd that does not stop a host (a broken moduleinfo.json, a build of another system) is
// logged and kept as a note.
std::optional<bundle_check::Naming> name_for_host(const fs::path &bundle, const std::string &plugin_name,
                                                  std::string own_stem)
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
        note_install_note(note);
    }
    if (!naming.stem.empty())
        return naming;
    note_failure(FailureKind::WrongSystem, verdict.problem);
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

} // namespace

// An update keeps the version it replaces (false only inside a rollback's own install).
bool keeping_previous_versions() { return keep_previous_here; }

std::string VSTManager::last_install_failure() { return last_failure_here.text; }
Failure VSTManager::last_failure() { return last_failure_here; }
std::string VSTManager::last_install_note() { return last_note_here; }

void note_failure(FailureKind kind, const std::string &text) { last_failure_here = {kind, text}; }

// The installation lock for one change; none, with the failure noted and logged, when it cannot be taken.
std::optional<writer::Lease> lease_or_failure(const std::string &failed)
{
    std::string lock_error;
    auto lease = writer::take({}, {}, &lock_error);
    if (!lease) {
        note_failure(FailureKind::Other, lock_error);
        log_line(failed + ": " + lock_error);
    }
    return lease;
}

std::string in_use_text(const std::string &name)
{
    return name + " is in use by another program (close your audio software and try again)";
}

void refuse_if_in_use(const std::string &name, const fs::path &installed)
{
    if (const auto held = fs_tree::first_file_in_use(installed)) {
        log_line("[vst] 文件被其他程序占用: " + platform::path_text(*held));
        throw InUse(in_use_text(name));
    }
}

void in_use_as_such(const std::string &name, const fs::path &installed, const std::function<void()> &step)
{
    try {
        step();
    } catch (const fs::filesystem_error &e) {
        // Windows refuses to move a folder that holds an open file: a sharing violation, or for a
        // loaded program only "access denied", which a look at the files then tells apart from a
        // folder the user may not change.
        if (fs_tree::is_in_use_error(e.code()))
            throw InUse(in_use_text(name));
        if (fs_tree::is_permission_error(e.code()))
            refuse_if_in_use(name, installed);
        throw;
    }
}

// The kind of an exception that ended an install or a removal.
FailureKind failure_kind_of(const std::exception &e, FailureKind otherwise)
{
    if (dynamic_cast<const Refusal *>(&e))
        return FailureKind::Refused;
    if (dynamic_cast<const InUse *>(&e))
        return FailureKind::InUse;
    if (dynamic_cast<const platform::NoSpace *>(&e))
        return FailureKind::NoSpace;
    if (const auto *ae = dynamic_cast<const platform::ArchiveError *>(&e)) {
        switch (ae->problem()) {
        case platform::ArchiveError::Problem::Damaged: return FailureKind::Damaged;
        case platform::ArchiveError::Problem::Unsupported: return FailureKind::Unsupported;
        case platform::ArchiveError::Problem::Unsafe: return FailureKind::Refused;
        case platform::ArchiveError::Problem::CannotLink: return FailureKind::Permission;
        }
    }
    if (const auto *fe = dynamic_cast<const fs::filesystem_error *>(&e)) {
        if (fs_tree::is_permission_error(fe->code()))
            return FailureKind::Permission;
        if (fe->code() == std::errc::no_space_on_device)
            return FailureKind::NoSpace;
    }
    return otherwise;
}

bool VSTManager::install_plugin(const std::string &source_path, const std::string &plugin_name)
{
    last_failure_here = {};
    last_note_here.clear();
    if (!vst_names::is_valid_plugin_name(plugin_name, platform::current_os())) {
        note_failure(FailureKind::Refused, "invalid plug-in name '" + plugin_name + "'");
        log_line("[vst] 安装失败: invalid plug-in name '" + plugin_name + "'");
        return false;
    }
    const auto lease = lease_or_failure("[vst] 安装失败");
    if (!lease)
        return false;
    const std::string dir = get_install_dir();
    const std::string dest = vst_paths::join(platform::current_os(), dir, {plugin_name + ".vst3"});
    log_line("[vst] 开始安装: " + plugin_name);
    log_line("[vst] 目标路径: " + dest);
    if (!ensure_vst3_writable()) {
        note_failure(FailureKind::Permission, "the VST3 folder '" + dir + "' cannot be written to");
        log_line("[vst] 未获得 VST3 目录写权限，安装失败");
        return false;
    }
    try {
        return _direct_install(source_path, plugin_name, dest);
    } catch (const fs::filesystem_error &e) {
        // Only macOS asks for an administrator; elsewhere the refusal is the answer, in words.
        if (IS_MAC && fs_tree::is_permission_error(e.code()))
            return _install_with_admin(source_path, plugin_name);
        note_failure(failure_kind_of(e, FailureKind::InstallFailed), e.what());
        log_line(std::string("[vst] 安装失败: ") + e.what());
        std::cerr << "install of '" << plugin_name << "' from '" << source_path << "' failed: " << e.what()
                  << " (" << e.code().message() << ")\n";
        return false;
    } catch (const std::exception &e) {
        note_failure(failure_kind_of(e, FailureKind::InstallFailed), e.what());
        log_line(std::string("[vst] 安装失败: ") + e.what());
        std::cerr << "install of '" << plugin_name << "' from '" << source_path << "' failed: " << e.what() << "\n";
        return false;
    }
}

bool VSTManager::_direct_install(const std::string &source_path, const std::string &plugin_name,
                                 const std::string &dest_path)
{
    fs::path dest = platform::path_from_text(dest_path);
    // The item's bundle live now, as its record names it (perhaps under another folder name).
    const std::optional<ownership::Record> previous = ownership::read(ownership::Kind::Plugin, plugin_name);
    std::optional<fs::path> live;
    if (previous && exists_here(platform::path_from_text(previous->target)))
        live = platform::path_from_text(previous->target);
    else if (exists_here(dest))
        live = dest;
    if (live && !owns_bundle(plugin_name, platform::path_text(*live)))
        throw Refusal(not_ours_text(platform::path_text(*live)) + ": move it away, then install again");

    // Told before anything is unpacked, and looked at again just before the swap.
    if (live)
        refuse_if_in_use(plugin_name, *live);
    staging::Operation op(dest, ownership::Kind::Plugin, plugin_name);
    fs::path staged;
    std::string own_stem;
    if (unpack::is_archive(source_path)) {
        const fs::path extract = op.scratch() / "extract";
        unpack::archive_into(platform::path_from_text(source_path), extract, dest.parent_path());
        const auto bundle = find_bundle(extract, plugin_name);
        if (!bundle) {
            note_failure(FailureKind::InstallFailed, "the archive holds no .vst3 bundle");
            log_line("[vst] 压缩包中未找到 .vst3 文件");
            return false;
        }
        log_line("[vst] 找到 .vst3 目录: " + platform::path_text(*bundle));
        staging::check_links_stay_inside(*bundle);
        staged = *bundle;
        own_stem = stem_of(*bundle);
    } else if (fs::is_directory(platform::path_from_text(source_path))) {
        staged = op.scratch() / "bundle";
        unpack::tree_into(platform::path_from_text(source_path), staged, dest.parent_path());
        // A kept version is read back from disk: its links are checked as an archive's are.
        staging::check_links_stay_inside(staged);
        own_stem = !folder_hint_here.empty() ? folder_hint_here : stem_of(platform::path_from_text(source_path));
    } else {
        return false;
    }
    const auto naming = name_for_host(staged, plugin_name, own_stem);
    if (!naming)
        return false;
    if (naming->stem != plugin_name) {
        // Hosts open the binary by the folder's name: the bundle keeps the name it was built for.
        dest = dest.parent_path() / platform::path_from_text(naming->stem + ".vst3");
        log_line("[vst] 目标路径改为: " + platform::path_text(dest));
        op.retarget(dest);
    }
    // Whatever is at the place it goes live under is replaced only when it is this item's own.
    if (exists_here(dest) && !owns_bundle(plugin_name, platform::path_text(dest)))
        throw Refusal(not_ours_text(platform::path_text(dest)) + ": move it away, then install again");
    // One bundle of the item live afterwards: the one under another name goes out in the same change.
    const bool renamed = live && live->lexically_normal() != dest.lexically_normal();
    if (renamed)
        op.retire(*live);
    op.bring_beside(staged);
    ownership::Record record;
    record.kind = ownership::Kind::Plugin;
    record.name = plugin_name;
    record.target = platform::path_text(dest);
    record.loads_here = naming->verdict.loads_here;
    record.build_note = naming->verdict.build_note;
    op.set_record(record);
    refuse_if_in_use(plugin_name, dest);
    if (renamed)
        refuse_if_in_use(plugin_name, *live);
    in_use_as_such(plugin_name, renamed ? *live : dest, [&] { op.swap_in("[vst] 发现已存在安装，删除旧版本"); });
    if (previous && keep_previous_here)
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

// A kept version is offered only when it differs from what is installed now (another process may
// have put that very version back, or installed it again).
std::optional<std::string> VSTManager::kept_version(const std::string &plugin_name)
{
    if (const auto kept = kept_versions::find(ownership::Kind::Plugin, plugin_name))
        if (kept->version.empty() || kept->version != AppConfig::get_plugin_version(plugin_name))
            return kept->version;
    return std::nullopt;
}

std::optional<std::string> VSTManager::kept_data_version(const std::string &data_name)
{
    if (const auto kept = kept_versions::find(ownership::Kind::Data, data_name))
        if (kept->version.empty() || kept->version != AppConfig::get_data_version(data_name))
            return kept->version;
    return std::nullopt;
}

bool roll_back_kept(ownership::Kind kind, const std::string &name,
                    const std::function<bool(const kept_versions::Kept &)> &put_back)
{
    last_failure_here = {};
    const auto lease = lease_or_failure("[vst] 回滚失败");
    if (!lease)
        return false;
    const auto kept = kept_versions::find(kind, name);
    if (!kept) {
        note_failure(FailureKind::Other, "no earlier version of '" + name + "' is kept");
        log_line("[vst] 回滚失败: no earlier version of '" + name + "' is kept");
        return false;
    }
    // A kept entry is outside input too: it is put back only for an item this program installed
    // (its trusted record), and only through the checks of an install (its links among them).
    std::string refused;
    if (!ownership::read(kind, name, &refused)) {
        const std::string why = !refused.empty() ? refused
                                                 : "'" + name + "' is not installed by Kestrio Studio; the kept copy is not put back";
        note_failure(FailureKind::Refused, why);
        log_line("[vst] 回滚失败: " + why);
        return false;
    }
    log_line("[vst] 回滚到旧版本: " + name + (kept->version.empty() ? "" : " v" + kept->version));
    bool ok = false;
    {
        const NotKeeping not_keeping;
        // One claim on the disk budget for the whole put-back: the copy from the kept folder and,
        // on another file system, the copy beside the target.
        platform::SpaceClaim claim;
        const platform::SpaceClaim::Scope scope(&claim);
        ok = put_back(*kept);
    }
    if (!ok)
        return false;
    if (!kept->version.empty()) {
        if (kind == ownership::Kind::Plugin)
            AppConfig::set_plugin_version(name, kept->version);
        else
            AppConfig::set_data_version(name, kept->version);
        ownership::set_version(kind, name, kept->version);
    }
    kept_versions::forget(kind, name);
    log_line("[vst] 已回滚: " + name + (kept->version.empty() ? "" : " v" + kept->version));
    return true;
}

bool VSTManager::rollback_plugin(const std::string &plugin_name)
{
    return roll_back_kept(ownership::Kind::Plugin, plugin_name, [&](const kept_versions::Kept &kept) {
        // The kept version goes back under the folder name it had.
        const FolderHint hint(stem_of(platform::path_from_text(kept.target)));
        return install_plugin(platform::path_text(kept.tree), plugin_name);
    });
}

bool VSTManager::owns_bundle(const std::string &plugin_name, const std::string &bundle_path)
{
    return InstallRecords().owns_bundle(plugin_name, bundle_path);
}

std::string VSTManager::not_ours_text(const std::string &path)
{
    return "'" + path + "' is already there and was not installed by Kestrio Studio";
}

bool VSTManager::_install_with_admin(const std::string &source_path, const std::string &plugin_name)
{
    if (!IS_MAC)
        return false;
    // All administrator installs share one scratch directory: one at a time.
    static std::mutex *one_at_a_time = new std::mutex;
    std::lock_guard lock(*one_at_a_time);
    const fs::path scratch = platform::config_dir() / "tmp_extract";
    bool result = false;
    try {
        remove_if_present(scratch);
        fs::create_directories(scratch);
        std::optional<fs::path> bundle;
        if (unpack::is_archive(source_path)) {
            unpack::archive_into(platform::path_from_text(source_path), scratch);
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
                                                      !folder_hint_here.empty() ? folder_hint_here : stem_of(*bundle))) {
            const std::string named = vst_paths::join(Os::MacOS, "/Library/Audio/Plug-Ins/VST3", {naming->stem + ".vst3"});
            // The item's bundle under another folder name, as its record names it, goes with it.
            const auto previous = ownership::read(ownership::Kind::Plugin, plugin_name);
            const std::string retire = previous && previous->target != named ? previous->target : std::string();
            log_line("[vst] 请求管理员权限安装: " + plugin_name);
            result = _run_admin_command(vst_admin::install_command(platform::path_text(*bundle), named, retire), 120);
            if (result) {
                ownership::Record record;
                record.kind = ownership::Kind::Plugin;
                record.name = plugin_name;
                record.target = named;
                record.loads_here = naming->verdict.loads_here;
                record.build_note = naming->verdict.build_note;
                const auto written = ownership::write(record);
                if (!written.ok)
                    log_line("[vst] 安装记录写入失败: " + written.error);
            }
        }
    } catch (const std::exception &e) {
        log_line(std::string("[vst] 管理员权限安装失败: ") + e.what());
        std::cerr << "administrator install of '" << plugin_name << "' failed: " << e.what() << "\n";
        result = false;
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return result;
}

bool VSTManager::uninstall_plugin(const std::string &plugin_name)
{
    last_failure_here = {};
    const auto lease = lease_or_failure("[vst] 卸载失败");
    if (!lease)
        return false;
    // A record that names a place of someone else's stops the removal: no other bundle is taken
    // for the item in its stead either.
    std::string refused;
    if (!ownership::read(ownership::Kind::Plugin, plugin_name, &refused) && !refused.empty()) {
        note_failure(FailureKind::Refused, refused);
        log_line("[vst] 卸载失败: " + refused);
        return false;
    }
    const auto found = plugin_location(plugin_name);
    if (!found) {
        note_failure(FailureKind::Other, "'" + plugin_name + "' is not installed");
        log_line("[vst] 插件未安装: " + plugin_name);
        return false;
    }
    // Only a bundle this program installed is removed; another one of that name is the user's.
    if (!owns_bundle(plugin_name, *found)) {
        note_failure(FailureKind::Refused, not_ours_text(*found) + "; it is left in place");
        log_line("[vst] 卸载失败: " + not_ours_text(*found) + "; it is left in place");
        return false;
    }
    if (!ensure_vst3_writable()) {
        note_failure(FailureKind::Permission, "the VST3 folder cannot be written to");
        log_line("[vst] 未获得 VST3 目录写权限，卸载失败");
        return false;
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
        forget_plugin(plugin_name);
        return true;
    } catch (const fs::filesystem_error &e) {
        if (fs_tree::is_permission_error(e.code())) {
            const bool removed = _uninstall_with_admin(plugin_name, *found);
            if (removed)
                forget_plugin(plugin_name);
            else
                note_failure(FailureKind::Permission, e.what());
            return removed;
        }
        note_failure(failure_kind_of(e, FailureKind::Other), e.what());
        log_line(std::string("[vst] 卸载失败: ") + e.what());
        return false;
    } catch (const std::exception &e) {
        note_failure(failure_kind_of(e, FailureKind::Other), e.what());
        log_line(std::string("[vst] 卸载失败: ") + e.what());
        return false;
    }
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
#ifdef _WIN32
    const bool writable = ::_waccess(platform::path_from_text(dir).c_str(), 2) == 0;
#else
    const bool writable = ::access(dir.c_str(), W_OK) == 0;
#endif
    if (writable)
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
        std::cerr << "osascript could not be run: " << result.error << "\n";
    return ok;
}

} // namespace kestrio
