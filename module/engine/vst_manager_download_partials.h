#pragma once

// What interrupted downloads leave in the downloads folder, and the lock that guards one item's
// download and install: the engine's recovery clears the first and respects the second.
#include <filesystem>
#include <string>

namespace kestrio {

// How long a partial download that could be continued is kept in the downloads folder.
inline constexpr int KEEP_PARTIAL_DAYS = 7;

// Deletes the program's own leftovers in the downloads folder: partial downloads that cannot be
// continued (no validator) or are older than KEEP_PARTIAL_DAYS, validators without their partial,
// and finished archives that a crash left before their install. Nothing else is touched, and a
// folder that is a link is not looked into.
void reclaim_partials(const std::filesystem::path &dir);

// The lock an item's download holds from its first byte to the end of its install (beside its
// archive): what it names is never reclaimed while another task or process holds it.
std::string item_lock_path(const std::string &archive);

} // namespace kestrio
