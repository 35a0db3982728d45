/*
 * Fetches the catalogue manifest over HTTP, turns its JSON into plug-in, data pack and application
 * records, and keeps a copy on disk. fetch asks with the copy's validators, checks the signature
 * if a key is configured, then repairs, parses and saves the answer. Failures go through _fail,
 * which stores the error text and falls back to the cached copy, or to empty data when that cannot
 * be used either. The parsing helpers accept loosely typed members but throw on a wrong overall
 * shape, and fetch and _load_cache catch that.
 */
#include "module/catalogue/manifest_loader.h"

#include "module/catalogue/catalogue_signature.h"
#include "platform/minisign.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace kestrio {

using platform::log_line;
namespace fs = std::filesystem;

// An empty variable counts as no override.
std::string effective_manifest_url()
{
    const std::string override_url = platform::env("KESTRIO_MANIFEST_URL");
    return override_url.empty() ? MANIFEST_URL : override_url;
}

// Lets a member be written as text or as a bare value: a version given as the number 2 becomes
// "2". Null becomes the empty text.
std::string json_as_text(const Json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return platform::dump_one_line(value);
}

namespace {

// Empty in the sense of a missing "app": null, false, zero, "", [] and {}.
bool is_empty_value(const Json &v)
{
    // _parse skips an "app" for which this is true and keeps the defaults; any other "app" that is
    // not an object, such as a non-empty text, makes it throw.
    switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() == 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string &>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
    }
}

// The fallback serves only an absent key. A member that is present but null yields the empty text,
// not the fallback.
std::string text_of(const Json &obj, const char *key, const char *fallback)
{
    const auto it = obj.find(key);
    return it == obj.end() ? std::string(fallback) : json_as_text(*it);
}

// The first of the keys that is present wins, whatever its value.
std::string first_present(const Json &obj, std::initializer_list<const char *> keys)
{
    // An empty first key still ends the search: with "update_description_cn" set to "", a filled
    // "description_cn" is not looked at.
    for (const char *k : keys) {
        const auto it = obj.find(k);
        if (it != obj.end())
            return json_as_text(*it);
    }
    return {};
}

long long whole_number_of(const Json &v)
{
    if (v.is_number_integer())
        return v.get<long long>();
    if (v.is_number_unsigned())
        return static_cast<long long>(v.get<unsigned long long>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Converting a double outside long long's range is undefined, so the bounds stay just
        // inside it. NaN fails both comparisons and gives 0; a fraction is cut towards zero, so
        // 3.9 gives 3.
        return (d > -9.2e18 && d < 9.2e18) ? static_cast<long long>(d) : 0;
    }
    if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        char *end = nullptr;
        // strtoll reports overflow through errno but does not clear it on success, so a value left
        // by an earlier call would make a good number count as 0.
        errno = 0;
        const long long n = std::strtoll(s.c_str(), &end, 10);
        // The whole text must be the number: "12" gives 12, while "12MB", the empty text and a
        // number too large for long long give 0.
        return (!s.empty() && end && *end == '\0' && errno == 0) ? n : 0;
    }
    return 0;
}

double real_number_of(const Json &v)
{
    if (v.is_number())
        return v.get<double>();
    // An integer that big_integer_digits returns as text is converted from its digits, at the
    // precision of a double.
    if (const std::string digits = platform::big_integer_digits(v); !digits.empty())
        return std::strtod(digits.c_str(), nullptr);
    if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        char *end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // As with whole numbers, trailing text spoils the value: "12.5" gives 12.5 and "12.5 MB"
        // gives 0.0.
        return (!s.empty() && end && *end == '\0') ? d : 0.0;
    }
    return 0.0;
}

// A single text counts as a list of one, so "macOS" and ["macOS"] read the same. Any other type
// gives an empty list.
std::vector<std::string> text_list_of(const Json &v)
{
    std::vector<std::string> out;
    if (v.is_array()) {
        for (const auto &e : v)
            out.push_back(json_as_text(e));
    } else if (v.is_string()) {
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The entries of "plugins" or "data"; throws for a wrong shape.
const Json &entries_of(const Json &doc, const char *key, const Json &none)
{
    const auto it = doc.find(key);
    if (it == doc.end())
        return none;
    const Json &v = *it;
    if (v.is_array()) {
        // One entry that is not an object rejects the whole manifest, rather than dropping just
        // that entry.
        for (const auto &e : v)
            if (!e.is_object())
                throw std::runtime_error(std::string("an entry of \"") + key + "\" is not an object");
        return v;
    }
    // An empty object or empty text stands for an empty list. Null does not, and throws below like
    // any other wrong type.
    if ((v.is_object() && v.empty()) || (v.is_string() && v.get_ref<const std::string &>().empty()))
        return none;
    throw std::runtime_error(std::string("\"") + key + "\" is not a list");
}

CatalogueItem base_row(const std::string &name, const std::string &version, const std::string &size,
                       const std::string &zh, const std::string &en, const std::string &price,
                       const std::string &url_mac, const std::string &url_win, platform::Os os)
{
    CatalogueItem row;
    row.name = name;
    row.version = version;
    row.size = size;
    row.description = zh;
    // The general description starts out as the Chinese one; both languages are kept beside it.
    row.description_zh = zh;
    row.description_en = en;
    row.price = price;
    // Any system other than macOS gets the Windows URL. set_archive_check must choose by the same
    // test, or an archive would be compared with the other platform's digest.
    row.download_url = os == platform::Os::MacOS ? url_mac : url_win;
    return row;
}

// The archive's digest and length for the platform, chosen the same way as its URL.
template <typename Item>
void set_archive_check(CatalogueItem &row, const Item &item, platform::Os os)
{
    const bool mac = os == platform::Os::MacOS;
    row.sha256 = mac ? item.sha256_mac : item.sha256_win;
    row.bytes = mac ? item.bytes_mac : item.bytes_win;
}

// A digest as written in the catalogue, in lower case (hex letters may come in either case).
std::string digest_of(const Json &entry, const char *key)
{
    std::string d = text_of(entry, key, "");
    // Only A to F change. Any other character stays as it was, so refuse_if_unusable in
    // catalogue_rows.cpp, which wants 64 lower-case hex digits, can still refuse the row and quote
    // the text.
    for (char &c : d)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return d;
}

// A length in bytes; anything but a whole number above zero counts as none given.
long long length_of(const Json &entry, const char *key)
{
    const auto it = entry.find(key);
    if (it == entry.end())
        return 0;
    // A length written as text counts too: "1048576" gives 1048576, while -5 and "1 MB" both give
    // 0.
    return std::max(0LL, whole_number_of(*it));
}

// The members plug-ins and data packs share.
template <typename Item>
void read_common(Item &item, const Json &entry, const char *unknown_name)
{
    // prepare_rows keeps one row per name within each list, so of several plug-ins without a name
    // only the first is shown.
    item.name = text_of(entry, "name", unknown_name);
    item.version = text_of(entry, "version", "0.0.0");
    item.size = text_of(entry, "size", "0.0 MB");
    item.download_url_mac = text_of(entry, "download_url_mac", "");
    item.download_url_win = text_of(entry, "download_url_win", "");
    item.description_zh = text_of(entry, "description_cn", "");
    item.description_en = text_of(entry, "description_en", "");
    item.price = text_of(entry, "price", "$0.00");
    item.sha256_mac = digest_of(entry, "sha256_mac");
    item.sha256_win = digest_of(entry, "sha256_win");
    item.bytes_mac = length_of(entry, "bytes_mac");
    item.bytes_win = length_of(entry, "bytes_win");
}

} // namespace

CatalogueItem PluginItem::to_internal(platform::Os os) const
{
    CatalogueItem row = base_row(name, version, size, description_zh, description_en, price, download_url_mac,
                                 download_url_win, os);
    row.category = category;
    row.platforms = platforms;
    row.isData = false;
    set_archive_check(row, *this, os);
    return row;
}

CatalogueItem DataItem::to_internal(platform::Os os) const
{
    CatalogueItem row = base_row(name, version, size, description_zh, description_en, price, download_url_mac,
                                 download_url_win, os);
    // _parse does not fill a pack's category; flat_list later gives the row that of the plug-in it
    // is listed under.
    row.category = category;
    // Packs have no platform list of their own in the manifest, so the row names both.
    row.platforms = {"macOS", "Windows"};
    row.isData = true;
    row.plugin_name = plugin_name;
    row.install_path_mac = install_path_mac;
    row.install_path_win = install_path_win;
    row.install_path = os == platform::Os::MacOS ? install_path_mac : install_path_win;
    set_archive_check(row, *this, os);
    return row;
}

const fs::path &ManifestLoader::CACHE_DIR() { return platform::config_dir(); }

const fs::path &ManifestLoader::CACHE_FILE()
{
    // Allocated once and never destroyed, so the reference stays valid for background threads and
    // static destructors that run while the program exits.
    static const auto *file = new fs::path(CACHE_DIR() / "manifest_cache.json");
    return *file;
}

ManifestLoader::ManifestLoader(std::string manifest_url, int timeout)
    : _manifest_url(std::move(manifest_url)), _timeout(timeout)
{
}

std::string ManifestLoader::_fix_json_trailing_commas(const std::string &text)
{
    return platform::remove_trailing_commas(text);
}

// Throws std::runtime_error when the top level, "app", "plugins" or "data" has the wrong shape.
// Nothing is returned half read: the caller gets the complete data or the exception.
ManifestData ManifestLoader::_parse(const Json &doc)
{
    if (!doc.is_object())
        throw std::runtime_error("the manifest's top level is not an object");
    ManifestData data;
    // A validator that is not text or reaches the limit counts as absent: an "_etag" of 1023 bytes
    // is kept and one of 1024 is dropped. fetch applies the same limits before it stores them.
    const auto validator = [&](const char *name, std::size_t limit) {
        const auto it = doc.find(name);
        return it != doc.end() && it->is_string() && it->get_ref<const std::string &>().size() < limit ? it->get<std::string>()
                                                                                                       : std::string();
    };
    data.etag = validator("_etag", 1024);
    data.last_modified = validator("_last_modified", 256);

    if (const auto it = doc.find("app"); it != doc.end() && !is_empty_value(*it)) {
        const Json &a = *it;
        if (!a.is_object())
            throw std::runtime_error("\"app\" is not an object");
        data.app.version = text_of(a, "version", "0.0.0");
        // The build is kept both as a number and as the digits big_integer_digits gives for it.
        if (const auto b = a.find("build"); b != a.end()) {
            data.app.build = whole_number_of(*b);
            data.app.build_digits = platform::big_integer_digits(*b);
        }
        data.app.description_cn = first_present(a, {"update_description_cn", "description_cn", "release_notes_zh"});
        data.app.description_en = first_present(a, {"update_description_en", "description_en", "release_notes_en"});
        data.app.download_url = text_of(a, "download_url", "");
        if (const auto f = a.find("file_size_mb"); f != a.end())
            data.app.file_size_mb = real_number_of(*f);
    }

    // entries_of may return a reference to this, so it has to live through both loops.
    const Json none = Json::array();
    for (const Json &p : entries_of(doc, "plugins", none)) {
        PluginItem item;
        read_common(item, p, "未知插件");
        item.category = text_of(p, "category", "fx");
        // A missing "platforms" leaves the item's default list; a present one replaces it, even
        // with an empty list.
        if (const auto pl = p.find("platforms"); pl != p.end())
            item.platforms = text_list_of(*pl);
        data.plugins.push_back(std::move(item));
    }
    for (const Json &d : entries_of(doc, "data", none)) {
        DataItem item;
        read_common(item, d, "未知数据");
        item.plugin_name = text_of(d, "pluginname", "");
        item.install_path_mac = text_of(d, "install_path_mac", "");
        item.install_path_win = text_of(d, "install_path_win", "");
        data.data_list.push_back(std::move(item));
    }
    // Unlike "plugins" and "data", a "videos" of the wrong type is ignored and does not reject the
    // manifest.
    if (const auto v = doc.find("videos"); v != doc.end() && v->is_array())
        for (const auto &e : *v)
            data.videos.push_back(json_as_text(e));
    return data;
}

// Changes the caller's document: it leaves with new time members, and time_text receives the same
// time in words. The first step that fails is returned as the result.
platform::FileResult write_manifest_cache(Json &document, std::string &time_text)
{
    if (auto made = platform::make_dirs(ManifestLoader::CACHE_DIR()); !made.ok)
        return made;
    const double now = platform::unix_time_now();
    time_text = platform::local_time_text(now);
    // The time members always come last, also when the document already had them.
    document.erase("_cached_at");
    document.erase("_cached_at_str");
    document["_cached_at"] = now;
    document["_cached_at_str"] = time_text;
    return platform::write_file_atomic(ManifestLoader::CACHE_FILE(), platform::dump_pretty(document));
}

void ManifestLoader::_save_cache(const Json &document)
{
    // Nothing may escape from here: fetch already holds good data, and an exception reaching its
    // handler would report a failure and return the older cache instead.
    try {
        // write_manifest_cache adds its time members, so it works on a copy and leaves the
        // caller's document alone.
        Json copy = document;
        std::string time_text;
        const auto written = write_manifest_cache(copy, time_text);
        if (!written.ok) {
            log_line("[manifest] 缓存写入失败: " + written.error);
            return;
        }
        log_line("[manifest] 缓存已保存到: " + platform::path_text(CACHE_FILE()));
        log_line("[manifest] 缓存时间: " + time_text);
    } catch (const std::exception &e) {
        log_line(std::string("[manifest] 缓存写入失败: ") + e.what());
    }
}

namespace {

// With the vendor's key, the catalogue of the saved copy is the signed one, read from its own
// bytes once their signature checks; only the copy's own members (its time and validators) are
// read from the cache file. An edited cache file is thus never taken for the catalogue.
std::optional<Json> signed_saved_copy(std::string &error)
{
    const auto bytes = catalogue_signature::saved_copy(error);
    if (!bytes)
        return std::nullopt;
    // Trailing commas are removed only after the check, because the signature covers the bytes as
    // they were served.
    auto parsed = platform::parse_json(platform::remove_trailing_commas(*bytes));
    if (!parsed.ok() || !parsed.value.is_object()) {
        error = "the saved catalogue is not a catalogue";
        return std::nullopt;
    }
    std::string ignored;
    std::error_code ec;
    const auto size = std::filesystem::file_size(ManifestLoader::CACHE_FILE(), ec);
    // A cache file that is missing, too large or unreadable is no error here. The signed catalogue
    // is still returned, just without a time or validators, so the next request is sent without
    // conditions.
    const auto own = !ec && size <= 2 * MAX_MANIFEST_BYTES ? platform::read_file(ManifestLoader::CACHE_FILE()) : platform::ReadResult{};
    const auto cache = own.ok ? platform::parse_json(own.bytes) : platform::JsonParseResult{};
    for (const char *member : {"_etag", "_last_modified", "_cached_at", "_cached_at_str"}) {
        // The signed text's own member of this name goes first; otherwise a catalogue containing
        // "_etag" would supply a validator that the server never sent as a header.
        parsed.value.erase(member);
        if (cache.ok() && cache.value.is_object() && cache.value.contains(member))
            parsed.value[member] = cache.value[member];
    }
    return std::move(parsed.value);
}

} // namespace

std::optional<Json> read_manifest_cache(std::string &error)
{
    // With a key configured, the plain cache file alone is never enough: signed_saved_copy has to
    // succeed.
    if (catalogue_signature::required())
        return signed_saved_copy(error);
    // A cache written before the manifest had bounds may be huge: it is not read at all.
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(ManifestLoader::CACHE_FILE(), size_ec);
    // The limit is twice that of a download because the file is written pretty-printed, with added
    // members, and can be longer than the body it came from. If the size cannot be read, read_file
    // below reports the problem.
    if (!size_ec && size > 2 * MAX_MANIFEST_BYTES) {
        error = "the cache file is larger than " + std::to_string(2 * MAX_MANIFEST_BYTES) + " bytes";
        return std::nullopt;
    }
    const auto read = platform::read_file(ManifestLoader::CACHE_FILE());
    if (!read.ok) {
        error = read.error;
        return std::nullopt;
    }
    if (!platform::is_valid_utf8(read.bytes)) {
        error = "the cache file is not valid UTF-8";
        return std::nullopt;
    }
    auto parsed = platform::parse_json(read.bytes);
    if (!parsed.ok()) {
        error = parsed.error;
        return std::nullopt;
    }
    // Any valid JSON is returned here, also an array or a number, so callers test for an object
    // themselves. The move is written out because a member of a local is otherwise copied on
    // return.
    return std::move(parsed.value);
}

namespace {

// An error while looking counts as no cache file.
bool cache_file_exists()
{
    std::error_code ec;
    return fs::exists(ManifestLoader::CACHE_FILE(), ec);
}

} // namespace

// The last resort of a failed fetch. A missing, unreadable or wrongly shaped cache gives a default
// ManifestData instead of an exception, so callers must expect empty lists.
ManifestData ManifestLoader::_load_cache()
{
    if (cache_file_exists()) {
        std::string error;
        try {
            if (auto doc = read_manifest_cache(error)) {
                ManifestData data = _parse(*doc);
                const auto t = doc->find("_cached_at_str");
                const std::string when = t == doc->end() ? std::string("未知时间") : json_as_text(*t);
                log_line("[manifest] 从本地缓存加载 (缓存时间: " + when + ")");
                log_line("[manifest] 缓存版本: " + data.app.version + ", " + std::to_string(data.plugins.size())
                         + " 个插件, " + std::to_string(data.data_list.size()) + " 个数据文件");
                return data;
            }
        } catch (const std::exception &e) {
            error = e.what();
        }
        log_line("[manifest] 缓存读取失败: " + error);
    }
    log_line("[manifest] 无可用缓存，返回空数据");
    return {};
}

std::optional<std::string> ManifestLoader::last_error() const
{
    // The text is copied under the lock, because a fetch_async thread may be replacing it at the
    // same moment.
    std::lock_guard lock(_last_error->mutex);
    return _last_error->text;
}

// Sorts an error text from _fail into a kind, and the first match wins. The two prefixes are
// tested on the original text; the word searches use the lower-case copy, so "JSON" and "UTF-8"
// match too.
LoadProblem load_problem(const std::string &error)
{
    std::string lower = error;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto has = [&lower](const char *text) { return lower.find(text) != std::string::npos; };
    if (error.empty())
        return {};
    // Comes before the word searches, because a signature failure may quote a URL, an HTTP status
    // or a network error that would match one of them.
    if (error.rfind("签名校验失败", 0) == 0)
        return {"signature", 0};
    // The number starts after the five characters of "HTTP ": "HTTP 404: Not Found" gives 404, as
    // atoi stops at the colon.
    if (error.rfind("HTTP ", 0) == 0)
        return {"server error", std::atoi(error.c_str() + 5)};
    // Tested before the connection words: "SSL connect error" contains "connect" too, but is a
    // certificate problem.
    if (has("certificate") || has("ssl"))
        return {"certificate", 0};
    // Also ahead of the connection words, so that "Connection timed out" is a timeout and not a
    // missing connection.
    if (has("timed out") || has("timeout") || has("no complete answer within"))
        return {"timed out", 0};
    if (has("json") || has("not valid utf-8"))
        return {"not a catalogue", 0};
    if (has("resolve") || has("connect") || has("network is unreachable") || has("no route"))
        return {"no connection", 0};
    return {"other", 0};
}

// Callers return this result directly. The beginning of last_error matters, since load_problem
// reads "HTTP " and the signature prefix from it; line is only for the log.
ManifestData ManifestLoader::_fail(std::string last_error, const std::string &line)
{
    {
        // The lock ends with this block, so reading the cache from disk below does not hold up
        // last_error.
        std::lock_guard lock(_last_error->mutex);
        _last_error->text = std::move(last_error);
    }
    log_line(line);
    return _load_cache();
}

ManifestData ManifestLoader::fetch()
{
    log_line("[manifest] 正在从远端加载清单: " + _manifest_url);
    try {
        platform::HttpRequest request;
        request.url = _manifest_url;
        request.headers = {{"User-Agent", "Kestrio-Studio/2.0"}, {"Accept", "application/json"}};
        request.connect_timeout = std::chrono::seconds(_timeout);
        request.read_timeout = std::chrono::seconds(_timeout);
        request.max_body = MAX_MANIFEST_BYTES;
        request.deadline = MANIFEST_DEADLINE;
        // The cached copy's validators: an unchanged catalogue costs one small answer (304).
        std::optional<Json> cached;
        {
            // A cache that cannot be read is not a failure at this point: cached stays empty and
            // the request goes out without conditions.
            std::string ignored;
            if (cache_file_exists())
                cached = read_manifest_cache(ignored);
        }
        const auto member = [&](const char *name) {
            if (!cached || !cached->is_object() || !cached->contains(name) || !(*cached)[name].is_string())
                return std::string();
            return (*cached)[name].get<std::string>();
        };
        const std::string etag = member("_etag");
        const std::string last_modified = member("_last_modified");
        if (!etag.empty())
            request.headers.push_back({"If-None-Match", etag});
        if (!last_modified.empty())
            request.headers.push_back({"If-Modified-Since", last_modified});
        std::string body;
        const auto response = platform::http_get_body(request, body);

        // A 304 is usable only if a validator was sent and there is a copy to reuse; otherwise it
        // is handled below as an HTTP error. With a key configured, cached came through
        // signed_saved_copy and has passed its signature check.
        if (response.failure == platform::HttpFailure::Status && response.status == 304 && cached
            && (!etag.empty() || !last_modified.empty())) {
            // Parsed before the rewrite: a cached document of the wrong shape throws to the
            // handler below and does not get a fresh time.
            ManifestData data = _parse(*cached);
            log_line("[manifest] 清单未改变，沿用缓存");
            std::string time_text;
            // Only the cache time is renewed. If that fails, the data is still good and is
            // returned.
            if (const auto written = write_manifest_cache(*cached, time_text); !written.ok)
                log_line("[manifest] 缓存写入失败: " + written.error);
            return data;
        }

        switch (response.failure) {
        case platform::HttpFailure::Status: {
            const std::string code = std::to_string(response.status);
            return _fail("HTTP " + code + ": " + response.reason,
                         "[manifest] HTTP 错误: " + code + " " + response.reason);
        }
        case platform::HttpFailure::BeforeResponse:
            return _fail("URL 错误: " + response.error, "[manifest] URL 错误: " + response.error);
        case platform::HttpFailure::Other:
            return _fail("未知错误: " + response.error, "[manifest] 加载失败: " + response.error);
        case platform::HttpFailure::None:
            break;
        }
        // Other successful answers, such as 204 or 206, do not carry a complete catalogue.
        if (response.status != 200) {
            const std::string status = std::to_string(response.status);
            return _fail("HTTP " + status, "[manifest] 远端加载失败: HTTP " + status);
        }
        if (!platform::is_valid_utf8(body))
            return _fail("未知错误: the response body is not valid UTF-8",
                         "[manifest] 加载失败: the response body is not valid UTF-8");

        // With the vendor's key, nothing of the catalogue is read before its signature checks.
        catalogue_signature::Check signed_by_vendor;
        std::string signature;
        if (catalogue_signature::required()) {
            // Copying the request keeps its timeouts and deadline. The headers are replaced
            // because If-None-Match and If-Modified-Since belong to the catalogue, and a 304 for
            // the signature would leave nothing to check.
            platform::HttpRequest signature_request = request;
            signature_request.url = _manifest_url + ".minisig";
            signature_request.headers = {{"User-Agent", "Kestrio-Studio/2.0"}};
            signature_request.max_body = platform::minisign::MAX_SIGNATURE_BYTES;
            const auto answer = platform::http_get_body(signature_request, signature);
            if (answer.failure != platform::HttpFailure::None || answer.status != 200) {
                const std::string why = "its signature could not be fetched from " + signature_request.url + " ("
                                        + (answer.failure == platform::HttpFailure::Status ? "HTTP " + std::to_string(answer.status)
                                                                                            : answer.error)
                                        + ")";
                return _fail("签名校验失败: " + why, "[manifest] 签名校验失败: " + why);
            }
            // Takes the body exactly as received; the comma repair further down would change the
            // signed bytes.
            signed_by_vendor = catalogue_signature::check(body, signature);
            if (!signed_by_vendor.ok)
                return _fail("签名校验失败: " + signed_by_vendor.error, "[manifest] 签名校验失败: " + signed_by_vendor.error);
            log_line("[manifest] 签名校验通过: " + signed_by_vendor.trusted_comment);
        }

        // The repaired text is tried first. If it does not parse, the body itself gets a second
        // try, in case the repair spoiled it, and the error reported is the one from that second
        // try.
        auto parsed = platform::parse_json(_fix_json_trailing_commas(body));
        if (!parsed.ok()) {
            log_line("[manifest] JSON 修复后仍失败，尝试原数据");
            parsed = platform::parse_json(body);
            if (!parsed.ok())
                return _fail("JSON 解析失败: " + parsed.error,
                             "[manifest] JSON 解析失败: " + parsed.error + "（已尝试修复）");
        }
        // Kept with the copy, to ask next time whether it changed.
        const auto header = [&](const char *name) {
            const std::string wanted(name);
            for (const auto &[key, value] : response.headers)
                if (key.size() == wanted.size()
                    && std::equal(key.begin(), key.end(), wanted.begin(), [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                       }))
                    return value;
            return std::string();
        };
        Json document = parsed.value;
        if (document.is_object()) {
            // The body may contain members with these names; only what the server sent as headers
            // may serve as validators for the next request.
            document.erase("_etag");
            document.erase("_last_modified");
            if (const std::string e = header("ETag"); !e.empty() && e.size() < 1024)
                document["_etag"] = e;
            if (const std::string m = header("Last-Modified"); !m.empty() && m.size() < 256)
                document["_last_modified"] = m;
        }
        // Parsing comes before accept and _save_cache, so a catalogue of the wrong shape neither
        // replaces the saved copies nor moves the newest seen time.
        ManifestData data = _parse(document);
        catalogue_signature::accept(signed_by_vendor, body, signature);
        _save_cache(document);
        log_line("[manifest] 加载成功: " + std::to_string(data.plugins.size()) + " 个插件, "
                 + std::to_string(data.data_list.size()) + " 个数据文件, 软件版本: " + data.app.version);
        return data;
    } catch (const std::exception &e) {
        // Mostly reached by a shape error from _parse. The caller still gets the cached data, with
        // the reason in last_error.
        return _fail(std::string("未知错误: ") + e.what(), std::string("[manifest] 加载失败: ") + e.what());
    }
}

// The callback runs on the background thread, so a receiver bound to another thread has to pass
// the data on itself. An empty callback is allowed, and the fetch then still refreshes the cache.
void ManifestLoader::fetch_async(std::function<void(ManifestData)> callback)
{
    // The thread works on its own copy, so the caller may drop this loader at once.
    auto loader = std::make_shared<ManifestLoader>(_manifest_url, _timeout);
    // The copy reports its failure where the caller's last_error reads it.
    loader->_last_error = _last_error;
    platform::start_background([loader, callback = std::move(callback)]() {
        ManifestData data = loader->fetch();
        if (callback)
            callback(std::move(data));
    });
}

std::optional<Json> ManifestLoader::load_cache_impl()
{
    // No cache file is an ordinary state and is not logged; a file that cannot be read is.
    if (!cache_file_exists())
        return std::nullopt;
    std::string error;
    auto doc = read_manifest_cache(error);
    if (!doc)
        log_line("[manifest] 读取缓存失败: " + error);
    return doc;
}

// Reads the member directly, without _parse, so a missing version gives none here instead of
// "0.0.0". A null version gives the empty text.
std::optional<std::string> ManifestLoader::get_cached_app_version()
{
    const auto doc = load_cache_impl();
    if (!doc || !doc->is_object() || doc->empty())
        return std::nullopt;
    const auto app = doc->find("app");
    if (app == doc->end() || !app->is_object())
        return std::nullopt;
    const auto v = app->find("version");
    if (v == app->end())
        return std::nullopt;
    return json_as_text(*v);
}

// Reads the local time text stored by write_manifest_cache; none when there is no usable cache or
// it has no such member.
std::optional<std::string> ManifestLoader::get_cache_time()
{
    const auto doc = load_cache_impl();
    if (!doc || !doc->is_object() || doc->empty())
        return std::nullopt;
    const auto t = doc->find("_cached_at_str");
    if (t == doc->end())
        return std::nullopt;
    return json_as_text(*t);
}

// Removes only the plain cache file. The signed copy, its signature and the newest seen time stay,
// but fetch and _load_cache look for this file first and so use no cached catalogue until it is
// written again.
bool ManifestLoader::clear_cache()
{
    std::error_code ec;
    // Nothing to remove counts as success, so clearing twice returns true both times.
    if (!fs::exists(CACHE_FILE(), ec))
        return true;
    const auto removed = platform::remove_file(CACHE_FILE());
    if (!removed.ok) {
        log_line("[manifest] 清除缓存失败: " + removed.error);
        return false;
    }
    log_line("[manifest] 缓存已清除: " + platform::path_text(CACHE_FILE()));
    return true;
}

} // namespace kestrio
