#include "module/engine/item_kind.h"

#include "module/engine/item_kind_steps.h"
#include "module/engine/vst_manager.h"
#include "platform/disk_space.h"
#include "platform/fs_tree.h"
#include "platform/log.h"
#include "platform/zip_rules.h"

namespace kestrio {

namespace fs = std::filesystem;
namespace fs_tree = platform::fs_tree;
using platform::log_line;

// One file per kind.
const ItemKind &plugin_kind();
const ItemKind &data_kind();

const ItemKind &kind_of(ownership::Kind kind)
{
    switch (kind) {
    case ownership::Kind::Plugin: return plugin_kind();
    case ownership::Kind::Data: return data_kind();
    }
    return plugin_kind();
}

// A kept version is offered only when it differs from what is installed now (another process may
// have put that very version back, or installed it again).
std::optional<std::string> ItemKind::kept_version(const std::string &name) const
{
    if (const auto kept = kept_versions::find(id(), name))
        if (kept->version.empty() || kept->version != recorded_version(name))
            return kept->version;
    return std::nullopt;
}

void ItemKind::note_installed_version(const std::string &name, const std::string &version) const
{
    record_version(name, version);
    ownership::set_version(id(), name, version);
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

namespace kind_steps {

std::optional<writer::Lease> lease_or_failure(const std::string &failed_line, ChangeResult &result)
{
    std::string lock_error;
    auto lease = writer::take({}, {}, &lock_error);
    if (!lease)
        result = failed(failed_line, FailureKind::Other, lock_error);
    return lease;
}

ChangeResult failed(const std::string &failed_line, FailureKind kind, const std::string &text)
{
    log_line(failed_line + ": " + text);
    return ChangeResult::failed(kind, text);
}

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

ChangeResult roll_back_kept(const ItemKind &kind, const std::string &name, const ChangeContext &context,
                            const std::function<ChangeResult(const kept_versions::Kept &, const ChangeContext &)> &put_back)
{
    ChangeResult result;
    const auto lease = lease_or_failure("[vst] 回滚失败", result);
    if (!lease)
        return result;
    const auto kept = kept_versions::find(kind.id(), name);
    if (!kept)
        return failed("[vst] 回滚失败", FailureKind::Other, "no earlier version of '" + name + "' is kept");
    // A kept entry is outside input too: it is put back only for an item this program installed
    // (its trusted record), and only through the checks of an install (its links among them).
    std::string refused;
    if (!ownership::read(kind.id(), name, &refused)) {
        const std::string why = !refused.empty() ? refused
                                                 : "'" + name + "' is not installed by Kestrio Studio; the kept copy is not put back";
        return failed("[vst] 回滚失败", FailureKind::Refused, why);
    }
    log_line("[vst] 回滚到旧版本: " + name + (kept->version.empty() ? "" : " v" + kept->version));
    // One claim on the disk budget for the whole put-back: the copy from the kept folder and, on
    // another file system, the copy beside the target.
    platform::SpaceClaim own;
    ChangeContext install_context;
    install_context.space = context.space ? context.space : &own;
    install_context.keep_previous = false;
    result = put_back(*kept, install_context);
    if (!result)
        return result;
    if (!kept->version.empty())
        kind.note_installed_version(name, kept->version);
    kept_versions::forget(kind.id(), name);
    log_line("[vst] 已回滚: " + name + (kept->version.empty() ? "" : " v" + kept->version));
    return result;
}

} // namespace kind_steps

} // namespace kestrio
