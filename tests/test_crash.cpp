// Killing a writer at any moment leaves every state file whole: the state before or after the
// interrupted write, never a mixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <map>
#include <vector>
#include <random>
#include <thread>

#include "module/engine/app_config.h"
#include "module/catalogue/manifest_loader.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_staging.h"
#include "platform/files.h"
#include "temp_home.h"
#include "zip_builder.h"

extern char **environ;

using namespace kestrio;
using namespace kestrio::test;
namespace fs = std::filesystem;

namespace {

// Starts the writer with the write end of `ready` as its descriptor 3.
pid_t spawn_writer(int ready_write_end, std::vector<std::string> extra = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready_write_end, 3);
    pid_t pid = -1;
    char program[] = KESTRIO_CRASH_WORKER;
    char fd_arg[] = "3";
    std::vector<char *> argv = {program, fd_arg};
    for (auto &e : extra)
        argv.push_back(e.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// True once the writer reports its first round written; false when it ends or hangs first.
bool wait_for_first_round(int ready_read_end, int limit_ms = 60000)
{
    pollfd p{ready_read_end, POLLIN, 0};
    // Generous: only a hung writer takes this long.
    if (::poll(&p, 1, limit_ms) != 1)
        return false;
    char byte = 0;
    return ::read(ready_read_end, &byte, 1) == 1;
}

std::size_t temporaries_in(const fs::path &dir)
{
    std::size_t n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        n += e.path().filename().string().find(".tmp-") != std::string::npos ? 1 : 0;
    return n;
}

// A version file holds an object of texts of the form written ("<major>.<counter>").
::testing::AssertionResult version_file_whole(const fs::path &file, char major)
{
    if (!fs::exists(file))
        return ::testing::AssertionSuccess();
    const auto parsed = platform::parse_json(platform::read_file(file).bytes);
    if (!parsed.ok() || !parsed.value.is_object())
        return ::testing::AssertionFailure() << file << " does not parse: " << parsed.error;
    for (auto it = parsed.value.begin(); it != parsed.value.end(); ++it) {
        if (!it->is_string())
            return ::testing::AssertionFailure() << file << ": " << it.key() << " is no text";
        const std::string v = it->get<std::string>();
        if (v.size() < 3 || v[0] != major || v[1] != '.' || v.find_first_not_of("0123456789", 2) != std::string::npos)
            return ::testing::AssertionFailure() << file << ": " << it.key() << " = " << v;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult cache_file_whole(const fs::path &file)
{
    if (!fs::exists(file))
        return ::testing::AssertionSuccess();
    const auto parsed = platform::parse_json(platform::read_file(file).bytes);
    if (!parsed.ok() || !parsed.value.is_object())
        return ::testing::AssertionFailure() << "the cache file does not parse: " << parsed.error;
    const Json &d = parsed.value;
    const long n = d.value("n", -1L);
    const std::string pad = d.value("pad", std::string("?"));
    if (n < 0 || static_cast<long>(pad.size()) != n % 5000 || !d.contains("_cached_at_str") || d["plugins"].size() != 20)
        return ::testing::AssertionFailure() << "the cache file mixes two states (n=" << n << ")";
    const std::string version = "1." + std::to_string(n);
    for (const auto &p : d["plugins"])
        if (p["version"] != version)
            return ::testing::AssertionFailure() << "the cache file mixes two states";
    return ::testing::AssertionSuccess();
}

// The process id a child writes into `fifo` once it runs; -1 when none comes within the bound.
pid_t child_said_in(const fs::path &fifo)
{
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    std::string text;
    pollfd p{fd, POLLIN, 0};
    // Only a worker that never starts its child takes this long.
    while (text.find('\n') == std::string::npos && ::poll(&p, 1, 60000) == 1) {
        char buffer[32];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text.find('\n') == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text));
}

// The children a program waits for (a load check of a binary that hangs) go with it when it is
// killed: none keeps running, or spinning, with nobody to end it.
TEST(ChildProcesses, GoWhenTheProgramWaitingForThemIsKilled)
{
    const fs::path fifo = fs::temp_directory_path() / ("kestrio-child-" + std::to_string(::getpid()));
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t worker = spawn_writer(ready[1], {"wait", fifo.string()});
    ::close(ready[1]);
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(wait_for_first_round(ready[0]));
    ::close(ready[0]);
    // The child's own word that it runs, with its id.
    const pid_t child = child_said_in(fifo);
    fs::remove(fifo);
    ASSERT_GT(child, 0) << "the worker started no child";
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
    // Its end is an event: the process descriptor turns readable when it exits. Without the tie to
    // its parent the child would sleep on for an hour.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    bool gone = handle < 0 && errno == ESRCH;
    if (handle >= 0) {
        pollfd p{handle, POLLIN, 0};
        gone = ::poll(&p, 1, 60000) == 1;
        ::close(handle);
    }
    EXPECT_TRUE(gone) << "the child " << child << " outlived the program that waited for it";
    if (!gone)
        ::kill(child, SIGKILL);
}

} // namespace

class CrashConsistency : public test::TempHomeTest
{
};

TEST_F(CrashConsistency, KilledWritersLeaveEveryFileWhole)
{
    std::mt19937 rng(1215);
    const int rounds = 300;
    int killed_while_writing = 0;
    int kills_mid_write = 0;
    for (int round = 0; round < rounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = spawn_writer(ready[1]);
        ::close(ready[1]);
        ASSERT_GT(pid, 0);
        const bool wrote = wait_for_first_round(ready[0]);
        ::close(ready[0]);
        const std::size_t temporaries_before = temporaries_in(platform::config_dir());
        // A random moment within the next few rounds of writing.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        killed_while_writing += wrote && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 1 : 0;
        kills_mid_write += temporaries_in(platform::config_dir()) > temporaries_before ? 1 : 0;
        ASSERT_TRUE(version_file_whole(AppConfig::PLUGIN_VERSIONS_FILE(), '1')) << "round " << round;
        ASSERT_TRUE(version_file_whole(AppConfig::DATA_VERSIONS_FILE(), '2')) << "round " << round;
        ASSERT_TRUE(cache_file_whole(ManifestLoader::CACHE_FILE())) << "round " << round;
    }
    EXPECT_GE(killed_while_writing, 250) << "most kills hit a writer that had already written";
    EXPECT_GE(kills_mid_write, 1) << "some kills interrupted a write half-way";
    EXPECT_TRUE(fs::exists(AppConfig::PLUGIN_VERSIONS_FILE()));
    EXPECT_TRUE(fs::exists(ManifestLoader::CACHE_FILE()));

    // What the kills left half-written is cleared at the next start, the state files kept.
    platform::remove_stale_temporaries(platform::config_dir());
    for (const auto &e : fs::directory_iterator(platform::config_dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    EXPECT_TRUE(version_file_whole(AppConfig::PLUGIN_VERSIONS_FILE(), '1'));
    EXPECT_TRUE(fs::exists(AppConfig::PLUGIN_VERSIONS_FILE()));
}

// Every file below `root` with its content.
std::map<std::string, std::string> tree_of(const fs::path &root)
{
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? platform::read_file(e.path()).bytes : "<dir>";
    return out;
}

// one.zip and two.zip below `archives`: two versions of "Big" of many files each, so that kills land
// inside extractions and copies; `extra` gives the second a file the first lacks.
void make_two_versions_of_big(const fs::path &archives, bool extra)
{
    std::vector<ZipMember> one, two;
    for (int i = 0; i < 300; ++i) {
        one.push_back({"Big.vst3/Contents/Resources/f" + std::to_string(i), "one " + std::to_string(i) + std::string(3000, 'a')});
        two.push_back({"Big.vst3/Contents/Resources/f" + std::to_string(i), "two " + std::to_string(i) + std::string(3000, 'b')});
    }
    if (extra)
        two.push_back({"Big.vst3/Contents/Resources/only-in-two", "2"});
    make_zip(archives / "one.zip", one);
    make_zip(archives / "two.zip", two);
}

TEST_F(CrashConsistency, KilledInstallsLeaveTheOldOrTheNewBundleWholeAndNothingElse)
{
    const fs::path vst3 = platform::home_dir() / ".vst3";
    const fs::path archives = platform::home_dir() / "crash-archives";
    fs::remove_all(vst3);
    fs::remove_all(archives);
    make_two_versions_of_big(archives, true);
    ASSERT_TRUE(VSTManager::install_plugin((archives / "one.zip").string(), "Big"));
    const auto first = tree_of(vst3);
    ASSERT_TRUE(VSTManager::install_plugin((archives / "two.zip").string(), "Big"));
    const auto second = tree_of(vst3);
    ASSERT_NE(first, second);

    std::mt19937 rng(1216);
    int killed_while_installing = 0;
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = spawn_writer(ready[1], {"install", (archives / "one.zip").string(), (archives / "two.zip").string()});
        ::close(ready[1]);
        ASSERT_GT(pid, 0);
        const bool installed_once = wait_for_first_round(ready[0]);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        killed_while_installing += installed_once && WIFSIGNALED(status) ? 1 : 0;

        // The next start finishes or undoes what the kill interrupted.
        staging::recover_interrupted();
        const auto now = tree_of(vst3);
        ASSERT_TRUE(now == first || now == second) << "round " << round << ": a bundle mixed of two versions, or leftovers";
        EXPECT_TRUE(fs::is_empty(platform::config_dir() / "journal")) << "round " << round;
        EXPECT_TRUE(fs::is_empty(platform::config_dir() / "staging")) << "round " << round;
        const auto record = ownership::read(ownership::Kind::Plugin, "Big");
        ASSERT_TRUE(record.has_value()) << "round " << round;
        EXPECT_EQ(record->target, platform::path_text(vst3 / "Big.vst3"));
    }
    EXPECT_GE(killed_while_installing, 35) << "most kills hit an installer that had installed once";
    fs::remove_all(vst3);
    fs::remove_all(archives);
}

TEST_F(CrashConsistency, KilledRollbacksLeaveTheOldOrTheNewBundleWholeAndTheKeptCopyWholeOrGone)
{
    const fs::path vst3 = platform::home_dir() / ".vst3";
    const fs::path archives = platform::home_dir() / "crash-archives";
    fs::remove_all(vst3);
    fs::remove_all(archives);
    make_two_versions_of_big(archives, false);
    ASSERT_TRUE(VSTManager::install_plugin((archives / "one.zip").string(), "Big"));
    ownership::set_version(ownership::Kind::Plugin, "Big", "1.0");
    const auto first = tree_of(vst3);
    const auto first_bundle = tree_of(vst3 / "Big.vst3");
    ASSERT_TRUE(VSTManager::install_plugin((archives / "two.zip").string(), "Big"));
    const auto second = tree_of(vst3);
    const auto second_bundle = tree_of(vst3 / "Big.vst3");
    ASSERT_TRUE(VSTManager::rollback_plugin("Big"));
    ASSERT_TRUE(tree_of(vst3) == first);

    std::mt19937 rng(1217);
    for (int round = 0; round < 30; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = spawn_writer(ready[1], {"rollback", (archives / "two.zip").string()});
        ::close(ready[1]);
        ASSERT_GT(pid, 0);
        wait_for_first_round(ready[0]);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        staging::recover_interrupted();
        const auto now = tree_of(vst3);
        ASSERT_TRUE(now == first || now == second) << "round " << round << ": a bundle mixed of two versions, or leftovers";
        EXPECT_TRUE(fs::is_empty(platform::config_dir() / "journal")) << "round " << round;
        EXPECT_TRUE(fs::is_empty(platform::config_dir() / "staging")) << "round " << round;
        // What is kept is a version whole (the first, or the second that putting the first back by
        // an install kept), or nothing.
        if (const auto kept = kept_versions::find(ownership::Kind::Plugin, "Big")) {
            const auto kept_tree = tree_of(kept->tree);
            EXPECT_TRUE(kept_tree == first_bundle || kept_tree == second_bundle) << "round " << round << ": a kept copy mixed or cut";
        }
        // Back to the first version for the next round, by a rollback when one is kept.
        if (now == second && VSTManager::kept_version("Big"))
            ASSERT_TRUE(VSTManager::rollback_plugin("Big")) << "round " << round;
        else if (now == second)
            ASSERT_TRUE(VSTManager::install_plugin((archives / "one.zip").string(), "Big"));
        ASSERT_TRUE(tree_of(vst3) == first) << "round " << round;
    }
    fs::remove_all(vst3);
    fs::remove_all(archives);
}

TEST_F(CrashConsistency, KilledRemovalsLeaveEachItemWholeOrGone)
{
    const fs::path vst3 = platform::home_dir() / ".vst3";
    const fs::path packs = platform::home_dir() / "Packs";
    const fs::path archives = platform::home_dir() / "crash-archives";
    for (const auto &d : {vst3, packs, archives})
        fs::remove_all(d);
    std::vector<ZipMember> bundle, pack;
    // Many files, so that removals take long enough for kills to land inside them.
    for (int i = 0; i < 1000; ++i) {
        bundle.push_back({"Big.vst3/Contents/Resources/f" + std::to_string(i), std::string(1000, 'b') + std::to_string(i)});
        pack.push_back({"Pack/Presets/p" + std::to_string(i) + ".preset", std::string(1000, 'p') + std::to_string(i)});
    }
    // A link to one of the pack's own folders: a removal, and the recovery of a killed one, remove
    // it as a link.
    pack.push_back({"Pack/Current", "Presets", true});
    make_zip(archives / "bundle.zip", bundle);
    make_zip(archives / "pack.zip", pack);
    const std::string pack_dir = (packs / "Pack").string();
    ASSERT_TRUE(VSTManager::install_plugin((archives / "bundle.zip").string(), "Big"));
    ASSERT_TRUE(VSTManager::install_data((archives / "pack.zip").string(), "Pack", pack_dir));
    const auto whole_bundle = tree_of(vst3 / "Big.vst3");
    const auto whole_pack = tree_of(packs / "Pack");
    ASSERT_TRUE(VSTManager::uninstall_plugin("Big"));
    ASSERT_TRUE(VSTManager::uninstall_data("Pack", pack_dir));

    std::mt19937 rng(1217);
    int gone = 0, whole = 0;
    for (int round = 0; round < 30; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = spawn_writer(ready[1], {"churn", (archives / "bundle.zip").string(), (archives / "pack.zip").string(), pack_dir});
        ::close(ready[1]);
        ASSERT_GT(pid, 0);
        // The worker reports just before its first removals begin. Its installs sync many files to
        // the disk, which a busy machine (a parallel suite under the sanitizers) can make slow.
        const bool ready_to_remove = wait_for_first_round(ready[0], 600000);
        ::close(ready[0]);
        if (!ready_to_remove) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "round " << round << ": the worker never reached its removals";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        // The next start finishes or undoes what the kill interrupted: each item is whole or gone,
        // and its record says which.
        staging::recover_interrupted();
        const bool has_bundle = fs::exists(vst3 / "Big.vst3");
        if (has_bundle) {
            ASSERT_EQ(tree_of(vst3 / "Big.vst3"), whole_bundle) << "round " << round << ": a half bundle";
        }
        EXPECT_EQ(ownership::read(ownership::Kind::Plugin, "Big").has_value(), has_bundle) << "round " << round;
        const bool has_pack = fs::exists(packs / "Pack");
        if (has_pack) {
            ASSERT_EQ(tree_of(packs / "Pack"), whole_pack) << "round " << round << ": a half pack";
        }
        EXPECT_EQ(ownership::read(ownership::Kind::Data, "Pack").has_value(), has_pack) << "round " << round;
        (has_bundle ? whole : gone) += 1;
        for (const auto &dir : {vst3, packs})
            for (const auto &e : fs::directory_iterator(dir))
                EXPECT_EQ(e.path().filename().string().rfind(".kestrio-", 0), std::string::npos) << e.path();
        EXPECT_TRUE(fs::is_empty(platform::config_dir() / "journal")) << "round " << round;
    }
    EXPECT_GT(gone + whole, 0);
    for (const auto &d : {vst3, packs, archives})
        fs::remove_all(d);
}

// A removal stopped at each of its steps: after the next start's recovery the item is gone and so is
// its record, or it is whole and still recorded; never a record of an item that is not there.
struct RemovalStep
{
    const char *kind;
    const char *step;
};
void PrintTo(const RemovalStep &c, std::ostream *os) { *os << c.kind << " at " << c.step; }

class KilledRemovalStep : public test::TempHomeTest, public ::testing::WithParamInterface<RemovalStep>
{};

const char *removal_kill_at = nullptr;

TEST_P(KilledRemovalStep, LeavesTheItemAndItsRecordAgreeing)
{
    const bool data = std::string(GetParam().kind) == "pack";
    const fs::path archives = platform::home_dir() / "step-archives";
    const fs::path place = data ? platform::home_dir() / "Packs" / "Pack" : platform::home_dir() / ".vst3" / "Big.vst3";
    if (data)
        make_zip(archives / "item.zip", {{"Pack/Presets/a.preset", "a"}, {"Pack/Presets/b.preset", "b"}});
    else
        make_zip(archives / "item.zip", {{"Big.vst3/Contents/Resources/a", "a"}});
    const std::string name = data ? "Pack" : "Big";
    const auto kind = data ? ownership::Kind::Data : ownership::Kind::Plugin;
    const std::string pack_dir = place.string();
    ASSERT_TRUE(data ? VSTManager::install_data((archives / "item.zip").string(), name, pack_dir)
                     : VSTManager::install_plugin((archives / "item.zip").string(), name));
    ASSERT_TRUE(ownership::read(kind, name).has_value());

    removal_kill_at = GetParam().step;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        staging::set_step_hook([](const char *reached) {
            if (std::string(reached) == removal_kill_at)
                ::_exit(9);
        });
        if (data)
            VSTManager::uninstall_data(name, pack_dir);
        else
            VSTManager::uninstall_plugin(name);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9) << "the removal never reached " << GetParam().step;

    staging::recover_interrupted();
    EXPECT_FALSE(fs::exists(place));
    EXPECT_FALSE(ownership::read(kind, name).has_value()) << "a record of an item that is gone";
    EXPECT_TRUE(fs::is_empty(platform::config_dir() / "journal"));
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledRemovalStep,
                         ::testing::Values(RemovalStep{"plugin", "aside"}, RemovalStep{"plugin", "deleted"},
                                           RemovalStep{"plugin", "journal_gone"}, RemovalStep{"pack", "aside"},
                                           RemovalStep{"pack", "deleted"}, RemovalStep{"pack", "put_back"},
                                           RemovalStep{"pack", "journal_gone"}),
                         [](const ::testing::TestParamInfo<RemovalStep> &info) {
                             return std::string(info.param.kind) + "_" + info.param.step;
                         });
