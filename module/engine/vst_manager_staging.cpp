#include "module/engine/vst_manager_staging.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <random>

#include "module/engine/app_config.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_download_partials.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/digest.h"
#include "platform/disk_space.h"
#include "platform/fs_tree.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/zip_rules.h"

namespace kestrio::staging {

namespace fs = std::filesystem;
using platform::Json;
using platform::log_line;

namespace {

std::atomic<StepHook> step_hook{nullptr};

void step(const char *name)
{
    if (const StepHook hook = step_hook.load())
        hook(name);
}

constexpr std::size_t ID_LENGTH = 16;
// A journal entry is a few paths and a record; anything much larger is not one of ours.
constexpr std::uintmax_t MAX_ENTRY_BYTES = 4u << 20;
constexpr const char *INCOMING_PREFIX = ".kestrio-incoming-";
constexpr const char *OUTGOING_PREFIX = ".kestrio-outgoing-";
constexpr const char *RETIRED_PREFIX = ".kestrio-retired-";

std::string new_id()
{
    std::string id = platform::random_hex(ID_LENGTH / 2);
    if (id.size() == ID_LENGTH)
        return id;
    std::random_device random;
    std::mt19937_64 gen((static_cast<unsigned long long>(random()) << 32) ^ random());
    static const char *digits = "0123456789abcdef";
    id.clear();
    auto n = gen();
    for (std::size_t i = 0; i < ID_LENGTH; ++i, n >>= 4)
        id += digits[n & 15];
    return id;
}

bool is_id(const std::string &text)
{
    return text.size() == ID_LENGTH && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Which tree a path names, so that a restart can tell whether the swap had happened.
std::string identity_of(const fs::path &p) { return platform::fs_tree::identity_of(p); }

// A real folder, or a file or link removed as itself: a link is never followed.
void remove_tree(const fs::path &p)
{
    if (!exists_here(p))
        return;
    if (fs::is_directory(fs::symlink_status(p)))
        platform::fs_tree::remove_path(p);
    else
        fs::remove(p);
}

// Removes each path; false (logged) when one of them stays.
bool remove_all_of(const std::vector<fs::path> &paths)
{
    bool all = true;
    for (const auto &p : paths) {
        try {
            remove_tree(p);
        } catch (const std::exception &e) {
            log_line(std::string("[vst] 无法清除安装遗留: ") + e.what());
            all = false;
        }
    }
    return all;
}

// Two paths swapped in one step where the system can; false where it cannot.
bool exchange(const fs::path &a, const fs::path &b) { return platform::fs_tree::exchange(a, b); }

void write_record(const ownership::Record &record)
{
    const auto written = ownership::write(record);
    if (!written.ok)
        log_line("[vst] 安装记录写入失败: " + written.error);
}

const char *kind_text(ownership::Kind kind) { return ownership::kind_word(kind); }

// The key that signs journal entries: an entry the program did not write (edited by hand, garbled,
// or copied from elsewhere) fails its check and is never acted on.
fs::path key_file() { return platform::config_dir() / "journal.key"; }

std::optional<std::string> read_key()
{
    const fs::path file = key_file();
    if (!platform::is_regular_or_absent(file))
        return std::nullopt;
    std::error_code ec;
    if (!fs::exists(file, ec) || fs::file_size(file, ec) > 256 || ec)
        return std::nullopt;
    const auto text = platform::read_file(file);
    if (!text.ok || text.bytes.size() != 64 || text.bytes.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    return text.bytes;
}

// The key, made at the first install (under the installation lock, so by one process at a time).
std::string key_for_writing()
{
    if (auto key = read_key())
        return *key;
    const fs::path file = key_file();
    if (!platform::is_regular_or_absent(file)) {
        // Something else in the key's place (a FIFO, a folder) is kept aside, never read nor deleted;
        // entries signed with the old key are then left alone, as any entry that fails its check.
        fs::path aside = file;
        aside += ".unreadable-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
        std::error_code ec;
        fs::rename(file, aside, ec);
        if (ec)
            throw std::runtime_error("cannot sign the install journal: '" + platform::path_text(file)
                                     + "' is not a regular file: move it away, then try again");
        log_line("[vst] 日志签名密钥无法读取，已另存为: " + platform::path_text(aside));
    }
    const std::string key = platform::random_hex(32);
    if (key.size() != 64)
        throw std::runtime_error("cannot sign the install journal: no random numbers");
    if (const auto made = platform::make_dirs(file.parent_path()); !made.ok)
        throw std::runtime_error("cannot sign the install journal: " + made.error);
    const auto written = platform::write_file_atomic(file, key);
    if (!written.ok)
        throw std::runtime_error("cannot sign the install journal: " + written.error);
    std::error_code ec;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    return key;
}

} // namespace

std::string seal(const std::string &text) { return platform::hmac_sha256_hex(key_for_writing(), text); }

bool sealed_by_us(const std::string &text, const std::string &mac)
{
    const auto key = read_key();
    return key && !mac.empty() && platform::hmac_sha256_hex(*key, text) == mac;
}

namespace {

void write_signed(const fs::path &file, Json j)
{
    if (const auto bad = state_dir_problem(journal_root()))
        throw std::runtime_error(*bad);
    const std::string key = key_for_writing();
    j.erase("mac");
    j["mac"] = platform::hmac_sha256_hex(key, platform::dump_one_line(j));
    if (const auto made = platform::make_dirs(file.parent_path()); !made.ok)
        throw std::runtime_error("cannot write the install journal: " + made.error);
    const auto written = platform::write_file_atomic(file, platform::dump_pretty(j));
    if (!written.ok)
        throw std::runtime_error("cannot write the install journal: " + written.error);
}

void remove_entry(const fs::path &file)
{
    std::error_code ignore;
    fs::remove(file, ignore);
}

// Forgets an item whose removal a crash cut short: its ownership record (when it names that place)
// and its version, so that nothing later takes another tree there for the program's.
void forget(ownership::Kind kind, const std::string &name, const fs::path &dest)
{
    if (const auto r = ownership::read(kind, name);
        r && platform::path_from_text(r->target).lexically_normal() == dest.lexically_normal()) {
        const auto erased = ownership::erase(kind, name);
        if (!erased.ok)
            log_line("[vst] 安装记录删除失败: " + erased.error);
    }
    if (kind == ownership::Kind::Plugin)
        AppConfig::remove_plugin_version(name);
    else
        AppConfig::remove_data_version(name);
}

struct Entry
{
    std::string op;
    std::string id;
    ownership::Kind kind = ownership::Kind::Plugin;
    std::string name;
    fs::path dest;
    std::string identity;
    std::string stage;
    std::optional<ownership::Record> record;
    // An install under another name: the bundle it takes out of use.
    std::optional<fs::path> retire;
};

// The entry, when the program wrote it for a place of its own; otherwise why not.
std::optional<Entry> trusted_entry(const fs::path &file, const std::string &id, std::string &why)
{
    std::error_code ec;
    if (fs::file_size(file, ec) > MAX_ENTRY_BYTES || ec) {
        why = "too large or unreadable";
        return std::nullopt;
    }
    const auto text = platform::read_file(file);
    if (!text.ok) {
        why = text.error;
        return std::nullopt;
    }
    const auto parsed = platform::parse_json(text.bytes);
    if (!parsed.ok() || !parsed.value.is_object()) {
        why = "not a journal entry";
        return std::nullopt;
    }
    Json j = parsed.value;
    const auto key = read_key();
    const auto mac = j.find("mac");
    if (!key || mac == j.end() || !mac->is_string()) {
        why = "not signed by this program";
        return std::nullopt;
    }
    const std::string given = mac->get<std::string>();
    j.erase("mac");
    if (given != platform::hmac_sha256_hex(*key, platform::dump_one_line(j))) {
        why = "its signature does not match (changed after it was written)";
        return std::nullopt;
    }
    Entry e;
    try {
        e.op = j.at("op").get<std::string>();
        e.id = j.at("id").get<std::string>();
        const auto kind = ownership::kind_from_word(j.at("kind").get<std::string>());
        e.name = j.at("name").get<std::string>();
        e.dest = platform::path_from_text(j.at("dest").get<std::string>());
        e.identity = j.value("identity", std::string());
        e.stage = j.value("stage", std::string());
        if (!kind)
            throw std::runtime_error("kind");
        e.kind = *kind;
        if (j.contains("retire") && !j["retire"].is_null())
            e.retire = platform::path_from_text(j["retire"].get<std::string>());
        if (j.contains("record") && !j["record"].is_null()) {
            e.record = ownership::from_json(j["record"]);
            if (!e.record)
                throw std::runtime_error("record");
        }
    } catch (const std::exception &) {
        why = "a member is missing or of the wrong type";
        return std::nullopt;
    }
    if (e.id != id || (e.op != "install" && e.op != "remove")) {
        why = "its id or operation does not match";
        return std::nullopt;
    }
    for (const auto &place : {std::optional<fs::path>(e.dest), e.retire})
        if (place && !is_own_place(e.kind, e.name, *place)) {
            why = "it names '" + platform::path_text(*place) + "', which is not a place the program installs to";
            return std::nullopt;
        }
    if (e.retire && (e.op != "install" || e.kind != ownership::Kind::Plugin)) {
        why = "only a plug-in's install takes another bundle out of use";
        return std::nullopt;
    }
    if (e.record && (e.record->kind != e.kind || e.record->name != e.name
                     || platform::path_from_text(e.record->target).lexically_normal() != e.dest.lexically_normal())) {
        why = "its record names another item or place";
        return std::nullopt;
    }
    if (e.op == "remove" && !e.record) {
        why = "a removal without the record of what it removes";
        return std::nullopt;
    }
    return e;
}

// A path of the program's own form beside `dest`: a real folder (or a file) there, never a link.
bool is_real(const fs::path &p)
{
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return fs::is_directory(st) || fs::is_regular_file(st);
}

void recover_install(const Entry &e)
{
    const fs::path parent = e.dest.parent_path();
    const fs::path incoming = parent / (INCOMING_PREFIX + e.id);
    const fs::path outgoing = parent / (OUTGOING_PREFIX + e.id);
    // Killed between the two renames of a swap: the old tree goes back.
    if (!exists_here(e.dest) && is_real(outgoing))
        fs::rename(outgoing, e.dest);
    const bool new_in = !e.identity.empty() && identity_of(e.dest) == e.identity;
    // An install under a new name that did not get in: the bundle it took out goes back.
    std::optional<fs::path> retired;
    if (e.retire) {
        retired = e.retire->parent_path() / (RETIRED_PREFIX + e.id);
        if (!new_in && is_real(*retired) && !exists_here(*e.retire))
            fs::rename(*retired, *e.retire);
    }
    // Killed after the swap, before the record was written.
    if (e.record && new_in)
        write_record(*e.record);
    std::vector<fs::path> leftovers{incoming, outgoing, staging_root() / e.id};
    if (retired)
        leftovers.push_back(*retired);
    if (!remove_all_of(leftovers))
        throw std::runtime_error("leftovers stay");
}

void recover_removal(const Entry &e)
{
    const fs::path aside = e.dest.parent_path() / (OUTGOING_PREFIX + e.id);
    if (is_real(aside)) {
        // Moved aside, not yet deleted: the removal is finished, or, when that fails, undone.
        try {
            delete_owned(*e.record, aside);
        } catch (const std::exception &failed) {
            if (exists_here(e.dest))
                throw;
            fs::rename(aside, e.dest);
            log_line(std::string("[vst] 无法恢复中断的安装: the removal of '") + e.name + "' could not be finished ("
                     + failed.what() + "); it is put back in '" + platform::path_text(e.dest) + "'");
            return;
        }
        if (exists_here(aside)) {
            if (!exists_here(e.dest))
                fs::rename(aside, e.dest);
            else
                log_line("[vst] 无法清除安装遗留: '" + platform::path_text(aside) + "' is kept: '"
                         + platform::path_text(e.dest) + "' is in its place");
        }
        forget(e.kind, e.name, e.dest);
    } else if (!exists_here(e.dest) || e.stage == "deleted") {
        // Deleted, but the records were not yet forgotten.
        forget(e.kind, e.name, e.dest);
    }
    // Otherwise nothing was moved yet: the item is whole and stays installed.
}

} // namespace

void set_step_hook(StepHook hook) { step_hook = hook; }

fs::path staging_root() { return platform::config_dir() / "staging"; }
fs::path journal_root() { return platform::config_dir() / "journal"; }

std::optional<std::string> state_dir_problem(const fs::path &dir)
{
    if (platform::is_real_dir_or_absent(dir))
        return std::nullopt;
    return "refusing to use '" + platform::path_text(dir) + "': it is a link or not a folder";
}

bool exists_here(const fs::path &p) { return fs::exists(fs::symlink_status(p)); }

bool ends_with(const std::string &text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

std::vector<std::string> link_parts(const std::string &target)
{
    const bool backslash = platform::current_os() == platform::Os::Windows;
    std::vector<std::string> out;
    std::string part;
    for (const char c : target) {
        if (c == '/' || (backslash && c == '\\')) {
            out.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    out.push_back(part);
    return out;
}

bool is_absolute_link(const std::string &target)
{
    return target.empty() || target.front() == '/' || target.front() == '\\'
           || (target.size() >= 2 && std::isalpha(static_cast<unsigned char>(target[0])) && target[1] == ':');
}

// Follows a link as the system will, one component at a time through the links already in the
// tree (`l -> ../..` then `m -> l/../../..`): false when it leaves `root`, lands on it (a loop of the
// whole tree) or takes more hops than a system follows.
bool resolves_below(const fs::path &root, const fs::path &link)
{
    constexpr int MAX_HOPS = 40;
    std::vector<std::string> at;
    for (const auto &p : link.lexically_relative(root).parent_path())
        at.push_back(platform::path_text(p));
    std::error_code ec;
    const std::string first = platform::path_text(fs::read_symlink(link, ec));
    if (ec || is_absolute_link(first))
        return false;
    std::vector<std::string> pending = link_parts(first);
    std::reverse(pending.begin(), pending.end());
    int hops = 1;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (at.empty())
                return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        fs::path here = root;
        for (const auto &a : at)
            here /= platform::path_from_text(a);
        if (!fs::is_symlink(fs::symlink_status(here, ec)))
            continue;
        const std::string next = platform::path_text(fs::read_symlink(here, ec));
        if (ec || ++hops > MAX_HOPS || is_absolute_link(next))
            return false;
        at.pop_back();
        auto parts = link_parts(next);
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    return !at.empty();
}

} // namespace

void check_links_stay_inside(const fs::path &root)
{
    std::error_code ec;
    const auto entries = platform::fs_tree::walk(root, ec);
    if (ec)
        throw fs::filesystem_error("cannot list", root, ec);
    for (const auto &e : entries) {
        if (!e.is_link())
            continue;
        const fs::path relative = e.path.lexically_relative(root);
        const std::string target = platform::path_text(fs::read_symlink(e.path));
        if (!platform::link_stays_below(relative, target) || !resolves_below(root, e.path))
            throw platform::ArchiveError(platform::ArchiveError::Problem::Unsafe,
                                         "link '" + platform::path_text(relative) + "' points to '" + target
                                             + "', outside the " + (fs::is_directory(root / "Contents") ? "bundle" : "pack"));
    }
}

void remove_if_present(const fs::path &p)
{
    if (exists_here(p))
        platform::fs_tree::remove_path(p);
}

Operation::Operation(const fs::path &dest, ownership::Kind kind, const std::string &name)
    : _id(new_id()), _dest(dest), _kind(kind), _name(name)
{
    for (const auto &dir : {staging_root(), journal_root()})
        if (const auto bad = state_dir_problem(dir))
            throw std::runtime_error(*bad);
    const fs::path parent = dest.parent_path();
    _scratch = staging_root() / _id;
    _incoming = parent / (INCOMING_PREFIX + _id);
    _outgoing = parent / (OUTGOING_PREFIX + _id);
    _journal = journal_root() / (_id + ".json");
    write_journal();
    step("journal");
    fs::create_directories(_scratch);
}

Operation::~Operation()
{
    if (_hold_for_recovery)
        return;
    if (clear_leftovers())
        remove_entry(_journal);
}

void Operation::write_journal()
{
    write_signed(_journal, Json{{"op", "install"},
                                {"id", _id},
                                {"kind", kind_text(_kind)},
                                {"name", _name},
                                {"dest", platform::path_text(_dest)},
                                {"scratch", platform::path_text(_scratch)},
                                {"incoming", platform::path_text(_incoming)},
                                {"outgoing", platform::path_text(_outgoing)},
                                {"identity", _incoming_identity},
                                {"retire", _retire ? Json(platform::path_text(*_retire)) : Json()},
                                {"record", _record ? ownership::to_json(*_record) : Json()}});
}

bool Operation::clear_leftovers()
{
    std::vector<fs::path> leftovers{_incoming, _outgoing, _scratch};
    if (_retire)
        leftovers.push_back(_retired);
    return remove_all_of(leftovers);
}

void Operation::retarget(const fs::path &dest)
{
    if (dest.parent_path() != _dest.parent_path())
        throw std::logic_error("an install is moved to another entry of its own folder only");
    _dest = dest;
    write_journal();
}

void Operation::retire(const fs::path &live)
{
    _retire = live;
    _retired = live.parent_path() / (RETIRED_PREFIX + _id);
    write_journal();
}

void Operation::bring_beside(const fs::path &tree)
{
    fs::create_directories(_incoming.parent_path());
    std::error_code ec;
    fs::rename(tree, _incoming, ec);
    if (ec) {
        if (ec != std::errc::cross_device_link)
            throw fs::filesystem_error("cannot move the staged files beside their destination", tree, _incoming, ec);
        platform::fs_tree::copy_tree(tree, _incoming);
    }
    _incoming_identity = identity_of(_incoming);
    write_journal();
    step("beside");
}

void Operation::set_record(const ownership::Record &record)
{
    _record = record;
    write_journal();
    step("record");
}

void Operation::swap_in(const char *replacing_line)
{
    if (_retire && exists_here(*_retire)) {
        if (replacing_line)
            log_line(replacing_line);
        fs::rename(*_retire, _retired);
        _retired_done = true;
        step("old_retired");
    }
    // Whatever fails before the new tree is in puts the retired bundle back.
    struct BringBack
    {
        Operation &op;
        bool armed = true;
        ~BringBack()
        {
            if (!armed || !op._retired_done)
                return;
            std::error_code ec;
            if (!exists_here(*op._retire))
                fs::rename(op._retired, *op._retire, ec);
            op._retired_done = ec.operator bool();
        }
    } bring_back{*this};
    if (!exists_here(_dest)) {
        fs::rename(_incoming, _dest);
    } else {
        if (replacing_line)
            log_line(replacing_line);
        // In one step where the system can: the destination is whole at every instant.
        if (!exchange(_incoming, _dest)) {
            fs::rename(_dest, _outgoing);
            step("old_aside");
            try {
                fs::rename(_incoming, _dest);
            } catch (...) {
                std::error_code ec;
                fs::rename(_outgoing, _dest, ec);
                throw;
            }
        }
    }
    step("new_in");
    bring_back.armed = false;
    _swapped = true;
    if (_record) {
        // Never "installed" without the record of it: the swap is undone and the install fails.
        const auto written = ownership::write(*_record);
        if (!written.ok) {
            log_line("[vst] 安装记录写入失败: " + written.error);
            undo_swap();
            throw std::runtime_error("cannot write the record of what was installed (" + written.error
                                     + "); the earlier state is kept");
        }
    }
    step("recorded");
    // The old tree is now at the incoming or outgoing name; the destructor removes it.
}

void Operation::undo_swap()
{
    const auto old = _replaced_tree();
    std::error_code ec;
    if (old && *old == _incoming) {
        // Exchanged: exchanged back, or put back in two renames where the system cannot.
        if (!exchange(_incoming, _dest)) {
            fs::rename(_dest, _outgoing, ec);
            if (!ec)
                fs::rename(_incoming, _dest, ec);
        }
    } else {
        fs::rename(_dest, _incoming, ec);
        if (!ec && old)
            fs::rename(*old, _dest, ec);
    }
    if (!ec && _retired_done && !exists_here(*_retire)) {
        fs::rename(_retired, *_retire, ec);
        _retired_done = ec.operator bool();
    }
    _swapped = false;
    if (ec) {
        // Half taken back: nothing beside the destination is deleted (the old tree may be there),
        // and the journal stays for the recovery, which puts the old tree back or records the new.
        _hold_for_recovery = true;
        log_line("[vst] 无法恢复中断的安装: " + ec.message() + "; the next start finishes it");
    }
}

std::optional<fs::path> Operation::previous_tree() const
{
    if (!_swapped)
        return std::nullopt;
    if (_retired_done && exists_here(_retired))
        return _retired;
    return _replaced_tree();
}

std::optional<fs::path> Operation::_replaced_tree() const
{
    if (!_swapped)
        return std::nullopt;
    for (const auto &p : {_incoming, _outgoing})
        if (exists_here(p))
            return p;
    return std::nullopt;
}

Removal::Removal(const ownership::Record &record)
    : _id(new_id()), _record(record), _dest(platform::path_from_text(record.target))
{
    _aside = _dest.parent_path() / (OUTGOING_PREFIX + _id);
    _journal = journal_root() / (_id + ".json");
}

Removal::~Removal()
{
    // Kept only when the moved tree could not be finished: the next start finishes it.
    if (_done || _put_back) {
        remove_entry(_journal);
        step("journal_gone");
    }
}

void Removal::put_back()
{
    std::error_code ec;
    if (exists_here(_aside) && !exists_here(_dest))
        fs::rename(_aside, _dest, ec);
    if (ec || exists_here(_aside)) {
        log_line("[vst] 无法清除安装遗留: '" + platform::path_text(_aside) + "' could not be put back to '"
                 + platform::path_text(_dest) + "'" + (ec ? ": " + ec.message() : std::string()));
        return;
    }
    _put_back = true;
}

void Removal::write_journal()
{
    write_signed(_journal, Json{{"op", "remove"},
                                {"id", _id},
                                {"kind", kind_text(_record.kind)},
                                {"name", _record.name},
                                {"dest", platform::path_text(_dest)},
                                {"aside", platform::path_text(_aside)},
                                {"stage", _done ? "deleted" : ""},
                                {"record", ownership::to_json(_record)}});
}

bool Removal::move_aside()
{
    if (!exists_here(_dest))
        return false;
    write_journal();
    std::error_code ec;
    fs::rename(_dest, _aside, ec);
    if (ec) {
        remove_entry(_journal);
        throw fs::filesystem_error("cannot move the item aside to remove it", _dest, _aside, ec);
    }
    step("aside");
    return true;
}

std::size_t Removal::finish()
{
    std::size_t kept = 0;
    try {
        kept = delete_owned(_record, _aside);
    } catch (...) {
        // Never left aside under a hidden name: what is there goes back before the failure is told.
        put_back();
        throw;
    }
    step("deleted");
    _done = true;
    // From here on a restart only forgets the records: what is left is the user's and goes back.
    write_journal();
    if (exists_here(_aside)) {
        if (!exists_here(_dest))
            fs::rename(_aside, _dest);
        else
            log_line("[vst] 无法清除安装遗留: '" + platform::path_text(_aside) + "' is kept: '"
                     + platform::path_text(_dest) + "' is in its place");
    }
    step("put_back");
    return kept;
}

bool is_own_place(ownership::Kind kind, const std::string &name, const fs::path &dest)
{
    if (dest.empty() || !dest.is_absolute())
        return false;
    if (kind == ownership::Kind::Plugin) {
        if (!vst_names::is_valid_plugin_name(name, platform::current_os()))
            return false;
        // The install folder, or another folder hosts scan where a bundle of ours may be (one that an
        // earlier release or the administrator path put there).
        std::vector<std::string> dirs = VSTManager::VST3_DIRS();
        dirs.push_back(vst_paths::install_dir(platform::current_os(), platform::path_text(platform::home_dir()), process_env()));
        // The bundle goes under the item's name, or under its archive's own folder name when the
        // binary inside is named after that (hosts open it by that name).
        const fs::path place = dest.lexically_normal();
        const std::string leaf = platform::path_text(place.filename());
        if (!ends_with(leaf, ".vst3") || !vst_names::is_valid_plugin_name(leaf.substr(0, leaf.size() - 5), platform::current_os()))
            return false;
        for (const auto &dir : dirs)
            if (platform::path_from_text(dir).lexically_normal() == place.parent_path())
                return true;
        return false;
    }
    const std::string text = platform::path_text(dest);
    return !VSTManager::data_target_problem(name, text) && VSTManager::expand_install_path(text) == text;
}

void recover_unlocked()
{
    if (const auto bad = state_dir_problem(journal_root())) {
        log_line("[vst] 无法恢复中断的安装: " + *bad);
    } else {
        // Entries whose whole-file write a kill cut short were never acted on.
        platform::remove_stale_temporaries(journal_root());
        std::error_code ec;
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(journal_root(), ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        for (const auto &file : entries) {
            const std::string filename = platform::path_text(file.filename());
            if (ends_with(filename, ".rejected"))
                continue;
            const std::string id = ends_with(filename, ".json") ? filename.substr(0, filename.size() - 5) : filename;
            if (!is_id(id) || !ends_with(filename, ".json") || !platform::is_regular_or_absent(file)) {
                log_line("[vst] 无法恢复中断的安装: '" + platform::path_text(file)
                         + "' is not a journal entry of this program; it is left alone");
                continue;
            }
            std::string why;
            const auto entry = trusted_entry(file, id, why);
            if (!entry) {
                // Kept for whoever looks into it, under a name that is not read again.
                log_line("[vst] 无法恢复中断的安装: '" + platform::path_text(file) + "': " + why
                         + "; nothing it names is touched");
                std::error_code ignore;
                fs::path kept = file;
                kept += ".rejected";
                fs::rename(file, kept, ignore);
                continue;
            }
            try {
                if (entry->op == "install")
                    recover_install(*entry);
                else
                    recover_removal(*entry);
                remove_entry(file);
            } catch (const std::exception &e) {
                log_line(std::string("[vst] 无法恢复中断的安装: ") + e.what());
            }
        }
    }
    // Scratch folders of extractions killed before they had a journal entry.
    if (const auto bad = state_dir_problem(staging_root())) {
        log_line("[vst] 无法清除安装遗留: " + *bad);
    } else {
        std::error_code ec;
        for (fs::directory_iterator it(staging_root(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = platform::path_text(it->path().filename());
            std::error_code exists;
            if (!is_id(name) || !fs::is_directory(fs::symlink_status(it->path()))) {
                log_line("[vst] 无法清除安装遗留: '" + platform::path_text(it->path())
                         + "' is not a scratch folder of this program; it is left alone");
                continue;
            }
            if (!fs::exists(journal_root() / (name + ".json"), exists))
                remove_all_of({it->path()});
        }
    }
    reclaim_partials(platform::path_from_text(VSTManager::DOWNLOAD_DIR()));
}

std::size_t interrupted_changes()
{
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(journal_root(), ec), end; !ec && it != end; it.increment(ec))
        count += ends_with(platform::path_text(it->path().filename()), ".json") ? 1 : 0;
    return count;
}

void recover_interrupted()
{
    std::string error;
    if (const auto lease = writer::try_take(&error); !lease && !error.empty())
        log_line("[vst] 无法恢复中断的安装: " + error);
}

} // namespace kestrio::staging
