// The load check: a binary is loaded in a child process, and whatever it does there (a missing
// library, a crash, a hang) comes back in words, never into the test's own process.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "module/host/vst_manager_load_check.h"
#include "platform/files.h"
#include "platform/plugin_module.h"
#include "platform/process.h"
#include "temp_home.h"

using namespace kestrio;
namespace fs = std::filesystem;

namespace {

struct LoadCase
{
    const char *name;
    const char *binary;
    std::string summary;
};
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class LoadChecks : public kestrio::test::TempHomeTest, public ::testing::WithParamInterface<LoadCase>
{};

TEST_P(LoadChecks, SayWhatAHostSeesOrWhyItCannotLoad)
{
    const auto &c = GetParam();
    const load_check::Report report = load_check::check(c.binary);
    EXPECT_EQ(load_check::summary(report), c.summary) << report.error;
}

INSTANTIATE_TEST_SUITE_P(
    Binaries, LoadChecks,
    ::testing::Values(LoadCase{"AWorkingEffect", TINY_LAB2, "Echo Lab 2.0.0 by Kestrio: 1 effect"},
                      LoadCase{"AMissingLibrary", TINY_NEEDS_LIBRARY, "hosts cannot load it: libkestrio_gone.so not found"},
                      LoadCase{"ACrashInGetPluginFactory", TINY_CRASH, "hosts cannot load it: crashed"},
                      LoadCase{"NoBinaryThere", "/nonexistent/Echo.so", "hosts cannot load it: Echo.so not found"},
                      // What a plug-in prints, when, and how much, is never taken for the report.
                      LoadCase{"PrintsAQuarterGigabyteWhileLoading", TINY_FLOOD, "Flood 1.0.0 by Kestrio: 1 effect"},
                      LoadCase{"PrintsAWordWithoutALineEndAndALineAtExitAndSavesItsSettings", TINY_CHATTY,
                               "Chatty 1.0.0 by Kestrio: 1 effect"},
                      LoadCase{"StartsChildrenThatNeverEnd", TINY_FORKS, "Forks 1.0.0 by Kestrio: 1 effect"}));

long peak_kib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The processes whose command line names `binary`: the check's child and whatever it started.
std::vector<std::string> processes_naming(const std::string &binary)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string cmdline = platform::read_file(e.path() / "cmdline").bytes;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(binary) != std::string::npos)
            out.push_back(e.path().filename().string() + ": " + cmdline);
    }
    return out;
}

// Killed processes leave the table a moment after the kill: waited for, up to a generous bound.
bool none_left_naming(const std::string &binary)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!processes_naming(binary).empty()) {
        if (std::chrono::steady_clock::now() > until) {
            for (const auto &p : processes_naming(binary))
                ADD_FAILURE() << "still running: " << p;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Never returns from its factory: ended at the time limit, in words.
TEST(LoadCheck, ABinaryThatNeverReturnsTimesOut)
{
    const load_check::Report report = load_check::check(TINY_HANG);
    EXPECT_FALSE(report.loaded);
    EXPECT_EQ(report.error, "timed out");
}

// Printing without end while loading: ended at the time limit, and this program reads none of it.
TEST(LoadCheck, WhatAPluginPrintsNeverFillsThisProgramsMemory)
{
    const long before = peak_kib();
    EXPECT_EQ(load_check::check(TINY_FLOOD).loaded, true);
    const load_check::Report endless = load_check::check(TINY_ENDLESS);
    EXPECT_EQ(endless.error, "timed out");
    EXPECT_LT(peak_kib() - before, 32 * 1024) << "KiB more at the peak";
}

// The children a plug-in starts end with the check, sandboxed or in a process group of its own.
TEST(LoadCheck, NoProcessAPluginStartsOutlivesTheCheck)
{
    EXPECT_TRUE(load_check::check(TINY_FORKS).loaded);
    EXPECT_TRUE(none_left_naming(TINY_FORKS));

    const platform::PrivateFolder own;
    platform::Containment group;
    group.own_folder = own.path();
    group.sandbox = false;
    platform::Contained how{};
    const auto run = platform::run_contained(platform::path_text(platform::self_executable()),
                                             {load_check::PROBE_FLAG, TINY_FORKS, platform::path_text(own.path() / "r.json")},
                                             std::chrono::seconds(10), group, &how);
    EXPECT_EQ(how, platform::Contained::ProcessGroup);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(none_left_naming(TINY_FORKS));
}

// A binary slow only at its first load is not kept as "timed out": it is checked again, and once
// it answers that answer is kept.
class KeptChecks : public kestrio::test::TempHomeTest
{};

TEST_F(KeptChecks, OnlyAnAnswerOfTheBinarysOwnIsKept)
{
    const fs::path bundle = platform::home_dir() / ".vst3" / "Cold.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(bundle);
    const fs::path binary = bundle / "Cold.so";
    fs::copy_file(TINY_COLD, binary);
    const load_check::Report first = load_check::check(binary);
    EXPECT_EQ(first.error, "timed out");
    EXPECT_FALSE(first.lasting);
    load_check::keep_report("Cold", binary, first);
    EXPECT_FALSE(fs::exists(platform::config_dir() / "load-checks")) << "nothing of a time-out is kept on disk";
    ASSERT_TRUE(load_check::kept_report("Cold", binary).has_value()) << "not checked again in this run";

    std::ofstream(binary.string() + ".warm") << "warm";
    const load_check::Report second = load_check::check(binary);
    ASSERT_TRUE(second.loaded) << second.error;
    EXPECT_TRUE(second.lasting);
    load_check::keep_report("Cold", binary, second);
    EXPECT_TRUE(fs::exists(platform::config_dir() / "load-checks"));
    fs::remove_all(platform::home_dir() / ".vst3");
}

TEST(LoadCheck, AVersionOtherThanTheCataloguesIsSaid)
{
    const load_check::Report report = load_check::check(TINY_LAB1);
    EXPECT_EQ(load_check::summary(report, "2.0.0"), "Echo Lab 1.0.0 by Kestrio: 1 effect (the catalogue says 2.0.0)");
    EXPECT_EQ(load_check::summary(report, "1.0.0"), "Echo Lab 1.0.0 by Kestrio: 1 effect");
    EXPECT_EQ(load_check::summary(report, "1.0.0", "echolab"), "Echo Lab 1.0.0 by Kestrio: 1 effect");
    EXPECT_EQ(load_check::summary(report, "2.0.0", "Dragonfly Plate Reverb"),
              "Echo Lab 1.0.0 by Kestrio: 1 effect (the catalogue says 2.0.0) (the catalogue calls it Dragonfly Plate Reverb)");
}

} // namespace
