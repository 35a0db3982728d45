// Killing a writer at any moment leaves every state file whole: the state before or after the
// interrupted write, never a mixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "module/app_config.h"
#include "module/manifest_loader.h"
#include "platform/files.h"
#include "temp_home.h"

extern char **environ;

using namespace kestrio;
namespace fs = std::filesystem;

namespace {

pid_t spawn_quiet(const char *program)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    char *argv[] = {const_cast<char *>(program), nullptr};
    posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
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

} // namespace

class CrashConsistency : public test::TempHomeTest
{
};

TEST_F(CrashConsistency, KilledWritersLeaveEveryFileWhole)
{
    std::mt19937 rng(1215);
    int killed_mid_run = 0;
    for (int round = 0; round < 300; ++round) {
        const pid_t pid = spawn_quiet(KESTRIO_CRASH_WORKER);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        killed_mid_run += WIFSIGNALED(status) ? 1 : 0;
        ASSERT_TRUE(version_file_whole(AppConfig::PLUGIN_VERSIONS_FILE(), '1')) << "round " << round;
        ASSERT_TRUE(version_file_whole(AppConfig::DATA_VERSIONS_FILE(), '2')) << "round " << round;
        ASSERT_TRUE(cache_file_whole(ManifestLoader::CACHE_FILE())) << "round " << round;
    }
    EXPECT_EQ(killed_mid_run, 300);
    EXPECT_TRUE(fs::exists(AppConfig::PLUGIN_VERSIONS_FILE())) << "the writer got far enough to write";
    EXPECT_TRUE(fs::exists(ManifestLoader::CACHE_FILE()));

    // What the kills left half-written is cleared at the next start, the state files kept.
    platform::remove_stale_temporaries(platform::config_dir());
    for (const auto &e : fs::directory_iterator(platform::config_dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    EXPECT_TRUE(version_file_whole(AppConfig::PLUGIN_VERSIONS_FILE(), '1'));
    EXPECT_TRUE(fs::exists(AppConfig::PLUGIN_VERSIONS_FILE()));
}
