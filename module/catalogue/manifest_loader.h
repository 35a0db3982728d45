#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module/engine/vst_manager_ownership.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/os.h"

namespace kestrio {

using Json = platform::Json;

// The manifest URL. KESTRIO_MANIFEST_URL, when set and non-empty, replaces it for every reader
// (staging catalogues, the offline demo and tests).
inline const std::string MANIFEST_URL = "https://cdn.kestrio.com/studio/manifest.json";
std::string effective_manifest_url();

// One catalogue row; data rows and plug-in rows share the shape.
struct CatalogueItem
{
    std::string name;
    std::string category;
    std::string version;
    std::string size;
    std::string status = "install";
    double progress = 0.0;
    std::string description;
    std::string description_zh;
    std::string description_en;
    std::string price;
    std::string download_url;
    // The archive at download_url as the catalogue describes it: lower-case hex SHA-256 and length in
    // bytes; empty and 0 when the catalogue gives none.
    std::string sha256;
    long long bytes = 0;
    std::vector<std::string> platforms;
    bool isData = false;
    // The kind of item the row is, by which everything after the catalogue acts on it.
    ownership::Kind kind() const { return isData ? ownership::Kind::Data : ownership::Kind::Plugin; }
    std::string plugin_name;
    std::string install_path_mac;
    std::string install_path_win;
    std::string install_path;
    // Why the row cannot be acted on as it stands (a name or path that is refused, or something in
    // its place that the program did not install); empty when nothing is wrong.
    std::string problem;
    // The version the records give for an installed item (empty when none is installed).
    std::string installed_version;
    // An installed plug-in that is a build of another system: what hosts here make of it (empty for
    // a build of this system).
    std::string build_note;
    // What a host will see in the installed bundle ("Echo Lab 2.0.0 by Kestrio: 1 effect") or why
    // it will not load it; empty until the load check has said.
    std::string host_sees;
};

struct AppInfo
{
    std::string version = "0.0.0";
    long long build = 0;
    // The digits of a build too large for 64 bits (then `build` is 0), so that they are kept.
    std::string build_digits;
    std::string description_cn;
    std::string description_en;
    std::string download_url;
    double file_size_mb = 0.0;

    bool is_valid() const { return version != "0.0.0"; }
};

struct PluginItem
{
    std::string name;
    std::string category = "fx";
    std::string version = "0.0.0";
    std::string size = "0.0 MB";
    std::string download_url_mac;
    std::string download_url_win;
    std::string description_zh;
    std::string description_en;
    std::string sha256_mac;
    std::string sha256_win;
    long long bytes_mac = 0;
    long long bytes_win = 0;
    std::string price = "$0.00";
    std::vector<std::string> platforms{"macOS", "Windows"};

    CatalogueItem to_internal(platform::Os os = platform::current_os()) const;
};

struct DataItem
{
    std::string name;
    std::string version = "0.0.0";
    std::string size = "0.0 MB";
    std::string download_url_mac;
    std::string download_url_win;
    std::string description_zh;
    std::string description_en;
    std::string sha256_mac;
    std::string sha256_win;
    long long bytes_mac = 0;
    long long bytes_win = 0;
    std::string price = "$0.00";
    std::string plugin_name;
    std::string category;
    std::string install_path_mac;
    std::string install_path_win;

    CatalogueItem to_internal(platform::Os os = platform::current_os()) const;
};

struct ManifestData
{
    AppInfo app;
    std::vector<PluginItem> plugins;
    std::vector<DataItem> data_list;
    std::vector<std::string> videos;
    // The validators the server gave with this catalogue (kept with any copy of it, so that the
    // next load asks whether it changed); empty when it gave none.
    std::string etag;
    std::string last_modified;
};

// Bounds on the manifest: a larger answer, or none complete within the deadline, falls back to the
// cache like any other failure.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 16u << 20;
inline constexpr std::chrono::seconds MANIFEST_DEADLINE{30};

// Fetches the manifest and falls back to the cache file; one loader per fetch.
// Why the catalogue could not be loaded, in a form the window says in its own language: "no
// connection", "server error" (with its HTTP status), "timed out", "certificate" (not trusted),
// "not a catalogue" (the answer is no catalogue), or "other". The loader's own text stays for the
// log and a details line.
struct LoadProblem
{
    std::string kind;
    int http_status = 0;
};
LoadProblem load_problem(const std::string &error);

class ManifestLoader
{
public:
    // Fixed at their first use, during start-up.
    static const std::filesystem::path &CACHE_DIR();
    static const std::filesystem::path &CACHE_FILE();

    explicit ManifestLoader(std::string manifest_url, int timeout = 10);

    // Blocks; never fails: the network's document, else the cache file's, else empty data.
    ManifestData fetch();
    // Runs fetch on a background thread and calls back on that thread.
    void fetch_async(std::function<void(ManifestData)> callback);

    // The last failure of fetch, also of one that fetch_async ran (set before its callback).
    std::optional<std::string> last_error() const;

    static std::string _fix_json_trailing_commas(const std::string &text);
    // Throws std::runtime_error for a document of the wrong shape.
    static ManifestData _parse(const Json &document);
    static void _save_cache(const Json &document);
    ManifestData _load_cache();

    static std::optional<Json> load_cache_impl();
    static std::optional<std::string> get_cached_app_version();
    static std::optional<std::string> get_cache_time();
    static bool clear_cache();

private:
    ManifestData _fail(std::string last_error, const std::string &line);

    // Shared with the copy that fetch_async works on, which may outlive this loader.
    struct ErrorSlot
    {
        mutable std::mutex mutex;
        std::optional<std::string> text;
    };

    std::string _manifest_url;
    int _timeout;
    std::shared_ptr<ErrorSlot> _last_error = std::make_shared<ErrorSlot>();
};

// Text of a JSON value held in a text field: a string as itself, null as empty, others as JSON.
std::string json_as_text(const Json &value);

// Reads and parses the cache file: its JSON value, or no value with the failure's description.
std::optional<Json> read_manifest_cache(std::string &error);

// Writes the cache file in its stored form with the two time members set to now, and returns the
// "_cached_at_str" text. The document itself is changed (callers pass a copy when they must).
platform::FileResult write_manifest_cache(Json &document, std::string &time_text);

} // namespace kestrio
