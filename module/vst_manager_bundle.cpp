/*
 * Decides from file headers whether a bundle holds a binary that a host on the given system can
 * load. identify reads the start of a file, picks a parser by its magic number and returns an
 * empty Binary when the header does not hold together. check first looks in the folders the
 * system's host uses, through files_in and identify_file. If nothing there fits, it scans the
 * folders under Contents again to name the architectures it did find. The moduleinfo.json note is
 * gathered separately and never changes the verdict.
 */
#include "module/vst_manager_bundle.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "platform/files.h"
#include "platform/json_text.h"

namespace kestrio::bundle_check {

namespace fs = std::filesystem;

namespace {

// Bounds on what a bundle can make the check read: files looked at per folder, folders, and the
// size of a moduleinfo.json.
constexpr std::size_t MAX_FILES_PER_FOLDER = 256;
constexpr std::size_t MAX_FOLDERS = 32;
constexpr std::uintmax_t MAX_MODULEINFO_BYTES = 1u << 20;
// A PE header further into the file than this is not one a linker wrote.
constexpr std::uint64_t MAX_PE_HEADER_OFFSET = 1u << 24;
// Universal Mach-O files hold a handful of architectures; Java class files share the magic and
// give their version where the count would be.
constexpr std::uint32_t MAX_FAT_ARCHES = 32;

// These readers do no bounds checks, so callers test the length first. The casts to unsigned bytes
// keep a byte such as 0x86 from being sign-extended: 64 86 reads as 0x8664.
std::uint32_t u16le(std::string_view b, std::size_t at)
{
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
std::uint32_t u16be(std::string_view b, std::size_t at)
{
    return static_cast<std::uint8_t>(b[at]) << 8 | static_cast<std::uint8_t>(b[at + 1]);
}
std::uint32_t u32le(std::string_view b, std::size_t at) { return u16le(b, at) | u16le(b, at + 2) << 16; }
std::uint32_t u32be(std::string_view b, std::size_t at) { return u16be(b, at) << 16 | u16be(b, at + 2); }
std::uint64_t u64be(std::string_view b, std::size_t at)
{
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t>(u32be(b, at)) << 32 | u32be(b, at + 4);
}

// An unlisted machine becomes Arch::Other and the file still counts as a PE binary, unlike
// Format::None.
Arch pe_arch(std::uint32_t machine)
{
    switch (machine) {
    case 0x8664: return Arch::X86_64;
    case 0xAA64: return Arch::Arm64;
    case 0x014C: return Arch::X86;
    case 0x01C4: return Arch::Arm;
    default: return Arch::Other;
    }
}

Arch elf_arch(std::uint32_t machine)
{
    switch (machine) {
    case 0x3E: return Arch::X86_64;
    case 0xB7: return Arch::Arm64;
    case 0x03: return Arch::X86;
    case 0x28: return Arch::Arm;
    default: return Arch::Other;
    }
}

// The 0x01000000 bit marks the 64-bit variant of a CPU family: 7 is x86 and 0x01000007 is x86-64.
Arch macho_arch(std::uint32_t cpu_type)
{
    switch (cpu_type) {
    case 0x01000007: return Arch::X86_64;
    case 0x0100000C: return Arch::Arm64;
    case 0x00000007: return Arch::X86;
    case 0x0000000C: return Arch::Arm;
    default: return Arch::Other;
    }
}

Binary pe(const ReadAt &read_at, std::uint64_t size, std::string_view head)
{
    // The DOS header is 0x40 bytes long and ends with the offset of the PE header at 0x3C.
    if (head.size() < 0x40)
        return {};
    const std::uint64_t at = u32le(head, 0x3C);
    // Six bytes are needed at that offset: the four-byte signature and the two-byte machine. In a
    // file of 0x105 bytes an offset of 0x100 is refused.
    if (at < 4 || at > MAX_PE_HEADER_OFFSET || at + 6 > size)
        return {};
    // A second read is made only when those bytes lie beyond the part already in memory.
    const std::string nt = at + 6 <= head.size() ? std::string(head.substr(at, 6)) : read_at(at, 6);
    // The explicit length keeps the two zero bytes, which would otherwise end the string.
    if (nt.size() < 6 || nt.compare(0, 4, std::string("PE\0\0", 4)) != 0)
        return {};
    return {Format::Pe, {pe_arch(u16le(nt, 4))}};
}

Binary elf(std::string_view head)
{
    // e_ident (16 bytes), e_type, e_machine: the machine is all that is read.
    if (head.size() < 20)
        return {};
    // Byte 4 is the class, 32-bit or 64-bit, and byte 5 the byte order. The order decides how the
    // machine number at offset 18 is read.
    const auto cls = static_cast<std::uint8_t>(head[4]);
    const auto data = static_cast<std::uint8_t>(head[5]);
    if ((cls != 1 && cls != 2) || (data != 1 && data != 2))
        return {};
    return {Format::Elf, {elf_arch(data == 1 ? u16le(head, 18) : u16be(head, 18))}};
}

Binary macho_thin(std::string_view head, bool big_endian)
{
    // magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags: 28 bytes at least.
    if (head.size() < 28)
        return {};
    return {Format::MachO, {macho_arch(big_endian ? u32be(head, 4) : u32le(head, 4))}};
}

Binary macho_fat(std::string_view head, std::uint64_t size, bool wide)
{
    if (head.size() < 8)
        return {};
    // The universal header and its table are big-endian whatever the architectures inside.
    const std::uint32_t count = u32be(head, 4);
    const std::size_t entry = wide ? 32 : 20;
    // The whole table must lie in the bytes already read. A Java class file of version 52 reads as
    // a count of 52 and is refused here.
    if (count == 0 || count > MAX_FAT_ARCHES || 8 + count * entry > head.size())
        return {};
    Binary out{Format::MachO, {}};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 8 + i * entry;
        // Wide entries hold a 64-bit offset and length, so the length sits at 16 instead of 12.
        const std::uint64_t offset = wide ? u64be(head, at + 8) : u32be(head, at + 8);
        const std::uint64_t length = wide ? u64be(head, at + 16) : u32be(head, at + 12);
        // Each slice lies inside the file, after the table: a Java class file's bytes never do.
        if (offset < 8 + count * entry || offset > size || length > size - offset)
            return {};
        out.arches.push_back(macho_arch(u32be(head, at)));
    }
    return out;
}

std::string lower(std::string text)
{
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (auto &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The files directly in `dir`, in name order, at most MAX_FILES_PER_FOLDER: regular files, and links
// to regular files inside `bundle` (a bundle may name its binary through a link, as libraries do);
// a link out of the bundle is never read through.
std::vector<fs::path> files_in(const fs::path &bundle, const fs::path &dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    // The link itself is examined, so a folder that is a link yields no files.
    if (!fs::is_directory(fs::symlink_status(dir, ec)))
        return out;
    // Resolved in the same way as the link targets, so that a bundle reached through a link still
    // compares correctly.
    const fs::path root = fs::weakly_canonical(bundle, ec);
    const auto inside = [&](const fs::path &link) {
        std::error_code e;
        const fs::path target = fs::canonical(link, e);
        if (e || fs::symlink_status(target, e).type() != fs::file_type::regular)
            return false;
        // For root /p/A.vst3 a target /p/B/x becomes ../B/x and is refused, while one under
        // Contents starts with that name and passes.
        const auto rel = target.lexically_relative(root);
        return !rel.empty() && *rel.begin() != "..";
    };
    // The error_code overloads keep an unreadable folder from throwing; the walk ends with the
    // files found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && out.size() < MAX_FILES_PER_FOLDER;
         it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::regular || (type == fs::file_type::symlink && inside(it->path())))
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool has(const Binary &b, Format format, Arch arch)
{
    return b.format == format && std::find(b.arches.begin(), b.arches.end(), arch) != b.arches.end();
}

std::string moduleinfo_note(const fs::path &bundle)
{
    const fs::path file = bundle / "Contents" / "Resources" / "moduleinfo.json";
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    // The file is optional, so its absence gives no note.
    if (ec || status.type() == fs::file_type::not_found)
        return {};
    if (status.type() != fs::file_type::regular)
        return "moduleinfo.json is not a file";
    const auto size = fs::file_size(file, ec);
    if (ec || size > MAX_MODULEINFO_BYTES)
        return "moduleinfo.json is too large to read";
    const auto read = platform::read_file(file);
    if (!read.ok)
        return "moduleinfo.json cannot be read: " + read.error;
    const auto parsed = platform::parse_json(read.bytes);
    if (!parsed.ok())
        return "moduleinfo.json is not valid JSON: " + parsed.error;
    return {};
}

} // namespace

Binary identify(const ReadAt &read_at, std::uint64_t size)
{
    // 4096 bytes cover the largest universal table accepted: 8 + 32 * 32 = 1032 bytes.
    const std::string head = read_at(0, 4096);
    if (head.size() < 4)
        return {};
    const std::string_view h(head);
    if (h.substr(0, 2) == "MZ")
        return pe(read_at, size, h);
    // The literal is split because the E would otherwise be read as part of the hex escape.
    if (h.substr(0, 4) == "\x7f" "ELF")
        return elf(h);
    // Read as big-endian, so a magic in its normal order means a big-endian file and a reversed
    // one a little-endian file.
    const std::uint32_t magic = u32be(h, 0);
    switch (magic) {
    case 0xFEEDFACE: case 0xFEEDFACF: return macho_thin(h, true);
    case 0xCEFAEDFE: case 0xCFFAEDFE: return macho_thin(h, false);
    case 0xCAFEBABE: return macho_fat(h, size, false);
    case 0xCAFEBABF: return macho_fat(h, size, true);
    default: return {};
    }
}

Binary identify_bytes(std::string_view bytes)
{
    return identify(
        [bytes](std::uint64_t offset, std::size_t count) {
            // substr throws when the offset is past the end, so that case returns an empty string.
            return offset >= bytes.size() ? std::string() : std::string(bytes.substr(offset, count));
        },
        bytes.size());
}

Binary identify_file(const fs::path &file)
{
    std::error_code ec;
    // This follows links, so a link accepted by files_in is judged by its target.
    if (fs::status(file, ec).type() != fs::file_type::regular)
        return {};
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec)
        return {};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    return identify(
        [&in](std::uint64_t offset, std::size_t count) {
            std::string out(count, '\0');
            // A file shorter than the count leaves the stream in a failed state, and the next read
            // would fail without this reset.
            in.clear();
            in.seekg(static_cast<std::streamoff>(offset));
            in.read(out.data(), static_cast<std::streamsize>(count));
            // Cut to what was really read, because the parsers rely on the length to detect
            // truncation.
            out.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
            return out;
        },
        size);
}

const char *arch_name(Arch arch)
{
    switch (arch) {
    case Arch::X86: return "x86";
    case Arch::X86_64: return "x86_64";
    case Arch::Arm64: return "arm64";
    case Arch::Arm: return "arm";
    case Arch::Other: return "another architecture";
    }
    return "another architecture";
}

// Fixed when the program is compiled: an x86-64 build running under translation on an arm64
// machine still answers X86_64.
Arch this_machine()
{
#if defined(__x86_64__) || defined(_M_X64)
    return Arch::X86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
    return Arch::Arm64;
#elif defined(__i386__) || defined(_M_IX86)
    return Arch::X86;
#elif defined(__arm__) || defined(_M_ARM)
    return Arch::Arm;
#else
    return Arch::Other;
#endif
}

Verdict check(const fs::path &bundle, platform::Os os, Arch machine)
{
    const fs::path contents = bundle / "Contents";
    // Compares without regard to case, and the name must be longer than the ending, so a file
    // called just ".vst3" does not match.
    const auto with_ending = [](const fs::path &f, const std::string &ending) {
        const std::string name = lower(platform::path_text(f.filename()));
        return name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
    };
    // The binaries a host of this system loads, and the formats it could load at all.
    bool found = false;
    std::vector<Format> formats;
    if (os == platform::Os::MacOS) {
        formats = {Format::MachO};
        // No ending is required here, unlike in the other folders. Once a match is found, the
        // remaining files are not opened.
        for (const auto &f : files_in(bundle, contents / "MacOS"))
            found = found || has(identify_file(f), Format::MachO, machine);
    } else {
        formats = os == platform::Os::Windows ? std::vector<Format>{Format::Pe} : std::vector<Format>{Format::Elf, Format::Pe};
        for (const auto &f : files_in(bundle, contents / "x86_64-win"))
            found = found || (with_ending(f, ".vst3") && has(identify_file(f), Format::Pe, Arch::X86_64));
        if (os != platform::Os::Windows)
            for (const auto &f : files_in(bundle, contents / "x86_64-linux"))
                found = found || (with_ending(f, ".so") && has(identify_file(f), Format::Elf, Arch::X86_64));
    }
    Verdict verdict;
    // Set before the outcome is known, so accepted and refused bundles both carry it.
    verdict.note = moduleinfo_note(bundle);
    if (found) {
        verdict.ok = true;
        return verdict;
    }
    // Binaries of this system's format for other machines: say which, so the user knows why.
    const Arch required = os == platform::Os::MacOS ? machine : Arch::X86_64;
    std::vector<Arch> other;
    std::vector<fs::path> folders;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(contents, ec)))
        for (fs::directory_iterator it(contents, ec), end; !ec && it != end && folders.size() < MAX_FOLDERS; it.increment(ec))
            if (it->symlink_status(ec).type() == fs::file_type::directory)
                folders.push_back(it->path());
    // Sorted so that the message names architectures in the same order whatever order the system
    // lists folders in.
    std::sort(folders.begin(), folders.end());
    for (const auto &folder : folders)
        for (const auto &f : files_in(bundle, folder)) {
            const Binary b = identify_file(f);
            // On macOS a Windows binary in the same bundle is passed over, since it says nothing
            // about the Mac build.
            if (std::find(formats.begin(), formats.end(), b.format) == formats.end())
                continue;
            for (const Arch a : b.arches)
                if (a != required && std::find(other.begin(), other.end(), a) == other.end())
                    other.push_back(a);
        }
    if (other.empty()) {
        verdict.problem = "no binary for this system in the bundle";
        return verdict;
    }
    std::string names;
    // Three names become "x86, arm64 and arm", two become "x86 and arm".
    for (std::size_t i = 0; i < other.size(); ++i)
        names += (i == 0 ? "" : i + 1 == other.size() ? " and " : ", ") + std::string(arch_name(other[i]));
    verdict.problem = "built for " + names + " only";
    return verdict;
}

} // namespace kestrio::bundle_check
