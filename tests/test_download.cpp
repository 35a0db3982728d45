/*
 * Checks DownloadTask and sync_download against small local HTTP servers, from plain fetches to
 * dropped connections, pauses, resumes and damaged archives. DownloadTest::make builds a task
 * whose callbacks append to lists in the fixture, run starts it and waits for its end, and the
 * tests then compare those lists, the files beside the save path and the request heads the server
 * recorded. Resource picks each reply by request number, which lets a test script a failure and
 * what follows it. A partial file and its validator, written before the start, play the part of an
 * earlier run. Servers and callback targets must outlive the transfer, so tests wait for its end.
 */
#include <gtest/gtest.h>

#include <QByteArrayView>
#include <QCryptographicHash>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "module/download/vst_manager_download.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "temp_home.h"
#include "test_server.h"

using namespace kestrio;
using namespace kestrio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The i / 251 term shifts the values slowly, so blocks written at the wrong offset differ: i * 7
// alone repeats every 256 bytes, and a block displaced by 8192 would look right, whereas here each
// of its bytes is off by 32 or 33. The whole pattern repeats only after 256 * 251 = 64256 bytes.
std::string pattern_body(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

std::string read_all(const fs::path &p) { return platform::read_file(p).bytes; }

// Serves one resource with an ETag, honouring or ignoring ranges; each request's fate (served,
// cut after some bytes, or answered with another status) is chosen by its number.
struct Resource
{
    // A status other than 0 wins: cut_at is then ignored, and retry_after is used only in that
    // case.
    struct Fate
    {
        int status = 0;                     // 0: serve the body
        std::optional<std::size_t> cut_at;  // bytes of this reply's body sent before the connection drops
        std::string retry_after;
    };

    std::string body;
    // When false, a Range header is ignored and the reply is a 200 with the whole body.
    bool honour_ranges = true;
    // Called with the request's number, counted from 0, so n == 0 is the first request of the
    // test. The default serves every request in full.
    std::function<Fate(int)> fate = [](int) { return Fate{}; };

    // Tests pass the resource to RawServer through std::ref, so it has to be declared before the
    // server and live longer than it. The arguments are the raw request head and the request's
    // number.
    RawReply operator()(const std::string &head, int number) const
    {
        const Fate f = fate(number);
        if (f.status != 0) {
            std::vector<std::pair<std::string, std::string>> h{{"Content-Length", "0"}};
            if (!f.retry_after.empty())
                h.emplace_back("Retry-After", f.retry_after);
            return {raw_response(f.status, "Trouble", h, ""), 0ms};
        }
        std::size_t from = 0;
        const std::string range = head_header(head, "Range");
        const std::string if_range = head_header(head, "If-Range");
        // A range counts only when If-Range is absent or names the current ETag. With "v0" the
        // condition fails and the client gets a 200 from byte 0, as HTTP prescribes for a changed
        // resource.
        const bool use_range = honour_ranges && range.rfind("bytes=", 0) == 0 && (if_range.empty() || if_range == "\"v1\"");
        // stoul stops at the dash, so "bytes=25000-" gives 25000; an end after the dash would be
        // ignored.
        if (use_range)
            from = std::stoul(range.substr(6));
        const std::string part = body.substr(std::min(from, body.size()));
        // Content-Length announces the whole part even when the reply is cut below. That mismatch
        // is how the client can tell a dropped connection from a finished body.
        std::vector<std::pair<std::string, std::string>> h{{"Content-Length", std::to_string(part.size())},
                                                           {"ETag", "\"v1\""}};
        std::string bytes;
        if (use_range) {
            h.emplace_back("Content-Range",
                           "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
            bytes = raw_response(206, "Partial Content", h, part);
        } else {
            bytes = raw_response(200, "OK", h, part);
        }
        // The difference of the two sizes is the length of the response head, so cut_at counts
        // body bytes of this reply only, not offsets in the resource. A range reply from 60000
        // with cut_at 70000 ends at offset 130000.
        if (f.cut_at)
            bytes.resize(bytes.size() - part.size() + std::min(*f.cut_at, part.size()));
        return {bytes, 0ms};
    }
};

} // namespace

class DownloadTest : public TempHomeTest
{
protected:
    fs::path dir = platform::home_dir() / "dl";
    // The task keeps its partial data beside this path, in a file with ".download" appended, and
    // the matching ETag in one with ".download.validator" appended.
    std::string save = (dir / "Item.zip").string();

    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(dir);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        TempHomeTest::TearDown();
    }

    // A task with short time-outs and retry waits, recording its callbacks.
    std::shared_ptr<DownloadTask> make(const std::string &url)
    {
        auto t = DownloadTask::create(url, save);
        t->timeout = 2000ms;
        // Three waits mean three retries, four requests in all. Their sum of 140 ms is also small
        // enough for the Retry-After test to tell a one-second wait from these.
        t->retry_delays = {20ms, 40ms, 80ms};
        // The callback is stored inside the task, so it holds the task weakly. A shared pointer
        // here would be a cycle: the task would never be freed, and TaskOutlivesItsOwnersReference
        // would wait in vain.
        t->on_progress = [this, w = std::weak_ptr<DownloadTask>(t)](double p) {
            std::lock_guard lock(mutex);
            progress.push_back(p);
            // Records how far downloaded() moved since the last report, then moves the mark. The
            // mark starts at 0 and is not reset between tasks, so the sizes are meaningful only
            // for a test's first task, starting without a partial file.
            if (auto task = w.lock())
                read_sizes.push_back(task->downloaded() - last_downloaded), last_downloaded = task->downloaded();
        };
        t->on_complete = [this](const std::string &p) {
            std::lock_guard lock(mutex);
            completed.push_back(p);
        };
        t->on_error = [this](const std::string &e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        };
        return t;
    }

    // A task whose transfer a pause holds, a tenth of the way in (false is_held() when it never got there).
    std::shared_ptr<DownloadTask> held_task(TestServer &server)
    {
        // Forty pieces 20 ms apart keep the transfer running for most of a second, which leaves
        // time to pause it midway. Progress has to exceed 0.1, so more than four pieces must have
        // arrived.
        server.serve_slow("/Item.zip", pattern_body(8192 * 40), 8192, 20ms);
        auto t = make(server.url("/Item.zip"));
        t->start();
        if (wait_until([&] { return t->progress() > 0.1; }, 120s)) {
            t->pause();
            // pause() only asks; the transfer stops a little later, and is_held() tells when it
            // has. The result is not checked here, which is why callers assert is_held()
            // themselves.
            wait_until([&] { return t->is_held(); }, 120s);
        }
        return t;
    }

    // True means the task ended within the limit, with success or with an error. Which of the two
    // it was has to be read from completed and errors.
    bool run(const std::shared_ptr<DownloadTask> &t)
    {
        t->start();
        return t->wait_finished(120s);
    }

    // Guards the lists below while callbacks append to them during a transfer. Tests read them
    // without the lock, so they must do so only after the task has ended.
    std::mutex mutex;
    std::vector<double> progress;
    std::vector<long long> read_sizes;
    long long last_downloaded = 0;
    std::vector<std::string> completed;
    std::vector<std::string> errors;
};

TEST_F(DownloadTest, CompletesWithSmallReadsAndRisingProgress)
{
    Resource res{pattern_body(100000)};
    RawServer server(std::ref(res));
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list. The same form recurs below.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(completed, std::vector<std::string>{save});
    EXPECT_EQ(read_all(save), res.body);
    EXPECT_FALSE(fs::exists(save + ".download"));
    EXPECT_FALSE(fs::exists(save + ".download.validator"));
    // 100000 / 8192 is 12 with a remainder, so reads of at most 8192 bytes need at least 13
    // reports.
    ASSERT_GE(progress.size(), 100000u / 8192u + 1);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]);
    // Exact equality is meant: the last report has to be 1.0 itself, not a value close to it.
    EXPECT_EQ(progress.back(), 1.0);
    for (long long n : read_sizes)
        EXPECT_LE(n, 8192);
    EXPECT_EQ(head_header(server.heads()[0], "User-Agent"), "Kestrio-Studio/1.0");
    EXPECT_FALSE(t->is_downloading());
}

TEST_F(DownloadTest, WithoutContentLengthProgressStaysZero)
{
    TestServer server;
    server.serve_chunked("/Item.zip", pattern_body(30000));
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    ASSERT_EQ(completed.size(), 1u);
    for (double p : progress)
        EXPECT_EQ(p, 0.0);
    EXPECT_EQ(read_all(save).size(), 30000u);
}

// Zero bytes is a valid download: the final file must be created and on_complete called even
// though no body byte ever arrives.
TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFile)
{
    TestServer server;
    server.serve("/Item.zip", "", "application/zip");
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    EXPECT_EQ(completed, std::vector<std::string>{save});
    EXPECT_TRUE(fs::exists(save));
    EXPECT_EQ(fs::file_size(save), 0u);
}

TEST_F(DownloadTest, NotFoundIsAnErrorWithoutFilesAndWithoutRetry)
{
    TestServer server;
    server.serve_status("/Item.zip", 404);
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("404"), std::string::npos);
    EXPECT_TRUE(completed.empty());
    EXPECT_FALSE(fs::exists(save));
    EXPECT_FALSE(fs::exists(save + ".download"));
    EXPECT_TRUE(fs::is_directory(dir)) << "only the directory exists";
    // The single request shows that a 404 ends the task at once, without using any of the three
    // retries.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, FollowsRedirectsAndSurvivesASlowBody)
{
    TestServer server;
    const std::string body = pattern_body(5000);
    // Five pieces 600 ms apart: longer in all than the read time-out, each gap well within it.
    server.serve_slow("/slow.zip", body, 1000, 600ms);
    server.redirect("/Item.zip", "/slow.zip");
    auto t = make(server.url("/Item.zip"));
    t->timeout = 2500ms;
    ASSERT_TRUE(run(t));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(read_all(save), body);
}

TEST_F(DownloadTest, ConnectionDroppedOnceContinuesWithOneRangeRequest)
{
    Resource res{pattern_body(200000)};
    // The first reply promises 200000 bytes and drops after 100000, which leaves offsets 0 to
    // 99999 on disk. The second request must therefore ask for "bytes=100000-".
    res.fate = [](int n) { return n == 0 ? Resource::Fate{0, 100000, {}} : Resource::Fate{}; };
    RawServer server(std::ref(res));
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(read_all(save), res.body);
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(head_header(heads[0], "Range"), "");
    EXPECT_EQ(head_header(heads[1], "Range"), "bytes=100000-");
    // The ETag of the first reply comes back as If-Range, so a resource that changed between the
    // two requests would be sent whole instead of being joined to the old half.
    EXPECT_EQ(head_header(heads[1], "If-Range"), "\"v1\"");
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]) << "progress carries on from the bytes already there";
}

TEST_F(DownloadTest, ConnectionDroppedEveryTimeSpendsTheRetriesThenFails)
{
    Resource res{pattern_body(50000)};
    // Each reply drops after 1000 bytes. Gaining bytes does not renew the retries: four requests
    // leave 4 * 1000 bytes, and then the task fails, keeping the partial file for a later run.
    res.fate = [](int) { return Resource::Fate{0, 1000, {}}; };
    RawServer server(std::ref(res));
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(server.heads().size(), 4u) << "the first request and three retries";
    EXPECT_EQ(fs::file_size(save + ".download"), 4000u) << "each retry continued the file";
    EXPECT_FALSE(fs::exists(save));
}

TEST_F(DownloadTest, ServerErrorOnContinuationHonoursRetryAfter)
{
    Resource res{pattern_body(60000)};
    res.fate = [](int n) {
        if (n == 0)
            return Resource::Fate{0, 30000, {}};
        // This 503 answers the continuation, after 30000 bytes have arrived, and is retried; the
        // same kind of error on a first request is final, as the next test shows.
        if (n == 1)
            return Resource::Fate{503, {}, "1"};
        return Resource::Fate{};
    };
    RawServer server(std::ref(res));
    auto t = make(server.url("/Item.zip"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(t));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(read_all(save), res.body);
    EXPECT_EQ(server.heads().size(), 3u);
    // The configured waits come to far less than a second, so only the Retry-After value of "1"
    // explains a run this long.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(DownloadTest, ServerErrorOnFirstRequestIsNotRetried)
{
    Resource res{pattern_body(100)};
    // Every request would get this 500, so a retry would show up as a second head on the server.
    res.fate = [](int) { return Resource::Fate{500, {}, {}}; };
    RawServer server(std::ref(res));
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(server.heads().size(), 1u);
}

TEST_F(DownloadTest, PartialFileIsResumedWhenTheServerHonoursTheRange)
{
    Resource res{pattern_body(70000)};
    RawServer server(std::ref(res));
    fs::create_directories(dir);
    ASSERT_TRUE(platform::write_file_atomic(save + ".download", res.body.substr(0, 25000)).ok);
    ASSERT_TRUE(platform::write_file_atomic(save + ".download.validator", "\"v1\"").ok);
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    EXPECT_EQ(read_all(save), res.body);
    ASSERT_EQ(server.heads().size(), 1u);
    EXPECT_EQ(head_header(server.heads()[0], "Range"), "bytes=25000-");
    // Both counts include the 25000 bytes found on disk, not just the 45000 this request fetched.
    EXPECT_EQ(t->total(), 70000);
    EXPECT_EQ(t->downloaded(), 70000);
    ASSERT_FALSE(progress.empty());
    // The first report already lies beyond 25000 / 70000, about 0.357: a resumed download does not
    // start again from zero.
    EXPECT_GT(progress.front(), 25000.0 / 70000.0);
}

TEST_F(DownloadTest, PartialFileIsRewrittenWhenTheServerSendsTheWhole)
{
    Resource res{pattern_body(70000)};
    res.honour_ranges = false;
    RawServer server(std::ref(res));
    fs::create_directories(dir);
    // The filler differs from the start of the body, so bytes kept from it would show in the
    // comparison.
    ASSERT_TRUE(platform::write_file_atomic(save + ".download", std::string(25000, 'z')).ok);
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    EXPECT_EQ(read_all(save), res.body) << "a whole response is never appended behind a partial file";
}

TEST_F(DownloadTest, ChangedResourceStartsAnew)
{
    Resource res{pattern_body(40000)};
    RawServer server(std::ref(res));
    fs::create_directories(dir);
    ASSERT_TRUE(platform::write_file_atomic(save + ".download", std::string(10000, 'z')).ok);
    // The server's ETag is "v1", so this stale validator gets a 200 with all 40000 bytes. The
    // 10000 old bytes have to be dropped first; appending would give a file of 50000.
    ASSERT_TRUE(platform::write_file_atomic(save + ".download.validator", "\"v0\"").ok);
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    EXPECT_EQ(read_all(save), res.body) << "If-Range with an old validator gets the whole resource";
    EXPECT_EQ(head_header(server.heads()[0], "If-Range"), "\"v0\"");
}

TEST_F(DownloadTest, PauseLongerThanTheReadTimeoutThenResume)
{
    TestServer server;
    const std::string body = pattern_body(8192 * 40);
    server.serve_slow("/Item.zip", body, 8192, 20ms);
    auto t = make(server.url("/Item.zip"));
    t->timeout = 700ms;
    t->start();
    ASSERT_TRUE(wait_until([&] { return t->progress() > 0.2; }));
    t->pause();
    EXPECT_TRUE(t->is_paused());
    // Progress is sampled only once the transfer is held, because a read under way when pause() is
    // called may still move it.
    ASSERT_TRUE(wait_until([&] { return t->is_held(); }, 120s));
    const double held = t->progress();
    // Held for twice the read time-out: the transfer must not time out meanwhile.
    std::this_thread::sleep_for(1400ms);
    EXPECT_EQ(t->progress(), held) << "nothing is read while paused";
    t->resume();
    ASSERT_TRUE(t->wait_finished(120s));
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(read_all(save), body);
    // A second request would mean that the connection was lost during the pause and the download
    // continued by a retry, which the content check alone would not reveal.
    EXPECT_EQ(server.requests().size(), 1u) << "the pause did not time the transfer out";
}

TEST_F(DownloadTest, CancelWhilePausedEndsSilentlyAndDeletesTheTemporaryFile)
{
    TestServer server;
    auto t = held_task(server);
    ASSERT_TRUE(t->is_held());
    t->cancel();
    // cancel() clears the pause at once, before the transfer has ended; a transfer still held by
    // it could never notice the cancel.
    EXPECT_FALSE(t->is_paused());
    ASSERT_TRUE(t->wait_finished(60s)) << "a cancel ends a held transfer";
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(fs::exists(save + ".download"));
    EXPECT_FALSE(fs::exists(save));
}

TEST_F(DownloadTest, CancelReportsATemporaryFileItCannotRemove)
{
    TestServer server;
    auto t = held_task(server);
    ASSERT_TRUE(t->is_held());
    // Something that cannot be removed as a file now stands at the temporary file's place.
    fs::rename(save + ".download", save + ".moved");
    // The directory has an entry inside because an empty one could still be removed by a call that
    // handles both files and directories. This is the one case here where a cancel calls on_error.
    fs::create_directories(save + ".download/inside");
    t->cancel();
    ASSERT_TRUE(t->wait_finished(60s));
    EXPECT_TRUE(completed.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("cannot remove '" + save + ".download'", 0), 0u) << errors[0];
    fs::remove_all(save + ".download");
    fs::remove(save + ".moved");
}

TEST_F(DownloadTest, RetiredTaskKeepsItsTemporaryFileForTheNextTask)
{
    TestServer server;
    server.serve_slow("/Item.zip", pattern_body(8192 * 40), 8192, 20ms);
    auto t = make(server.url("/Item.zip"));
    t->start();
    ASSERT_TRUE(wait_until([&] { return t->progress() > 0.1; }));
    t->pause();
    t->retire();
    // No wait comes before these checks: the task must count as ended as soon as retire() returns.
    // Like cancel() it calls neither on_complete nor on_error, but it leaves the partial file in
    // place.
    EXPECT_FALSE(t->is_downloading());
    EXPECT_TRUE(completed.empty() && errors.empty());
    EXPECT_GT(fs::file_size(save + ".download"), 0u);
}

TEST_F(DownloadTest, FailingProgressCallbackStopsWithItsText)
{
    Resource res{pattern_body(50000)};
    RawServer server(std::ref(res));
    auto t = make(server.url("/Item.zip"));
    // Replaces the recording callback. The exception must end the transfer and reach on_error with
    // its text unchanged, while the partial file stays on disk.
    t->on_progress = [](double) { throw std::runtime_error("progress sink broke"); };
    ASSERT_TRUE(run(t));
    EXPECT_EQ(errors, std::vector<std::string>{"progress sink broke"});
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(fs::exists(save + ".download"));
}

TEST_F(DownloadTest, FailingCompletionCallbackIsReportedAfterIt)
{
    Resource res{pattern_body(500)};
    RawServer server(std::ref(res));
    auto t = make(server.url("/Item.zip"));
    std::vector<std::string> order;
    t->on_complete = [&](const std::string &) {
        order.push_back("complete");
        // By now the file stands under its final name. An error after on_complete therefore does
        // not mean that the download failed, and one task can call both callbacks, in this order.
        throw std::runtime_error("install blew up");
    };
    t->on_error = [&](const std::string &e) { order.push_back("error: " + e); };
    ASSERT_TRUE(run(t));
    EXPECT_EQ(order, (std::vector<std::string>{"complete", "error: install blew up"}));
    EXPECT_TRUE(fs::exists(save));
}

TEST_F(DownloadTest, FlagsBeforeStartHaveNoEffectAndStartWhileRunningDoesNothing)
{
    TestServer server;
    server.serve_slow("/Item.zip", pattern_body(8192 * 10), 8192, 30ms);
    auto t = make(server.url("/Item.zip"));
    // start() has to discard both flags. A kept cancel would end the task without on_complete, and
    // a kept pause would hold it until the wait below runs out.
    t->pause();
    t->cancel();
    t->start();
    EXPECT_TRUE(t->is_downloading());
    // The body takes ten pieces 30 ms apart, so this second call falls within the transfer. The
    // single request counted below shows that it was ignored.
    t->start();
    ASSERT_TRUE(t->wait_finished(120s));
    EXPECT_EQ(completed.size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, TildeSavePathLandsInTheHomeDirectory)
{
    // The task is never started: the tilde is resolved and the temporary path derived in create()
    // already.
    auto t = DownloadTask::create("http://127.0.0.1:1/x", "~/dl/Item.zip");
    EXPECT_EQ(t->save_path, platform::path_text(platform::home_dir() / "dl" / "Item.zip"));
    EXPECT_EQ(t->temp_path, t->save_path + ".download");
    EXPECT_EQ(t->progress(), 0.0);
    EXPECT_FALSE(t->is_downloading());
}

TEST_F(DownloadTest, TaskOutlivesItsOwnersReference)
{
    Resource res{pattern_body(20000)};
    RawServer server(std::ref(res));
    std::weak_ptr<DownloadTask> weak;
    {
        auto t = make(server.url("/Item.zip"));
        weak = t;
        // The only outside reference goes at the end of this block, so the running task has to
        // keep itself alive and let go once it is done.
        t->start();
    }
    // Waiting for the expiry also keeps the fixture alive while callbacks that point to it can
    // still run.
    ASSERT_TRUE(wait_until([&] { return weak.expired(); }));
    EXPECT_EQ(read_all(save), res.body);
}

TEST_F(DownloadTest, SyncDownloadWritesTheDestinationOrLogsTheFailure)
{
    Resource res{pattern_body(20000)};
    RawServer server(std::ref(res));
    std::vector<double> seen;
    const auto saved = sync_download(server.url("/Item.zip"), "~/dl/sync.zip", [&](double p) { seen.push_back(p); });
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, platform::path_text(dir / "sync.zip"));
    EXPECT_EQ(read_all(*saved), res.body);
    EXPECT_EQ(seen.back(), 1.0);

    // The capture begins after the successful download, so the one line counted below belongs to
    // the failed connection alone.
    platform::LogCapture log;
    EXPECT_FALSE(sync_download("http://127.0.0.1:" + std::to_string(closed_port()) + "/x.zip", save));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[vst] 下载失败: ", 0), 0u);
    EXPECT_FALSE(fs::exists(save)) << "no file without an answer";
    TestServer missing;
    missing.serve_status("/x.zip", 404);
    EXPECT_FALSE(sync_download(missing.url("/x.zip"), save));
    EXPECT_FALSE(fs::exists(save));
}

TEST_F(DownloadTest, PartialFileWithoutAValidatorIsStartedAgain)
{
    Resource res{pattern_body(50000)};
    RawServer server(std::ref(res));
    fs::create_directories(dir);
    // The beginning of some older file: the server never said which.
    ASSERT_TRUE(platform::write_file_atomic(save + ".download", std::string(20000, 'o')).ok);
    auto t = make(server.url("/Item.zip"));
    ASSERT_TRUE(run(t));
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(read_all(save), res.body);
    // Continuing without a validator could join the beginning of one version to the end of
    // another, so the old bytes are given up.
    EXPECT_EQ(head_header(server.heads()[0], "Range"), "") << "asked for the whole file";
}

TEST_F(DownloadTest, EndlessBodyStopsAtItsCapAndLeavesNothing)
{
    TestServer server;
    server.serve_chunked("/Item.zip", pattern_body(400000));
    auto t = make(server.url("/Item.zip"));
    // The body is four times this cap. Reaching it is final, and unlike a dropped connection it
    // also removes the partial file.
    t->max_bytes = 100000;
    ASSERT_TRUE(run(t));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("without an end"), std::string::npos) << errors[0];
    EXPECT_TRUE(completed.empty());
    EXPECT_FALSE(fs::exists(save + ".download"));
    EXPECT_EQ(server.requests().size(), 1u) << "not retried";

    // The cap is for bodies without a length: an announced length beyond it is fetched whole.
    errors.clear();
    Resource res{pattern_body(200000)};
    RawServer raw(std::ref(res));
    auto u = make(raw.url("/Item.zip"));
    // The same cap is half of the announced 200000 bytes and must have no effect here.
    u->max_bytes = 100000;
    ASSERT_TRUE(run(u));
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(read_all(save), res.body);
}

TEST_F(DownloadTest, RedirectThatCannotBeFollowedFailsAtOnce)
{
    TestServer server;
    // A redirect to itself never ends by itself; the client has to stop at its own limit.
    server.redirect("/Item.zip", "/Item.zip");
    server.redirect("/File.zip", "file:///etc/passwd");
    for (const char *path : {"/Item.zip", "/File.zip"}) {
        errors.clear();
        auto t = make(server.url(path));
        ASSERT_TRUE(run(t));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("HTTP 302: ", 0), 0u) << errors[0];
    }
    // The first request and ten followed redirects make 11; a single retry of the chain would
    // double that.
    EXPECT_EQ(server.requests_for("/Item.zip").size(), 11u) << "one chain of redirects, never retried";
}

TEST_F(DownloadTest, ResumeThroughAnHttpsProxyKeepsTheWholeFile)
{
    platform::set_test_ca_file(std::string(KESTRIO_TEST_DATA_DIR) + "/test-ca.pem");
    TestServer secure(std::string(KESTRIO_TEST_DATA_DIR) + "/test-server.pem",
                      std::string(KESTRIO_TEST_DATA_DIR) + "/test-server.key");
    const std::string body = pattern_body(300000);
    secure.serve_slow("/Item.zip", body, 65536, 0ms);
    ConnectProxy proxy;
    fs::create_directories(dir);
    ASSERT_TRUE(platform::write_file_atomic(save + ".download", body.substr(0, 100000)).ok);
    ASSERT_TRUE(platform::write_file_atomic(save + ".download.validator", "\"slow-300000\"").ok);
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto t = make(secure.url("/Item.zip"));
    // The result is kept and asserted only after the clean-up, because a failing ASSERT returns at
    // once and would leave the proxy variable and the test CA set for later tests in this process.
    const bool ended = run(t);
    ::unsetenv("https_proxy");
    platform::set_test_ca_file({});
    ASSERT_TRUE(ended);
    EXPECT_TRUE(errors.empty()) << errors.front();
    // For HTTPS the proxy answers the CONNECT first, before the server's 206. Taking that answer
    // for the reply to the Range request would throw away or misplace the 100000 bytes already
    // there.
    EXPECT_EQ(read_all(save), body) << "the proxy's own answer is not the file's";
    // Shows that the transfer really went through the proxy and not straight to the server.
    EXPECT_GE(proxy.tunnels(), 1);
    const auto requests = secure.requests_for("/Item.zip");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Range"), "bytes=100000-");
}

namespace {

// Gives 64 lowercase hex digits, the form used for expected_sha256 and searched for in the log.
std::string sha256_hex(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

} // namespace

TEST_F(DownloadTest, TheArchiveIsCheckedAgainstItsDigestAndLengthBeforeItIsHandedOn)
{
    const std::string body = pattern_body(100000);
    std::string tampered = body;
    // Flipping one bit keeps the length at 100000, so only the digest can tell this body from the
    // right one.
    tampered[50000] ^= 0x01;
    struct Case
    {
        const char *what;
        std::string served;
        // Empty means that no digest is expected, just as 0 in bytes means that no length is.
        std::string sha256;
        long long bytes;
        bool whole;
    };
    for (const Case &c : {Case{"digest and length right", body, sha256_hex(body), 100000, true},
                          Case{"digest only", body, sha256_hex(body), 0, true},
                          Case{"one byte changed", tampered, sha256_hex(body), 100000, false},
                          Case{"another file of the same length", tampered, sha256_hex(body), 0, false},
                          Case{"shorter than the catalogue says", body, "", 100001, false},
                          Case{"one byte longer than the catalogue says", body, "", 99999, false}}) {
        SCOPED_TRACE(c.what);
        completed.clear();
        errors.clear();
        Resource res{c.served};
        RawServer server(std::ref(res));
        auto t = make(server.url("/Item.zip"));
        t->expected_sha256 = c.sha256;
        t->expected_bytes = c.bytes;
        platform::LogCapture log;
        ASSERT_TRUE(run(t));
        if (c.whole) {
            EXPECT_TRUE(errors.empty()) << errors.front();
            EXPECT_EQ(read_all(save), body);
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{"archive damaged (checksum)"});
            // The log names what was expected and what arrived.
            const int at = log.index_of_prefix("[vst] 压缩包校验失败: ");
            ASSERT_GE(at, 0);
            const std::string line = log.lines()[static_cast<std::size_t>(at)];
            // Without an expected length the line must still name the 100000 bytes that arrived,
            // since each case serves that many.
            EXPECT_NE(line.find(std::to_string(c.bytes > 0 ? c.bytes : 100000)), std::string::npos) << line;
            if (!c.sha256.empty())
                EXPECT_NE(line.find(c.sha256), std::string::npos) << line;
            // Among the failing cases this holds only for the one with a digest and no length,
            // where the digest is the sole ground for rejecting the file.
            if (c.sha256.size() == 64 && c.bytes == 0)
                EXPECT_NE(line.find(sha256_hex(c.served)), std::string::npos) << "the computed digest too: " << line;
            EXPECT_TRUE(completed.empty());
            EXPECT_FALSE(fs::exists(save));
        }
        EXPECT_FALSE(fs::exists(save + ".download")) << "nothing damaged is kept to be continued";
        EXPECT_FALSE(fs::exists(save + ".download.validator"));
        // The two good cases leave a file here, and the failing ones after them check that none
        // exists.
        fs::remove(save);
    }
}

TEST_F(DownloadTest, ADigestCoversTheBytesOfAnEarlierRunAndOfAResumedRequest)
{
    const std::string body = pattern_body(200000);
    // An earlier run left the first 60,000 bytes; this request is cut after 70,000 more.
    fs::create_directories(dir);
    ASSERT_TRUE(platform::write_file_atomic(save + ".download", body.substr(0, 60000)).ok);
    ASSERT_TRUE(platform::write_file_atomic(save + ".download.validator", "\"v1\"").ok);
    Resource res{body};
    // The cut counts from the start of this reply, which begins at offset 60000, so the file
    // reaches 60000 + 70000 = 130000 bytes before the second request.
    res.fate = [](int n) { return n == 0 ? Resource::Fate{0, 70000} : Resource::Fate{}; };
    RawServer server(std::ref(res));
    auto t = make(server.url("/Item.zip"));
    // The digest is that of all 200000 bytes, so hashing only what this run receives would fail:
    // the 60000 bytes from disk and both replies have to go into it in order.
    t->expected_sha256 = sha256_hex(body);
    ASSERT_TRUE(run(t));
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(read_all(save), body);
    ASSERT_EQ(server.heads().size(), 2u);
    EXPECT_EQ(head_header(server.heads()[1], "Range"), "bytes=130000-");
}

// A studio's caching proxy between the program and the vendor: the program's requests carry nothing
// that stops a cache from answering them (no Cache-Control, no Pragma, no query added to the
// address), and a resume and the archive's check work on what the cache answers.
TEST_F(DownloadTest, ACachingProxyCanAnswerEveryRequestAndAResumeThroughIt)
{
    const std::string body = pattern_body(200000);
    const std::string etag = "\"cached-200000\"";
    // The cache holds the archive: a whole answer, or the asked-for rest when the validator matches.
    RawServer cache([&](const std::string &head, int) {
        const std::string range = head_header(head, "Range");
        const std::string if_range = head_header(head, "If-Range");
        if (!range.empty() && if_range == etag && range.rfind("bytes=", 0) == 0) {
            const std::size_t from = std::stoul(range.substr(6));
            return RawReply{raw_response(206, "Partial Content",
                                         {{"ETag", etag},
                                          {"Age", "30"},
                                          {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/"
                                                                + std::to_string(body.size())}},
                                         body.substr(from))};
        }
        return RawReply{raw_response(200, "OK", {{"ETag", etag}, {"Age", "30"}}, body)};
    });
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(cache.port())).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // The domain is reserved for examples, so the download can succeed only if the request goes to
    // the cache.
    const std::string url = "http://vendor.example/archives/Item.zip";
    struct Case
    {
        const char *what;
        std::size_t already;
    };
    for (const Case c : {Case{"a whole download", 0}, Case{"a resume", 80000}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        errors.clear();
        if (c.already > 0) {
            ASSERT_TRUE(platform::write_file_atomic(save + ".download", body.substr(0, c.already)).ok);
            ASSERT_TRUE(platform::write_file_atomic(save + ".download.validator", etag).ok);
        }
        // The cache records heads across both cases, so each case looks only at those added after
        // this point.
        const std::size_t heads_before = cache.heads().size();
        auto t = make(url);
        t->expected_sha256 = sha256_hex(body);
        t->expected_bytes = static_cast<long long>(body.size());
        ASSERT_TRUE(run(t));
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_EQ(read_all(save), body);
        const auto heads = cache.heads();
        ASSERT_GT(heads.size(), heads_before);
        for (std::size_t i = heads_before; i < heads.size(); ++i) {
            const std::string &head = heads[i];
            // A request to a proxy carries the full address in its first line. Matching the line
            // up to its end also catches a query added to the address.
            EXPECT_EQ(head.rfind("GET " + url + " HTTP/1.1\r\n", 0), 0u) << "the address as the catalogue gives it: " << head;
            EXPECT_EQ(head_header(head, "Cache-Control"), "") << head;
            EXPECT_EQ(head_header(head, "Pragma"), "") << head;
        }
        if (c.already > 0)
            EXPECT_EQ(head_header(heads[heads_before], "Range"), "bytes=80000-");
    }
    ::unsetenv("http_proxy");
}
