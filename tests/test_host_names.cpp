// Bundles go live under the name their binary is built for, one per item, and say when they are a
// build of another system.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "module/engine/app_config.h"
#include "module/engine/item_kind.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_staging.h"
#include "platform/files.h"
#include "platform/log.h"
#include "temp_home.h"
#include "tree_snapshot.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
namespace fs = std::filesystem;

namespace {

// The paths are functions, so the home directory is asked for at each use and not fixed at program
// start.
fs::path vst3() { return platform::home_dir() / ".vst3"; }
fs::path archives() { return platform::home_dir() / "archives"; }

// The bundles in the VST3 folder, by name.
std::vector<std::string> bundles()
{
    // Every entry is listed, whatever its extension, so a half-finished folder left by an install
    // shows up in the comparisons too.
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception, which the
    // cases that expect no bundles rely on.
    for (const auto &e : fs::directory_iterator(vst3(), ec))
        out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorted, the list can be compared with a literal one.
    std::sort(out.begin(), out.end());
    return out;
}

// The parent folders are made first, since an atomic write fails into a missing directory. The
// ASSERT leaves only this helper: the test is marked failed but its body goes on.
void write_bytes(const fs::path &file, const std::string &bytes)
{
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(file, bytes).ok);
}

std::string archive(const std::string &file, const std::vector<ZipMember> &members)
{
    make_zip(archives() / file, members);
    return (archives() / file).string();
}

class HostNamesTest : public TempHomeTest
{
protected:
    platform::LogCapture log;
    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(vst3());
        fs::remove_all(archives());
    }
    void TearDown() override
    {
        // The hook is set for the whole process, so it is cleared here lest it run in a later
        // test's installs.
        staging::set_step_hook(nullptr);
        fs::remove_all(vst3());
        fs::remove_all(archives());
        TempHomeTest::TearDown();
    }
};

const ItemKind &plugins() { return kind_of(ownership::Kind::Plugin); }

// One archive layout and what has to come of it. A folder without a text installs and loads here,
// a folder with a text installs as another system's build with that note, and no folder means
// refusal with that text.
struct NamingCase
{
    const char *name;
    std::vector<ZipMember> members;
    std::string folder;   // what goes live in the VST3 folder; empty: refused
    std::string said;     // the refusal, or the note of a build of another system
};
// GoogleTest finds this by the argument's type and prints the name in a failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const NamingCase &c, std::ostream *os) { *os << c.name; }

// The fixture already brings GoogleTest's Test base, so only the parameter interface is added;
// TestWithParam would bring that base a second time.
class Naming : public HostNamesTest, public ::testing::WithParamInterface<NamingCase>
{};

TEST_P(Naming, TheFolderIsNamedAsAHostOpensItsBinary)
{
    const auto &c = GetParam();
    // The item is "Tape Echo" in every case; only the archive's layout varies, so the folder name
    // must come from the contents.
    const ChangeResult ok = plugins().install(archive("a.zip", c.members), "Tape Echo", {});
    if (c.folder.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(ok.failure.kind, FailureKind::WrongSystem);
        EXPECT_EQ(ok.failure.text, c.said);
        // A refusal has to leave neither a bundle nor a record, or the item would count as partly
        // installed.
        EXPECT_TRUE(bundles().empty());
        EXPECT_FALSE(ownership::read(ownership::Kind::Plugin, "Tape Echo"));
        return;
    }
    ASSERT_TRUE(ok) << ok.failure.text;
    EXPECT_EQ(bundles(), std::vector<std::string>{c.folder});
    EXPECT_EQ(VSTManager::plugin_location("Tape Echo"), (vst3() / c.folder).string()) << "the record names the folder";
    const auto record = ownership::read(ownership::Kind::Plugin, "Tape Echo");
    ASSERT_TRUE(record);
    // The flag and the note must agree: a build loads here exactly when nothing is said against
    // it. The same note reaches the caller in the result and later readers through the record.
    EXPECT_EQ(record->loads_here, c.said.empty());
    EXPECT_EQ(record->build_note, c.said);
    EXPECT_EQ(ok.note, c.said);
    // Removed as installed: nothing of it stays.
    const ChangeResult removed = plugins().remove("Tape Echo", {});
    // Removal goes by the recorded folder. For "TapeEcho.vst3" a path built from the item's name
    // would miss the bundle.
    ASSERT_TRUE(removed) << removed.failure.text;
    EXPECT_TRUE(bundles().empty());
}

// For Linux the binary must carry its folder's stem: TapeEcho.so keeps "TapeEcho.vst3", while
// TapeEcho.so inside "Tape Echo.vst3" is refused. The Windows row keeps its folder name for the
// same match. The Mac row alone changes it, from "TapeEcho.vst3" in the archive to the item's own
// "Tape Echo.vst3". In the link row the member flagged true has the link's target as its contents.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Naming,
    ::testing::Values(
        NamingCase{"NamedAsTheCatalogue", {{"Tape Echo.vst3/Contents/x86_64-linux/Tape Echo.so", elf_binary()}}, "Tape Echo.vst3", ""},
        NamingCase{"SpaceFree", {{"TapeEcho.vst3/Contents/x86_64-linux/TapeEcho.so", elf_binary()}}, "TapeEcho.vst3", ""},
        NamingCase{"Nested", {{"Plugins/Tape Echo 2.vst3/Contents/x86_64-linux/Tape Echo 2.so", elf_binary()}}, "Tape Echo 2.vst3", ""},
        NamingCase{"OtherCase", {{"tape echo.vst3/Contents/x86_64-linux/tape echo.so", elf_binary()}}, "tape echo.vst3", ""},
        NamingCase{"ALinkToAVersionedFile",
                   {{"TapeEcho.vst3/Contents/x86_64-linux/libtape.so.1", elf_binary()},
                    {"TapeEcho.vst3/Contents/x86_64-linux/TapeEcho.so", "libtape.so.1", true}},
                   "TapeEcho.vst3", ""},
        NamingCase{"WindowsOnly", {{"TapeEcho.vst3/Contents/x86_64-win/TapeEcho.vst3", pe_binary()}}, "TapeEcho.vst3",
                   "a Windows build: hosts on Linux load it only through a Wine bridge"},
        // A Mac host runs the program Info.plist names, whatever the folder is called.
        NamingCase{"MacOnly",
                   {{"TapeEcho.vst3/Contents/MacOS/TapeEcho", macho_binary()},
                    {"TapeEcho.vst3/Contents/Info.plist",
                     "<plist><dict><key>CFBundleExecutable</key><string>TapeEcho</string></dict></plist>"}},
                   "Tape Echo.vst3", "a macOS build: hosts on Linux do not load it"},
        NamingCase{"BinaryNamedAfterNeither", {{"Tape Echo.vst3/Contents/x86_64-linux/TapeEcho.so", elf_binary()}}, "",
                   "Tape Echo.vst3 holds TapeEcho.so, not Tape Echo.so: no host would load it"},
        NamingCase{"NoBinaryAtAll", {{"Tape Echo.vst3/Contents/x86_64-linux/", ""}, {"Tape Echo.vst3/Contents/Info.plist", "x"}}, "",
                   "no binary for this system in the bundle"}));

// Installs "Echo Lab" from a bundle folder `folder` whose binary says `version`, recording the
// version as a finished install does.
ChangeResult install(const std::string &folder, const std::string &version)
{
    // Cuts the five characters of ".vst3", so "EchoLab.vst3" gives "EchoLab"; the folder passed in
    // has to end that way.
    const std::string stem = folder.substr(0, folder.size() - 5);
    // The version goes into the archive's name, so two versions lie side by side, and into the
    // binary, so its bytes later tell which version is live.
    const auto a = archive(stem + "-" + version + ".zip",
                           {{folder + "/Contents/x86_64-linux/" + stem + ".so", elf_binary(ELF_X86_64, "Echo Lab " + version)}});
    ChangeContext context;
    context.version = version;
    return plugins().install(a, "Echo Lab", {}, context);
}

TEST_F(HostNamesTest, AnUpdateUnderAnotherFolderNameLeavesOneBundleAndARollbackBringsTheOldNameBack)
{
    ASSERT_TRUE(install("Echo Lab.vst3", "1.0.0"));
    // Older than any host's scan cache.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(72);
    // Bundle folder and binary are both set back, so a rollback that merely moved the kept copy
    // into place would bring three-day-old times with it.
    for (const auto &p : {vst3() / "Echo Lab.vst3", vst3() / "Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so"})
        fs::last_write_time(p, long_ago);

    const ChangeResult update = install("EchoLab.vst3", "2.0.0");
    ASSERT_TRUE(update) << update.failure.text;
    EXPECT_EQ(bundles(), std::vector<std::string>{"EchoLab.vst3"}) << "one bundle of the item is live";
    EXPECT_EQ(VSTManager::plugin_location("Echo Lab"), (vst3() / "EchoLab.vst3").string());
    // The rollback below needs this kept copy, so the test stops here if there is none.
    ASSERT_EQ(VSTManager::kept_version("Echo Lab"), "1.0.0");

    // One second of slack, because a file system may stamp a file from a coarser clock that runs
    // slightly behind now().
    const auto before_rollback = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    const ChangeResult rolled_back = plugins().roll_back("Echo Lab");
    ASSERT_TRUE(rolled_back) << rolled_back.failure.text;
    EXPECT_EQ(bundles(), std::vector<std::string>{"Echo Lab.vst3"}) << "the old name is back, the new bundle gone";
    const fs::path binary = vst3() / "Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so";
    EXPECT_EQ(platform::read_file(binary).bytes, elf_binary(ELF_X86_64, "Echo Lab 1.0.0"));
    EXPECT_EQ(VSTManager::plugin_location("Echo Lab"), (vst3() / "Echo Lab.vst3").string());
    // Hosts that cache their scans by time read the bundle again.
    EXPECT_GE(fs::last_write_time(vst3() / "Echo Lab.vst3"), before_rollback);
    EXPECT_GE(fs::last_write_time(binary), before_rollback);

    // Uninstalling after the rollback shows that the record followed the bundle back to its old
    // name.
    ASSERT_TRUE(VSTManager::uninstall_plugin("Echo Lab"));
    EXPECT_TRUE(bundles().empty());
}

TEST_F(HostNamesTest, ABundleOfTheUsersUnderTheNewNameIsNeverReplaced)
{
    ASSERT_TRUE(install("Echo Lab.vst3", "1.0.0"));
    // Written straight to disk without an install, so no record claims it and it counts as the
    // user's.
    write_bytes(vst3() / "EchoLab.vst3/Contents/x86_64-linux/EchoLab.so", elf_binary(ELF_X86_64, "the user's own"));
    const ChangeResult refused = install("EchoLab.vst3", "2.0.0");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.failure.kind, FailureKind::Refused);
    EXPECT_NE(refused.failure.text.find("EchoLab.vst3' is already there and was not installed by Kestrio Studio"),
              std::string::npos)
        << refused.failure.text;
    EXPECT_EQ(platform::read_file(vst3() / "EchoLab.vst3/Contents/x86_64-linux/EchoLab.so").bytes,
              elf_binary(ELF_X86_64, "the user's own"));
    // Both bundles stay and the record still names the old folder: the refusal came before
    // anything of version 1.0.0 was given up.
    EXPECT_EQ(bundles(), (std::vector<std::string>{"Echo Lab.vst3", "EchoLab.vst3"}));
    EXPECT_EQ(VSTManager::plugin_location("Echo Lab"), (vst3() / "Echo Lab.vst3").string());
}

TEST_F(HostNamesTest, GoingBackToTheItemsOwnNameNeverReplacesTheUsersBundleThere)
{
    ASSERT_TRUE(install("EchoLab.vst3", "1.0.0"));
    // The reverse direction: the folder bears the item's own name, which alone must not be taken
    // as proof that the program owns it.
    write_bytes(vst3() / "Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", elf_binary(ELF_X86_64, "the user's own"));
    const ChangeResult refused = install("Echo Lab.vst3", "2.0.0");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.failure.kind, FailureKind::Refused);
    EXPECT_EQ(platform::read_file(vst3() / "Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so").bytes,
              elf_binary(ELF_X86_64, "the user's own"));
    // The refused update also leaves the live version as it was, byte for byte.
    EXPECT_EQ(platform::read_file(vst3() / "EchoLab.vst3/Contents/x86_64-linux/EchoLab.so").bytes,
              elf_binary(ELF_X86_64, "Echo Lab 1.0.0"));
    EXPECT_EQ(VSTManager::plugin_location("Echo Lab"), (vst3() / "EchoLab.vst3").string());
}

TEST_F(HostNamesTest, ARecordNamingAnotherFolderIsTrustedOnlyWhenTheProgramWroteIt)
{
    ASSERT_TRUE(install("EchoLab.vst3", "1.0.0"));
    const fs::path file = ownership::record_file(ownership::Kind::Plugin, "Echo Lab");
    // The record reads well before the edit, so the later refusal comes from the changed folder
    // and not from a broken record.
    ASSERT_TRUE(ownership::read(ownership::Kind::Plugin, "Echo Lab"));
    // The same record with its folder changed by hand names a bundle of the user's.
    write_bytes(vst3() / "Mine.vst3/Contents/x86_64-linux/Mine.so", elf_binary());
    auto j = platform::parse_json(platform::read_file(file).bytes).value;
    // Only the target is changed. If it were followed, the removal would delete the user's
    // Mine.vst3.
    j["target"] = (vst3() / "Mine.vst3").string();
    write_bytes(file, platform::dump_pretty(j));
    const ChangeResult removed = plugins().remove("Echo Lab", {});
    EXPECT_FALSE(removed);
    EXPECT_EQ(removed.failure.kind, FailureKind::Refused);
    EXPECT_TRUE(fs::exists(vst3() / "Mine.vst3/Contents/x86_64-linux/Mine.so"));
}

// A process of ours killed at each step of a renaming update; the next start leaves exactly one
// whole bundle live, with the record naming it.
struct KillCase
{
    // A step's name as the staging code passes it to the hook; it is compared as text, so the
    // spelling has to match.
    const char *step;
    std::string live; // the bundle live after the recovery
};
void PrintTo(const KillCase &c, std::ostream *os) { *os << c.step; }

class KilledRename : public HostNamesTest, public ::testing::WithParamInterface<KillCase>
{};

// The hook's lambda captures nothing and reads the step from here. It is set before the fork, so
// the child starts with its own copy.
const char *kill_at = nullptr;

TEST_P(KilledRename, TheRecoveryLeavesOneWholeBundle)
{
    ASSERT_TRUE(install("Echo Lab.vst3", "1.0.0"));
    const auto a = archive("v2.zip", {{"EchoLab.vst3/Contents/x86_64-linux/EchoLab.so", elf_binary(ELF_X86_64, "Echo Lab 2.0.0")}});
    kill_at = GetParam().step;
    // The child shares only the disk with the test. Its hook and its state in memory end with it,
    // as those of a killed program would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit runs no destructors or exit handlers, so nothing tidies up and the disk stays as
        // the step left it.
        staging::set_step_hook([](const char *step) {
            if (std::string(step) == kill_at)
                _exit(9);
        });
        VSTManager::install_plugin(a, "Echo Lab");
        // Reached when the step never came. Without it the child would return into GoogleTest and
        // run the remaining tests a second time; its status 0 fails the check for 9 below.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9) << "the child reached the step";

    // Runs in the parent, which took no part in the update, so the recovery has only the disk to
    // go by.
    staging::recover_interrupted();
    const std::string live = GetParam().live;
    EXPECT_EQ(bundles(), std::vector<std::string>{live});
    EXPECT_EQ(VSTManager::plugin_location("Echo Lab"), (vst3() / live).string());
    const std::string stem = live.substr(0, live.size() - 5);
    // The contents must match the folder name: the old name with 1.0.0 or the new one with 2.0.0,
    // not a mixture.
    EXPECT_EQ(platform::read_file(vst3() / live / "Contents/x86_64-linux" / (stem + ".so")).bytes,
              elf_binary(ELF_X86_64, stem == "EchoLab" ? "Echo Lab 2.0.0" : "Echo Lab 1.0.0"));
}

// The turning point is "new_in". Killed before it, the update is undone and the old bundle is live
// again; from it on the new bundle stays, even where the kill came before the "recorded" step, and
// the record has to be brought into line.
INSTANTIATE_TEST_SUITE_P(Steps, KilledRename,
                         ::testing::Values(KillCase{"beside", "Echo Lab.vst3"}, KillCase{"old_retired", "Echo Lab.vst3"},
                                           KillCase{"new_in", "EchoLab.vst3"}, KillCase{"recorded", "EchoLab.vst3"}));

} // namespace
