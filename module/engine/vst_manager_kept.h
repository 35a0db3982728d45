#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "module/engine/vst_manager_ownership.h"

// The version an update replaced, kept so that one step takes the user back to it: moved out of the
// VST3 folder in the same install, into the program's configuration folder ("kept"), with what its
// record said. At most one kept version per item, and all of them within a share of the free space;
// the oldest go first. A data pack's kept version holds the pack's own files only: the user's files
// went on with the update, and a rollback keeps them where they are.
namespace kestrio::kept_versions {

// The most the kept versions may take together, as a share of the free space where they are.
inline constexpr double SHARE_OF_FREE_SPACE = 0.10;

struct Kept
{
    ownership::Kind kind = ownership::Kind::Plugin;
    std::string name;
    std::string version; // as the record had it; empty when it did not say
    std::int64_t kept_at = 0;
    std::filesystem::path dir;  // the entry's folder
    std::filesystem::path tree; // the kept bundle
    std::string target;         // where it was installed, as its record said (empty when it did not)
};

std::filesystem::path root();

// Keeps `tree`, the previous version that `previous` recorded, in place of any earlier kept version
// of that item, then holds the budget. `tree` is moved, never copied: on another disk it is not kept
// (and stays where it was). False when it was not kept; the reason is logged.
bool keep(const ownership::Record &previous, const std::filesystem::path &tree);

// The kept version of an item, if any.
std::optional<Kept> find(ownership::Kind kind, const std::string &name);

// Every kept version, oldest first; entries that are not whole (a crash while one was kept) are
// removed on the way when this process holds the installation lock (else left for the writer).
std::vector<Kept> all();

// Deletes the kept version of an item (after an uninstall or a rollback).
void forget(ownership::Kind kind, const std::string &name);

// Deletes the oldest kept versions until the rest take at most SHARE_OF_FREE_SPACE of the free space.
void hold_budget();

} // namespace kestrio::kept_versions
