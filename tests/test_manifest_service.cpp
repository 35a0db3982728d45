/*
 * Checks the manifest service against a cache file and a local test server: what it reads from a
 * held document, how a fetched manifest is rebuilt, saved and announced, and what remains when the
 * network, the document or the disk fails. What a service holds at first comes from the cache file
 * as it stands at construction, so tests that need a cache write it before creating the service. A
 * fetch works in the background, so its results are checked after drain_background(), with a
 * signal spy attached before the fetch starts.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <QSignalSpy>

#include <cstdlib>

#include "module/catalogue/manifest_loader.h"
#include "module/catalogue/manifest_service.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "temp_home.h"
#include "test_server.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::LogCapture;
namespace fs = std::filesystem;

namespace {

// The directory is made first because a test may start without one. The ASSERT leaves only this
// helper when the write fails: the calling test is marked as failed but goes on.
void write_cache(const std::string &text)
{
    fs::create_directories(ManifestLoader::CACHE_FILE().parent_path());
    ASSERT_TRUE(platform::write_file_atomic(ManifestLoader::CACHE_FILE(), text).ok);
}

// Gives the keys in iteration order, so comparing the result checks order as well as presence.
// That works because Json keeps members as inserted; sorted keys would put "build" before
// "version".
std::vector<std::string> keys_of(const Json &obj)
{
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// A document as a server sends it, chosen so that received and rebuilt forms differ: it has no
// build, its description sits only under the old key, and it carries members ("unknown", the
// pack's "category") that the rebuilt record leaves out.
const char *RECEIVED = R"({
  "app": {"version": "1.3.0", "release_notes_zh": "只有旧键", "download_url": "https://example.invalid/a.dmg"},
  "plugins": [{"name": "Reverb", "version": "1.0", "unknown": 1}],
  "data": [{"name": "Presets", "pluginname": "Reverb", "category": "dropped"}],
  "videos": ["BV1ab", "BV2cd"]
})";

} // namespace

class ManifestServiceTest : public TempHomeTest
{
protected:
    void TearDown() override
    {
        // Background work has to end before the variable is unset and the home is taken down:
        // changing the environment while another thread reads it is a data race, and a late job
        // could still write its cache file.
        drain_background();
        ::unsetenv("KESTRIO_MANIFEST_URL");
        TempHomeTest::TearDown();
    }
    // The last argument makes setenv replace a value that is already there, so a test may call
    // this more than once.
    void point_at(const std::string &url) { ::setenv("KESTRIO_MANIFEST_URL", url.c_str(), 1); }
    // Relies on nothing listening on the chosen port, so that the fetch fails at the connection.
    void point_nowhere() { point_at("http://127.0.0.1:" + std::to_string(closed_port()) + "/manifest.json"); }

    TestServer server;
    LogCapture log;
};

TEST_F(ManifestServiceTest, WithoutCacheHoldsNothingAndAnnouncesEmptyTexts)
{
    ManifestService service;
    EXPECT_FALSE(service.get_cached().has_value());
    // Compares the whole text, which fixes the order of the five members and shows that each is an
    // empty string, not null or absent.
    EXPECT_EQ(platform::dump_one_line(service.get_app_info()),
              R"({"version": "", "build": "", "description_cn": "", "description_en": "", "download_url": ""})");
    EXPECT_EQ(service.get_app_version(), "");
    EXPECT_TRUE(service.get_videos().empty());
    // A cache that does not exist is a normal start and is not logged, unlike a cache that exists
    // but cannot be used.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ManifestServiceTest, HeldDocumentAsReceivedIsReadThroughTheKeyChains)
{
    write_cache(RECEIVED);
    ManifestService service;
    ASSERT_TRUE(service.get_cached().has_value());
    const Json info = service.get_app_info();
    EXPECT_EQ(keys_of(info), (std::vector<std::string>{"version", "build", "description_cn", "description_en", "download_url"}));
    EXPECT_EQ(info["version"], "1.3.0");
    EXPECT_EQ(info["build"], "") << "no build member";
    // The text comes from release_notes_zh, since the document has no description_cn. The English
    // text has no source and stays empty; it does not borrow the Chinese one.
    EXPECT_EQ(info["description_cn"], "只有旧键");
    EXPECT_EQ(info["description_en"], "");
    EXPECT_EQ(service.get_videos(), (std::vector<std::string>{"BV1ab", "BV2cd"}));
    EXPECT_EQ(service.get_plugins_raw().size(), 1u);
}

// A numeric build 205 reads as "205", and a textual "205b" passes unchanged. Each document gets
// its own service because the file is read at construction.
TEST_F(ManifestServiceTest, BuildIsAlwaysText)
{
    write_cache(R"({"app": {"version": "1", "build": 205}})");
    ManifestService numeric;
    EXPECT_EQ(numeric.get_app_info()["build"], "205");
    write_cache(R"({"app": {"version": "1", "build": "205b"}})");
    ManifestService text;
    EXPECT_EQ(text.get_app_info()["build"], "205b");
}

TEST_F(ManifestServiceTest, AppThatIsNotAnObjectGivesEmptyTexts)
{
    // Covers null and a list in place of the app object. The second document also gives videos as
    // a plain string, which must yield an empty list, not a list of one.
    for (const char *doc : {R"({"app": null, "plugins": []})", R"({"app": [1], "videos": "x"})"}) {
        write_cache(doc);
        ManifestService service;
        const Json info = service.get_app_info();
        for (auto it = info.begin(); it != info.end(); ++it)
            EXPECT_EQ(it.value(), "") << doc << " " << it.key();
        EXPECT_EQ(service.get_app_version(), "");
        EXPECT_TRUE(service.get_videos().empty());
    }
}

// The text is valid JSON, but its top level is a list, so the service holds nothing and says so in
// exactly one log line.
TEST_F(ManifestServiceTest, CacheHoldingAListIsNotHeld)
{
    write_cache(R"([{"app": {}}])");
    ManifestService service;
    EXPECT_FALSE(service.get_cached().has_value());
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a "starts with" check; the
    // reason after the prefix is left open.
    EXPECT_EQ(log.lines()[0].rfind("[manifest] 加载缓存失败: ", 0), 0u);
}

TEST_F(ManifestServiceTest, RebuiltRecordHasExactMembersInOrder)
{
    const ManifestData parsed = ManifestLoader::_parse(Json::parse(RECEIVED));
    const Json record = ManifestService::build_record(parsed);
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"app", "plugins", "data", "videos"}));
    // The stored app object has file_size_mb as a sixth member, which get_app_info() does not pass
    // on.
    EXPECT_EQ(keys_of(record["app"]), (std::vector<std::string>{"version", "build", "description_cn", "description_en",
                                                                 "download_url", "file_size_mb"}));
    // A missing build is stored as the number 0. That is why the same manifest gives build ""
    // while held as received and "0" once rebuilt.
    EXPECT_EQ(record["app"]["build"], 0);
    EXPECT_EQ(record["app"]["description_cn"], "只有旧键") << "stored under description_cn whatever key supplied it";
    // Every member is written even when the source has only a name and a version, and "unknown" is
    // gone. Checksum members do not appear because the source has none.
    EXPECT_EQ(keys_of(record["plugins"][0]),
              (std::vector<std::string>{"name", "category", "version", "size", "download_url_mac", "download_url_win",
                                        "description_cn", "description_en", "price", "platforms"}));
    EXPECT_EQ(keys_of(record["data"][0]),
              (std::vector<std::string>{"name", "version", "size", "download_url_mac", "download_url_win",
                                        "description_cn", "description_en", "price", "pluginname",
                                        "install_path_mac", "install_path_win"}));
    EXPECT_EQ(record["videos"], Json::parse(R"(["BV1ab", "BV2cd"])"));
    // The rebuilt record reads back into the same records.
    const ManifestData again = ManifestLoader::_parse(record);
    // Building is stable: parsing a record and building it again changes nothing, so a cache can
    // be loaded and rewritten any number of times without drifting.
    EXPECT_EQ(ManifestService::build_record(again), record);
}

TEST_F(ManifestServiceTest, RebuiltRecordKeepsTheArchiveChecksAndTheDigitsOfABigBuild)
{
    // 64 characters is the length of a SHA-256 digest in hex.
    const std::string digest(64, 'a');
    // The build has 30 digits, far beyond a 64-bit integer (at most 20 digits), so reading it as
    // an ordinary number would lose digits. The pack carries only the win checks, so one
    // platform's pair has to survive without the other.
    const auto doc = platform::parse_json(R"({"app": {"version": "2.0", "build": 123456789012345678901234567890},
        "plugins": [{"name": "Checked", "version": "1.0", "sha256_mac": ")" + digest + R"(", "sha256_win": ")" + digest
                                           + R"(", "bytes_mac": 300, "bytes_win": 301}],
        "data": [{"name": "Pack", "pluginname": "Checked", "version": "1.0", "sha256_win": ")" + digest
                                           + R"(", "bytes_win": 77}]})");
    ASSERT_TRUE(doc.ok()) << doc.error;
    const Json record = ManifestService::build_record(ManifestLoader::_parse(doc.value));
    // Written and read back as the cache is.
    const auto cached = platform::parse_json(platform::dump_pretty(record));
    ASSERT_TRUE(cached.ok());
    const ManifestData again = ManifestLoader::_parse(cached.value);
    EXPECT_EQ(again.plugins[0].sha256_mac, digest);
    EXPECT_EQ(again.plugins[0].sha256_win, digest);
    EXPECT_EQ(again.plugins[0].bytes_mac, 300);
    EXPECT_EQ(again.plugins[0].bytes_win, 301);
    EXPECT_EQ(again.data_list[0].sha256_win, digest);
    EXPECT_EQ(again.data_list[0].bytes_win, 77);
    // Searches the written text, where lost digits or an exponent would show. The pattern has no
    // quote before the first digit, so the build must also still be a number.
    EXPECT_NE(platform::dump_pretty(cached.value).find("\"build\": 123456789012345678901234567890"), std::string::npos);
}

TEST_F(ManifestServiceTest, RefreshAppliesSavesInRebuiltFormAndSignalsOnce)
{
    // The same document is put in the cache first, so the build changing from "" to "0" can only
    // come from the rebuild, not from different data.
    write_cache(RECEIVED);
    server.serve("/manifest.json", RECEIVED);
    point_at(server.url("/manifest.json"));
    ManifestService service;
    EXPECT_EQ(service.get_app_info()["build"], "");
    QSignalSpy spy(service.manifestUpdated(), &SignalEmitter::manifestUpdated);

    service.fetch();
    // Checked before draining: the start line must already be logged when fetch() returns.
    EXPECT_EQ(log.lines()[0], "[manifest] 开始拉取远端清单: " + server.url("/manifest.json"));
    ASSERT_TRUE(drain_background());
    EXPECT_EQ(spy.count(), 1);

    EXPECT_EQ(service.get_app_info()["build"], "0") << "the rebuilt record holds build 0";
    const Json &held = *service.get_cached();
    // The time members follow the four sections, so the rebuilt part keeps its order.
    EXPECT_EQ(keys_of(held), (std::vector<std::string>{"app", "plugins", "data", "videos", "_cached_at", "_cached_at_str"}));
    const auto on_disk = platform::parse_json(platform::read_file(ManifestLoader::CACHE_FILE()).bytes);
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk.value, held) << "the file holds the rebuilt record with its time members";
    EXPECT_FALSE(on_disk.value["data"][0].contains("category"));
    EXPECT_EQ(service.get_videos(), (std::vector<std::string>{"BV1ab", "BV2cd"}));
}

// The window's refresh keeps the server's validators in its copy: the next load, by the window or
// by the command line, is one small "not modified" answer, not the whole catalogue again.
TEST_F(ManifestServiceTest, TheRebuiltCopyKeepsTheServersValidators)
{
    // Atomic because the handler counts on a server thread while the test reads the totals on its
    // own.
    std::atomic<int> full{0}, not_modified{0};
    server.server().Get("/validated.json", [&](const httplib::Request &req, httplib::Response &res) {
        // Both validators must come back unchanged for a 304; a request with only one of them
        // would get the full body and raise the wrong counter.
        if (req.get_header_value("If-None-Match") == "\"v1\"" && req.get_header_value("If-Modified-Since") == "Tue, 01 Dec 2026 10:00:00 GMT") {
            ++not_modified;
            res.status = 304;
            return;
        }
        ++full;
        res.set_header("ETag", "\"v1\"");
        res.set_header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT");
        res.set_content(RECEIVED, "application/json");
    });
    point_at(server.url("/validated.json"));
    ManifestService service;
    // The first round has no validators and gets the full body; the second sends them and gets a
    // 304. The file must hold both validators after each, or the next load would fetch everything
    // again.
    for (int round = 0; round < 2; ++round) {
        service.fetch();
        ASSERT_TRUE(drain_background());
        const auto on_disk = platform::parse_json(platform::read_file(ManifestLoader::CACHE_FILE()).bytes);
        ASSERT_TRUE(on_disk.ok());
        EXPECT_EQ(on_disk.value.value("_etag", ""), "\"v1\"");
        EXPECT_EQ(on_disk.value.value("_last_modified", ""), "Tue, 01 Dec 2026 10:00:00 GMT");
    }
    // A plain loader on the same cache makes the third request. The totals are then one full
    // answer and two "not modified".
    ManifestLoader(server.url("/validated.json")).fetch();
    EXPECT_EQ(full.load(), 1);
    EXPECT_EQ(not_modified.load(), 2);
}

TEST_F(ManifestServiceTest, NoNetworkNoCacheWritesTheEmptyLineAndStaysSilent)
{
    point_nowhere();
    ManifestService service;
    QSignalSpy spy(service.manifestUpdated(), &SignalEmitter::manifestUpdated);
    service.fetch();
    ASSERT_TRUE(drain_background());
    // With nothing fetched and nothing cached there is no record to announce, so listeners hear
    // nothing.
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(log.contains("[manifest] 远端获取数据为空，尝试使用缓存"));
    EXPECT_FALSE(service.get_cached().has_value());
    EXPECT_EQ(service.get_app_info()["version"], "");
}

TEST_F(ManifestServiceTest, NoNetworkWithCacheRebuildsFromTheFallback)
{
    write_cache(RECEIVED);
    point_nowhere();
    ManifestService service;
    QSignalSpy spy(service.manifestUpdated(), &SignalEmitter::manifestUpdated);
    service.fetch();
    ASSERT_TRUE(drain_background());
    // The fallback document takes the same way as a fetched one: it is rebuilt, saved and
    // announced once, so an offline fetch also brings an old cache into the rebuilt form.
    EXPECT_EQ(spy.count(), 1);
    const auto on_disk = platform::parse_json(platform::read_file(ManifestLoader::CACHE_FILE()).bytes);
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk.value["app"]["description_cn"], "只有旧键") << "rewritten in rebuilt form";
    EXPECT_FALSE(on_disk.value["app"].contains("release_notes_zh"));
}

TEST_F(ManifestServiceTest, ManifestWithOnlyVideosIsNotAppliedButHeldRecordIsAnnouncedAgain)
{
    // Has neither plugins nor data, the case in which a manifest is not applied, whatever its
    // version says.
    server.serve("/manifest.json", R"({"app": {"version": "9.9.9"}, "videos": ["BV1new"]})");
    point_at(server.url("/manifest.json"));

    ManifestService empty_service;
    QSignalSpy announced(empty_service.manifestUpdated(), &SignalEmitter::manifestUpdated);
    empty_service.fetch();
    ASSERT_TRUE(drain_background());
    // Not applied; but the loader cached the document, and the error path, holding nothing, loaded
    // that file and announced it.
    EXPECT_EQ(announced.count(), 1);
    ASSERT_TRUE(empty_service.get_cached().has_value());
    EXPECT_FALSE(empty_service.get_cached()->contains("plugins")) << "the received document, not a rebuilt record";

    write_cache(RECEIVED);
    ManifestService held;
    QSignalSpy spy(held.manifestUpdated(), &SignalEmitter::manifestUpdated);
    held.fetch();
    ASSERT_TRUE(drain_background());
    // The signal comes although nothing changed, so listeners must not take it as proof of new
    // data. The version stays 1.3.0 although the server offered 9.9.9.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(held.get_app_version(), "1.3.0") << "the held record is unchanged";
}

TEST_F(ManifestServiceTest, ErrorHandlingReloadsOnlyWhenNothingIsHeld)
{
    // An empty object counts as held; "nothing held" means that get_cached() has no value. The
    // error path decides by that difference.
    write_cache("{}");
    ManifestService service;
    ASSERT_TRUE(service.get_cached().has_value());
    QSignalSpy spy(service.manifestUpdated(), &SignalEmitter::manifestUpdated);

    write_cache(RECEIVED);
    service._handle_manifest_error();
    EXPECT_EQ(spy.count(), 0) << "a held empty object is neither reloaded nor announced";
    EXPECT_TRUE(service.get_cached()->empty());

    // Clears both the record in memory and the file. Were the record left, the error path below
    // would not reload.
    ASSERT_TRUE(service.clear_cache());
    EXPECT_FALSE(service.get_cached().has_value());
    EXPECT_FALSE(fs::exists(ManifestLoader::CACHE_FILE()));
    write_cache(RECEIVED);
    service._handle_manifest_error();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(service.get_app_version(), "1.3.0");
}

TEST_F(ManifestServiceTest, FailedCacheWriteKeepsTheHeldRecord)
{
    fs::create_directories(platform::home_dir());
    // A plain file where the cache directory belongs makes every write below that path fail.
    ASSERT_TRUE(platform::write_file_atomic(ManifestLoader::CACHE_DIR(), "a file in the directory's place").ok);
    ManifestService service;
    QSignalSpy spy(service.manifestUpdated(), &SignalEmitter::manifestUpdated);
    // Called directly, without a fetch, so the signal can be counted at once. The record is held
    // and announced even though saving it fails.
    service._apply_manifest_data(ManifestLoader::_parse(Json::parse(RECEIVED)));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(service.get_app_version(), "1.3.0");
    EXPECT_EQ(log.index_of_prefix("[manifest] 缓存写入失败: "), 0);
    fs::remove(ManifestLoader::CACHE_DIR());
}

TEST_F(ManifestServiceTest, ProcessWideInstanceIsCreatedOnce)
{
    ManifestService &a = ManifestService::get_instance();
    ManifestService &b = ManifestService::get_instance();
    EXPECT_EQ(&a, &b);
    // The emitter must be the same object too, or a connection made through one caller would miss
    // signals sent through another.
    EXPECT_EQ(a.manifestUpdated(), b.manifestUpdated());
}
