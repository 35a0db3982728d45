/*
 * Checks three file services against a real disk: atomic replacement of a file, the log file with
 * its turnover, and the space a tree takes. The atomic-write cases share one directory and judge a
 * write by its result, by what a reader then finds and by what else lies in the directory. The log
 * cases open the log, silence the console, write, restore the console and close the log before
 * they read it, since log file and console setting are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/files.h"
#include "platform/fs_tree.h"
#include "platform/log.h"
#include "temp_home.h"

using namespace kestrio::platform;
namespace fs = std::filesystem;

class AtomicWrite : public kestrio::test::TempHomeTest
{
protected:
    // Computed while the fixture is constructed, before SetUp runs, so config_dir() must give the
    // right place by then.
    fs::path dir = config_dir() / "atomic";
    void SetUp() override
    {
        TempHomeTest::SetUp();
        ASSERT_TRUE(make_dirs(dir).ok);
    }
};

TEST_F(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporaryFile)
{
    const fs::path f = dir / "state.json";
    ASSERT_TRUE(write_file_atomic(f, "first").ok);
    ASSERT_TRUE(write_file_atomic(f, "second").ok);
    EXPECT_EQ(read_file(f).bytes, "second");
    // One entry means the file itself; a temporary file left beside it would make two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, FailedWriteKeepsPreviousContentAndNoTemporaryFile)
{
    const fs::path f = dir / "state.json";
    ASSERT_TRUE(write_file_atomic(f, "kept").ok);
    // A file-size limit makes the write fail midway, also for root.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto r = write_file_atomic(f, std::string(5000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // Checked only after limit and signal are back, because both hold for the whole process,
    // including the test's own output.
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(read_file(f).bytes, "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, FailsIntoMissingDirectoryWithDescription)
{
    const auto r = write_file_atomic(dir / "missing" / "x.json", "x");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
}

TEST_F(AtomicWrite, ReadersNeverSeeAPartialFile)
{
    const fs::path f = dir / "big.json";
    // Each content is one letter throughout and both have the same length, so a mixture or a
    // shortened read equals neither.
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    ASSERT_TRUE(write_file_atomic(f, a).ok);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i)
            write_file_atomic(f, i % 2 ? a : b);
        stop = true;
    });
    int reads = 0;
    while (!stop) {
        const auto r = read_file(f);
        // The read has to succeed at each moment of a replacement: the name may not be missing
        // even briefly.
        ASSERT_TRUE(r.ok);
        ASSERT_TRUE(r.bytes == a || r.bytes == b) << "torn read of " << r.bytes.size() << " bytes";
        ++reads;
    }
    writer.join();
    // Without a single read during the writes the loop above would have proved nothing.
    EXPECT_GT(reads, 0);
}

using LogFileTest = kestrio::test::TempHomeTest;

TEST_F(LogFileTest, KeepsStampedLinesAndTurnsOverAtItsSize)
{
    const fs::path file = config_dir() / "logs" / "kestrio-studio.log";
    ASSERT_TRUE(set_log_file(file, 200, 2));
    set_log_console(LogConsole::None);
    // A line takes 20 bytes of stamp, 20 of text (the two Chinese characters are 6) and a newline,
    // 41 in all. Four make 164 bytes and a fifth would make 205, so the twelve lines spread over
    // three files.
    for (int i = 0; i < 12; ++i)
        log_line("[test] line " + std::to_string(i) + " 中文");
    set_log_console(LogConsole::StandardOutput);
    close_log_file();
    log_line("[test] after the file was closed");

    auto lines_of = [](const fs::path &p) {
        std::vector<std::string> out;
        std::string text = read_file(p).bytes;
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(text.substr(at, end - at));
        return out;
    };
    const auto current = lines_of(file);
    const auto older = lines_of(fs::path(file.string() + ".1"));
    const auto oldest = lines_of(fs::path(file.string() + ".2"));
    EXPECT_FALSE(fs::exists(file.string() + ".3")) << "two old files are kept";
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(oldest.empty());
    for (const auto *part : {&current, &older, &oldest}) {
        for (const auto &l : *part) {
            // "YYYY-MM-DD HH:MM:SS [test] line N 中文"
            ASSERT_GT(l.size(), 20u);
            EXPECT_EQ(l[4], '-');
            EXPECT_EQ(l[19], ' ');
            EXPECT_EQ(l.substr(20, 12), "[test] line ");
        }
    }
    EXPECT_EQ(current.back().substr(20), "[test] line 11 中文");
    EXPECT_LE(fs::file_size(file), 200u);
    EXPECT_LE(fs::file_size(file.string() + ".1"), 200u);
}

TEST_F(LogFileTest, AnotherWriterOfTheFileCountsAndAForgedLineIsEscaped)
{
    const fs::path file = config_dir() / "logs" / "kestrio-studio.log";
    ASSERT_TRUE(set_log_file(file, 400, 2));
    set_log_console(LogConsole::None);
    log_line("[test] first");
    // Another process of the program appends to the same file, past the turnover size.
    {
        // The first line is 33 bytes, far below 400. Only a logger that looks at the file's real
        // size, 533 bytes after this, turns it over at the next line.
        std::FILE *other = std::fopen(file.c_str(), "ab");
        ASSERT_NE(other, nullptr);
        const std::string lines(500, 'o');
        std::fwrite(lines.data(), 1, lines.size(), other);
        std::fclose(other);
    }
    log_line("[test] name 'Evil\n2026-01-01 00:00:00 [vst] 插件已安装: /forged\x1b[31m'");
    set_log_console(LogConsole::StandardOutput);
    close_log_file();
    EXPECT_TRUE(fs::exists(file.string() + ".1")) << "turned over by the file's real size";
    EXPECT_LE(fs::file_size(file), 400u);
    const std::string text = read_file(file).bytes;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line, not a forged second one: " << text;
    EXPECT_NE(text.find("Evil\\x0a2026-01-01"), std::string::npos) << text;
    // A raw escape byte would let a logged name steer the terminal that shows the log.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// What small files take on a disk is their blocks, not their lengths: a budget that counts lengths
// lets thousands of presets take far more than it allows.
TEST(FileTreeSpace, SmallFilesCountTheBlocksTheyTake)
{
    const fs::path root = fs::temp_directory_path() / ("kestrio-blocks-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "Presets");
    constexpr int FILES = 1000;
    for (int i = 0; i < FILES; ++i)
        std::ofstream(root / "Presets" / ("p" + std::to_string(i) + ".vstpreset"), std::ios::binary) << "ten bytes!";
    fs::create_symlink("Presets", root / "Current");
    const auto taken = fs_tree::allocated_bytes(root);
    // 1000 files at 512 bytes make 512,000, about fifty times the sum of their lengths.
    EXPECT_GE(taken, FILES * 512ull) << "at least a sector each, far above the 10,000 bytes of their lengths";
    // A missing root counts as nothing taken.
    EXPECT_EQ(fs_tree::allocated_bytes(root / "missing"), 0u);
    fs::remove_all(root);
}
