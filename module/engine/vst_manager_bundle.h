#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

// What a host needs to load a bundle, checked before the bundle goes live: a binary of this
// system's format and architecture in the bundle's folder for it. Only the few header bytes that
// name the format and the architecture are read; nothing is loaded or run.
namespace kestrio::bundle_check {

enum class Format { None, Pe, Elf, MachO };
enum class Arch { X86, X86_64, Arm64, Arm, Other };

struct Binary
{
    Format format = Format::None;
    std::vector<Arch> arches; // one, or several for a universal Mach-O; empty when not a binary
};

// Reads up to `count` bytes at `offset` (fewer at the end of the file).
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t count)>;

// The format and architectures in a file's header; Format::None for anything else, truncated or
// damaged headers included. Reads at most a few kilobytes in all.
Binary identify(const ReadAt &read_at, std::uint64_t size);
Binary identify_bytes(std::string_view bytes);
Binary identify_file(const std::filesystem::path &file);

const char *arch_name(Arch arch);
Arch this_machine();

// The file a host of a system opens in a bundle installed as "<stem>.vst3":
//   Linux:   Contents/<arch>-linux/<stem>.so (x86_64-linux on a PC), exactly so named;
//   Windows: Contents/<arch>-win/<stem>.vst3, in any letter case;
//   macOS:   Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>, whatever the folder's name.
struct HostBinary
{
    std::string expected;                     // relative to the bundle, "/"-separated
    std::optional<std::filesystem::path> file; // the file there, when there is one
};
HostBinary host_binary(const std::filesystem::path &bundle, const std::string &stem, platform::Os os, Arch machine);

// "a Windows build: hosts on Linux load it only through a Wine bridge", "a macOS build: hosts on
// Windows do not load it".
std::string other_build_note(platform::Os built_for, platform::Os here);

struct Verdict
{
    bool ok = false;
    std::string problem; // in words, when not ok
    std::string note;    // something odd that does not stop the install (a broken moduleinfo.json)
    // False for a build of another system only: installed, with `build_note` saying what it is.
    bool loads_here = true;
    std::string build_note;
    HostBinary binary; // what a host of this system opens
};

// The check of a staged bundle, to be installed as "<stem>.vst3", for a host of `os` on `machine`:
// the file that host opens is there, of the system's format and holding the machine's architecture
// (a universal Mach-O counts). Otherwise a bundle that holds what a host of another system opens is
// ok with loads_here false; anything else is refused in words.
// Contents/Resources/moduleinfo.json, when present, must parse; when it does not, that is a note.
Verdict check(const std::filesystem::path &bundle, const std::string &stem, platform::Os os, Arch machine);
// The same, the stem being the bundle folder's own name.
Verdict check(const std::filesystem::path &bundle, platform::Os os, Arch machine);

// The name a bundle is installed under: the catalogue's name when a host opens it so named, else
// its own folder's name (`own_stem`) when its binary is named after that; the same for a build of
// another system when neither loads here. `stem` is empty when neither does, and the verdict then
// says why ("TapeEcho.vst3 holds TapeEcho.so, not Tape Echo.so: no host would load it").
struct Naming
{
    std::string stem;
    Verdict verdict;
};
Naming choose_name(const std::filesystem::path &bundle, const std::string &catalogue_name, const std::string &own_stem,
                   platform::Os os, Arch machine);

} // namespace kestrio::bundle_check
