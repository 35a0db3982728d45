/*
 * Decides from file headers whether a plugin bundle holds a binary a host can open, and under
 * which name to install it. Choosing a name runs the check for the catalogue's name and, where it
 * differs, for the bundle's own. Each check works out the path a host would open, looks for the
 * file there and compares its format and architecture with those required. If that fails, builds
 * for other systems are tried, and after them the folders are scanned to word the refusal.
 */
#include "module/engine/vst_manager_bundle.h"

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

// These readers do no bounds check: the caller must know that the bytes from `at` on are there.
// The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended; bytes 64 86 read
// little-endian give 0x8664.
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

// An unlisted machine gives Arch::Other and not an empty result, so the file still counts as a PE
// binary and a refusal can speak of "another architecture". The ELF and Mach-O tables do the same.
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
    // The header's offset is the four bytes at 0x3C, which end at 0x40.
    if (head.size() < 0x40)
        return {};
    const std::uint64_t at = u32le(head, 0x3C);
    // Six bytes are needed at `at`: the four of the signature and the two of the machine. `at` is
    // 64-bit, so at + 6 cannot wrap even for an offset near 4 GiB.
    if (at < 4 || at > MAX_PE_HEADER_OFFSET || at + 6 > size)
        return {};
    // Usually the header lies in the bytes already read: with at = 0x80 it ends at 0x86. A second
    // read is made only when it ends beyond them.
    const std::string nt = at + 6 <= head.size() ? std::string(head.substr(at, 6)) : read_at(at, 6);
    // The length 4 is given because the signature holds two zero bytes; built from the bare
    // literal, the string would stop at "PE".
    if (nt.size() < 6 || nt.compare(0, 4, std::string("PE\0\0", 4)) != 0)
        return {};
    return {Format::Pe, {pe_arch(u16le(nt, 4))}};
}

Binary elf(std::string_view head)
{
    // e_ident (16 bytes), e_type, e_machine: the machine is all that is read.
    if (head.size() < 20)
        return {};
    const auto cls = static_cast<std::uint8_t>(head[4]);
    const auto data = static_cast<std::uint8_t>(head[5]);
    // Class is 1 for 32-bit and 2 for 64-bit, data is 1 for little-endian and 2 for big-endian.
    // e_machine is at offset 18 in both classes, so only the byte order matters for reading it.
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

// The fat header and its table are big-endian whatever the slices are. An entry has the CPU type
// at 0 and the slice's offset at 8; the length is at 12 in the 20-byte form and at 16 in the
// 32-byte form, where both fields are 64-bit.
Binary macho_fat(std::string_view head, std::uint64_t size, bool wide)
{
    if (head.size() < 8)
        return {};
    const std::uint32_t count = u32be(head, 4);
    const std::size_t entry = wide ? 32 : 20;
    // The whole table must be in `head`. Even 32 wide entries end at 8 + 32 * 32 = 1032, well
    // within the 4096 bytes identify reads.
    if (count == 0 || count > MAX_FAT_ARCHES || 8 + count * entry > head.size())
        return {};
    Binary out{Format::MachO, {}};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 8 + i * entry;
        const std::uint64_t offset = wide ? u64be(head, at + 8) : u32be(head, at + 8);
        // The test below compares `length` with size - offset, not offset + length with size, as
        // that sum could wrap for 64-bit fields; offset > size is tested first so that the
        // subtraction cannot wrap either. For two narrow entries the table ends at 48, the lowest
        // offset accepted.
        const std::uint64_t length = wide ? u64be(head, at + 16) : u32be(head, at + 12);
        // Each slice lies inside the file, after the table: a Java class file's bytes never do.
        if (offset < 8 + count * entry || offset > size || length > size - offset)
            return {};
        out.arches.push_back(macho_arch(u32be(head, at)));
    }
    return out;
}

// Folds byte by byte; the cast is needed because tolower is undefined for a negative char.
std::string lower(std::string text)
{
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
    // symlink_status does not follow links, so a folder that is itself a link gives an empty list.
    if (!fs::is_directory(fs::symlink_status(dir, ec)))
        return out;
    // The root is resolved as the link targets are; otherwise a bundle reached through a link
    // would make its own files look as if they were outside.
    const fs::path root = fs::weakly_canonical(bundle, ec);
    const auto inside = [&](const fs::path &link) {
        std::error_code e;
        const fs::path target = fs::canonical(link, e);
        if (e || fs::symlink_status(target, e).type() != fs::file_type::regular)
            return false;
        // For root /b/Echo.vst3 a target /b/Echo.vst3/Contents/x gives Contents/x, while /b/other
        // gives ../other and is refused.
        const auto rel = target.lexically_relative(root);
        return !rel.empty() && *rel.begin() != "..";
    };
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && out.size() < MAX_FILES_PER_FOLDER;
         it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::regular || (type == fs::file_type::symlink && inside(it->path())))
            out.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the callers that take the first match choose
    // the same file for the same list.
    std::sort(out.begin(), out.end());
    return out;
}

bool has(const Binary &b, Format format, Arch arch)
{
    return b.format == format && std::find(b.arches.begin(), b.arches.end(), arch) != b.arches.end();
}

// Empty means absent or parsed without error; other outcomes give a sentence that check stores as
// a note, without touching its decision. The size is tested before the read so that a huge file is
// not loaded into memory.
std::string moduleinfo_note(const fs::path &bundle)
{
    const fs::path file = bundle / "Contents" / "Resources" / "moduleinfo.json";
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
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
    // One read serves the ELF, thin and universal Mach-O cases; only a PE file may need another.
    // The readers below get a view into `head`, which lives until identify returns.
    const std::string head = read_at(0, 4096);
    if (head.size() < 4)
        return {};
    const std::string_view h(head);
    if (h.substr(0, 2) == "MZ")
        return pe(read_at, size, h);
    // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
    // escape.
    if (h.substr(0, 4) == "\x7f" "ELF")
        return elf(h);
    // Read as big-endian, the magic itself shows the file's byte order: FEEDFACE or FEEDFACF as
    // written means big-endian, the same bytes reversed mean little-endian.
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
            // string_view::substr throws when the offset is past the end, so that case returns an
            // empty string; a count that is too long is simply cut.
            return offset >= bytes.size() ? std::string() : std::string(bytes.substr(offset, count));
        },
        bytes.size());
}

Binary identify_file(const fs::path &file)
{
    std::error_code ec;
    // fs::status follows links, unlike files_in. The paths passed on from files_in have already
    // had their links checked to stay inside the bundle.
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
            // A read that meets the end of the file, as the first 4096 bytes of a small file do,
            // sets failbit, and seekg would then fail on the next call.
            in.clear();
            in.seekg(static_cast<std::streamoff>(offset));
            in.read(out.data(), static_cast<std::streamsize>(count));
            // Cut to the bytes really read, so the header readers' size tests see a truncated file
            // as short and not as padded with zeros.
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

// This is the architecture the program was compiled for, not a question put to the processor: an
// x86_64 build run through translation on an Arm machine still answers X86_64.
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

namespace {

constexpr std::uintmax_t MAX_PLIST_BYTES = 1u << 20;

// An architecture without a case gets the x86_64 folder, and any system but Windows gets Linux
// names; host_binary deals with macOS before it calls this.
std::string arch_folder(platform::Os os, Arch machine)
{
    if (os == platform::Os::Windows) {
        switch (machine) {
        case Arch::Arm64: return "arm64-win";
        case Arch::X86: return "x86-win";
        default: return "x86_64-win";
        }
    }
    switch (machine) {
    case Arch::Arm64: return "aarch64-linux";
    case Arch::X86: return "i386-linux";
    case Arch::Arm: return "armv7l-linux";
    default: return "x86_64-linux";
    }
}

// Works in one pass and does not look at its output again, so &amp;lt; becomes &lt; and not <. An
// ampersand that starts no known entity is kept and the scan goes on with the next character: "A &
// B&amp;C" gives "A & B&C".
std::string xml_unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t semi = text.find(';', i);
        const std::string_view entity = semi == std::string_view::npos ? std::string_view() : text.substr(i, semi - i + 1);
        static const std::pair<std::string_view, char> known[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool matched = false;
        for (const auto &[name, c] : known)
            if (entity == name) {
                out += c;
                // Moves to the semicolon; the loop's ++i then steps past it.
                i = semi;
                matched = true;
                break;
            }
        if (!matched)
            out += '&';
    }
    return out;
}

// The program a macOS host runs from a bundle: CFBundleExecutable in an XML Contents/Info.plist;
// none (empty) when the plist is another form or does not say, unset when there is no plist (the
// system then takes the bundle's own name).
std::optional<std::string> plist_executable(const fs::path &bundle, bool &unreadable)
{
    unreadable = false;
    const fs::path file = bundle / "Contents" / "Info.plist";
    std::error_code ec;
    // A plist that is a link counts as no plist, since the link is not followed.
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
        return std::nullopt;
    // On error file_size returns the largest uintmax_t, so a file whose size cannot be had is left
    // unread like one over the limit.
    const auto read = fs::file_size(file, ec) <= MAX_PLIST_BYTES ? platform::read_file(file) : platform::ReadResult{};
    const std::string_view text(read.bytes);
    const std::string_view key = "<key>CFBundleExecutable</key>";
    const std::size_t at = read.ok ? text.find(key) : std::string_view::npos;
    if (at == std::string_view::npos) {
        unreadable = true;
        return std::string();
    }
    std::size_t i = at + key.size();
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const std::string_view open = "<string>";
    const std::size_t close = text.find("</string>", i);
    // The value must follow its key with nothing but whitespace between. Once "<string>" matches
    // at `i`, the closing tag cannot begin before its end, so the length taken below does not go
    // negative.
    if (text.substr(i, open.size()) != open || close == std::string_view::npos) {
        unreadable = true;
        return std::string();
    }
    const std::string name = xml_unescaped(text.substr(i + open.size(), close - i - open.size()));
    // The name must be that of a file directly in Contents/MacOS, so separators and the two dot
    // names are refused and the plist is treated as unreadable.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        unreadable = true;
        return std::string();
    }
    return name;
}

// The file of `folder` a host opens under `name`: exact on Linux, in any letter case where the
// system's file names ignore it.
std::optional<fs::path> named_file(const fs::path &bundle, const fs::path &folder, const std::string &name, bool any_case)
{
    // Goes through the listed names and does not probe a path, so the exact match holds even on a
    // file system that ignores case, and the path returned has the spelling found on disk.
    for (const auto &f : files_in(bundle, folder)) {
        const std::string leaf = platform::path_text(f.filename());
        if (leaf == name || (any_case && lower(leaf) == lower(name)))
            return f;
    }
    return std::nullopt;
}

const char *system_name(platform::Os os)
{
    switch (os) {
    case platform::Os::MacOS: return "macOS";
    case platform::Os::Windows: return "Windows";
    case platform::Os::Other: return "Linux";
    }
    return "Linux";
}

} // namespace

// `expected` is filled in whether or not the file exists, for use in messages; `file` stays unset
// when nothing matches. Finding a file by name says nothing about its contents, which host_opens
// looks at.
HostBinary host_binary(const fs::path &bundle, const std::string &stem, platform::Os os, Arch machine)
{
    HostBinary out;
    const fs::path contents = bundle / "Contents";
    if (os == platform::Os::MacOS) {
        bool unreadable = false;
        const auto exe = plist_executable(bundle, unreadable);
        // An unreadable plist gives an empty name, so the stem stands in for it in `expected`, as
        // it does when there is no plist.
        out.expected = "Contents/MacOS/" + (exe && !exe->empty() ? *exe : stem);
        if (unreadable) {
            // A binary plist, most often: any program of the bundle's is taken, as the system
            // reads that form and we do not.
            for (const auto &f : files_in(bundle, contents / "MacOS"))
                if (has(identify_file(f), Format::MachO, machine)) {
                    out.file = f;
                    return out;
                }
            return out;
        }
        // The plist's name decides when there is one, so on macOS `stem` has no effect for such a
        // bundle.
        out.file = named_file(bundle, contents / "MacOS", exe ? *exe : stem, true);
        return out;
    }
    const bool windows = os == platform::Os::Windows;
    const std::string folder = arch_folder(os, machine);
    const std::string leaf = stem + (windows ? ".vst3" : ".so");
    // For stem "Tape Echo" on 64-bit Linux this is Contents/x86_64-linux/Tape Echo.so.
    out.expected = "Contents/" + folder + "/" + leaf;
    out.file = named_file(bundle, contents / folder, leaf, windows);
    return out;
}

bool host_opens(const HostBinary &b, platform::Os os, Arch machine)
{
    if (!b.file)
        return false;
    const Format format = os == platform::Os::MacOS ? Format::MachO : os == platform::Os::Windows ? Format::Pe : Format::Elf;
    return has(identify_file(*b.file), format, machine);
}

std::string other_build_note(platform::Os built_for, platform::Os here)
{
    const std::string build = std::string("a ") + system_name(built_for) + " build: hosts on " + system_name(here);
    if (built_for == platform::Os::Windows && here == platform::Os::Other)
        return build + " load it only through a Wine bridge";
    return build + " do not load it";
}

Verdict check(const fs::path &bundle, const std::string &stem, platform::Os os, Arch machine)
{
    const fs::path contents = bundle / "Contents";
    Verdict verdict;
    // Set before the binary is looked at, so the note goes out with an acceptance and a refusal
    // alike.
    verdict.note = moduleinfo_note(bundle);
    verdict.binary = host_binary(bundle, stem, os, machine);
    if (host_opens(verdict.binary, os, machine)) {
        verdict.ok = true;
        return verdict;
    }
    // A build for another system only: installed, and said to be what it is.
    for (const platform::Os other : {platform::Os::Windows, platform::Os::MacOS, platform::Os::Other}) {
        if (other == os)
            continue;
        const Arch arch = other == platform::Os::MacOS && os == platform::Os::MacOS ? machine : Arch::X86_64;
        // `verdict.binary` keeps this system's expected path, which choose_name reads after a
        // refusal; the other system's result stays in `there`.
        const HostBinary there = host_binary(bundle, stem, other, arch);
        bool opens = host_opens(there, other, arch);
        // Apple silicon and Intel Macs alike: a Mac build of either counts.
        if (!opens && other == platform::Os::MacOS)
            opens = host_opens(there, other, Arch::Arm64);
        // The first match ends the search, so the list's order decides the wording: on Linux a
        // bundle with both Windows and macOS builds is called a Windows build.
        if (opens) {
            verdict.ok = true;
            verdict.loads_here = false;
            verdict.build_note = other_build_note(other, os);
            return verdict;
        }
    }
    // Binaries of this system's format for other machines: say which, so the user knows why.
    const Arch required = os == platform::Os::MacOS ? machine : Arch::X86_64;
    // PE is listed for Linux too, so a bundle holding nothing but a 32-bit Windows binary is
    // refused there as "built for x86 only" and not as having no binary.
    const std::vector<Format> formats = os == platform::Os::MacOS     ? std::vector<Format>{Format::MachO}
                                        : os == platform::Os::Windows ? std::vector<Format>{Format::Pe}
                                                                      : std::vector<Format>{Format::Elf, Format::Pe};
    std::vector<Arch> other;
    std::vector<fs::path> folders;
    std::error_code ec;
    // Only real folders directly under Contents are scanned, at most MAX_FOLDERS of them; sorting
    // them then fixes the order in which the message names architectures.
    if (fs::is_directory(fs::symlink_status(contents, ec)))
        for (fs::directory_iterator it(contents, ec), end; !ec && it != end && folders.size() < MAX_FOLDERS; it.increment(ec))
            if (it->symlink_status(ec).type() == fs::file_type::directory)
                folders.push_back(it->path());
    std::sort(folders.begin(), folders.end());
    for (const auto &folder : folders)
        for (const auto &f : files_in(bundle, folder)) {
            const Binary b = identify_file(f);
            if (std::find(formats.begin(), formats.end(), b.format) == formats.end())
                continue;
            // Each architecture is collected once, and the required one is left out: a binary that
            // has it but was not opened, for instance because of its name, must not be reported as
            // built for the wrong machine.
            for (const Arch a : b.arches)
                if (a != required && std::find(other.begin(), other.end(), a) == other.end())
                    other.push_back(a);
        }
    if (other.empty()) {
        verdict.problem = "no binary for this system in the bundle";
        return verdict;
    }
    std::string names;
    // Joins as "x86", "x86 and arm64" or "x86, arm64 and arm".
    for (std::size_t i = 0; i < other.size(); ++i)
        names += (i == 0 ? "" : i + 1 == other.size() ? " and " : ", ") + std::string(arch_name(other[i]));
    verdict.problem = "built for " + names + " only";
    return verdict;
}

Verdict check(const fs::path &bundle, platform::Os os, Arch machine)
{
    std::string stem = platform::path_text(bundle.filename());
    // Drops the extension in any letter case, so "Tape Echo.VST3" gives "Tape Echo"; a folder
    // named just ".vst3" keeps its name, as the stem would be empty.
    if (stem.size() > 5 && lower(stem.substr(stem.size() - 5)) == ".vst3")
        stem.resize(stem.size() - 5);
    return check(bundle, stem, os, machine);
}

Naming choose_name(const fs::path &bundle, const std::string &catalogue_name, const std::string &own_stem,
                   platform::Os os, Arch machine)
{
    Naming out;
    const Verdict as_catalogue = check(bundle, catalogue_name, os, machine);
    // loads_here is asked of both names before a build for another system is accepted under
    // either. With Tape Echo.vst3 in x86_64-win and TapeEcho.so in x86_64-linux, the catalogue
    // name "Tape Echo" is ok on Linux but does not load there, so the own name "TapeEcho" wins.
    if (as_catalogue.ok && as_catalogue.loads_here) {
        out.stem = catalogue_name;
        out.verdict = as_catalogue;
        return out;
    }
    // Without a different own name the first verdict is reused, which saves a second check and
    // means the own-name branches below cannot pick an empty stem.
    const bool other_name = !own_stem.empty() && own_stem != catalogue_name;
    const Verdict as_own = other_name ? check(bundle, own_stem, os, machine) : as_catalogue;
    if (other_name && as_own.ok && as_own.loads_here) {
        out.stem = own_stem;
        out.verdict = as_own;
        return out;
    }
    if (as_catalogue.ok) {
        out.stem = catalogue_name;
        out.verdict = as_catalogue;
        return out;
    }
    if (as_own.ok) {
        out.stem = own_stem;
        out.verdict = as_own;
        return out;
    }
    // From here on the bundle is refused: `stem` stays empty, which is how the caller can tell.
    out.verdict = as_catalogue;
    // A binary of this system's under another name: a host would look for it under the folder's
    // name and not find it.
    const fs::path expected = platform::path_from_text(as_catalogue.binary.expected);
    std::optional<fs::path> present;
    // Looks in the folder a host would search, for example Contents/x86_64-linux, for a file of
    // the right format and architecture under whatever name.
    for (const auto &f : files_in(bundle, bundle / expected.parent_path())) {
        const Format format = os == platform::Os::MacOS ? Format::MachO : os == platform::Os::Windows ? Format::Pe : Format::Elf;
        if (has(identify_file(f), format, machine)) {
            present = f;
            break;
        }
    }
    // The more exact message replaces the one from check; when no such file is found, that one
    // stands.
    if (present) {
        const std::string folder = (own_stem.empty() ? catalogue_name : own_stem) + ".vst3";
        out.verdict.problem = folder + " holds " + platform::path_text(present->filename()) + ", not "
                              + platform::path_text(expected.filename()) + ": no host would load it";
    }
    return out;
}

} // namespace kestrio::bundle_check
