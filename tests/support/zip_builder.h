#pragma once

#include <zip.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrio::test {

// One member of a test archive: a name ending in "/" is a directory; `link` stores a symbolic
// link whose target is `content`.
struct ZipMember
{
    std::string name;
    std::string content;
    bool link = false;
};

inline void make_zip(const std::filesystem::path &path, const std::vector<ZipMember> &members)
{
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
        const zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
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

} // namespace kestrio::test
