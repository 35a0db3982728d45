#include "platform/zip.h"

#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/lazy_library.h"
#include "platform/threads.h"

#include <zip.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrio::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &what, const fs::path &path, std::errc code = std::errc::io_error)
{
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

bool is_separator(char c, Os os) { return c == '/' || (os == Os::Windows && c == '\\'); }

// CP437's upper half (the lower half is ASCII).
constexpr char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool is_ascii(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_cjk(char16_t c)
{
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF)
           || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

// The bytes read as GB18030, when they decode without error. Qt reads it through ICU; a Qt built
// without ICU (the Windows program's) reads it through the system's code page 54936.
std::optional<QString> gb18030_text(const std::string &raw)
{
    QStringDecoder decode("GB18030");
    if (decode.isValid()) {
        const QString text = decode(QByteArray::fromStdString(raw));
        return decode.hasError() ? std::nullopt : std::optional(text);
    }
#ifdef _WIN32
    constexpr UINT GB18030_CODE_PAGE = 54936;
    const int size = static_cast<int>(raw.size());
    const int n = ::MultiByteToWideChar(GB18030_CODE_PAGE, MB_ERR_INVALID_CHARS, raw.data(), size, nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(GB18030_CODE_PAGE, MB_ERR_INVALID_CHARS, raw.data(), size, wide.data(), n);
    return QString::fromStdWString(wide);
#else
    return std::nullopt;
#endif
}

// The GB18030 reading of a name, when its bytes are ASCII and two-byte sequences only (at least one)
// that decode without error; `all_cjk` tells whether every such character is CJK text.
std::optional<std::string> gb18030_reading(const std::string &raw, bool &all_cjk)
{
    bool any_pair = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto b = static_cast<unsigned char>(raw[i]);
        if (b < 0x80)
            continue;
        if (b < 0x81 || b > 0xFE || i + 1 >= raw.size())
            return std::nullopt;
        const auto t = static_cast<unsigned char>(raw[i + 1]);
        if (!((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE)))
            return std::nullopt;
        any_pair = true;
        ++i;
    }
    if (!any_pair)
        return std::nullopt;
    const std::optional<QString> decoded = gb18030_text(raw);
    if (!decoded)
        return std::nullopt;
    const QString &text = *decoded;
    all_cjk = true;
    for (const QChar c : text)
        if (c.unicode() >= 0x80 && !is_cjk(c.unicode()))
            all_cjk = false;
    return text.toStdString();
}

std::string cp437_reading(const std::string &raw)
{
    std::u16string wide;
    for (unsigned char b : raw)
        wide.push_back(b < 0x80 ? static_cast<char16_t>(b) : CP437_HIGH[b - 0x80]);
    return QString::fromStdU16String(wide).toStdString();
}

bool is_valid_utf8(const std::string &raw)
{
    QStringDecoder decode(QStringDecoder::Utf8);
    // The decoder works only when its result is taken.
    const QString text = decode(QByteArray::fromStdString(raw));
    return !decode.hasError() && !text.isNull();
}

} // namespace

std::vector<std::string> member_names_text(const std::vector<std::pair<std::string, bool>> &names)
{
    std::vector<std::string> out;
    std::vector<std::size_t> coded;
    std::vector<std::string> gb;
    bool all_gb = true;
    bool any_chinese = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto &[raw, utf8_flag] = names[i];
        out.push_back(raw);
        if (utf8_flag || is_ascii(raw) || is_valid_utf8(raw))
            continue;
        coded.push_back(i);
        bool all_cjk = false;
        auto reading = all_gb ? gb18030_reading(raw, all_cjk) : std::nullopt;
        all_gb = all_gb && reading.has_value();
        any_chinese = any_chinese || (reading && all_cjk);
        gb.push_back(reading.value_or(std::string()));
    }
    const bool use_gb = all_gb && any_chinese;
    for (std::size_t k = 0; k < coded.size(); ++k)
        out[coded[k]] = use_gb ? gb[k] : cp437_reading(names[coded[k]].first);
    return out;
}

std::string member_name_text(const std::string &raw, bool utf8_flag) { return member_names_text({{raw, utf8_flag}}).front(); }

namespace {

// The functions of libzip this unit calls, loaded with the library on the first archive.
#define KESTRIO_ZIP_FUNCTIONS(X) \
    X(discard, zip_discard) \
    X(error_code_zip, zip_error_code_zip) \
    X(error_fini, zip_error_fini) \
    X(error_init_with_code, zip_error_init_with_code) \
    X(error_strerror, zip_error_strerror) \
    X(fclose, zip_fclose) \
    X(file_get_external_attributes, zip_file_get_external_attributes) \
    X(file_strerror, zip_file_strerror) \
    X(fopen_index, zip_fopen_index) \
    X(fread, zip_fread) \
    X(get_error, zip_get_error) \
    X(get_name, zip_get_name) \
    X(get_num_entries, zip_get_num_entries) \
    X(open, zip_open) \
    X(stat_index, zip_stat_index) \
    X(stat_init, zip_stat_init) \
    X(strerror, zip_strerror)

struct ZipLibrary
{
    KESTRIO_ZIP_FUNCTIONS(KESTRIO_LIBRARY_SLOT)
};

// Throws LibraryMissing when the library cannot be loaded (and tries again on the next call).
const ZipLibrary &zip_lib()
{
    return library_table<ZipLibrary>(KESTRIO_ZIP_SONAME, "archive", []([[maybe_unused]] LazyLibrary &library, ZipLibrary &table) {
        KESTRIO_ZIP_FUNCTIONS(KESTRIO_LIBRARY_FILL)
    });
}

// Why a member could not be opened, as the archive's handle says.
ArchiveError member_open_error(const ZipLibrary *lib, zip_t *archive, const std::string &name)
{
    const int code = lib->error_code_zip(lib->get_error(archive));
    const std::string text = lib->strerror(archive);
    if (code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD)
        return ArchiveError(ArchiveError::Problem::Unsupported, "member '" + name + "' cannot be unpacked: " + text);
    return ArchiveError(ArchiveError::Problem::Damaged, "member '" + name + "' cannot be read: " + text);
}

} // namespace

struct ZipArchive::Impl
{
    const ZipLibrary *lib = nullptr;
    zip_t *archive = nullptr;
    fs::path path;
};

ZipArchive::ZipArchive(const fs::path &archive) : _impl(std::make_unique<Impl>())
{
    _impl->lib = &zip_lib();
    _impl->path = archive;
    int err = 0;
    // No ZIP_CHECKCONS: it refuses sound archives that common tools write (data descriptors); every
    // member is checked as it is read instead (sizes, CRC).
    _impl->archive = _impl->lib->open(path_text(archive).c_str(), ZIP_RDONLY, &err);
    if (!_impl->archive) {
        zip_error_t e;
        _impl->lib->error_init_with_code(&e, err);
        const std::string text = _impl->lib->error_strerror(&e);
        _impl->lib->error_fini(&e);
        if (err == ZIP_ER_OPEN || err == ZIP_ER_READ || err == ZIP_ER_NOENT || err == ZIP_ER_MEMORY)
            fail("cannot open archive: " + text, archive, std::errc::invalid_argument);
        throw ArchiveError(ArchiveError::Problem::Damaged, "the download is not a readable ZIP archive (" + text + ")");
    }
}

ZipArchive::~ZipArchive()
{
    if (_impl->archive)
        _impl->lib->discard(_impl->archive);
}

unsigned long long ZipArchive::declared_bytes() const
{
    const zip_int64_t count = _impl->lib->get_num_entries(_impl->archive, 0);
    unsigned long long declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (_impl->lib->stat_index(_impl->archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            declared += std::min<unsigned long long>(st.size, MAX_EXTRACTED_BYTES + 1);
    }
    return declared;
}

unsigned long long ZipArchive::disk_bytes() const
{
    constexpr unsigned long long BLOCK = 4096;
    const zip_int64_t count = _impl->lib->get_num_entries(_impl->archive, 0);
    unsigned long long total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        unsigned long long size = 0;
        if (_impl->lib->stat_index(_impl->archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            size = std::min<unsigned long long>(st.size, MAX_EXTRACTED_BYTES + 1);
        total += (size + BLOCK - 1) / BLOCK * BLOCK + BLOCK;
    }
    return total;
}

namespace {

// A member to write, found before anything is written (its folders made).
struct MemberFile
{
    zip_uint64_t index;
    std::string name;
    fs::path target;
    unsigned long long size;
};

// A link, as Unix tools store it: made after every file.
struct MemberLink
{
    fs::path relative;
    std::string target;
    std::string name;
};

struct ExtractionPlan
{
    std::vector<MemberFile> files;
    std::vector<MemberLink> links;
};

// The members' names as text, in the archive's order; "\\" separates in archives whose names use no
// "/" (old Windows tools).
std::vector<std::string> member_names(const ZipLibrary &lib, zip_t *archive)
{
    const zip_int64_t count = lib.get_num_entries(archive, 0);
    std::vector<std::pair<std::string, bool>> raw_names;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char *raw = lib.get_name(archive, index, ZIP_FL_ENC_RAW);
        const char *strict = lib.get_name(archive, index, ZIP_FL_ENC_STRICT);
        if (!raw || !strict)
            throw ArchiveError(ArchiveError::Problem::Damaged, "member " + std::to_string(i) + " has an unreadable name");
        // Without the UTF-8 flag the strict reading is CP437's, which differs from the raw bytes.
        raw_names.emplace_back(raw, std::string(raw) == strict);
    }
    std::vector<std::string> names = member_names_text(raw_names);
    const bool any_slash = std::any_of(names.begin(), names.end(), [](const std::string &n) { return n.find('/') != std::string::npos; });
    if (!any_slash)
        for (auto &n : names)
            std::replace(n.begin(), n.end(), '\\', '/');
    return names;
}

// Where each member goes below `dir`: folders made, links read and checked, files listed.
ExtractionPlan plan_extraction(const ZipLibrary &lib, zip_t *archive, const fs::path &dir)
{
    ExtractionPlan plan;
    const std::vector<std::string> names = member_names(lib, archive);
    std::vector<char> buf(1 << 16);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const std::string &name = names[i];
        const auto rel = safe_member_path(name, current_os());
        if (!rel || is_archive_junk(*rel))
            continue;
        const fs::path target = dir / *rel;
        if (!name.empty() && is_separator(name.back(), current_os())) {
            fs::create_directories(target);
            continue;
        }
        zip_stat_t st;
        lib.stat_init(&st);
        lib.stat_index(archive, index, 0, &st);
        const unsigned long long member_size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        // A link, as Unix tools store it: its content is the target. Made at the end.
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (lib.file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX
            && ((attributes >> 16) & 0170000) == 0120000) {
            zip_file_t *member = lib.fopen_index(archive, index, 0);
            if (!member)
                throw member_open_error(&lib, archive, name);
            std::string link_target;
            zip_int64_t n = 0;
            while (link_target.size() <= 4096 && (n = lib.fread(member, buf.data(), buf.size())) > 0)
                link_target.append(buf.data(), static_cast<std::size_t>(n));
            lib.fclose(member);
            if (n < 0 || link_target.size() > 4096)
                throw ArchiveError(ArchiveError::Problem::Damaged, "link '" + name + "' cannot be read");
            if (!link_stays_below(*rel, link_target))
                throw ArchiveError(ArchiveError::Problem::Unsafe,
                                   "link '" + name + "' points to '" + link_target + "', outside the archive's folder");
            plan.links.push_back({*rel, link_target, name});
            continue;
        }
        fs::create_directories(target.parent_path());
        plan.files.push_back({index, name, target, member_size});
    }
    return plan;
}

// One member into its file, through `archive` (a handle of the calling thread's own); the written
// bytes leave `claim` as they land (it is shared by the threads).
void write_member(const ZipLibrary &lib, zip_t *archive, const MemberFile &f, std::vector<char> &chunk,
                  const std::atomic<bool> &stop, SpaceClaim &claim, const std::string &device)
{
    zip_file_t *member = lib.fopen_index(archive, f.index, 0);
    if (!member)
        throw member_open_error(&lib, archive, f.name);
    unsigned long long written = 0;
    errno = 0;
    std::ofstream out(f.target, std::ios::binary | std::ios::trunc);
    if (!out) {
        const int err = errno ? errno : EIO;
        lib.fclose(member);
        throw fs::filesystem_error("cannot write", f.target, std::error_code(err, std::generic_category()));
    }
    while (!stop) {
        const zip_int64_t n = lib.fread(member, chunk.data(), chunk.size());
        if (n < 0) {
            const std::string text = lib.file_strerror(member);
            lib.fclose(member);
            throw ArchiveError(ArchiveError::Problem::Damaged, "member '" + f.name + "' is damaged: " + text);
        }
        if (n == 0)
            break;
        // A member that yields more than the archive declared is lying: stopped here.
        written += static_cast<unsigned long long>(n);
        if (written > f.size) {
            lib.fclose(member);
            throw ArchiveError(ArchiveError::Problem::Damaged, "member '" + f.name + "' holds more than the archive declares");
        }
        errno = 0;
        out.write(chunk.data(), n);
        claim.wrote_on(device, static_cast<unsigned long long>(n));
        if (!out) {
            const int err = errno ? errno : EIO;
            lib.fclose(member);
            throw fs::filesystem_error("write failed", f.target, std::error_code(err, std::generic_category()));
        }
    }
    lib.fclose(member);
    errno = 0;
    out.close();
    if (!out)
        throw fs::filesystem_error("write failed", f.target, std::error_code(errno ? errno : EIO, std::generic_category()));
}

// How many threads share the writing: inflating is what takes the time, so large archives are
// shared among up to four. Two members of one file are written in the archive's order, one after
// the other, as the last one wins (names that collide otherwise were refused before).
unsigned writer_threads(const std::vector<MemberFile> &files)
{
    unsigned long long total = 0;
    std::set<fs::path> names_seen;
    bool repeated = false;
    for (const MemberFile &f : files) {
        total += f.size;
        repeated = repeated || !names_seen.insert(f.target).second;
    }
    constexpr unsigned long long SHARED_FROM = 8ull << 20;
    if (repeated || total < SHARED_FROM)
        return 1u;
    return std::clamp<unsigned>(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(std::min<std::size_t>(4, files.size())));
}

// A name as a disk with `rules` compares it.
QString compared_name(const std::string &path, NameRules rules)
{
    QString key = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
    if (rules.folds_forms)
        key = key.normalized(QString::NormalizationForm_C);
    if (rules.folds_case)
        key = key.toCaseFolded();
    return key;
}


// The files shared among `threads`: the largest first, each to the thread with the least so far.
std::vector<std::vector<const MemberFile *>> share_out(const std::vector<MemberFile> &files, unsigned threads)
{
    std::vector<const MemberFile *> order;
    for (const MemberFile &f : files)
        order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](const MemberFile *a, const MemberFile *b) { return a->size > b->size; });
    std::vector<std::vector<const MemberFile *>> share(threads);
    std::vector<unsigned long long> load(threads, 0);
    for (const MemberFile *f : order) {
        const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        share[least].push_back(f);
        load[least] += f->size + 1;
    }
    return share;
}

// Links last, so that no member was written through one; none where a member already is, and none
// below another link.
void make_links(const fs::path &dir, const std::vector<MemberLink> &links)
{
    for (const MemberLink &l : links) {
        const fs::path at = dir / l.relative;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(at, ec)))
            throw ArchiveError(ArchiveError::Problem::Unsafe, "link '" + l.name + "' stands where another member is");
        for (fs::path up = l.relative.parent_path(); !up.empty(); up = up.parent_path())
            if (fs::is_symlink(fs::symlink_status(dir / up, ec)))
                throw ArchiveError(ArchiveError::Problem::Unsafe, "link '" + l.name + "' lies below another link");
        fs::create_directories(at.parent_path());
        const fs::path resolved = dir / *link_stays_below(l.relative, l.target);
        std::string target_text = l.target;
        std::replace(target_text.begin(), target_text.end(), '\\', '/');
        if (fs::is_directory(fs::symlink_status(resolved, ec)))
            fs::create_directory_symlink(path_from_text(target_text), at, ec);
        else
            fs::create_symlink(path_from_text(target_text), at, ec);
        if (ec)
            throw ArchiveError(ArchiveError::Problem::CannotLink,
                               "the system could not make the link '" + l.name + "' (" + ec.message()
                                   + (current_os() == Os::Windows ? "; Windows makes links only with Developer Mode on or as an administrator)" : ")"));
    }
}

} // namespace

NameRules name_rules_of(const fs::path &dir)
{
    if (current_os() != Os::Other)
        return {true, true};
#ifdef __linux__
    // Asked of the file system without writing anything there (the place may be the user's folder).
    std::error_code ec;
    fs::path at = dir;
    while (!at.empty() && !fs::is_directory(at, ec) && at != at.parent_path())
        at = at.parent_path();
    struct statfs st{};
    if (at.empty() || ::statfs(at.c_str(), &st) != 0)
        return {};
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0x4d44UL:     // vfat, msdos
    case 0x2011BAB0UL: // exFAT
    case 0x5346544eUL: // NTFS (the kernel's ntfs3 and ntfs)
    case 0x7366746eUL: // NTFS (ntfs3)
    case 0xFF534D42UL: // SMB (CIFS)
    case 0xFE534D42UL: // SMB2
        return {true, false};
    case 0x482bUL: // HFS+: both, as macOS writes it
        return {true, true};
    default:
        break;
    }
    // An ext4 or f2fs folder with case folding: its names are compared folded and normalised.
    constexpr long CASEFOLD_FLAG = 0x40000000;
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    long flags = 0;
    const bool folds = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & CASEFOLD_FLAG) != 0;
    ::close(fd);
    return folds ? NameRules{true, true} : NameRules{};
#else
    (void)dir;
    return {};
#endif
}

std::optional<std::string> name_collision(const std::vector<std::string> &paths, NameRules rules)
{
    if (!rules.folds_case && !rules.folds_forms)
        return std::nullopt;
    std::map<QString, const std::string *> seen;
    for (const auto &p : paths) {
        const auto [at, fresh] = seen.emplace(compared_name(p, rules), &p);
        if (!fresh && *at->second != p)
            return "members '" + *at->second + "' and '" + p + "' would be one file on this disk (it takes names that differ "
                   + (rules.folds_case ? "only in case" : "only in their Unicode form") + " for one)";
    }
    return std::nullopt;
}

void ZipArchive::extract_all(const fs::path &dir, SpaceClaim *claim, const fs::path &final_place)
{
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
    const ZipLibrary &lib = *_impl->lib;
    const ExtractionPlan plan = plan_extraction(lib, _impl->archive, dir);
    // Two names that one of the disks takes for one file: refused, never one written over the other
    // (or by two threads at once).
    {
        const NameRules rules = name_rules_of(dir) | (final_place.empty() ? NameRules{} : name_rules_of(final_place));
        std::vector<std::string> paths;
        for (const MemberFile &f : plan.files)
            paths.push_back(path_text(f.target.lexically_relative(dir)));
        for (const MemberLink &l : plan.links)
            paths.push_back(path_text(l.relative));
        if (const auto collision = name_collision(paths, rules))
            throw ArchiveError(ArchiveError::Problem::Unsafe, *collision + ": nothing was installed");
    }
    const unsigned threads = writer_threads(plan.files);
    std::atomic<bool> stop = false;
    if (threads == 1) {
        std::vector<char> chunk(1 << 18);
        for (const MemberFile &f : plan.files)
            write_member(lib, _impl->archive, f, chunk, stop, *claim, device);
        make_links(dir, plan.links);
        return;
    }
    // Each thread with its own handle on the archive: a handle is not to be shared.
    const auto share = share_out(plan.files, threads);
    std::mutex failed_mutex;
    std::exception_ptr failed;
    const auto work = [&](std::size_t t) {
        zip_t *own_handle = nullptr;
        try {
            zip_t *archive = _impl->archive;
            if (t > 0) {
                int err = 0;
                own_handle = lib.open(path_text(_impl->path).c_str(), ZIP_RDONLY, &err);
                if (!own_handle)
                    throw ArchiveError(ArchiveError::Problem::Damaged, "the archive could not be opened again");
                archive = own_handle;
            }
            std::vector<char> chunk(1 << 18);
            for (const MemberFile *f : share[t]) {
                if (stop)
                    break;
                write_member(lib, archive, *f, chunk, stop, *claim, device);
            }
        } catch (...) {
            stop = true;
            std::lock_guard lock(failed_mutex);
            if (!failed)
                failed = std::current_exception();
        }
        if (own_handle)
            lib.discard(own_handle);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back([&work, t, lowered = this_thread_is_lowered()] {
            // As low as the install that started them, or they would take the window's share.
            if (lowered)
                lower_this_thread_priority();
            work(t);
        });
    work(0);
    for (auto &h : helpers)
        h.join();
    if (failed)
        std::rethrow_exception(failed);
    make_links(dir, plan.links);
}

} // namespace kestrio::platform
