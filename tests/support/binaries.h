#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

// The smallest real headers of plug-in binaries, as a host's loader reads them: enough for the
// bundle check to know the format and the architecture, nothing that could run.
namespace kestrio::test {

inline void put16le(std::string &b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32le(std::string &b, std::size_t at, std::uint32_t v)
{
    put16le(b, at, v & 0xFFFF);
    put16le(b, at + 2, v >> 16);
}
inline void put32be(std::string &b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

inline constexpr std::uint16_t ELF_X86_64 = 0x3E, ELF_ARM64 = 0xB7;
inline constexpr std::uint16_t PE_X64 = 0x8664, PE_ARM64 = 0xAA64, PE_X86 = 0x014C;
inline constexpr std::uint32_t MACHO_X86_64 = 0x01000007, MACHO_ARM64 = 0x0100000C;

// A 64-bit little-endian shared object's ELF header.
inline std::string elf_binary(std::uint16_t machine = ELF_X86_64, const std::string &tail = "")
{
    std::string b(64, '\0');
    b.replace(0, 4, "\x7f" "ELF");
    b[4] = 2; // 64-bit
    b[5] = 1; // little-endian
    b[6] = 1; // version
    put16le(b, 16, 3); // a shared object
    put16le(b, 18, machine);
    put32le(b, 20, 1);
    return b + tail;
}

// A DLL's DOS stub pointing at its PE header.
inline std::string pe_binary(std::uint16_t machine = PE_X64, const std::string &tail = "")
{
    std::string b(0x40 + 24, '\0');
    b.replace(0, 2, "MZ");
    put32le(b, 0x3C, 0x40);
    b.replace(0x40, 4, std::string("PE\0\0", 4));
    put16le(b, 0x44, machine);
    put16le(b, 0x46, 1); // one section
    return b + tail;
}

// A 64-bit Mach-O bundle's header (little-endian, as both Intel and Apple silicon write it).
inline std::string macho_binary(std::uint32_t cpu_type = MACHO_ARM64, const std::string &tail = "")
{
    std::string b(32, '\0');
    put32le(b, 0, 0xFEEDFACF);
    put32le(b, 4, cpu_type);
    put32le(b, 12, 8); // a bundle
    return b + tail;
}

// A universal Mach-O holding one slice per architecture.
inline std::string macho_universal(std::initializer_list<std::uint32_t> cpu_types)
{
    const std::size_t table = 8 + 20 * cpu_types.size();
    std::string b(table, '\0');
    put32be(b, 0, 0xCAFEBABE);
    put32be(b, 4, static_cast<std::uint32_t>(cpu_types.size()));
    std::size_t i = 0;
    for (const std::uint32_t cpu : cpu_types) {
        const std::string slice = macho_binary(cpu);
        put32be(b, 8 + 20 * i, cpu);
        put32be(b, 8 + 20 * i + 8, static_cast<std::uint32_t>(b.size()));
        put32be(b, 8 + 20 * i + 12, static_cast<std::uint32_t>(slice.size()));
        b += slice;
        ++i;
    }
    return b;
}

} // namespace kestrio::test
