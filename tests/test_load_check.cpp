// The load check: a binary is loaded in a child process, and whatever it does there (a missing
// library, a crash, a hang) comes back in words, never into the test's own process.
#include <gtest/gtest.h>

#include <filesystem>

#include "module/host/vst_manager_load_check.h"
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
                      LoadCase{"NoBinaryThere", "/nonexistent/Echo.so", "hosts cannot load it: Echo.so not found"}));

// Never returns from its factory: ended at the time limit, in words.
TEST(LoadCheck, ABinaryThatNeverReturnsTimesOut)
{
    const load_check::Report report = load_check::check(TINY_HANG);
    EXPECT_FALSE(report.loaded);
    EXPECT_EQ(report.error, "timed out");
}

TEST(LoadCheck, AVersionOtherThanTheCataloguesIsSaid)
{
    const load_check::Report report = load_check::check(TINY_LAB1);
    EXPECT_EQ(load_check::summary(report, "2.0.0"), "Echo Lab 1.0.0 by Kestrio: 1 effect (the catalogue says 2.0.0)");
    EXPECT_EQ(load_check::summary(report, "1.0.0"), "Echo Lab 1.0.0 by Kestrio: 1 effect");
}

} // namespace
