#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

struct Verdict
{
    bool ok = false;
    std::string problem; // in words, when not ok
    std::string note;    // something odd that does not stop the install (a broken moduleinfo.json)
};

// The check of a staged bundle for a host of `os` on `machine`:
//   Windows: Contents/x86_64-win/*.vst3, PE for x64;
//   macOS:   Contents/MacOS/*, Mach-O holding the machine's architecture (universal or not);
//   Linux:   Contents/x86_64-linux/*.so, ELF for x86-64, or the Windows binary (run through a bridge).
// Contents/Resources/moduleinfo.json, when present, must parse; when it does not, that is a note.
Verdict check(const std::filesystem::path &bundle, platform::Os os, Arch machine);

} // namespace kestrio::bundle_check
