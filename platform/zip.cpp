#include "platform/zip.h"

#include "platform/disk_space.h"
#include "platform/files.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

namespace kestrio::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &what, const fs::path &path, std::errc code = std::errc::io_error)
{
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

bool is_separator(char c, Os os) { return c == '/' || (os == Os::Windows && c == '\\'); }

} // namespace

std::optional<fs::path> safe_member_path(const std::string &member_name, Os os)
{
    std::string name = member_name;
    // A drive letter is dropped on every system: an archive made on Windows may carry one.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        name.erase(0, 2);
    fs::path out;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = i;
        while (j < name.size() && !is_separator(name[j], os))
            ++j;
        const std::string part = name.substr(i, j - i);
        if (!part.empty() && part != "." && part != "..")
            out /= fs::path(std::u8string(part.begin(), part.end()));
        i = j + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

struct ZipArchive::Impl
{
    zip_t *archive = nullptr;
    fs::path path;
};

ZipArchive::ZipArchive(const fs::path &archive) : _impl(std::make_unique<Impl>())
{
    _impl->path = archive;
    int err = 0;
    // No ZIP_CHECKCONS: it refuses sound archives that common tools write (data descriptors); every
    // member is checked as it is read instead (sizes, CRC).
    _impl->archive = zip_open(path_text(archive).c_str(), ZIP_RDONLY, &err);
    if (!_impl->archive) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        const std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        fail("cannot open archive: " + text, archive, std::errc::invalid_argument);
    }
}

ZipArchive::~ZipArchive()
{
    if (_impl->archive)
        zip_discard(_impl->archive);
}

unsigned long long ZipArchive::declared_bytes() const
{
    const zip_int64_t count = zip_get_num_entries(_impl->archive, 0);
    unsigned long long declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(_impl->archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            declared += std::min<unsigned long long>(st.size, MAX_EXTRACTED_BYTES + 1);
    }
    return declared;
}

unsigned long long ZipArchive::disk_bytes() const
{
    constexpr unsigned long long BLOCK = 4096;
    const zip_int64_t count = zip_get_num_entries(_impl->archive, 0);
    unsigned long long total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        unsigned long long size = 0;
        if (zip_stat_index(_impl->archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            size = std::min<unsigned long long>(st.size, MAX_EXTRACTED_BYTES + 1);
        total += (size + BLOCK - 1) / BLOCK * BLOCK + BLOCK;
    }
    return total;
}

void ZipArchive::extract_all(const fs::path &dir, SpaceClaim *claim)
{
    const zip_int64_t count = zip_get_num_entries(_impl->archive, 0);
    // What the archive says it holds: bounded, and room for it, before anything is written.
    const unsigned long long declared = declared_bytes();
    if (declared > MAX_EXTRACTED_BYTES)
        fail("the archive says it holds " + bytes_text(declared) + ", more than " + bytes_text(MAX_EXTRACTED_BYTES)
                 + " allowed",
             _impl->path, std::errc::file_too_large);
    SpaceClaim own;
    if (!claim)
        claim = &own;
    if (const auto lacking = claim->set(dir, disk_bytes()))
        throw NoSpace(*lacking);
    // Written bytes leave the claim as they land, so that no other operation's check counts them
    // twice (on the disk and as still to come).
    const std::string device = SpaceClaim::device_of(dir);
    unsigned long long unreported = 0;
    const auto report = [&](bool) {
        if (unreported > 0) {
            claim->wrote_on(device, unreported);
            unreported = 0;
        }
    };
    std::vector<char> buf(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *raw = zip_get_name(_impl->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw)
            fail("unreadable member name", _impl->path);
        const std::string name = raw;
        const auto rel = safe_member_path(name, current_os());
        if (!rel)
            continue;
        const fs::path target = dir / *rel;
        const bool is_dir = !name.empty() && is_separator(name.back(), current_os());
        if (is_dir) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        zip_stat_t st;
        zip_stat_init(&st);
        zip_stat_index(_impl->archive, static_cast<zip_uint64_t>(i), 0, &st);
        const unsigned long long member_size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        unsigned long long written = 0;
        zip_file_t *member = zip_fopen_index(_impl->archive, static_cast<zip_uint64_t>(i), 0);
        if (!member)
            fail(std::string("cannot read member ") + name + ": " + zip_strerror(_impl->archive), _impl->path);
        errno = 0;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) {
            const int err = errno ? errno : EIO;
            zip_fclose(member);
            throw fs::filesystem_error("cannot write", target, std::error_code(err, std::generic_category()));
        }
        while (true) {
            const zip_int64_t n = zip_fread(member, buf.data(), buf.size());
            if (n < 0) {
                const std::string text = zip_file_strerror(member);
                zip_fclose(member);
                fail("corrupt member " + name + ": " + text, _impl->path);
            }
            if (n == 0)
                break;
            // A member that yields more than the archive declared is lying: stopped here.
            written += static_cast<unsigned long long>(n);
            if (written > member_size) {
                zip_fclose(member);
                fail("member " + name + " holds more than the archive declares", _impl->path, std::errc::file_too_large);
            }
            errno = 0;
            out.write(buf.data(), n);
            unreported += static_cast<unsigned long long>(n);
            report(false);
            if (!out) {
                const int err = errno ? errno : EIO;
                zip_fclose(member);
                throw fs::filesystem_error("write failed", target, std::error_code(err, std::generic_category()));
            }
        }
        zip_fclose(member);
        errno = 0;
        out.close();
        if (!out)
            throw fs::filesystem_error("write failed", target, std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    report(true);
}

} // namespace kestrio::platform
