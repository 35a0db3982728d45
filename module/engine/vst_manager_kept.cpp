#include "module/engine/vst_manager_kept.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <system_error>

#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/digest.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/fs_tree.h"
#include "platform/json_text.h"
#include "platform/log.h"

namespace kestrio::kept_versions {

namespace fs = std::filesystem;
using platform::Json;
using platform::log_line;

namespace {

constexpr const char *ENTRY_FILE = "kept.json";
constexpr const char *TREE_DIR = "bundle";
// Entries looked at, and the size of an entry's description: the folder is the program's own, but
// nothing read from disk is trusted to be small.
constexpr std::size_t MAX_ENTRIES = 4096;
constexpr std::uintmax_t MAX_ENTRY_BYTES = 1u << 20;

std::string entry_id()
{
    std::string id = platform::random_hex(8);
    if (id.size() == 16)
        return id;
    std::random_device random;
    static const char *digits = "0123456789abcdef";
    id.clear();
    for (int i = 0; i < 16; ++i)
        id += digits[random() & 15];
    return id;
}

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool usable_root()
{
    if (const auto bad = staging::state_dir_problem(root())) {
        log_line("[vst] 旧版本无法保留: " + *bad);
        return false;
    }
    return true;
}

void remove_entry_dir(const fs::path &dir)
{
    std::error_code ec;
    // The description goes first: an entry cut short by a crash while its tree is deleted is then
    // no longer whole, and is never put back half.
    if (fs::symlink_status(dir, ec).type() == fs::file_type::directory)
        fs::remove(dir / ENTRY_FILE, ec);
    // A link in the way is removed as a link, never followed.
    std::string failed;
    try {
        if (fs::symlink_status(dir, ec).type() == fs::file_type::directory)
            platform::fs_tree::remove_path(dir);
        else
            fs::remove(dir, ec);
    } catch (const fs::filesystem_error &e) {
        failed = e.code().message();
    }
    if (ec)
        failed = ec.message();
    if (!failed.empty())
        log_line("[vst] 旧版本删除失败: " + platform::path_text(dir) + ": " + failed);
}

std::optional<Kept> read_entry(const fs::path &dir)
{
    std::error_code ec;
    const fs::path file = dir / ENTRY_FILE;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular || fs::file_size(file, ec) > MAX_ENTRY_BYTES)
        return std::nullopt;
    if (fs::symlink_status(dir / TREE_DIR, ec).type() != fs::file_type::directory)
        return std::nullopt;
    const auto read = platform::read_file(file);
    if (!read.ok)
        return std::nullopt;
    const auto parsed = platform::parse_json(read.bytes);
    if (!parsed.ok() || !parsed.value.is_object())
        return std::nullopt;
    const Json &j = parsed.value;
    const auto kind = j.contains("kind") && j["kind"].is_string() ? ownership::kind_from_word(j["kind"].get<std::string>())
                                                                : std::nullopt;
    if (!kind || !j.contains("name")
        || !j["name"].is_string() || !j.contains("version") || !j["version"].is_string() || !j.contains("kept_at")
        || !j["kept_at"].is_number_integer())
        return std::nullopt;
    Kept k;
    k.kind = *kind;
    k.name = j["name"].get<std::string>();
    if (k.kind == ownership::Kind::Plugin ? !vst_names::is_valid_plugin_name(k.name, platform::current_os())
                                          : k.name.empty())
        return std::nullopt;
    k.version = j["version"].get<std::string>();
    k.kept_at = j["kept_at"].get<std::int64_t>();
    k.dir = dir;
    k.tree = dir / TREE_DIR;
    // Only a name: the rollback checks it as it checks an archive's folder name.
    if (const auto r = j.find("record"); r != j.end() && r->is_object())
        if (const auto t = r->find("target"); t != r->end() && t->is_string())
            k.target = t->get<std::string>();
    return k;
}

// What the disk gives the tree, not the files' lengths: small presets take a block each.
std::uintmax_t tree_bytes(const fs::path &tree) { return platform::fs_tree::allocated_bytes(tree); }

} // namespace

fs::path root() { return platform::config_dir() / "kept"; }

std::vector<Kept> all()
{
    std::vector<Kept> out;
    std::error_code ec;
    if (fs::symlink_status(root(), ec).type() != fs::file_type::directory || staging::state_dir_problem(root()))
        return out;
    std::vector<fs::path> broken;
    std::size_t seen = 0;
    for (fs::directory_iterator it(root(), ec), end; !ec && it != end && seen < MAX_ENTRIES; it.increment(ec), ++seen) {
        if (auto k = read_entry(it->path()))
            out.push_back(std::move(*k));
        else
            broken.push_back(it->path());
    }
    // Only the writer clears: in a reader, an entry that is not whole may be one that another
    // process is writing now.
    if (writer::held_here())
        for (const auto &dir : broken)
            remove_entry_dir(dir);
    std::sort(out.begin(), out.end(), [](const Kept &a, const Kept &b) { return a.kept_at < b.kept_at; });
    return out;
}

std::optional<Kept> find(ownership::Kind kind, const std::string &name)
{
    std::optional<Kept> found;
    for (auto &k : all())
        if (k.kind == kind && k.name == name)
            found = std::move(k); // the newest, should there ever be two
    return found;
}

void forget(ownership::Kind kind, const std::string &name)
{
    for (const auto &k : all())
        if (k.kind == kind && k.name == name) {
            remove_entry_dir(k.dir);
            log_line("[vst] 已删除保留的旧版本: " + k.name + (k.version.empty() ? "" : " v" + k.version));
        }
}

bool keep(const ownership::Record &previous, const fs::path &tree)
{
    if (!usable_root())
        return false;
    std::error_code ec;
    fs::create_directories(root(), ec);
    forget(previous.kind, previous.name);
    const fs::path dir = root() / entry_id();
    fs::create_directory(dir, ec);
    if (ec) {
        log_line("[vst] 旧版本无法保留: " + ec.message());
        return false;
    }
    // The description first: a folder with a tree and no description is a crash's leftover and goes.
    const Json entry = {{"kind", ownership::kind_word(previous.kind)}, {"name", previous.name}, {"version", previous.version},
                        {"kept_at", now_ms()}, {"record", ownership::to_json(previous)}};
    if (const auto written = platform::write_file_atomic(dir / ENTRY_FILE, platform::dump_pretty(entry)); !written.ok) {
        log_line("[vst] 旧版本无法保留: " + written.error);
        remove_entry_dir(dir);
        return false;
    }
    fs::rename(tree, dir / TREE_DIR, ec);
    if (ec) {
        // Another disk, most often: copying a whole bundle there is not worth the space or the time.
        log_line("[vst] 旧版本无法保留: " + platform::path_text(tree) + ": " + ec.message());
        remove_entry_dir(dir);
        return false;
    }
    log_line("[vst] 已保留旧版本: " + previous.name + (previous.version.empty() ? "" : " v" + previous.version));
    hold_budget();
    return true;
}

void hold_budget()
{
    std::vector<Kept> kept = all();
    if (kept.empty())
        return;
    const auto free = platform::free_space_of(root());
    if (!free)
        return;
    std::vector<std::uintmax_t> sizes;
    std::uintmax_t total = 0;
    for (const auto &k : kept) {
        sizes.push_back(tree_bytes(k.tree));
        total += sizes.back();
    }
    const auto limit = static_cast<std::uintmax_t>(SHARE_OF_FREE_SPACE * static_cast<double>(free->available));
    for (std::size_t i = 0; i < kept.size() && total > limit; ++i) {
        remove_entry_dir(kept[i].dir);
        total -= sizes[i];
        log_line("[vst] 旧版本超出空间预算，已删除: " + kept[i].name
                 + (kept[i].version.empty() ? "" : " v" + kept[i].version));
    }
}

} // namespace kestrio::kept_versions
