/*
 * Runs the manifest loader against local servers and checks the three things a load leaves behind:
 * the parsed data, the cache file and the log lines. A fetch takes the server's text, repairs
 * trailing commas, parses it and saves the repaired document with its time. When any of that
 * fails, the loader sets its last error and answers from the cache, or with empty data if there is
 * none. The cache tests call the loader's cache methods directly, and the parse tests hand it JSON
 * without server or file. Log lines are compared by count and position, so one more or one fewer
 * line in the loader breaks tests here.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "module/catalogue/manifest_loader.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "temp_home.h"
#include "test_server.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::LogCapture;
namespace fs = std::filesystem;

namespace {

// Not valid JSON as it stands: objects and lists end in a comma, so it parses only after the
// repair. The second plug-in has nothing but a category, which brings out the defaults. The text
// "混响, ]" holds a comma before a bracket inside a string, to pin down that the repair works on the
// raw text and does not skip strings.
const char *MANIFEST_WITH_TRAILING_COMMAS = R"({
  "app": {"version": "1.2.0", "build": 42, "description_cn": "新版本", "release_notes_en": "New",
          "download_url": "https://example.invalid/app.dmg", "file_size_mb": 88.5,},
  "plugins": [
    {"name": "Reverb Pro", "category": "fx", "version": "1.0.0", "size": "12 MB",
     "download_url_mac": "https://example.invalid/r-mac.zip", "download_url_win": "https://example.invalid/r-win.zip",
     "description_cn": "混响, ]", "description_en": "Reverb", "price": "$49.00", "platforms": ["macOS"],},
    {"category": "instrument",},
  ],
  "data": [
    {"name": "Reverb Presets", "pluginname": "Reverb Pro", "category": "ignored",
     "install_path_mac": "~/Library/Presets", "install_path_win": "%APPDATA%/Presets",},
  ],
  "videos": ["BV1xx411c7mD", "BV1yy411c7mE",],
  "extra": {"kept": true},
})";

std::string read_text(const fs::path &p) { return platform::read_file(p).bytes; }

// Must return void, since ASSERT_TRUE leaves a function with a plain return. It leaves only this
// helper: after a failed write the calling test is marked failed but runs on.
void write_text(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(p, text).ok);
}

// A cache file as an earlier run would have left it.
const char *CACHED_DOCUMENT = R"({
  "app": {"version": "0.9.0"},
  "plugins": [{"name": "Cached Synth"}],
  "_cached_at": 1700000000.5,
  "_cached_at_str": "2023-11-14 22:13:20"
})";

} // namespace

// GoogleTest builds a new fixture for each test, so routes and captured lines never carry over
// from one test to the next. Tests that expect no cache file at the start also rely on the home
// folder being fresh.
class ManifestLoaderTest : public TempHomeTest
{
protected:
    TestServer server;
    // Collects lines from the moment the fixture is built. A test that counts lines after some
    // earlier step has to clear it first.
    LogCapture log;
};

TEST_F(ManifestLoaderTest, FetchRepairsParsesAndCachesTheRepairedDocument)
{
    server.serve("/manifest.json", MANIFEST_WITH_TRAILING_COMMAS);
    ManifestLoader loader(server.url("/manifest.json"));
    const ManifestData data = loader.fetch();

    EXPECT_FALSE(loader.last_error().has_value());
    EXPECT_EQ(data.app.version, "1.2.0");
    EXPECT_EQ(data.app.build, 42);
    EXPECT_EQ(data.app.description_cn, "新版本");
    // The manifest has no description_en for the app, so this text comes from release_notes_en,
    // further down the key chain.
    EXPECT_EQ(data.app.description_en, "New");
    EXPECT_DOUBLE_EQ(data.app.file_size_mb, 88.5);
    ASSERT_EQ(data.plugins.size(), 2u);
    EXPECT_EQ(data.plugins[0].description_zh, "混响]") << "comma and blank before ] are removed inside strings too";
    EXPECT_EQ(data.plugins[0].platforms, std::vector<std::string>{"macOS"});
    // The entry without a name is kept as a row with placeholder texts, not dropped, which is why
    // two plug-ins are counted above.
    EXPECT_EQ(data.plugins[1].name, "未知插件");
    EXPECT_EQ(data.plugins[1].version, "0.0.0");
    EXPECT_EQ(data.plugins[1].price, "$0.00");
    ASSERT_EQ(data.data_list.size(), 1u);
    EXPECT_EQ(data.data_list[0].category, "") << "a data pack's category is never read";
    EXPECT_EQ(data.data_list[0].plugin_name, "Reverb Pro");
    EXPECT_EQ(data.videos, (std::vector<std::string>{"BV1xx411c7mD", "BV1yy411c7mE"}));

    // One request only: the repair works on the text already received and does not ask the server
    // again.
    const auto req = server.requests_for("/manifest.json");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].header("User-Agent"), "Kestrio-Studio/2.0");
    EXPECT_EQ(req[0].header("Accept"), "application/json");

    // Reads the file itself, not the loader's data, to show that the repaired text was stored and
    // not the text as served.
    const auto cached = platform::parse_json(read_text(ManifestLoader::CACHE_FILE()));
    ASSERT_TRUE(cached.ok());
    // The cache keeps the manifest's own key, description_cn, although the parsed struct calls the
    // same text description_zh. The file is the server's document, not the struct written back
    // out.
    EXPECT_EQ(cached.value["plugins"][0]["description_cn"], "混响]");
    EXPECT_EQ(cached.value["extra"]["kept"], true) << "members the parse ignores still reach the cache";
    std::vector<std::string> keys;
    for (auto it = cached.value.begin(); it != cached.value.end(); ++it)
        keys.push_back(it.key());
    // Compared as a list, so order counts: members stay in the manifest's order and the two time
    // members come after them.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "plugins", "data", "videos", "extra", "_cached_at", "_cached_at_str"}));

    const auto lines = log.lines();
    // The four lines are start, cache path, cache time and summary. The cache is therefore saved
    // before success is logged.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[manifest] 正在从远端加载清单: " + server.url("/manifest.json"));
    EXPECT_EQ(lines[1], "[manifest] 缓存已保存到: " + platform::path_text(ManifestLoader::CACHE_FILE()));
    // The time is taken from the file just read, so the expected line does not depend on the clock
    // at the moment of comparison.
    EXPECT_EQ(lines[2], "[manifest] 缓存时间: " + cached.value["_cached_at_str"].get<std::string>());
    EXPECT_EQ(lines[3], "[manifest] 加载成功: 2 个插件, 1 个数据文件, 软件版本: 1.2.0");
}

TEST_F(ManifestLoaderTest, CacheFileIsPrettyUtf8WithTimeMembersLast)
{
    // The document already carries a _cached_at of 1 as its first member. Setting it in place
    // would leave it at the front, so the old member has to go before the new time is added at the
    // end.
    Json doc = Json::parse(R"({"_cached_at": 1, "b": 1, "名": "插件", "l": [1, {}]})");
    ManifestLoader::_save_cache(doc);
    EXPECT_EQ(doc["_cached_at"], 1) << "the caller's document is not changed";
    const std::string text = read_text(ManifestLoader::CACHE_FILE());
    const auto parsed = platform::parse_json(text);
    ASSERT_TRUE(parsed.ok());
    const double at = parsed.value["_cached_at"].get<double>();
    const std::string at_str = parsed.value["_cached_at_str"].get<std::string>();
    EXPECT_NEAR(at, platform::unix_time_now(), 60.0);
    // The cast drops the fraction: 1700000000.5 would become 1700000000.0 and differ, while a time
    // stored in whole seconds would compare equal.
    EXPECT_NE(at, static_cast<double>(static_cast<long long>(at))) << "seconds with a fractional part";
    EXPECT_EQ(at_str, platform::local_time_text(at));
    EXPECT_EQ(text, "{\n"
                    "  \"b\": 1,\n"
                    "  \"名\": \"插件\",\n"
                    "  \"l\": [\n"
                    "    1,\n"
                    "    {}\n"
                    "  ],\n"
                    "  \"_cached_at\": "
                        + Json(at).dump() + ",\n  \"_cached_at_str\": \"" + at_str + "\"\n}");
    // "YYYY-MM-DD HH:MM:SS"
    ASSERT_EQ(at_str.size(), 19u);
    EXPECT_EQ(at_str[4], '-');
    EXPECT_EQ(at_str[10], ' ');
    EXPECT_EQ(at_str[13], ':');
}

TEST_F(ManifestLoaderTest, WholeNumbersBeyond64BitsReachTheCacheAndTheTextsWithTheirDigits)
{
    // Thirty digits, where the largest unsigned 64-bit number has twenty. A reader that falls back
    // to double would keep only about seventeen of them.
    const std::string big = "123456789012345678901234567890";
    server.serve("/manifest.json", "{\"app\": {\"version\": " + big + ", \"file_size_mb\": " + big
                                       + "}, \"plugins\": [], \"extra\": {\"id\": " + big + "}}");
    ManifestLoader loader(server.url("/manifest.json"));
    const ManifestData data = loader.fetch();
    ASSERT_FALSE(loader.last_error().has_value());
    EXPECT_EQ(data.app.version, big);
    // A field that is a double by type still takes the nearest double. Only texts and the cache
    // have to keep all the digits.
    EXPECT_DOUBLE_EQ(data.app.file_size_mb, 1.2345678901234568e29);
    const std::string text = read_text(ManifestLoader::CACHE_FILE());
    // The blank before the digits and the line end after them show that the value is written as a
    // bare number, not as a quoted text.
    EXPECT_NE(text.find("\"id\": " + big + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("e+29"), std::string::npos) << text;
    // No route is served at this path, so the fetch fails and falls back to the file written
    // above. The digits have thus survived a second reading as well.
    EXPECT_EQ(ManifestLoader(server.url("/gone")).fetch().app.version, big) << "read back from the cache";
}

// One way for a load to fail, with what the loader should record and log for it.
struct FailureCase
{
    const char *name;
    // Starts whatever the case needs and returns the address to load. A raw server goes into the
    // caller's pointer, because it has to live on until the fetch is over, after this function has
    // returned.
    std::function<std::string(TestServer &, std::unique_ptr<RawServer> &)> url;
    // A prefix that ends in a blank is followed by detail that is not checked. Without the blank
    // it is the whole error text and is compared in full.
    std::string last_error_prefix;
    std::string line_prefix;
    std::vector<std::string> extra_lines; // lines expected between the first line and the failure line
};

TEST_F(ManifestLoaderTest, EachFailureSetsLastErrorLogsAndFallsBackWithoutTouchingTheCache)
{
    const std::vector<FailureCase> cases = {
        {"no content",
         [](TestServer &s, auto &) {
             // 204 is a success code in HTTP, but an answer without content holds no manifest, so
             // it counts as a failure.
             s.serve_status("/204", 204);
             return s.url("/204");
         },
         "HTTP 204", "[manifest] 远端加载失败: HTTP 204", {}},
        {"not found with reason",
         [](TestServer &, auto &raw) {
             // The answer is written out by hand so that the status line carries a reason of its
             // own, which has to reach both the error and the log.
             raw = std::make_unique<RawServer>("HTTP/1.1 404 Manifest Moved Away\r\nContent-Length: 0\r\n\r\n");
             return raw->url("/manifest.json");
         },
         "HTTP 404: Manifest Moved Away", "[manifest] HTTP 错误: 404 Manifest Moved Away", {}},
        {"refused connection",
         [](TestServer &, auto &) { return "http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json"; },
         "URL 错误: ", "[manifest] URL 错误: ", {}},
        {"invalid json",
         [](TestServer &s, auto &) {
             // The list is never closed, and there is no trailing comma to remove, so the repair
             // cannot help. The loader then tries the text as received, which accounts for the
             // extra line.
             s.serve("/bad", R"({"plugins": [}")");
             return s.url("/bad");
         },
         "JSON 解析失败: ", "[manifest] JSON 解析失败: ", {"[manifest] JSON 修复后仍失败，尝试原数据"}},
        {"list at top level",
         [](TestServer &s, auto &) {
             // This is valid JSON, so parsing succeeds and the failure comes from the shape of the
             // document. That is why it is reported as an unknown error and not as a JSON error.
             s.serve("/list", R"([{"name": "x"}])");
             return s.url("/list");
         },
         "未知错误: ", "[manifest] 加载失败: ", {}},
        {"plugins not a list",
         [](TestServer &s, auto &) {
             // A null list is a failure, whereas a manifest with no "plugins" member at all is
             // accepted.
             s.serve("/shape", R"({"plugins": null})");
             return s.url("/shape");
         },
         "未知错误: ", "[manifest] 加载失败: ", {}},
        {"invalid utf-8",
         [](TestServer &s, auto &) {
             // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it. This too has
             // to end as an error with the cache as fallback.
             s.serve("/latin1", "{\"app\": {\"version\": \"1.0\xE9\"}}");
             return s.url("/latin1");
         },
         "未知错误: ", "[manifest] 加载失败: ", {}},
        {"nested 100,000 levels deep",
         [](TestServer &s, auto &) {
             // The brackets balance, so depth alone makes this fail. A reader that recurses
             // without a limit could run out of stack here and take the test program down.
             s.serve("/deep", "{\"plugins\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
             return s.url("/deep");
         },
         "JSON 解析失败: ", "[manifest] JSON 解析失败: ", {"[manifest] JSON 修复后仍失败，尝试原数据"}},
        {"larger than its cap",
         [](TestServer &s, auto &) {
             // A chunked answer states no length in advance, so the cap has to be applied to the
             // bytes as they arrive. The text is well-formed JSON, which leaves its size as the
             // only reason to refuse it.
             s.serve_chunked("/huge", "{\"pad\": \"" + std::string(MAX_MANIFEST_BYTES + 1000, 'x') + "\"}");
             return s.url("/huge");
         },
         "未知错误: ", "[manifest] 加载失败: ", {}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that a case that damaged the file could not affect the
        // next one.
        write_text(ManifestLoader::CACHE_FILE(), CACHED_DOCUMENT);
        log.clear();
        // Declared before the loader and kept for the whole round: the raw server must still be
        // answering while fetch runs.
        std::unique_ptr<RawServer> raw;
        ManifestLoader loader(c.url(server, raw));
        const ManifestData data = loader.fetch();

        ASSERT_TRUE(loader.last_error().has_value());
        // Searching backwards from position 0 can match only at the start, so the result is 0 for
        // a prefix and npos otherwise.
        EXPECT_EQ(loader.last_error()->rfind(c.last_error_prefix, 0), 0u) << *loader.last_error();
        if (c.last_error_prefix.back() != ' ') {
            EXPECT_EQ(*loader.last_error(), c.last_error_prefix);
        }

        const auto lines = log.lines();
        // Four lines come in every case: start, failure, cache time and cache summary. Invalid
        // JSON adds one and gives five.
        ASSERT_EQ(lines.size(), 4u + c.extra_lines.size());
        for (std::size_t i = 0; i < c.extra_lines.size(); ++i)
            EXPECT_EQ(lines[1 + i], c.extra_lines[i]);
        const std::string &failure_line = lines[1 + c.extra_lines.size()];
        EXPECT_EQ(failure_line.rfind(c.line_prefix, 0), 0u) << failure_line;
        // Made a std::string so that the characters are compared and not the two pointers.
        if (c.name == std::string("invalid json")) {
            EXPECT_EQ(failure_line.substr(failure_line.size() - std::string("（已尝试修复）").size()), "（已尝试修复）");
        }
        EXPECT_EQ(lines[lines.size() - 2], "[manifest] 从本地缓存加载 (缓存时间: 2023-11-14 22:13:20)");
        EXPECT_EQ(lines.back(), "[manifest] 缓存版本: 0.9.0, 1 个插件, 0 个数据文件");

        EXPECT_EQ(read_text(ManifestLoader::CACHE_FILE()), CACHED_DOCUMENT) << "a failure leaves the cache file";
        ASSERT_EQ(data.plugins.size(), 1u);
        EXPECT_EQ(data.plugins[0].name, "Cached Synth");
    }
}

// With neither source available, fetch still returns usable default data and does not throw. The
// empty result must not be saved, or later runs would find it and take it for a real catalogue.
TEST_F(ManifestLoaderTest, NoNetworkAndNoCacheGivesEmptyData)
{
    ManifestLoader loader("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json");
    const ManifestData data = loader.fetch();
    EXPECT_TRUE(data.plugins.empty());
    EXPECT_TRUE(data.data_list.empty());
    EXPECT_EQ(data.app.version, "0.0.0");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind("[manifest] URL 错误: ", 0), 0u);
    EXPECT_EQ(lines[2], "[manifest] 无可用缓存，返回空数据");
    EXPECT_FALSE(fs::exists(ManifestLoader::CACHE_FILE()));
}

TEST_F(ManifestLoaderTest, UnreadableCacheFallsThroughToEmptyData)
{
    write_text(ManifestLoader::CACHE_FILE(), "{ not json");
    ManifestLoader loader("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json");
    // Called directly, so the address is not used and only the lines of the cache step appear in
    // the log.
    const ManifestData data = loader._load_cache();
    EXPECT_TRUE(data.plugins.empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[manifest] 缓存读取失败: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[manifest] 无可用缓存，返回空数据");
    // The damaged file is left as it was: reading the cache neither deletes nor rewrites it.
    EXPECT_EQ(read_text(ManifestLoader::CACHE_FILE()), "{ not json");
}

TEST_F(ManifestLoaderTest, CacheWithoutTimeShowsUnknownTime)
{
    // No app, no plug-ins and no time: each missing member gets its default, and the rest of the
    // cache is still used.
    write_text(ManifestLoader::CACHE_FILE(), R"({"data": [{"name": "Pack"}]})");
    ManifestLoader loader("unused");
    const ManifestData data = loader._load_cache();
    ASSERT_EQ(data.data_list.size(), 1u);
    EXPECT_EQ(data.data_list[0].name, "Pack");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[manifest] 从本地缓存加载 (缓存时间: 未知时间)",
                                                     "[manifest] 缓存版本: 0.0.0, 0 个插件, 1 个数据文件"}));
}

TEST_F(ManifestLoaderTest, FetchAsyncSetsTheCallersLastError)
{
    ManifestLoader loader("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json");
    std::promise<void> done;
    // The callback only signals that the load is over. The error is read from the loader
    // afterwards, so the loader has to set it before it calls back.
    loader.fetch_async([&done](ManifestData) { done.set_value(); });
    // The wait has a bound, so a callback that never comes fails the test and does not hang it.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_TRUE(loader.last_error().has_value());
    EXPECT_EQ(loader.last_error()->rfind("URL 错误: ", 0), 0u) << *loader.last_error();
}

TEST_F(ManifestLoaderTest, FetchAsyncCallsBackOnItsOwnThread)
{
    server.serve("/m.json", R"({"plugins": [{"name": "A"}]})");
    std::promise<std::pair<ManifestData, std::thread::id>> result;
    {
        // The inner block destroys the loader right after the load is started. The background work
        // therefore must not depend on this object still being there.
        ManifestLoader loader(server.url("/m.json"));
        // The thread id is taken inside the callback, the only place that shows which thread runs
        // it. It is compared with the test's own thread below.
        loader.fetch_async([&result](ManifestData d) { result.set_value({std::move(d), std::this_thread::get_id()}); });
    } // the caller may drop its loader at once
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto [data, thread] = fut.get();
    ASSERT_EQ(data.plugins.size(), 1u);
    EXPECT_EQ(data.plugins[0].name, "A");
    EXPECT_NE(thread, std::this_thread::get_id());
    drain_background();
}

TEST_F(ManifestLoaderTest, CacheClassOperations)
{
    EXPECT_FALSE(ManifestLoader::load_cache_impl().has_value());
    EXPECT_FALSE(ManifestLoader::get_cached_app_version().has_value());
    EXPECT_TRUE(ManifestLoader::clear_cache()) << "a missing file is already clear";
    // Having no cache is an ordinary state, so none of the three calls above may log anything.
    EXPECT_TRUE(log.lines().empty());

    write_text(ManifestLoader::CACHE_FILE(), CACHED_DOCUMENT);
    // The optional equals the text only if it holds a value, so this checks presence and content
    // at once.
    EXPECT_EQ(ManifestLoader::get_cached_app_version(), "0.9.0");
    EXPECT_EQ(ManifestLoader::get_cache_time(), "2023-11-14 22:13:20");

    // Valid JSON of the wrong shape: the app is a text and there is no time member. Both getters
    // must answer with nothing and must not throw.
    write_text(ManifestLoader::CACHE_FILE(), R"({"app": "not an object"})");
    EXPECT_FALSE(ManifestLoader::get_cached_app_version().has_value());
    EXPECT_FALSE(ManifestLoader::get_cache_time().has_value());

    write_text(ManifestLoader::CACHE_FILE(), "[1,");
    log.clear();
    EXPECT_FALSE(ManifestLoader::load_cache_impl().has_value());
    ASSERT_EQ(log.lines().size(), 1u);
    // This wording, 读取缓存失败, differs from the 缓存读取失败 that _load_cache logs for a damaged file. The
    // two methods report separately, so changing one message does not change the other.
    EXPECT_EQ(log.lines()[0].rfind("[manifest] 读取缓存失败: ", 0), 0u);

    log.clear();
    EXPECT_TRUE(ManifestLoader::clear_cache());
    EXPECT_FALSE(fs::exists(ManifestLoader::CACHE_FILE()));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[manifest] 缓存已清除: " + platform::path_text(ManifestLoader::CACHE_FILE())});
}

TEST(ManifestParse, AppDefaultsAndReleaseNoteKeyChains)
{
    // Missing, null, {}, "", 0 and false all count as no app information and give the defaults.
    for (const char *app : {R"({})", R"({"app": null})", R"({"app": {}})", R"({"app": ""})", R"({"app": 0})", R"({"app": false})"}) {
        const auto d = ManifestLoader::_parse(Json::parse(app));
        EXPECT_EQ(d.app.version, "0.0.0") << app;
        EXPECT_FALSE(d.app.is_valid()) << app;
    }
    // A value that is neither empty nor an object is an error and not a default. Within fetch,
    // such an exception becomes the last error and leads to the cache.
    EXPECT_THROW(ManifestLoader::_parse(Json::parse(R"({"app": "1.0"})")), std::exception);
    EXPECT_THROW(ManifestLoader::_parse(Json::parse(R"({"app": [1]})")), std::exception);

    // With both keys present, description_cn wins over release_notes_zh.
    auto d = ManifestLoader::_parse(Json::parse(R"({"app": {"version": "2.0", "description_cn": "甲", "release_notes_zh": "乙"}})"));
    EXPECT_TRUE(d.app.is_valid());
    EXPECT_EQ(d.app.description_cn, "甲");
    // The first key that is present decides, even when its text is empty. The English text has a
    // chain of its own and still reaches release_notes_en.
    d = ManifestLoader::_parse(Json::parse(R"({"app": {"update_description_cn": "", "description_cn": "甲", "release_notes_en": "en"}})"));
    EXPECT_EQ(d.app.description_cn, "") << "an empty text under the first key hides the others";
    EXPECT_EQ(d.app.description_en, "en");
    // A build number given as text is converted to a number.
    d = ManifestLoader::_parse(Json::parse(R"({"app": {"version": "1", "build": "17"}})"));
    EXPECT_EQ(d.app.build, 17);
}

TEST(ManifestParse, ListShapes)
{
    // An empty object or text holds no rows and passes as an empty list. Videos are treated more
    // mildly still: a text or null there simply gives none.
    for (const char *ok : {R"({"plugins": [], "data": []})", R"({"plugins": {}, "data": ""})", R"({"videos": "BV1"})",
                           R"({"videos": null})"}) {
        const auto d = ManifestLoader::_parse(Json::parse(ok));
        EXPECT_TRUE(d.plugins.empty() && d.data_list.empty() && d.videos.empty()) << ok;
    }
    // Null, numbers, booleans and non-empty texts or objects are refused as lists, and so is a row
    // that is not an object. An error here keeps a malformed manifest from passing as an empty
    // catalogue.
    for (const char *bad : {R"({"plugins": null})", R"({"plugins": 3})", R"({"plugins": true})",
                            R"({"plugins": {"name": "x"}})", R"({"plugins": "x"})", R"({"plugins": [1]})",
                            R"({"data": [[]]})", R"([])", R"("text")"})
        EXPECT_THROW(ManifestLoader::_parse(Json::parse(bad)), std::exception) << bad;
}

TEST(ManifestParse, RowsTakeThePlatformsUrlAndInstallPath)
{
    const auto d = ManifestLoader::_parse(Json::parse(R"({
      "plugins": [{"name": "P", "download_url_mac": "mac.zip", "download_url_win": "win.zip", "description_cn": "中",
                   "description_en": "en", "platforms": ["Windows"]}],
      "data": [{"name": "D", "pluginname": "P", "download_url_mac": "dm.zip", "download_url_win": "dw.zip",
                "install_path_mac": "~/mac", "install_path_win": "~/win"}]})"));
    using platform::Os;
    // Systems other than macOS take the Windows address. The manifest has only these two, so Linux
    // gets win.zip.
    const CatalogueItem linux_row = d.plugins[0].to_internal(Os::Other);
    EXPECT_EQ(linux_row.download_url, "win.zip");
    EXPECT_EQ(d.plugins[0].to_internal(Os::Windows).download_url, "win.zip");
    EXPECT_EQ(d.plugins[0].to_internal(Os::MacOS).download_url, "mac.zip");
    EXPECT_EQ(linux_row.status, "install");
    EXPECT_EQ(linux_row.description, "中");
    EXPECT_FALSE(linux_row.isData);
    // Only data packs carry an install path. On a plug-in's row it stays empty.
    EXPECT_EQ(linux_row.install_path, "");
    EXPECT_EQ(linux_row.platforms, std::vector<std::string>{"Windows"});

    const CatalogueItem data_row = d.data_list[0].to_internal(Os::Other);
    EXPECT_TRUE(data_row.isData);
    EXPECT_EQ(data_row.download_url, "dw.zip");
    // The install path follows the same choice as the address: the Windows one for Other, the mac
    // one for macOS.
    EXPECT_EQ(data_row.install_path, "~/win");
    EXPECT_EQ(d.data_list[0].to_internal(Os::MacOS).install_path, "~/mac");
    EXPECT_EQ(data_row.plugin_name, "P");
    EXPECT_EQ(data_row.category, "");
    // The manifest names no platforms for this pack, so the row lists both.
    EXPECT_EQ(data_row.platforms, (std::vector<std::string>{"macOS", "Windows"}));
    EXPECT_EQ(data_row.progress, 0.0);
}

TEST(ManifestParse, DataPackWithoutNameIsUnknownData)
{
    const auto d = ManifestLoader::_parse(Json::parse(R"({"data": [{}]})"));
    ASSERT_EQ(d.data_list.size(), 1u);
    // Data packs have a placeholder name of their own, different from the one plug-ins get.
    EXPECT_EQ(d.data_list[0].name, "未知数据");
    EXPECT_EQ(d.data_list[0].size, "0.0 MB");
}

// The catalogue read again (on the window's timer, or on demand): an unchanged one is one small
// answer, and the copy stays what the rows are made from.
TEST_F(ManifestLoaderTest, AnUnchangedCatalogueIsAnsweredWithNotModifiedAndReadFromTheCopy)
{
    const std::string manifest = R"({"plugins": [{"name": "Tape Echo", "category": "fx", "version": "2.0"}]})";
    // Atomic because the server's handler counts on its own thread while the test reads the totals
    // here.
    std::atomic<int> full{0}, not_modified{0};
    server.server().Get("/validated.json", [&](const httplib::Request &req, httplib::Response &res) {
        // The quotes belong to the ETag's value, so the loader has to send it back exactly as
        // received. The first request has no tag to send and falls through to the full answer.
        if (req.get_header_value("If-None-Match") == "\"v1\"") {
            ++not_modified;
            res.status = 304;
            return;
        }
        ++full;
        res.set_header("ETag", "\"v1\"");
        res.set_content(manifest, "application/json");
    });
    ManifestLoader loader(server.url("/validated.json"));
    const ManifestData first = loader.fetch();
    ASSERT_EQ(first.plugins.size(), 1u);
    // The 304 answer has no body, so the plug-in checked below can only come from the copy saved
    // by the first fetch.
    const ManifestData again = loader.fetch();
    // No error and an empty error both pass. The message dereferences the optional only when the
    // check fails, and then it is sure to hold a value.
    EXPECT_FALSE(loader.last_error().has_value() && !loader.last_error()->empty()) << *loader.last_error();
    ASSERT_EQ(again.plugins.size(), 1u);
    EXPECT_EQ(again.plugins[0].version, "2.0");
    EXPECT_EQ(full.load(), 1);
    EXPECT_EQ(not_modified.load(), 1);
    EXPECT_TRUE(log.contains("[manifest] 清单未改变，沿用缓存"));
}

// The window says why a load failed in its own language: the loader's failures as they really come.
TEST_F(ManifestLoaderTest, EachFailureIsToldAsAKindTheWindowCanSay)
{
    server.serve_status("/down.json", 503, "maintenance");
    server.serve("/html.json", "<html>not a catalogue</html>", "text/html");
    // The status is 0 when the failure is not an HTTP status, as for a refused connection or a
    // page that is not JSON.
    struct Case
    {
        const char *name;
        std::string url;
        std::string kind;
        int status;
    };
    const std::vector<Case> cases = {
        {"ClosedPort", "http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json", "no connection", 0},
        {"ServerError", server.url("/down.json"), "server error", 503},
        {"NotJson", server.url("/html.json"), "not a catalogue", 0},
        {"BadUrl", "http://exa mple.invalid/m.json", "other", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ManifestLoader loader(c.url);
        // The data is dropped: only the error text matters, as it is all that load_problem is
        // given to work from.
        loader.fetch();
        const std::string error = loader.last_error().value_or("");
        ASSERT_FALSE(error.empty());
        const LoadProblem problem = load_problem(error);
        EXPECT_EQ(problem.kind, c.kind) << error;
        EXPECT_EQ(problem.http_status, c.status) << error;
    }
    // Two failures given as fixed texts and not produced by a server. Both start with 未知错误, so the
    // kind has to be found in the words after the prefix.
    EXPECT_EQ(load_problem("未知错误: SSL peer certificate or SSH remote key was not OK").kind, "certificate");
    EXPECT_EQ(load_problem("未知错误: no complete answer within 60 s").kind, "timed out");
    // An empty error means that nothing failed, and it gives an empty kind, not "other".
    EXPECT_EQ(load_problem("").kind, "");
}
