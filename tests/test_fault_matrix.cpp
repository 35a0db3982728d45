// Every fault a download can meet, against a server that honours or ignores ranges: an item is
// reported installed only when the installed bundle equals the served one byte for byte, and the
// disk agrees with the report afterwards.
#include <gtest/gtest.h>

#include <future>

#include "module/engine/vst_manager.h"
#include "module/download/vst_manager_download.h"
#include "platform/files.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Cut50Always and RedirectLoop act on every request. The other faults act on the first request
// only, so a second attempt is served whole.
enum class Fault { None, Cut0, Cut50, Cut99, Cut50Always, ShortLength, LongLength, Status500, Status503, RedirectLoop, Stall };

const char *fault_name(Fault f)
{
    switch (f) {
    case Fault::None: return "none";
    case Fault::Cut0: return "cut at 0%";
    case Fault::Cut50: return "cut at 50%";
    case Fault::Cut99: return "cut at 99%";
    case Fault::Cut50Always: return "cut at 50% every time";
    case Fault::ShortLength: return "Content-Length shorter than the body";
    case Fault::LongLength: return "Content-Length longer than the body";
    case Fault::Status500: return "500";
    case Fault::Status503: return "503";
    case Fault::RedirectLoop: return "redirect loop";
    case Fault::Stall: return "stall past the read time-out";
    }
    return "?";
}

// Plays the server's side of one download: given a request's head and number, it returns the raw
// bytes to send and how long to hold. It keeps no count of its own, so the reply follows from its
// arguments and the three fields.
struct FaultyServer
{
    std::string body;
    Fault fault;
    bool honour_ranges;

    RawReply operator()(const std::string &head, int number) const
    {
        const bool first = number == 0;
        // The location is the path being asked for, so each redirect followed comes back to this
        // same reply.
        if (fault == Fault::RedirectLoop)
            return {raw_response(302, "Found", {{"Location", "/Item.zip"}, {"Content-Length", "0"}}, ""), 0ms};
        if (first && (fault == Fault::Status500 || fault == Fault::Status503))
            return {raw_response(fault == Fault::Status500 ? 500 : 503, "Trouble", {{"Content-Length", "0"}}, ""), 0ms};
        std::size_t from = 0;
        const std::string range = head_header(head, "Range");
        const bool use_range = honour_ranges && range.rfind("bytes=", 0) == 0;
        // stoul stops at the dash, so "bytes=5000-" gives 5000. The clamp to the body's size keeps
        // substr below from throwing when the range starts past the end.
        if (use_range)
            from = std::min<std::size_t>(std::stoul(range.substr(6)), body.size());
        const std::string part = body.substr(from);
        std::size_t announced = part.size();
        // An HTTP client ends the body at Content-Length, so 1000 bytes announced as 500 look
        // complete at half.
        if (first && fault == Fault::ShortLength)
            announced = part.size() / 2;
        if (first && fault == Fault::LongLength)
            announced = part.size() + 1000;
        std::vector<std::pair<std::string, std::string>> h{{"Content-Length", std::to_string(announced)}, {"ETag", "\"x\""}};
        // The last position in Content-Range is inclusive: resuming a 1000-byte body at 400 gives
        // "bytes 400-999/1000".
        if (use_range)
            h.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                                std::to_string(body.size()));
        std::string bytes = raw_response(use_range ? 206 : 200, use_range ? "Partial Content" : "OK", h, part);
        // Taken before any cut, so a cut removes body bytes only. The headers arrive whole and
        // still announce the full length, which shows the client that bytes are missing.
        const std::size_t head_size = bytes.size() - part.size();
        auto cut = [&](double fraction) { bytes.resize(head_size + static_cast<std::size_t>(part.size() * fraction)); };
        std::chrono::milliseconds hold = 0ms;
        if (first && fault == Fault::Cut0)
            cut(0.0);
        if (first && fault == Fault::Cut50)
            cut(0.5);
        if (first && fault == Fault::Cut99)
            cut(0.99);
        // With ranges honoured each reply brings half of what is left, 50%, then 75%, then 87.5%,
        // so resuming makes progress yet does not reach the end.
        if (fault == Fault::Cut50Always)
            cut(0.5);
        if (first && fault == Fault::Stall) {
            cut(0.5);
            hold = 6000ms; // far longer than the read time-out below
        }
        return {bytes, hold};
    }
};

} // namespace

class FaultMatrix : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        // The defaults belong to the class, not to one task, so TearDown has to put the long ones
        // back. With 1.5 s here the 6 s stall runs into the time-out quickly.
        DownloadTask::set_defaults(1500ms, {10ms, 20ms, 40ms});
        blob = noise(300000, 3);
        archive = archive_bytes({{"Item.vst3/Contents/blob", blob}});
    }
    void TearDown() override
    {
        DownloadTask::set_defaults(30s, {1s, 2s, 4s});
        fs::remove_all(platform::home_dir() / ".vst3");
        TempHomeTest::TearDown();
    }
    std::string blob;
    std::string archive;
};

TEST_F(FaultMatrix, InstalledOnlyWhenTheBundleEqualsTheServedOne)
{
    const fs::path bundle = platform::home_dir() / ".vst3" / "Item.vst3" / "Contents" / "blob";
    for (const bool honour : {true, false}) {
        for (const Fault fault : {Fault::None, Fault::Cut0, Fault::Cut50, Fault::Cut99, Fault::Cut50Always, Fault::ShortLength,
                                  Fault::LongLength, Fault::Status500, Fault::Status503, Fault::RedirectLoop, Fault::Stall}) {
            SCOPED_TRACE(std::string(fault_name(fault)) + (honour ? ", ranges honoured" : ", ranges ignored"));
            // A bundle left by the round before would pass for this round's install, and a
            // leftover download could be mistaken for this round's.
            fs::remove_all(platform::home_dir() / ".vst3");
            fs::remove_all(platform::path_from_text(VSTManager::DOWNLOAD_DIR()));
            RawServer server(FaultyServer{archive, fault, honour});
            // Both callbacks settle the same promise, and a second set_value throws, so the
            // download has to report exactly once.
            std::promise<std::string> outcome;
            auto task = VSTManager::download_and_install(
                "Item", server.url("/Item.zip"), {}, [&](bool ok) { outcome.set_value(ok ? "installed" : "not installed"); },
                [&](const std::string &) { outcome.set_value("error"); });
            ASSERT_TRUE(task->wait_finished(60s));
            auto result = outcome.get_future();
            // Asked without waiting: the report must have been made by the time the task counts as
            // finished.
            ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
            const std::string reported = result.get();
            const bool on_disk = fs::exists(bundle);
            if (reported == "installed") {
                ASSERT_TRUE(on_disk);
                EXPECT_EQ(platform::read_file(bundle).bytes, blob) << "installed means byte for byte";
            } else {
                EXPECT_FALSE(on_disk) << "reported " << reported << " but a bundle is there";
            }
            EXPECT_EQ(VSTManager::is_installed("Item"), reported == "installed");
            // The faults the download recovers from end installed; the others do not.
            const bool recoverable = fault == Fault::None || fault == Fault::Cut0 || fault == Fault::Cut50 || fault == Fault::Cut99 ||
                                     fault == Fault::LongLength || fault == Fault::Stall;
            if (recoverable) {
                EXPECT_EQ(reported, "installed");
            } else {
                EXPECT_NE(reported, "installed");
            }
        }
    }
}
