#pragma once

namespace kestrio {

// This program's version: shown by the window and the command line, and compared with the latest
// the catalogue names.
inline constexpr const char *LOCAL_VERSION = "1.1.0";

} // namespace kestrio
