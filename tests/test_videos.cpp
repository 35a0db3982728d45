/*
 * Checks the path a video takes from its BVID to a row on screen and on to the browser, with a
 * loopback HTTP server giving the answers. Single lookups are tried first, then the list model
 * that runs several of them in the background, then the player and the bridge that feeds the list
 * from a manifest. The log is captured during the tests, and its exact Chinese lines are part of
 * what is checked. One BVID is held by the server until the test releases it, which lets a test
 * look at the state between request and answer.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QUrlQuery>

#include <algorithm>
#include <future>

#include "app_bridge.h"
#include "module/videos/getvideo.h"
#include "module/catalogue/manifest_service.h"
#include "module/videos/videolist.h"
#include "module/videos/videoplayer.h"
#include "platform/log.h"
#include "platform/open_url.h"
#include "temp_home.h"
#include "test_server.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::Json;
using platform::LogCapture;
namespace fs = std::filesystem;
using Roles = VideoListModel::Roles;

namespace {

const char *FULL_ANSWER = R"({"code": 0, "message": "0", "data": {"bvid": "BV1full", "title": "混音入门", "desc": "第一课",
  "pic": "http://i0.example/cover.jpg", "duration": 725, "owner": {"mid": 1, "name": "Kestrio"},
  "stat": {"view": 12345, "like": 9}}})";

} // namespace

// A loopback stand-in for the video site's API: the answer is chosen by the BVID asked for.
class VideoApiTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        // The handler looks the BVID up when a request comes, so a test may add answers after
        // SetUp, but must do so before the fetch: nothing locks the map against the server's
        // threads.
        server.server().Get("/x/web-interface/view", [this](const httplib::Request &req, httplib::Response &res) {
            const std::string bvid = req.get_param_value("bvid");
            if (bvid == "BVheld")
                held.wait(); // a site that does not answer until the test lets it
            const auto it = answers.find(bvid);
            if (bvid == "BV404") {
                res.status = 404;
                return;
            }
            // An unknown BVID still gets HTTP status 200 with an error code in the body, so it
            // takes the path of an API error and not that of a network error.
            res.set_content(it == answers.end() ? std::string(R"({"code": -400, "message": "请求错误"})") : it->second,
                            "application/json");
        });
        answers["BV1full"] = FULL_ANSWER;
        answers["BVheld"] = FULL_ANSWER;
        // Must be set before the first request, as the handler waits on it. Once released it stays
        // ready, so later requests for the held BVID are answered without a wait.
        held = release_held.get_future().share();
        ::setenv("KESTRIO_VIDEO_API_URL", ("http://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    }
    void TearDown() override
    {
        // Comes first, so that a handler still waiting can finish before anything is taken down,
        // even when a failed assertion ended the test before its own release.
        release();
        // The launchers set by the tests capture locals by reference, and those are gone once the
        // test body has ended.
        platform::set_browser_launcher({});
        TempHomeTest::TearDown();
    }

    // Can be called twice, by a test and again by TearDown; without the flag the second set_value
    // would throw.
    void release()
    {
        if (!released) {
            release_held.set_value();
            released = true;
        }
    }

    // Counts whole lines, so a test can show that a line came exactly once or not at all.
    long lines_equal_to(const std::string &line) const
    {
        const auto l = log.lines();
        return std::count(l.begin(), l.end(), line);
    }

    // Members are destroyed in reverse order: the server goes before the answers and the future
    // that its handler reads. Keep it declared below them.
    std::promise<void> release_held;
    std::shared_future<void> held;
    bool released = false;
    std::map<std::string, std::string> answers;
    TestServer server;
    LogCapture log;
};

TEST_F(VideoApiTest, FullAnswerFillsEveryField)
{
    BilibiliVideo v("BV1full");
    ASSERT_TRUE(v.fetch_info());
    EXPECT_EQ(v.title, "混音入门");
    EXPECT_EQ(v.description, "第一课");
    EXPECT_EQ(v.cover_url, "http://i0.example/cover.jpg");
    EXPECT_EQ(v.duration, 725);
    EXPECT_EQ(v.duration_str, "12:05");
    EXPECT_EQ(v.author, "Kestrio");
    EXPECT_EQ(v.view_count, 12345);
    EXPECT_TRUE(log.contains("[getvideo] 获取视频信息成功: 混音入门"));
    const Json record = v.to_dict();
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it)
        keys.push_back(it.key());
    // Compares two vectors, so the order of the keys is fixed here as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"bvid", "title", "description", "cover_url", "duration", "duration_str",
                                              "author", "view_count", "fetched"}));
    EXPECT_EQ(record["fetched"], true);

    const auto req = server.requests_for("/x/web-interface/view");
    // One lookup makes exactly one request; the assertion also guards the indexing below.
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].header("User-Agent"), "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)");
    EXPECT_EQ(req[0].header("Referer"), "https://www.bilibili.com/");
}

// Missing owner and stat objects leave an empty author and a zero count; only the answer's other
// data is needed for success.
TEST_F(VideoApiTest, AnswerWithoutOwnerAndStatStillSucceeds)
{
    answers["BV1bare"] = R"({"code": 0, "data": {"title": "T", "duration": 60}})";
    BilibiliVideo v("BV1bare");
    ASSERT_TRUE(v.fetch_info());
    EXPECT_EQ(v.author, "");
    EXPECT_EQ(v.view_count, 0);
    EXPECT_EQ(v.duration_str, "01:00");
}

TEST_F(VideoApiTest, EachFailureHasItsLineAndLeavesTheVideoUnfetched)
{
    // An answer with no code at all is treated as an error, with its own message in the log.
    answers["BVnocode"] = R"({"message": "没有代码"})";
    answers["BVnomsg"] = R"({"code": 62002})";
    // A null message falls back to the same text as a missing one.
    answers["BVnullmsg"] = R"({"code": 62002, "message": null})";
    answers["BVbadjson"] = R"({"code": 0, "data": )";
    // Valid JSON, but an array at the top: it parses, so it is logged as an unknown error and not
    // as a parse error.
    answers["BVlist"] = R"([{"code": 0}])";
    answers["BVnodata"] = R"({"code": 0})";
    answers["BVbadkind"] = R"({"code": 0, "data": {"title": 5}})";
    // The lone byte E9 is not valid UTF-8. The expected line is the one for an unknown error, not
    // the one for bad JSON.
    answers["BVlatin"] = "{\"code\": 0, \"data\": {\"title\": \"caf\xe9\"}}";
    // Each text is only the start of the expected line; where it ends in a colon, the details that
    // follow are left open.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"BVnocode", "[getvideo] API 返回错误: 没有代码"},
        {"BVnomsg", "[getvideo] API 返回错误: 未知错误"},
        {"BVnullmsg", "[getvideo] API 返回错误: 未知错误"},
        {"BVwhatever", "[getvideo] API 返回错误: 请求错误"},
        {"BVbadjson", "[getvideo] JSON 解析错误: "},
        {"BVlist", "[getvideo] 未知错误: "},
        {"BVnodata", "[getvideo] 未知错误: "},
        {"BVbadkind", "[getvideo] 未知错误: "},
        {"BVlatin", "[getvideo] 未知错误: "},
        {"BV404", "[getvideo] 网络错误: "},
    };
    for (const auto &[bvid, line] : cases) {
        SCOPED_TRACE(bvid);
        log.clear();
        BilibiliVideo v(bvid);
        EXPECT_FALSE(v.fetch_info());
        EXPECT_FALSE(v._fetched);
        EXPECT_EQ(v.duration_str, "");
        // A failure logs one line and no more, so no case may fall through into a second handler's
        // message.
        ASSERT_EQ(log.lines().size(), 1u);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(log.lines()[0].rfind(line, 0), 0u) << log.lines()[0];
    }

    ::setenv("KESTRIO_VIDEO_API_URL", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
    log.clear();
    EXPECT_FALSE(BilibiliVideo("BV1full").fetch_info());
    EXPECT_EQ(log.lines()[0].rfind("[getvideo] 网络错误: ", 0), 0u) << "a refused connection";
}

// Hours are never split off: 6005 seconds are 100 * 60 + 5 and give "100:05". Both parts are
// padded to two digits.
TEST(VideoDuration, MinutesHaveNoUpperLimit)
{
    const std::vector<std::pair<long long, std::string>> cases = {{0, "00:00"}, {59, "00:59"}, {60, "01:00"},
                                                                  {725, "12:05"}, {6005, "100:05"}};
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(BilibiliVideo::format_duration(seconds), text) << seconds;
}

TEST(VideoBvid, ExtractionAndPrecedence)
{
    // The id ends at the question mark, so query parameters do not get into it.
    EXPECT_EQ(BilibiliVideo::_extract_bvid("https://www.bilibili.com/video/BV1xx411c7mD?p=2&t=30"), "BV1xx411c7mD");
    EXPECT_EQ(BilibiliVideo::_extract_bvid("https://www.bilibili.com/video/av170001"), std::nullopt);
    EXPECT_EQ(BilibiliVideo::_extract_bvid(""), std::nullopt);
    // The prefix is case-sensitive, and "BV" with nothing after it is no id.
    EXPECT_EQ(BilibiliVideo::_extract_bvid("bv1lower BV"), std::nullopt);
    // A BVID given outright wins over the one in the URL; the URL is searched only when the first
    // argument is empty, and its trailing slash is dropped.
    EXPECT_EQ(BilibiliVideo("BVgiven", "https://x/video/BVfromurl").bvid, "BVgiven");
    EXPECT_EQ(BilibiliVideo("", "https://x/video/BVfromurl/").bvid, "BVfromurl");

    LogCapture log;
    BilibiliVideo none("", "https://x/video/av1");
    EXPECT_FALSE(none.fetch_info());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[getvideo] 无效的 BV 号"});
    // A missing BVID is null in the record, not an empty string.
    EXPECT_TRUE(none.to_dict()["bvid"].is_null());
    EXPECT_TRUE(get_video_info("", "no id here")["bvid"].is_null());
}

TEST_F(VideoApiTest, ListKeepsFailedAndDuplicateVideosAsRows)
{
    VideoListModel model;
    // Checks the model's signals and indexes while rows change, and aborts the test program at the
    // first breach.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy loaded(&model, &VideoListModel::videosLoaded);
    model.setBvids({"BV1full", "BVmissing", "BV1full", ""});
    EXPECT_TRUE(log.contains("[videolist] 从云端加载 BVID 列表: ['BV1full', 'BVmissing', 'BV1full', '']"));
    ASSERT_TRUE(wait_until([&] { return loaded.count() == 1; }));
    EXPECT_TRUE(log.contains("[videolist] 加载了 4 个视频"));
    EXPECT_FALSE(model.is_loading());
    ASSERT_EQ(model.rowCount(), 4);
    auto role = [&](int r, int role) { return model.data(model.index(r, 0), role); };
    EXPECT_EQ(role(0, Roles::TitleRole).toString(), "混音入门");
    EXPECT_EQ(role(0, Roles::DurationRole).toLongLong(), 725);
    EXPECT_EQ(role(0, Roles::DurationStrRole).toString(), "12:05");
    EXPECT_EQ(role(0, Roles::AuthorRole).toString(), "Kestrio");
    EXPECT_EQ(role(0, Roles::CoverUrlRole).toString(), "http://i0.example/cover.jpg");
    // The failed video keeps its row with empty texts, and its BVID still gives a working link
    // below.
    EXPECT_EQ(role(1, Roles::TitleRole).toString(), "");
    EXPECT_EQ(role(1, Roles::DurationStrRole).toString(), "");
    EXPECT_EQ(role(1, Roles::BvidRole).toString(), "BVmissing");
    EXPECT_EQ(role(1, Roles::VideoUrlRole).toString(), "https://www.bilibili.com/video/BVmissing");
    EXPECT_EQ(role(2, Roles::TitleRole).toString(), "混音入门");
    // The empty entry has no BVID, so the role gives an invalid variant, and no link is built from
    // it.
    EXPECT_FALSE(role(3, Roles::BvidRole).isValid());
    EXPECT_EQ(role(3, Roles::VideoUrlRole).toString(), "");
    EXPECT_FALSE(role(0, Qt::DisplayRole).isValid());
    EXPECT_FALSE(role(0, Qt::UserRole + 9).isValid());
    // Four rows but three requests: the duplicate is fetched again for its own row.
    EXPECT_EQ(server.requests_for("/x/web-interface/view").size(), 3u) << "the empty entry makes no request";

    const auto names = model.roleNames();
    EXPECT_EQ(names.value(Qt::UserRole + 4), "durationStr");
    EXPECT_EQ(names.value(Qt::UserRole + 6), "videoUrl");
    EXPECT_EQ(names.size(), 8);

    log.clear();
    // An empty list is ignored rather than taken as a wish to clear, so the four rows stay.
    model.setBvids({});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[videolist] 收到空 BVID 列表，忽略"});
    EXPECT_EQ(model.rowCount(), 4);
}

TEST_F(VideoApiTest, RowsShowAtOnceAndFillInWithoutWaitingForASiteThatDoesNotAnswer)
{
    VideoListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy loaded(&model, &VideoListModel::videosLoaded);
    auto title = [&](int r) { return model.data(model.index(r, 0), Roles::TitleRole).toString(); };

    model.setBvids({"BVheld", "BV1full"});
    // Back on this thread while the first request is still unanswered.
    ASSERT_EQ(model.rowCount(), 2);
    // The BVID is known from the list itself, so it shows before any answer; the title has to
    // wait.
    EXPECT_EQ(model.data(model.index(0, 0), Roles::BvidRole).toString(), "BVheld");
    EXPECT_EQ(title(0), "");
    EXPECT_TRUE(model.is_loading());
    ASSERT_TRUE(wait_until([&] { return title(1) == "混音入门"; })) << "a later row does not wait for an earlier one";
    // The signal and the end of loading wait for the last row, though the second is already
    // filled.
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_TRUE(model.is_loading());

    release();
    ASSERT_TRUE(wait_until([&] { return loaded.count() == 1; }));
    EXPECT_EQ(title(0), "混音入门");
    EXPECT_EQ(lines_equal_to("[videolist] 加载了 2 个视频"), 1);
}

TEST_F(VideoApiTest, ANewerListSupersedesAnswersStillOnTheirWay)
{
    VideoListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy loaded(&model, &VideoListModel::videosLoaded);
    // Six entries but four requests at a time: two are still queued when the newer list arrives.
    model.setBvids({"BVheld", "BVheld", "BVheld", "BVheld", "BVheld", "BVheld"});
    // Every request thread is waiting on an answer before the newer list comes.
    ASSERT_TRUE(wait_until([&] { return server.requests_for("/x/web-interface/view").size() == 4; }));
    model.setBvids({"BV1full"});
    // The new list finishes while the four old requests are still held, so it does not have to
    // wait for their threads.
    ASSERT_TRUE(wait_until([&] { return loaded.count() == 1; }));
    release();
    // The late answers must have come in before the checks below, or a wrongly accepted one could
    // be missed.
    ASSERT_TRUE(drain_background());
    EXPECT_EQ(loaded.count(), 1);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0, 0), Roles::TitleRole).toString(), "混音入门");
    EXPECT_EQ(lines_equal_to("[videolist] 加载了 1 个视频"), 1);
    EXPECT_EQ(lines_equal_to("[videolist] 加载了 6 个视频"), 0);
    // Four held requests and one for the newer list; the two queued entries were never sent.
    EXPECT_EQ(server.requests_for("/x/web-interface/view").size(), 5u) << "a superseded list asks for nothing more";
}

// With nothing to fetch the call finishes at once: the log line is there without any waiting.
TEST_F(VideoApiTest, FetchAllBeforeAnyListGivesNoRows)
{
    VideoListModel model;
    model.fetch_all();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[videolist] 加载了 0 个视频"});
}

TEST_F(VideoApiTest, PlayerOpensTheBrowserAndReportsTheOutcome)
{
    std::vector<std::string> opened;
    bool succeed = true;
    // Takes succeed by reference, so changing it later turns the next launch into a failure.
    platform::set_browser_launcher([&](const std::string &u) {
        opened.push_back(u);
        return succeed;
    });
    EXPECT_TRUE(play_video("https://www.bilibili.com/video/BV1full"));
    succeed = false;
    EXPECT_FALSE(VideoPlayer().play("https://www.bilibili.com/video/BV2"));
    EXPECT_EQ(opened.size(), 2u);
    const auto lines = log.lines();
    // Each play logs two lines, an attempt and its outcome; the last one belongs to the failed
    // launch.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[videoplayer] 正在打开浏览器播放: https://www.bilibili.com/video/BV1full");
    EXPECT_EQ(lines[1], "[videoplayer] 已在浏览器中打开");
    EXPECT_EQ(lines[3].rfind("[videoplayer] 打开失败: ", 0), 0u);
}

class VideoBridgeTest : public VideoApiTest
{
protected:
    void TearDown() override
    {
        // Background work has to end before the environment and the base fixture's setup are
        // undone.
        drain_background();
        ::unsetenv("KESTRIO_MANIFEST_URL");
        VideoApiTest::TearDown();
    }
    // A member, so it outlives the bridge each test builds on it as a local.
    QQmlEngine engine;
};

TEST_F(VideoBridgeTest, CachedVideosFillTheListDuringConstructionAndEmptyUpdatesKeepIt)
{
    ::setenv("KESTRIO_MANIFEST_URL", ("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json").c_str(), 1);
    fs::create_directories(platform::config_dir());
    // Written before the bridge exists, because the list is filled from it during construction;
    // the manifest address refuses connections, so the cache is the only source.
    ASSERT_TRUE(platform::write_file_atomic(platform::config_dir() / "manifest_cache.json",
                                            R"({"app": {"version": "1.0"}, "videos": ["BV1full", "BV1full"]})")
                    .ok);
    AppBridge bridge(&engine);
    auto *videos = qobject_cast<VideoListModel *>(bridge.property("videoList").value<QObject *>());
    ASSERT_NE(videos, nullptr);
    EXPECT_EQ(videos->rowCount(), 2) << "filled inside the construction";
    EXPECT_TRUE(log.contains("[bridge] manifest 更新，加载 2 个视频 BVID"));

    // An update without videos leaves the rows.
    ManifestService::get_instance().clear_cache();
    ASSERT_TRUE(platform::write_file_atomic(platform::config_dir() / "manifest_cache.json", R"({"app": {"version": "1.1"}})").ok);
    // Stands in for a failed download; the log line below shows that the cached manifest is then
    // delivered as an update.
    ManifestService::get_instance()._handle_manifest_error();
    EXPECT_TRUE(log.contains("[bridge] manifest 更新，但无视频数据"));
    EXPECT_EQ(videos->rowCount(), 2);

    std::vector<std::string> opened;
    platform::set_browser_launcher([&](const std::string &u) {
        opened.push_back(u);
        return true;
    });
    bridge.play_video(videos->data(videos->index(0, 0), Roles::VideoUrlRole).toString());
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.bilibili.com/video/BV1full"});
    EXPECT_TRUE(log.contains("[bridge] 视频播放成功"));
}

TEST_F(VideoBridgeTest, WithoutCacheNoVideoRequestBeforeTheFirstUpdate)
{
    ::setenv("KESTRIO_MANIFEST_URL", ("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json").c_str(), 1);
    AppBridge bridge(&engine);
    EXPECT_EQ(bridge.video_list_model()->rowCount(), 0);
    // Looks at requests for any path, straight after construction.
    EXPECT_TRUE(server.requests().empty());
}
