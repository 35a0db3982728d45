#pragma once

#include <zip.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "binaries.h"

namespace kestrio::test {

// One member of a test archive: a name ending in "/" is a directory; `link` stores a symbolic
// link whose target is `content`.
struct ZipMember
{
    std::string name;
    std::string content;
    bool link = false;
    // The name's bytes as they are, without the UTF-8 flag (as old Windows tools write them).
    bool raw_name = false;
};

// Each bundle ("….vst3/") among the members gets a minimal x86-64 Linux binary where a host looks
// for it, unless the test gave the bundle a binary folder of its own (an empty one makes a
// half-made bundle): tests of anything else need bundles a host could load.
inline std::vector<ZipMember> with_binaries(const std::vector<ZipMember> &members)
{
    std::vector<std::string> bundles;
    const auto has_binary_folder = [&](const std::string &prefix) {
        for (const auto &m : members)
            for (const char *folder : {"Contents/x86_64-linux/", "Contents/x86_64-win/", "Contents/MacOS/", "Contents/aarch64-linux/"})
                if (m.name.rfind(prefix + folder, 0) == 0)
                    return true;
        return false;
    };
    for (const auto &m : members) {
        const auto at = m.name.find(".vst3/");
        if (at == std::string::npos || m.link || m.raw_name || m.name.rfind("__MACOSX/", 0) == 0)
            continue;
        const std::string prefix = m.name.substr(0, at + 6);
        if (std::find(bundles.begin(), bundles.end(), prefix) == bundles.end() && !has_binary_folder(prefix))
            bundles.push_back(prefix);
    }
    std::vector<ZipMember> out = members;
    for (const auto &prefix : bundles) {
        const auto slash = prefix.find_last_of('/', prefix.size() - 2);
        const std::string stem = prefix.substr(slash == std::string::npos ? 0 : slash + 1, prefix.size() - 6 - (slash == std::string::npos ? 0 : slash + 1));
        out.push_back({prefix + "Contents/x86_64-linux/" + stem + ".so", elf_binary()});
    }
    return out;
}

inline void make_zip(const std::filesystem::path &path, const std::vector<ZipMember> &given)
{
    const std::vector<ZipMember> members = with_binaries(given);
    std::filesystem::create_directories(path.parent_path());
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        throw std::runtime_error("cannot create test archive");
    for (const auto &m : members) {
        if (!m.name.empty() && m.name.back() == '/') {
            zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        zip_source_t *src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
        const zip_int64_t idx =
            zip_file_add(z, m.name.c_str(), src, (m.raw_name ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8) | ZIP_FL_OVERWRITE);
        if (idx < 0)
            throw std::runtime_error(std::string("cannot add member: ") + zip_strerror(z));
        if (m.link)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    if (zip_close(z) != 0)
        throw std::runtime_error("cannot write test archive");
}

// An archive with no members at all (libzip writes nothing for those).
inline void make_empty_zip(const std::filesystem::path &path)
{
    std::filesystem::create_directories(path.parent_path());
    const char eocd[22] = {'P', 'K', 5, 6};
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(eocd, 1, sizeof eocd, f);
    std::fclose(f);
}

// Bytes that do not compress, so an archive stays as large as its content.
inline std::string noise(std::size_t n, unsigned seed = 12345)
{
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto &c : s)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
    return s;
}

// The bytes of an archive with the given members.
inline std::string archive_bytes(const std::vector<ZipMember> &members)
{
    const std::filesystem::path tmp =
        std::filesystem::temp_directory_path() / ("kestrio-archive-" + std::to_string(::getpid()) + ".zip");
    make_zip(tmp, members);
    std::ifstream in(tmp, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(tmp);
    return bytes;
}

} // namespace kestrio::test
