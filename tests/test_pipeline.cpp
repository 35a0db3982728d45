/*
 * Runs whole downloads and installs through VSTManager against a local server and checks what the
 * caller's callbacks receive, what is logged and which files remain. Each call returns a task
 * whose thread does the work and calls back, so the tests wait for the task before reading what
 * the callbacks stored. A finished download goes on to the install and ends in the completion
 * callback; a failed download ends in the error callback, and a cancelled one in neither.
 */
#include <gtest/gtest.h>

#include <future>

#include "module/engine/vst_manager.h"
#include "module/download/vst_manager_download.h"
#include "platform/files.h"
#include "platform/log.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using namespace std::chrono_literals;
using platform::LogCapture;
namespace fs = std::filesystem;

namespace {

fs::path downloads() { return platform::path_from_text(VSTManager::DOWNLOAD_DIR()); }

} // namespace

class PipelineTest : public TempHomeTest
{
protected:
    void TearDown() override
    {
        // The tests install into .vst3 and Packs under the home, so both are cleared and no test
        // finds bundles or presets left by another.
        fs::remove_all(platform::home_dir() / ".vst3");
        fs::remove_all(platform::home_dir() / "Packs");
        TempHomeTest::TearDown();
    }

    // Waits for the task's thread; the outcome as the caller's callbacks saw it.
    struct Outcome
    {
        // Lists, not single values, so that a callback that comes twice is noticed as well as one
        // that never comes.
        std::vector<bool> completed;
        std::vector<std::string> errors;
        std::vector<double> progress;
    };

    TestServer server;
    LogCapture log;
};

TEST_F(PipelineTest, PluginIsDownloadedInstalledAndItsArchiveDeleted)
{
    const std::string bytes = archive_bytes({{"Reverb.vst3/Contents/x86_64-linux/Reverb.so", elf_binary(ELF_X86_64, std::string(3 * 1048576, 'r'))}});
    server.serve("/Reverb.zip", bytes, "application/zip");
    Outcome o;
    auto task = VSTManager::download_and_install(
        "Reverb", server.url("/Reverb.zip"), [&](double p) { o.progress.push_back(p); },
        [&](bool ok) { o.completed.push_back(ok); }, [&](const std::string &e) { o.errors.push_back(e); });
    ASSERT_TRUE(task->wait_finished(60s));
    // Exactly one call, with true. The lists need no lock because the task's thread has finished.
    EXPECT_EQ(o.completed, std::vector<bool>{true});
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(o.progress.back(), 1.0);
    EXPECT_EQ(task->save_path, VSTManager::archive_path(false, "Reverb"));
    EXPECT_TRUE(VSTManager::is_installed("Reverb"));
    EXPECT_TRUE(fs::is_empty(downloads())) << "no archive and no temporary file left";
    EXPECT_EQ(server.requests_for("/Reverb.zip")[0].header("User-Agent"), "Kestrio-Studio/1.0");
    char expected[64];
    // Works out the size from the real archive length, bytes divided by 1,048,576, because that
    // length depends on how the archive was built.
    std::snprintf(expected, sizeof expected, "[vst] 下载完成，文件大小: %.2f MB", bytes.size() / 1048576.0);
    EXPECT_TRUE(log.contains(expected));
}

TEST_F(PipelineTest, SizeLineHasTwoDecimals)
{
    // An archive of exactly 3 MiB: a stored member padded to the size.
    std::string bytes = archive_bytes({{"pad.bin", "x"}});
    // Zero bytes after the archive bring it to 3,145,728 bytes, which must print as "3.00", not
    // "3".
    bytes.resize(3 * 1048576, '\0');
    server.serve("/Three.zip", bytes, "application/zip");
    // A promise can be set only once, so a second completion call would throw.
    std::promise<bool> done;
    auto task = VSTManager::download_and_install("Three", server.url("/Three.zip"), {}, [&](bool ok) { done.set_value(ok); });
    ASSERT_TRUE(task->wait_finished(60s));
    EXPECT_TRUE(log.contains("[vst] 下载完成，文件大小: 3.00 MB"));
    EXPECT_FALSE(done.get_future().get()) << "padding makes it no archive with a bundle";
    EXPECT_FALSE(fs::exists(platform::path_from_text(VSTManager::archive_path(false, "Three")))) << "deleted after the failed install too";
}

TEST_F(PipelineTest, EmptyBodyIsReportedAndItsArchiveLeft)
{
    server.serve("/Empty.zip", "", "application/zip");
    std::vector<bool> completed;
    auto task = VSTManager::download_and_install("Empty", server.url("/Empty.zip"), {}, [&](bool ok) { completed.push_back(ok); });
    ASSERT_TRUE(task->wait_finished(60s));
    EXPECT_EQ(completed, std::vector<bool>{false});
    EXPECT_TRUE(log.contains("[vst] 下载文件为空: " + VSTManager::archive_path(false, "Empty")));
    // An empty download keeps its archive, unlike a failed install, which deletes it. The install
    // step is never reached.
    EXPECT_TRUE(fs::exists(platform::path_from_text(VSTManager::archive_path(false, "Empty"))));
    EXPECT_FALSE(log.contains("[vst] 开始安装: Empty"));
}

TEST_F(PipelineTest, NameLeavingTheDownloadsDirectoryIsRejectedAtOnce)
{
    std::vector<bool> completed;
    auto task = VSTManager::download_and_install("../evil", server.url("/x.zip"), {}, [&](bool ok) { completed.push_back(ok); });
    // The name is rejected before any thread or request starts, so callers must be ready for the
    // callback to run inside the call itself.
    EXPECT_EQ(completed, std::vector<bool>{false}) << "called before the operation returned";
    EXPECT_FALSE(task->is_downloading());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PipelineTest, WithoutCompletionCallbackTheWarningIsLogged)
{
    server.serve("/Data.zip", archive_bytes({{"Factory/a.preset", "A"}}), "application/zip");
    auto task = VSTManager::download_and_install_data("Data", server.url("/Data.zip"), "~/Packs/Data");
    ASSERT_TRUE(task->wait_finished(60s));
    // "~" stands for the home, and the archive's top folder is dropped: Factory/a.preset arrives
    // as Packs/Data/a.preset.
    EXPECT_TRUE(fs::exists(platform::home_dir() / "Packs" / "Data" / "a.preset"));
    EXPECT_TRUE(log.contains("[vst] 警告: on_complete 回调为 None"));
    EXPECT_FALSE(fs::exists(platform::path_from_text(VSTManager::archive_path(true, "Data"))));
}

TEST_F(PipelineTest, DownloadFailureReachesOnErrorOnly)
{
    server.serve_status("/Gone.zip", 404);
    std::vector<bool> completed;
    std::vector<std::string> errors;
    auto task = VSTManager::download_and_install(
        "Gone", server.url("/Gone.zip"), {}, [&](bool ok) { completed.push_back(ok); },
        [&](const std::string &e) { errors.push_back(e); });
    ASSERT_TRUE(task->wait_finished(60s));
    // A failed download reports through the error callback alone, once; a caller that passes only
    // a completion callback would not hear of it.
    EXPECT_TRUE(completed.empty());
    ASSERT_EQ(errors.size(), 1u);
}

TEST_F(PipelineTest, CancelledDownloadInstallsNothingAndCallsNothing)
{
    // 409,600 bytes in 50 chunks, 30 ms apart, take about 1.5 seconds, which leaves time to
    // cancel. Progress passes 0.05 with the third chunk (3/50 = 0.06).
    server.serve_slow("/Slow.zip", std::string(8192 * 50, 'z'), 8192, 30ms);
    int calls = 0;
    auto task = VSTManager::download_and_install(
        "Slow", server.url("/Slow.zip"), {}, [&](bool) { ++calls; }, [&](const std::string &) { ++calls; });
    ASSERT_TRUE(wait_until([&] { return task->progress() > 0.05; }));
    task->cancel();
    ASSERT_TRUE(task->wait_finished(120s));
    EXPECT_EQ(calls, 0);
    // The partial file is the archive path with ".download" added, and cancelling must remove it.
    EXPECT_FALSE(fs::exists(platform::path_from_text(VSTManager::archive_path(false, "Slow") + ".download")));
}

TEST_F(PipelineTest, APlugInAndADataPackOfOneNameNeverShareADownloadFile)
{
    // Both transfers are slow so that they overlap; with a shared temporary file their bytes would
    // mix.
    server.serve_slow("/Same.zip", archive_bytes({{"Same.vst3/Contents/bin", std::string(8192 * 20, 'p')}}), 8192, 20ms);
    server.serve_slow("/SamePack.zip", archive_bytes({{"Factory/a.preset", std::string(8192 * 20, 'd')}}), 8192, 20ms);
    std::promise<bool> plugin, pack;
    auto t1 = VSTManager::download_and_install("Same", server.url("/Same.zip"), {}, [&](bool ok) { plugin.set_value(ok); });
    auto t2 = VSTManager::download_and_install_data("Same", server.url("/SamePack.zip"), "~/Packs/Same", {},
                                                    [&](bool ok) { pack.set_value(ok); });
    EXPECT_NE(t1->temp_path, t2->temp_path);
    EXPECT_EQ(t2->save_path, VSTManager::archive_path(true, "Same"));
    // Nor a plug-in named like a pack's file, nor two names that a case-folding disk takes for one.
    EXPECT_NE(VSTManager::archive_path(false, "Foo.pack"), VSTManager::archive_path(true, "Foo"));
    EXPECT_NE(VSTManager::archive_path(false, "Foo"), VSTManager::archive_path(false, "foo"));
    ASSERT_TRUE(t1->wait_finished(120s));
    ASSERT_TRUE(t2->wait_finished(120s));
    EXPECT_TRUE(plugin.get_future().get());
    EXPECT_TRUE(pack.get_future().get());
    // Checks the full content, because a mixed file could still have the right name and size.
    EXPECT_EQ(platform::read_file(platform::home_dir() / "Packs" / "Same" / "a.preset").bytes, std::string(8192 * 20, 'd'));
    EXPECT_TRUE(VSTManager::is_installed("Same"));
}
