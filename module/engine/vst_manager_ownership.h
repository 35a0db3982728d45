#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/json_text.h"

// What the program installed, and where: one record per item in the configuration directory. Only
// what a record names is ever replaced or removed; everything else is the user's.
namespace kestrio::ownership {

namespace fs = std::filesystem;

enum class Kind { Plugin, Data };

// The kind's word in records, kept entries and the journal: "plugin", "data".
const char *kind_word(Kind kind);
// The kind a stored word names; none for any other word (a file of a later release, or damaged),
// which is refused, never taken for some kind.
std::optional<Kind> kind_from_word(std::string_view word);

struct Record
{
    Kind kind = Kind::Plugin;
    std::string name;
    // The bundle (owned whole) or the data pack's folder, as an absolute path text.
    std::string target;
    // The version installed, recorded once the install is complete; empty before.
    std::string version;
    // Data packs: the target folder was created by the install (it goes when it is left empty).
    bool created_target = false;
    // Data packs: files (and links) and folders below the target, relative, "/"-separated.
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    // Plug-ins: a build of another system only ("a Windows build: hosts on Linux load it only
    // through a Wine bridge"); hosts of this system do not load it as it stands.
    bool loads_here = true;
    std::string build_note;
    // Plug-ins: which folder was put at the target (platform::fs_tree::lasting_identity_of), bound
    // when the record is written; a record whose target holds another folder now (an old record put
    // back, the user's own bundle at the place ours left) is not ours. Empty in earlier records.
    std::string identity;
};

platform::Json to_json(const Record &record);
std::optional<Record> from_json(const platform::Json &j);

fs::path records_dir();
fs::path record_file(Kind kind, const std::string &name);

// Why a record cannot be trusted: its place is not one the program installs the item to (a bundle
// `<a VST3 folder>/<name>.vst3`, or under another folder name when the record carries the program's
// own seal; a pack folder its path rules allow). None when it can.
std::optional<std::string> place_problem(const Record &record, bool sealed = false);

// A bundle folder under the item's own name, `<name>.vst3`, or its space-free form a host search
// accepts. Without a record, these are the only folders an item known by its version may own.
bool bundle_named_as_item(const std::string &name, const fs::path &bundle);

// A record of the item is there but cannot be used (unreadable, refused, or the records' folder is
// not the program's own): nothing of the item's is then taken as ours on its version alone.
bool record_unusable(Kind kind, const std::string &name);

// The record of an item; none when there is none or it cannot be read or trusted (logged; `refused`
// then says why, when the record names a place that is not the program's).
std::optional<Record> read(Kind kind, const std::string &name, std::string *refused = nullptr);
std::vector<Record> read_all(Kind kind);
// Writes the record; a plug-in's record is bound to the folder at its target as it is now.
platform::FileResult write(const Record &record);
platform::FileResult erase(Kind kind, const std::string &name);
// Notes the installed version in an existing record.
void set_version(Kind kind, const std::string &name, const std::string &version);

// The files (links among them, never followed) and folders below `root`, relative and "/"-separated.
void list_tree(const fs::path &root, std::vector<std::string> &files, std::vector<std::string> &dirs);

// The relative path of `path` below `root` in "/" form, when it is below it.
std::optional<std::string> relative_below(const fs::path &root, const fs::path &path);

} // namespace kestrio::ownership
