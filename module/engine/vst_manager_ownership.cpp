/*
 * Stores one JSON file per installed item and decides whether a stored record may be acted on.
 * Writes end in write_unlocked, which adds a seal when a plug-in's bundle is not named after its
 * item. Reads go through read_file_at, which parses the file, then checks the target's place, then
 * which folder is there, and gives nothing when a check fails. The functions that work on record
 * files take one mutex at the public entry, and the unlocked helpers expect it to be held.
 */
#include "module/engine/vst_manager_ownership.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "module/engine/vst_manager_staging.h"
#include "platform/digest.h"
#include "platform/fs_tree.h"
#include "platform/json_text.h"
#include "platform/log.h"

namespace kestrio::ownership {

using platform::Json;

// These words are stored in the JSON and begin the record's file name, so changing one would leave
// existing records unfound.
const char *kind_word(Kind kind)
{
    switch (kind) {
    case Kind::Plugin: return "plugin";
    case Kind::Data: return "data";
    }
    return "";
}

std::optional<Kind> kind_from_word(std::string_view word)
{
    // The list is written out by hand: a new Kind must be added here as well as in kind_word, or
    // from_json refuses its records.
    for (const Kind kind : {Kind::Plugin, Kind::Data})
        if (word == kind_word(kind))
            return kind;
    return std::nullopt;
}

namespace {

const char *kind_text(Kind kind) { return kind_word(kind); }

// Any name (spaces, separators, non-ASCII, control characters) gives one safe file name.
std::string hex_of(const std::string &name)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte above 0x7f read as a negative char would index before the
    // table. Each byte gives two digits, "Ab" becoming "4162", so different names give different
    // texts, also where file names ignore case.
    for (unsigned char c : name) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Read-modify-write of one record at a time (set_version runs on the GUI thread, installs elsewhere).
std::mutex &records_mutex()
{
    // Allocated once and not freed, so a thread still busy with records while the process exits
    // finds a live mutex.
    static auto *m = new std::mutex;
    return *m;
}

// The records' folder is the program's own: a link there (or a file) is never read, written nor
// deleted through, so that no record can be planted from elsewhere nor a file elsewhere removed.
std::optional<std::string> folder_problem()
{
    if (platform::is_real_dir_or_absent(records_dir()))
        return std::nullopt;
    return "refusing to use '" + platform::path_text(records_dir()) + "': it is a link or not a folder";
}

bool named_as_item(const Record &r)
{
    return r.kind != Kind::Plugin || bundle_named_as_item(r.name, platform::path_from_text(r.target));
}

bool carries_seal(const Json &j)
{
    if (!j.is_object() || !j.contains("seal") || !j["seal"].is_string())
        return false;
    // The seal was made over the record without this member, so a copy is stripped before the
    // check. The text checked is the JSON as stored, including members from_json ignores: adding
    // one by hand breaks the seal.
    Json unsealed = j;
    unsealed.erase("seal");
    return staging::sealed_by_us(platform::dump_one_line(unsealed), j["seal"].get<std::string>());
}

std::optional<std::string> identity_problem(const Record &r)
{
    // A plug-in record without an identity passes unchecked, which keeps earlier records usable.
    if (r.kind != Kind::Plugin || r.identity.empty())
        return std::nullopt;
    const fs::path target = platform::path_from_text(r.target);
    std::error_code ec;
    // An empty place is no mismatch, so the record of a bundle that is gone can still be read. The
    // status is that of the entry itself: a dangling link counts as something being there.
    if (!fs::exists(fs::symlink_status(target, ec)))
        return std::nullopt;
    if (platform::fs_tree::lasting_identity_of(target) == r.identity)
        return std::nullopt;
    return "the record of '" + r.name + "' names '" + r.target
           + "', which now holds another folder than the one Kestrio Studio installed there; nothing there is touched";
}

// Expects records_mutex to be held. An absent file gives none without a log line; the other
// failures are logged, and `refused` is filled for a bad place or identity but not for an
// unreadable file.
std::optional<Record> read_file_at(const fs::path &file, std::string *refused = nullptr)
{
    if (const auto bad = folder_problem()) {
        platform::log_line("[vst] 安装记录无法读取: " + *bad);
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::exists(file, ec))
        return std::nullopt;
    const auto text = platform::read_file(file);
    if (!text.ok) {
        platform::log_line("[vst] 安装记录无法读取: " + text.error);
        return std::nullopt;
    }
    const auto parsed = platform::parse_json(text.bytes);
    auto r = parsed.ok() ? from_json(parsed.value) : std::nullopt;
    if (!r) {
        platform::log_line("[vst] 安装记录无法读取: " + platform::path_text(file));
        return r;
    }
    // A record is outside input too (edited by hand, restored from a backup, synced from another
    // machine): its place is used only when it is one the program installs to, and only while it
    // holds what the program put there.
    auto bad = place_problem(*r, carries_seal(parsed.value));
    // Runs after the place was accepted, so that this check does not inspect a folder at a refused
    // path.
    if (!bad)
        bad = identity_problem(*r);
    if (bad) {
        platform::log_line("[vst] 安装记录无法读取: " + platform::path_text(file) + ": " + *bad);
        if (refused)
            *refused = *bad;
        return std::nullopt;
    }
    return r;
}

platform::FileResult write_unlocked(const Record &r)
{
    if (const auto bad = folder_problem())
        return {false, *bad};
    Json j = to_json(r);
    // place_problem accepts a bundle under another folder name only with a seal, so it is added at
    // the moment of writing. Record has no field for it, which is why each write computes it
    // afresh.
    if (!named_as_item(r)) {
        try {
            // The right side is evaluated before j["seal"] creates the member, so the sealed text
            // does not contain it; carries_seal depends on this. Sealing throws when the key
            // cannot be made, and the catch turns that into an ordinary failed result.
            j["seal"] = staging::seal(platform::dump_one_line(j));
        } catch (const std::exception &e) {
            return {false, e.what()};
        }
    }
    const auto made = platform::make_dirs(records_dir());
    if (!made.ok)
        return made;
    return platform::write_file_atomic(record_file(r.kind, r.name), platform::dump_pretty(j));
}

} // namespace

Json to_json(const Record &r)
{
    Json j = {{"kind", kind_text(r.kind)}, {"name", r.name}, {"target", r.target}, {"version", r.version},
              {"created_target", r.created_target}, {"files", r.files}, {"dirs", r.dirs}};
    // Only what differs from a build of this system is written: earlier records stay as they were.
    if (!r.loads_here) {
        j["loads_here"] = false;
        j["build_note"] = r.build_note;
    }
    if (!r.identity.empty())
        j["identity"] = r.identity;
    return j;
}

std::optional<Record> from_json(const Json &j)
{
    // A missing kind, name or target throws and ends as no record, as does a member of the wrong
    // type. The other members have defaults; loads_here defaults to true because to_json writes it
    // only when false.
    try {
        if (!j.is_object())
            return std::nullopt;
        Record r;
        // A kind this program does not know is no record of its own, never taken for a pack.
        const auto kind = kind_from_word(j.at("kind").get<std::string>());
        if (!kind)
            return std::nullopt;
        r.kind = *kind;
        r.name = j.at("name").get<std::string>();
        r.target = j.at("target").get<std::string>();
        r.version = j.value("version", std::string());
        r.created_target = j.value("created_target", false);
        r.files = j.value("files", std::vector<std::string>());
        r.dirs = j.value("dirs", std::vector<std::string>());
        r.loads_here = j.value("loads_here", true);
        r.build_note = j.value("build_note", std::string());
        r.identity = j.value("identity", std::string());
        return r;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool bundle_named_as_item(const std::string &name, const fs::path &bundle)
{
    // For "My Synth" both "My Synth.vst3" and "MySynth.vst3" match, with case compared exactly. A
    // path ending in a separator has an empty last part and does not match.
    const std::string leaf = platform::path_text(bundle.lexically_normal().filename());
    std::string space_free = name;
    space_free.erase(std::remove(space_free.begin(), space_free.end(), ' '), space_free.end());
    return leaf == name + ".vst3" || leaf == space_free + ".vst3";
}

bool record_unusable(Kind kind, const std::string &name)
{
    std::lock_guard lock(records_mutex());
    if (folder_problem())
        return true;
    std::error_code ec;
    // Looks at the entry itself, so a dangling link in the record's place counts as present and,
    // as it cannot be read, as unusable.
    const fs::file_status st = fs::symlink_status(record_file(kind, name), ec);
    if (!fs::exists(st))
        return false;
    return !read_file_at(record_file(kind, name)).has_value();
}

fs::path records_dir() { return platform::config_dir() / "installed"; }

fs::path record_file(Kind kind, const std::string &name)
{
    // The hex of the name while that stays well within the system's 255 bytes for a name (with room
    // for the whole-file write's temporary name); longer names by a digest, the name itself inside.
    constexpr std::size_t MAX_HEX = 128;
    const std::string hex = hex_of(name);
    // "Kit" as a plug-in gives "plugin-4b6974.json". Names of up to 64 bytes fit in 128 digits;
    // one of 65 bytes needs 130 and takes the digest below.
    if (hex.size() <= MAX_HEX)
        return records_dir() / (std::string(kind_text(kind)) + "-" + hex + ".json");
    // The key is a fixed text because the same name must lead to the same file on every run.
    std::string digest = platform::hmac_sha256_hex("kestrio-record-name", name);
    if (digest.empty()) {
        // Without the hashing library: FNV-1a, still one fixed name per item.
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : name)
            h = (h ^ c) * 1099511628211ull;
        digest = hex_of(std::string(reinterpret_cast<const char *>(&h), sizeof h));
    }
    return records_dir() / (std::string(kind_text(kind)) + "-sha256-" + digest + ".json");
}

std::optional<std::string> place_problem(const Record &r, bool sealed)
{
    const fs::path target = platform::path_from_text(r.target);
    // Both conditions are needed: a sealed record still has to name an allowed place, and an
    // allowed place under another bundle name still needs the seal. For data packs named_as_item
    // is true, so the place alone decides.
    if (staging::is_own_place(r.kind, r.name, target) && (sealed || named_as_item(r)))
        return std::nullopt;
    return "the record of '" + r.name + "' names '" + r.target + "', which is not a place Kestrio Studio installs "
           + (r.kind == Kind::Plugin ? "a plug-in" : "this data pack") + " to; nothing there is touched";
}

std::optional<Record> read(Kind kind, const std::string &name, std::string *refused)
{
    std::lock_guard lock(records_mutex());
    auto r = read_file_at(record_file(kind, name), refused);
    // The file name is only derived from the item, so the contents must agree too: a record copied
    // to another item's file name is not returned for that item.
    if (r && (r->kind != kind || r->name != name))
        return std::nullopt;
    return r;
}

std::vector<Record> read_all(Kind kind)
{
    std::lock_guard lock(records_mutex());
    std::vector<Record> out;
    if (const auto bad = folder_problem()) {
        platform::log_line("[vst] 安装记录无法读取: " + *bad);
        return out;
    }
    const std::string prefix = std::string(kind_text(kind)) + "-";
    std::error_code ec;
    // A missing folder or a failing step ends the loop with what was gathered so far. Records come
    // in directory order, unsorted, and an unusable one is skipped without stopping the rest.
    for (fs::directory_iterator it(records_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = platform::path_text(it->path().filename());
        if (file.rfind(prefix, 0) != 0 || file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0)
            continue;
        if (auto r = read_file_at(it->path()); r && r->kind == kind)
            out.push_back(std::move(*r));
    }
    return out;
}

platform::FileResult write(const Record &record)
{
    std::lock_guard lock(records_mutex());
    Record bound = record;
    // Call this once the bundle is at its target, as Operation::swap_in does: the identity is
    // taken from the folder there now and replaces whatever the caller passed.
    if (bound.kind == Kind::Plugin)
        bound.identity = platform::fs_tree::lasting_identity_of(platform::path_from_text(bound.target));
    return write_unlocked(bound);
}

platform::FileResult erase(Kind kind, const std::string &name)
{
    std::lock_guard lock(records_mutex());
    if (const auto bad = folder_problem())
        return {false, *bad};
    std::error_code ec;
    // Nothing to delete counts as success, so a removal can be repeated. The contents are not
    // read, so a record that read would refuse can still be erased.
    if (!fs::exists(record_file(kind, name), ec))
        return {};
    return platform::remove_file(record_file(kind, name));
}

void set_version(Kind kind, const std::string &name, const std::string &version)
{
    std::lock_guard lock(records_mutex());
    auto r = read_file_at(record_file(kind, name));
    if (!r || r->version == version)
        return;
    r->version = version;
    // Not write(): that would lock the mutex a second time, and would bind the record to whatever
    // folder is at the target now instead of keeping the identity it was checked against.
    const auto written = write_unlocked(*r);
    if (!written.ok)
        platform::log_line("[vst] 安装记录写入失败: " + written.error);
}

void list_tree(const fs::path &root, std::vector<std::string> &files, std::vector<std::string> &dirs)
{
    std::error_code ec;
    const auto entries = platform::fs_tree::walk(root, ec);
    // Throws rather than return a partial list, which would leave installed files out of the
    // record.
    if (ec)
        throw fs::filesystem_error("cannot list", root, ec);
    for (const auto &e : entries) {
        const auto rel = relative_below(root, e.path);
        if (!rel)
            continue;
        if (e.is_dir())
            dirs.push_back(*rel);
        else
            files.push_back(*rel);
    }
    std::sort(files.begin(), files.end());
    // Sorting puts a folder before what is below it ("a" before "a/b"), so walking the list
    // backwards meets children first. The whole vectors are sorted, including entries the caller
    // had already put in.
    std::sort(dirs.begin(), dirs.end());
}

std::optional<std::string> relative_below(const fs::path &root, const fs::path &path)
{
    // Works on the text of the paths without touching the disk. Below "/v/A", "/v/A/B/c" gives
    // "B/c"; "/v/X" gives "../X" and is refused at the "..", and the root itself gives "." and no
    // result.
    const fs::path rel = path.lexically_relative(root);
    if (rel.empty() || rel == ".")
        return std::nullopt;
    std::string out;
    for (const auto &part : rel) {
        if (part == "..")
            return std::nullopt;
        if (!out.empty())
            out += '/';
        out += platform::path_text(part);
    }
    return out;
}

} // namespace kestrio::ownership
