/*
 * Installs, updates and removes plug-in bundles and data packs on real files below a test home
 * folder, and compares the trees before and after. A test builds an archive or a folder, hands it
 * to VSTManager or to changes, and reads back the disk, the log and the ownership record.
 * VSTManager answers with a bool and log lines, changes with a result that carries a failure kind
 * and text. Records, versions, staging and journal live in the program's own folder, apart from
 * the installed files, so both places matter. Further tests cover path rules, administrator
 * commands, child processes and tree removal directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <thread>

#include <QString>

#include "module/engine/app_config.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_admin.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/fs_tree.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/zip.h"
#include "changes.h"
#include "temp_home.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using namespace std::chrono_literals;
using platform::LogCapture;
using platform::Os;
namespace fs = std::filesystem;

namespace {

// The home folder is asked for at each call and not stored, so these paths follow whatever
// home_dir gives at that moment.
fs::path home() { return platform::home_dir(); }
fs::path vst3() { return home() / ".vst3"; }

std::string read_all(const fs::path &p) { return platform::read_file(p).bytes; }

// Missing parent folders are made first, and a file already there is replaced. Binary mode keeps
// the bytes as given, which the archives written through here depend on.
void write_text(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every file below `root` with its content, for byte-for-byte comparisons of whole trees.
std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> out;
    // A folder that does not exist gives the same empty map as an empty one. Tests that care about
    // the difference check fs::exists as well.
    if (!fs::exists(root))
        return out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const auto rel = fs::relative(e.path(), root).string();
        // Folders get an entry of their own, so an empty folder left behind or a missing one makes
        // two snapshots differ even when the files agree.
        out[rel] = e.is_regular_file() ? read_all(e.path()) : std::string("<dir>");
    }
    return out;
}

// Runs `check` as an unprivileged user when the test runs as root, so permission checks bite.
bool as_unprivileged_user(const std::function<bool()> &check)
{
    // Without root the check runs in this process with the rights the user already has. Root
    // passes over permission bits, so for root the check needs another identity.
    if (::geteuid() != 0)
        return check();
    // The other user has to pass through the home folder to reach anything below it. The mode is
    // set back to owner-only after the child has ended.
    fs::permissions(home(), fs::perms::all, fs::perm_options::add);
    // A process that gives up root cannot take it back, so a child does it. What the check changes
    // in memory, a captured log for example, stays in the child; its exit code is all that
    // returns.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it. _exit
        // leaves without running the parent's exit handlers a second time, and code 3 counts as a
        // failed check like any other code but 0.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);
    // A child ended by a signal has no exit code, so WIFEXITED is asked first and such an end
    // counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

struct MemberCase
{
    const char *name;
    Os os;
    const char *member;
    const char *expected; // "" for nothing
};

// The case's name, not its bytes, in the listed test names.
void PrintTo(const MemberCase &c, std::ostream *os) { *os << c.name; }


class MemberNames : public ::testing::TestWithParam<MemberCase>
{
};

TEST_P(MemberNames, StayBelowTheExtractionDirectory)
{
    const auto &c = GetParam();
    // The system is an argument and not the one the test runs on, so the Windows rule for
    // backslashes can be checked on any machine. generic_string writes the result with forward
    // slashes for the comparison.
    const auto p = platform::safe_member_path(c.member, c.os);
    if (std::string(c.expected).empty())
        EXPECT_FALSE(p.has_value());
    else
        EXPECT_EQ(p.value_or("<none>").generic_string(), c.expected);
}

// A ".." is dropped and not resolved: "a/../../b" gives "a/b", where resolving it would climb out
// of the folder. Leading slashes and drive letters go the same way, and "../" has nothing left, so
// there is no path at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemberNames,
    ::testing::Values(MemberCase{"Plain", Os::Other, "a/b.txt", "a/b.txt"},
                      MemberCase{"ParentDropped", Os::Other, "../../etc/x", "etc/x"},
                      MemberCase{"Absolute", Os::Other, "/etc/passwd", "etc/passwd"},
                      MemberCase{"DriveLetter", Os::Other, "C:/Windows/x", "Windows/x"},
                      MemberCase{"DotsAndEmpties", Os::Other, "./a//b/./", "a/b"},
                      MemberCase{"OnlyDots", Os::Other, "../", ""},
                      MemberCase{"InnerParent", Os::Other, "a/../../b", "a/b"},
                      MemberCase{"BackslashIsACharacterHere", Os::Other, "a\\b", "a\\b"},
                      MemberCase{"BackslashSeparatesOnWindows", Os::Windows, "..\\a\\b", "a/b"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each test starts and ends without the archives, the VST3 folder and the two target folders. The
// program's own folder is not cleared here, so a test that leaves unusual state there has to undo
// it.
class InstallTest : public TempHomeTest
{
protected:
    // This path is worked out while the fixture is constructed, before SetUp runs, so the home
    // folder must be settled by then.
    fs::path archives = home() / "archives";
    LogCapture log;

    void SetUp() override
    {
        // The base class prepares the home before anything below it is removed, and TearDown runs
        // in the reverse order. The VST3 folder is not made again; a test may rely on its absence.
        TempHomeTest::SetUp();
        for (const auto &d : {archives, vst3(), home() / "Packs", home() / "loose"})
            fs::remove_all(d);
    }
    void TearDown() override
    {
        for (const auto &d : {archives, vst3(), home() / "Packs", home() / "loose"})
            fs::remove_all(d);
        TempHomeTest::TearDown();
    }

    std::string zip(const std::string &name, const std::vector<ZipMember> &members)
    {
        make_zip(archives / name, members);
        return (archives / name).string();
    }

    // The text opens with the four bytes that start a ZIP member but has no directory at the end,
    // so it looks like an archive and fails when it is opened.
    std::string corrupt_zip(const std::string &name)
    {
        write_text(archives / name, "PK\x03\x04 this is not really an archive");
        return (archives / name).string();
    }

    // An earlier version of Tape Echo, installed.
    void install_old_tape_echo()
    {
        // The two members give an update something to remove. Clearing the log leaves later line
        // counts to the calling test alone. An ASSERT that fails in here returns from this helper,
        // not from the test that called it.
        const auto a = zip("old.zip", {{"Tape Echo.vst3/Contents/old.bin", "old bytes"}, {"Tape Echo.vst3/Contents/Info", "v1"}});
        ASSERT_TRUE(VSTManager::install_plugin(a, "Tape Echo"));
        log.clear();
    }

    // Looks at the direct entries of the VST3 folder for names that begin with ".kestrio-". The
    // iterator throws when the folder is missing, so call this where the folder is known to exist.
    bool no_leftovers() const
    {
        for (const auto &e : fs::directory_iterator(vst3())) {
            const auto n = e.path().filename().string();
            if (n.rfind(".kestrio-", 0) == 0)
                return false;
        }
        return true;
    }
};

TEST_F(InstallTest, HostileMemberNamesLandInsideTheExtractionDirectory)
{
    // Each name tries another way out: climbing, an absolute path, a drive letter, and a climb
    // hidden behind a folder. All four have to land below "into", the last one as a/deep.txt
    // because its ".." parts are dropped.
    const auto a = zip("hostile.zip", {{"../escaped.txt", "x"},
                                       {"/absolute.txt", "y"},
                                       {"C:/drive.txt", "z"},
                                       {"a/../../deep.txt", "w"}});
    const fs::path into = home() / "loose" / "into";
    fs::create_directories(into);
    platform::ZipArchive(a).extract_all(into);
    EXPECT_TRUE(fs::exists(into / "escaped.txt"));
    EXPECT_TRUE(fs::exists(into / "absolute.txt"));
    EXPECT_TRUE(fs::exists(into / "drive.txt"));
    EXPECT_TRUE(fs::exists(into / "a" / "deep.txt"));
    // "into" is the single entry expected in "loose". A member that climbed one level would be a
    // second one and raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(home() / "loose"), fs::directory_iterator()), 1) << "nothing beside it";
    // A link that leaves the folder refuses the archive; nothing is made where it points.
    fs::remove_all(into);
    fs::create_directories(into);
    try {
        // The third field marks the member as a link, and its content is then the target. Catching
        // the error by hand, where EXPECT_THROW would hide it, lets the test look at the problem
        // kind and at the member named in the text.
        platform::ZipArchive(zip("link.zip", {{"a.txt", "a"}, {"link", "/etc/passwd", true}})).extract_all(into);
        ADD_FAILURE() << "a link to /etc/passwd was accepted";
    } catch (const platform::ArchiveError &e) {
        EXPECT_EQ(e.problem(), platform::ArchiveError::Problem::Unsafe);
        EXPECT_NE(std::string(e.what()).find("'link'"), std::string::npos) << e.what();
    }
    // symlink_status asks about the link itself. Plain exists would follow it and answer for the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / "link")));
}

// A large archive is unpacked by several threads: every file as the archive holds it, the space
// it claimed all written off, and a damaged member still refuses the whole archive.
TEST_F(InstallTest, ALargeArchiveUnpackedByThreadsHoldsEveryFileAndADamagedMemberRefusesIt)
{
    // Twelve members of 1 MiB and one of 5 bytes put files of very different sizes side by side,
    // so that the work shared among the threads is uneven.
    std::vector<ZipMember> members;
    for (int i = 0; i < 12; ++i) {
        std::string content(1 << 20, '\0');
        // The part's number enters the starting value, so the parts hold different byte sequences,
        // and content written to the wrong file shows up in the comparison.
        unsigned x = 2166136261u + static_cast<unsigned>(i);
        for (auto &c : content) {
            x = x * 16777619u ^ 0x5bd1e995u;
            c = static_cast<char>(x >> 24);
        }
        members.push_back({"Big/part" + std::to_string(i) + ".bin", content});
    }
    members.push_back({"Big/small.txt", "small"});
    const auto a = zip("big.zip", members);
    const fs::path into = home() / "loose" / "into";
    fs::create_directories(into);
    {
        platform::SpaceClaim claim;
        platform::ZipArchive archive(a);
        archive.extract_all(into, &claim);
        // The members hold 12 * 1048576 + 5 = 12582917 bytes. The claim starts at disk_bytes,
        // which counts whole blocks, and shrinks by what is really written, so the exact
        // difference must remain: a byte taken off twice or not at all breaks the equality.
        unsigned long long content = 0;
        for (const auto &m : members)
            content += m.content.size();
        EXPECT_EQ(claim.outstanding(into), archive.disk_bytes() - content)
            << "each written byte left the claim once; what is left is the rounding to blocks it counted";
    }
    for (const auto &m : members)
        EXPECT_EQ(platform::read_file(into / m.name).bytes, m.content) << m.name;

    // A byte changed in the middle of the archive: a member's data no longer matches its check.
    std::string bytes = platform::read_file(a).bytes;
    // Exclusive or with a value other than zero changes the byte whatever it held. The damaged
    // copy goes under another name, and the target folder is emptied so that the files of the good
    // run are not in the way.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    write_text(archives / "damaged.zip", bytes);
    fs::remove_all(into);
    fs::create_directories(into);
    // The exception type alone would not tell damage from an unsafe member, so the problem is
    // compared as well: Damaged here, Unsafe for the link that leaves the folder.
    try {
        platform::ZipArchive(archives / "damaged.zip").extract_all(into);
        ADD_FAILURE() << "a damaged member was unpacked";
    } catch (const platform::ArchiveError &e) {
        EXPECT_EQ(e.problem(), platform::ArchiveError::Problem::Damaged) << e.what();
    }
}

TEST_F(InstallTest, NestedBundleInstallsUnderTheNameItsBinaryHas)
{
    // A host opens Contents/x86_64-linux/<folder name>.so: the folder keeps the name its binary has.
    const auto a = zip("te.zip", {{"Plugins/", ""},
                                  {"Plugins/Tape Echo 2.vst3/Contents/x86_64-linux/Tape Echo 2.so", elf_binary()},
                                  {"Plugins/readme.txt", "hi"}});
    // The item is "Tape Echo" and the bundle inside "Tape Echo 2.vst3", one folder down and beside
    // a text file. The item name picks the record, the bundle name picks the folder.
    ASSERT_TRUE(VSTManager::install_plugin(a, "Tape Echo"));
    const fs::path dest = vst3() / "Tape Echo 2.vst3";
    EXPECT_EQ(read_all(dest / "Contents" / "x86_64-linux" / "Tape Echo 2.so"), elf_binary());
    const auto lines = log.lines();
    // The lines follow the steps in order: a target guessed from the item's name, the bundle found
    // after unpacking, then the target changed to the bundle's own name. The count is asserted
    // first, since the lines are read by index.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[vst] 开始安装: Tape Echo");
    EXPECT_EQ(lines[1], "[vst] 目标路径: " + (vst3() / "Tape Echo.vst3").string());
    // The extraction directory is the program's own scratch folder, never inside a VST3 folder.
    const std::string found = "[vst] 找到 .vst3 目录: " + (platform::config_dir() / "staging").string() + "/";
    EXPECT_EQ(lines[2].rfind(found, 0), 0u) << lines[2];
    // Just the start and the end of this path are compared; the folder names between "staging" and
    // "extract" are left open.
    EXPECT_TRUE(lines[2].ends_with("/extract/Plugins/Tape Echo 2.vst3")) << lines[2];
    EXPECT_EQ(lines[3], "[vst] 目标路径改为: " + dest.string());
    EXPECT_EQ(lines[4], "[vst] 插件已安装: " + dest.string());
    EXPECT_TRUE(no_leftovers());
    EXPECT_FALSE(fs::exists(vst3() / "Tape Echo.vst3"));
    EXPECT_EQ(VSTManager::plugin_location("Tape Echo"), dest.string()) << "the record names the folder";
}

// An archive of several bundles (a suite) installs the one that is this item, wherever it sits, and
// leaves the others; when none of them or more than one could be it, nothing is installed.
TEST_F(InstallTest, AnArchiveOfSeveralBundlesInstallsTheOneNamedAfterTheItem)
{
    // The text added to each binary tells the three bundles apart, so the checks below show which
    // one was copied and not merely that a file of the right name exists.
    const std::string so = elf_binary();
    const auto suite = zip("suite.zip", {{"Suite/DragonflyHallReverb.vst3/Contents/x86_64-linux/DragonflyHallReverb.so", so + "hall"},
                                         {"Suite/DragonflyPlateReverb.vst3/Contents/x86_64-linux/DragonflyPlateReverb.so", so + "plate"},
                                         {"Suite/Extras/DragonflyRoomReverb.vst3/Contents/x86_64-linux/DragonflyRoomReverb.so", so + "room"}});
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(suite, "Dragonfly Plate Reverb")));
    // Case, spaces and the hyphen do not count in the match: "dragonfly room-reverb" finds
    // DragonflyRoomReverb.vst3, which also sits one folder deeper than the others.
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(suite, "dragonfly room-reverb")));
    // A bundle gives four entries: its folder, Contents, x86_64-linux and the binary. Two bundles
    // make 8, and the count must stay at 8 after the two refusals below.
    EXPECT_EQ(snapshot(vst3()).size(), 8u) << "two bundles, nothing else";
    EXPECT_EQ(read_all(vst3() / "DragonflyPlateReverb.vst3/Contents/x86_64-linux/DragonflyPlateReverb.so"), so + "plate");
    EXPECT_EQ(read_all(vst3() / "DragonflyRoomReverb.vst3/Contents/x86_64-linux/DragonflyRoomReverb.so"), so + "room");
    EXPECT_EQ(VSTManager::plugin_location("Dragonfly Plate Reverb"), (vst3() / "DragonflyPlateReverb.vst3").string());

    const auto none = changes::install_plugin(suite, "Dragonfly Spring");
    EXPECT_EQ(none.failure.kind, FailureKind::Refused);
    EXPECT_EQ(none.failure.text, "the archive holds several bundles ('Suite/DragonflyHallReverb.vst3', 'Suite/DragonflyPlateReverb.vst3', "
                                 "'Suite/Extras/DragonflyRoomReverb.vst3') and none of them is named 'Dragonfly Spring': nothing was installed");
    // "X.vst3" and "x.vst3" both match the item, and neither wins by its case or its place, so the
    // request is refused as ambiguous.
    const auto twins = zip("twins.zip", {{"A/X.vst3/Contents/x", "deep"}, {"B/x.vst3/Contents/y", "top"}});
    EXPECT_EQ(changes::install_plugin(twins, "X").failure.kind, FailureKind::Refused);
    EXPECT_EQ(snapshot(vst3()).size(), 8u);
    EXPECT_TRUE(no_leftovers());
}

// Names one file on a disk that folds case or Unicode forms (every Windows and macOS disk; vfat,
// exFAT, ext4 casefold on Linux): refused before anything is written, never one written over the
// other. This disk (the test's temporary folder) tells them apart, and both are written.
TEST_F(InstallTest, MembersThatOneDiskTakesForOneFileAreRefusedThere)
{
    // The same visible name in two encodings: é as the single character C3 A9, and as a plain e
    // followed by the combining accent CC 81. The bytes differ, so a byte comparison would see two
    // files.
    const std::string composed = "Presets/caf\xC3\xA9.vstpreset", decomposed = "Presets/cafe\xCC\x81.vstpreset";
    struct Case
    {
        const char *what;
        std::vector<std::string> paths;
        // The first flag makes names that differ in case equal, the second those that differ in
        // Unicode form. In the table each rule is tried with the other set the opposite way, so a
        // mix-up of the two would fail.
        platform::NameRules rules;
        std::string collision; // empty: none
    };
    // Folding applies to every part of a path, so Res/x and res/x collide through their folder.
    // The very same name twice is no collision here even with both rules on: the check concerns
    // different names that a disk would merge.
    const Case cases[] = {
        {"case, folded", {"Contents/a.bin", "Contents/A.bin"}, {true, false},
         "members 'Contents/a.bin' and 'Contents/A.bin' would be one file on this disk (it takes names that differ only in case for one)"},
        {"case, in a folder's name", {"Contents/Res/x", "Contents/res/x"}, {true, true},
         "members 'Contents/Res/x' and 'Contents/res/x' would be one file on this disk (it takes names that differ only in case for one)"},
        {"case, told apart", {"Contents/a.bin", "Contents/A.bin"}, {false, true}, ""},
        {"Unicode forms, folded", {composed, decomposed}, {false, true},
         "members '" + composed + "' and '" + decomposed + "' would be one file on this disk (it takes names that differ only in their Unicode form for one)"},
        {"Unicode forms, told apart", {composed, decomposed}, {true, false}, ""},
        {"one name twice", {"Contents/a.bin", "Contents/a.bin"}, {true, true}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::name_collision(c.paths, c.rules).value_or(""), c.collision);
    }
    // Windows and macOS disks fold both, always.
    EXPECT_EQ(platform::name_rules_of(home()).folds_case, platform::current_os() != Os::Other);

    // No rule is passed in here: the installer has to ask the disk itself. On a disk that tells
    // case apart, both files have to arrive with their own content.
    const auto a = zip("cases.zip", {{"Cases.vst3/Contents/a.bin", "lower"}, {"Cases.vst3/Contents/A.bin", "upper"}});
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(a, "Cases")));
    EXPECT_EQ(read_all(vst3() / "Cases.vst3/Contents/a.bin"), "lower");
    EXPECT_EQ(read_all(vst3() / "Cases.vst3/Contents/A.bin"), "upper");
}

TEST_F(InstallTest, UpdateReplacesTheOldBundleWhole)
{
    install_old_tape_echo();
    const auto a = zip("new.zip", {{"Tape Echo.vst3/Contents/new.bin", "new bytes"}});
    ASSERT_TRUE(VSTManager::install_plugin(a, "Tape Echo"));
    // old.bin and Info of the earlier version must be gone, so the new bundle takes the old one's
    // place and is not laid over it. The binary Tape Echo.so belongs to the expected tree although
    // the test does not list it as a member.
    EXPECT_EQ(snapshot(vst3() / "Tape Echo.vst3"),
              (std::map<std::string, std::string>{{"Contents", "<dir>"}, {"Contents/new.bin", "new bytes"},
                                                  {"Contents/x86_64-linux", "<dir>"},
                                                  {"Contents/x86_64-linux/Tape Echo.so", elf_binary()}}));
    EXPECT_TRUE(log.contains("[vst] 发现已存在安装，删除旧版本"));
    EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallTest, FailedUpdatesLeaveTheOlderBundleByteForByte)
{
    install_old_tape_echo();
    const auto before = snapshot(vst3() / "Tape Echo.vst3");
    struct Case
    {
        const char *what;
        std::string source;
        // nullptr stands for a failure that writes no line of its own, which leaves just the two
        // lines that open an install.
        const char *line_prefix;
    };
    // The bad sources differ in where they fail: an archive that cannot be opened, three that hold
    // no bundle folder, a ".ZIP" suffix in capitals, and a path with nothing there. A plain file
    // called X.vst3 does not count as a bundle.
    const std::vector<Case> cases = {
        {"corrupt archive", corrupt_zip("bad.zip"), "[vst] 安装失败: "},
        {"no bundle", zip("nobundle.zip", {{"docs/readme.txt", "x"}}), "[vst] 压缩包中未找到 .vst3 文件"},
        {"only a plain file named X.vst3", zip("file.zip", {{"X.vst3", "not a bundle"}}), "[vst] 压缩包中未找到 .vst3 文件"},
        {"empty archive", [&] { make_empty_zip(archives / "empty.zip"); return (archives / "empty.zip").string(); }(),
         "[vst] 压缩包中未找到 .vst3 文件"},
        {"upper-case suffix", zip("UP.ZIP", {{"Tape Echo.vst3/x", "x"}}), nullptr},
        {"missing source", (archives / "nothing-here").string(), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        EXPECT_FALSE(VSTManager::install_plugin(c.source, "Tape Echo"));
        EXPECT_EQ(snapshot(vst3() / "Tape Echo.vst3"), before);
        EXPECT_TRUE(no_leftovers());
        const auto lines = log.lines();
        if (c.line_prefix) {
            // The first two lines announce the start and the target path, so a failure with a
            // message has it at index 2.
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[2].rfind(c.line_prefix, 0), 0u) << lines[2];
        } else {
            EXPECT_EQ(lines.size(), 2u) << "no line of its own";
        }
        // The line about removing the old version must be absent: the old bundle is not touched
        // until the new one has been found and unpacked.
        EXPECT_FALSE(log.contains("[vst] 发现已存在安装，删除旧版本"));
    }
}

TEST_F(InstallTest, FoldersNamedLikeOldLeftoversAreTheUsersAndStayAsTheyAre)
{
    // "_temp" and "_old" beside a bundle are natural names for a user's own backups.
    write_text(vst3() / "Ghost.vst3_temp" / "Stale.vst3" / "Contents" / "bin", "stale");
    write_text(vst3() / "Tape Echo.vst3_old" / "Contents" / "old.bin", "my backup");
    EXPECT_FALSE(VSTManager::install_plugin(zip("nobundle.zip", {{"readme.txt", "x"}}), "Ghost"));
    EXPECT_FALSE(fs::exists(vst3() / "Ghost.vst3")) << "the stale bundle never reaches an install";
    // An install, an update and an uninstall run one after the other, since any of them could
    // sweep up old folders. The bundle inside is T.vst3, so the update and the removal have to
    // find it through the item and not by its folder name.
    ASSERT_TRUE(VSTManager::install_plugin(zip("te.zip", {{"T.vst3/Contents/new.bin", "v1"}}), "Tape Echo"));
    ASSERT_TRUE(VSTManager::install_plugin(zip("te2.zip", {{"T.vst3/Contents/new.bin", "v2"}}), "Tape Echo"));
    ASSERT_TRUE(VSTManager::uninstall_plugin("Tape Echo"));
    EXPECT_EQ(read_all(vst3() / "Ghost.vst3_temp" / "Stale.vst3" / "Contents" / "bin"), "stale");
    EXPECT_EQ(read_all(vst3() / "Tape Echo.vst3_old" / "Contents" / "old.bin"), "my backup");
    EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallTest, FailedUpdateLeavesTheOldBundleAndNoLeftovers)
{
    ASSERT_TRUE(VSTManager::install_plugin(zip("v1.zip", {{"Tape Echo.vst3/Contents/old.bin", "old bytes"}}), "Tape Echo"));
    EXPECT_FALSE(VSTManager::install_plugin(corrupt_zip("bad.zip"), "Tape Echo"));
    EXPECT_FALSE(VSTManager::install_plugin(zip("nob.zip", {{"readme.txt", "x"}}), "Tape Echo"));
    EXPECT_EQ(read_all(vst3() / "Tape Echo.vst3" / "Contents" / "old.bin"), "old bytes");
    EXPECT_TRUE(no_leftovers());
    // is_empty throws for a path that does not exist, so both folders must still be there with
    // nothing inside: no half-unpacked files and no journal entry for an action that has ended.
    EXPECT_TRUE(fs::is_empty(platform::config_dir() / "staging"));
    EXPECT_TRUE(fs::is_empty(platform::config_dir() / "journal"));
}

TEST_F(InstallTest, DirectorySourceIsCopiedWholeWithLinksAsLinks)
{
    const fs::path src = home() / "loose" / "Built Thing";
    write_text(src / "Contents" / "bin", "code");
    write_text(src / "Contents" / "x86_64-linux" / "Thing.so", elf_binary());
    // The mode, the link and the time are chosen so that a plain copy would lose them: group-read
    // without any right for others, a relative link, and a time 48 hours back. Each is compared on
    // the installed bundle below.
    fs::permissions(src / "Contents" / "bin", fs::perms::owner_all | fs::perms::group_read);
    fs::create_symlink("bin", src / "Contents" / "alias");
    const auto old_time = fs::last_write_time(src / "Contents" / "bin") - std::chrono::hours(48);
    fs::last_write_time(src / "Contents" / "bin", old_time);
    // The source folder has no .vst3 suffix and another name. The installed folder is then named
    // after the item: "Built Thing" arrives as Thing.vst3.
    ASSERT_TRUE(VSTManager::install_plugin(src.string(), "Thing"));
    const fs::path dest = vst3() / "Thing.vst3";
    EXPECT_EQ(read_all(dest / "Contents" / "bin"), "code");
    EXPECT_TRUE(fs::is_symlink(dest / "Contents" / "alias"));
    EXPECT_EQ(fs::read_symlink(dest / "Contents" / "alias"), "bin");
    EXPECT_EQ(fs::status(dest / "Contents" / "bin").permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(dest / "Contents" / "bin"), old_time);
    EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallTest, RejectedNamesTouchNothing)
{
    const auto a = zip("x.zip", {{"X.vst3/c", "x"}});
    // A name becomes part of a path, so an empty one, the dot names and names with a separator are
    // refused. There is one log line for each, not three: the refusal comes before the lines that
    // open an install.
    for (const char *name : {"", ".", "..", "../x", "a/b"}) {
        log.clear();
        EXPECT_FALSE(VSTManager::install_plugin(a, name)) << name;
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("[vst] 安装失败: ", 0), 0u);
    }
    EXPECT_FALSE(fs::exists(vst3())) << "not even the install directory";
    // The same name can be fine on one system and not on another. A colon is an ordinary character
    // here but has a meaning in Windows paths, as the backslash has, so the rules take the system
    // as an argument.
    EXPECT_TRUE(vst_names::is_valid_plugin_name("a:b", Os::Other));
    EXPECT_FALSE(vst_names::is_valid_plugin_name("a:b", Os::Windows));
    EXPECT_FALSE(vst_names::is_valid_plugin_name("a\\b", Os::Windows));
    EXPECT_TRUE(vst_names::stays_in_download_dir("..", Os::Other));
    EXPECT_FALSE(vst_names::stays_in_download_dir("a/b", Os::MacOS));
}

TEST_F(InstallTest, SpaceFreeBundleStaysBesideTheNewOne)
{
    // This folder has neither a record nor a version behind it, so it counts as the user's
    // although its name without the space is close to the item's.
    fs::create_directories(vst3() / "TapeEcho.vst3");
    ASSERT_TRUE(VSTManager::install_plugin(zip("te.zip", {{"Tape Echo.vst3/x", "x"}}), "Tape Echo"));
    EXPECT_TRUE(fs::exists(vst3() / "TapeEcho.vst3"));
    EXPECT_TRUE(fs::exists(vst3() / "Tape Echo.vst3"));
    // The user's twin, whatever the folder lists first, neither hides the program's bundle nor is
    // taken for it.
    EXPECT_EQ(VSTManager::plugin_location("Tape Echo"), (vst3() / "Tape Echo.vst3").string());
    // The location and the ownership are separate questions: the first finds a folder for the
    // name, the second says whether the program may replace or remove it. Both have to agree on
    // the bundle that was just installed.
    EXPECT_TRUE(InstallRecords().owns_bundle("Tape Echo", *VSTManager::plugin_location("Tape Echo")));
    ASSERT_TRUE(VSTManager::uninstall_plugin("Tape Echo"));
    EXPECT_FALSE(fs::exists(vst3() / "Tape Echo.vst3"));
    EXPECT_TRUE(fs::exists(vst3() / "TapeEcho.vst3")) << "the user's twin stays";
}

TEST_F(InstallTest, UninstallFindsTheSpaceFreeEntry)
{
    fs::create_directories(vst3() / "TapeEcho.vst3" / "Contents");
    // Installed by a release that kept only version records.
    AppConfig::set_plugin_version("Tape Echo", "1.0");
    log.clear();
    // With a version but no ownership record, the bundle under the name without spaces is still
    // taken as the item's and removed. The second call finds nothing, returns false and says so in
    // one line.
    ASSERT_TRUE(VSTManager::uninstall_plugin("Tape Echo"));
    EXPECT_FALSE(fs::exists(vst3() / "TapeEcho.vst3"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vst] 插件已卸载: " + (vst3() / "TapeEcho.vst3").string()});
    log.clear();
    EXPECT_FALSE(VSTManager::uninstall_plugin("Tape Echo"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vst] 插件未安装: Tape Echo"});
}

// An item known by its version alone owns only the bundle under its own name, and only while no
// record of it is there: a record that cannot be used never falls back on the version.
TEST_F(InstallTest, AVersionAloneNeverMakesAnotherBundleOurs)
{
    enum class RecordState { None, Unreadable, Refused };
    struct Case
    {
        const char *what;
        RecordState record;
        // Says whether a new Big.vst3 may replace the folder under the item's own name. It is true
        // in the one case without a record file; the two cases with an unusable record keep the
        // old folder.
        bool own_name_replaced; // an update of Big.vst3 replaces the bundle under the item's name
    };
    const Case cases[] = {{"a bundle of an earlier release", RecordState::None, true},
                          {"an unreadable record", RecordState::Unreadable, false},
                          {"a record naming somewhere else", RecordState::Refused, false}};
    const std::string so = elf_binary();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are emptied for each case, since a record or a bundle from the case before
        // would decide the next one. The version is then set again, so it is the one claim the
        // item starts with.
        fs::remove_all(vst3());
        fs::remove_all(ownership::records_dir());
        AppConfig::set_plugin_version("Big", "1.0.0");
        write_text(vst3() / "BigPro.vst3/Contents/x86_64-linux/BigPro.so", so + "the user's own");
        write_text(vst3() / "Big.vst3/Contents/x86_64-linux/Big.so", so + "one");
        if (c.record == RecordState::Unreadable)
            write_text(ownership::record_file(ownership::Kind::Plugin, "Big"), "{ not json");
        if (c.record == RecordState::Refused) {
            // This record can be read but names a bundle in the Music folder, outside the VST3
            // folder. Its file name, BigPro.vst3, is that of the user's bundle, so a check of the
            // last part alone would be fooled.
            ownership::Record elsewhere;
            elsewhere.name = "Big";
            elsewhere.target = (home() / "Music" / "BigPro.vst3").string();
            write_text(ownership::record_file(ownership::Kind::Plugin, "Big"), platform::dump_pretty(ownership::to_json(elsewhere)));
        }
        const auto users = snapshot(vst3() / "BigPro.vst3");

        // The update's archive holds another folder name: the user's folder of that name stays.
        const auto pro = changes::install_plugin(zip("pro.zip", {{"BigPro.vst3/Contents/x86_64-linux/BigPro.so", so + "2"}}), "Big");
        EXPECT_FALSE(pro);
        EXPECT_EQ(pro.failure.kind, FailureKind::Refused) << pro.failure.text;
        EXPECT_EQ(snapshot(vst3() / "BigPro.vst3"), users);
        EXPECT_FALSE(InstallRecords().owns_bundle("Big", (vst3() / "BigPro.vst3").string()));

        const auto same = changes::install_plugin(zip("big.zip", {{"Big.vst3/Contents/x86_64-linux/Big.so", so + "2"}}), "Big");
        EXPECT_EQ(bool(same), c.own_name_replaced) << same.failure.text;
        // The binary tells which version is on the disk: it ends in "2" after a replacement and in
        // "one" when the update was refused.
        EXPECT_EQ(read_all(vst3() / "Big.vst3/Contents/x86_64-linux/Big.so"), so + (c.own_name_replaced ? "2" : "one"));
        if (!c.own_name_replaced) {
            // Where an update is refused, removal has to be refused as well, or an unusable record
            // would still let the program delete the folder.
            EXPECT_FALSE(changes::uninstall_plugin("Big"));
            EXPECT_TRUE(fs::exists(vst3() / "Big.vst3/Contents/x86_64-linux/Big.so"));
        }
        EXPECT_EQ(snapshot(vst3() / "BigPro.vst3"), users);
    }
}

// A record put back from a backup names the folder the item had then: a folder the user put at
// that place since is not ours, and is neither removed nor taken for the item.
TEST_F(InstallTest, AnOldRecordPutBackDoesNotMakeTheUsersFolderOurs)
{
    const std::string so = elf_binary();
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(zip("v1.zip", {{"OldName.vst3/Contents/x86_64-linux/OldName.so", so + "1"}}), "Big")));
    ASSERT_TRUE(fs::exists(vst3() / "OldName.vst3"));
    // The record of the first version names OldName.vst3. The second version comes as Big.vst3,
    // and the update removes the old folder, so the text kept here is out of date from then on.
    const std::string v1_record = read_all(ownership::record_file(ownership::Kind::Plugin, "Big"));
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(zip("v2.zip", {{"Big.vst3/Contents/x86_64-linux/Big.so", so + "2"}}), "Big")));
    ASSERT_FALSE(fs::exists(vst3() / "OldName.vst3"));

    write_text(vst3() / "OldName.vst3/Contents/x86_64-linux/OldName.so", so + "the user's own");
    const auto users = snapshot(vst3() / "OldName.vst3");
    write_text(ownership::record_file(ownership::Kind::Plugin, "Big"), v1_record);

    EXPECT_FALSE(InstallRecords().owns_bundle("Big", (vst3() / "OldName.vst3").string()));
    // An empty answer passes as well as another folder: what matters is that the user's folder is
    // not given as the item's place.
    EXPECT_NE(VSTManager::plugin_location("Big"), (vst3() / "OldName.vst3").string());
    const auto removed = changes::uninstall_plugin("Big");
    EXPECT_FALSE(removed);
    // The path in the record exists and has the right name, yet it is turned down because of what
    // it holds now. The name of a folder is not enough to prove ownership.
    EXPECT_NE(removed.failure.text.find("now holds another folder"), std::string::npos) << removed.failure.text;
    EXPECT_EQ(snapshot(vst3() / "OldName.vst3"), users);
    // The newer bundle stays too. The old record does not name it, and the failed removal must not
    // move on to it.
    EXPECT_TRUE(fs::exists(vst3() / "Big.vst3"));
}

TEST_F(InstallTest, UnwritableInstallDirectoryEndsWithoutAPrompt)
{
    // The record makes Held the program's own bundle. Without it the uninstall would stop at the
    // question of ownership and never reach the missing write permission.
    fs::create_directories(vst3() / "Held.vst3");
    ownership::Record held;
    held.name = "Held";
    held.target = (vst3() / "Held.vst3").string();
    ASSERT_TRUE(ownership::write(held).ok);
    // The check may run as another user, who has to be able to read the record and write to the
    // program's folder. The VST3 folder is meant to be the one obstacle.
    for (const auto &p : {platform::config_dir(), ownership::records_dir(), ownership::record_file(ownership::Kind::Plugin, "Held")})
        fs::permissions(p, fs::perms::all, fs::perm_options::add);
    // Others may list and enter the folder but not write to it, so the program can see Held.vst3
    // and yet change nothing there.
    fs::permissions(vst3(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                | fs::perms::others_read | fs::perms::others_exec);
    const auto a = zip("x.zip", {{"X.vst3/c", "x"}});
    fs::permissions(archives, fs::perms::all, fs::perm_options::add);
    fs::permissions(archives / "x.zip", fs::perms::all, fs::perm_options::add);
    // Everything is folded into one bool because the check may run in a child process, where a
    // failed EXPECT would not reach this one. The log capture is made inside for the same reason.
    const bool ok = as_unprivileged_user([&] {
        LogCapture child_log;
        return !VSTManager::install_plugin(a, "X") && child_log.contains("[vst] 未获得 VST3 目录写权限，安装失败")
               && !VSTManager::uninstall_plugin("Held") && child_log.contains("[vst] 未获得 VST3 目录写权限，卸载失败");
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(fs::exists(vst3() / "Held.vst3"));
}

class DataInstallTest : public InstallTest
{
};

TEST_F(DataInstallTest, SingleTopLevelDirectoryGivesOnlyItsContents)
{
    // Both members lie below "Factory", so that folder is a wrapper and is left out:
    // Factory/Bank/b.preset arrives as Strings/Bank/b.preset.
    const auto a = zip("f.zip", {{"Factory/a.preset", "A"}, {"Factory/Bank/b.preset", "B"}});
    ASSERT_TRUE(VSTManager::install_data(a, "Factory", "~/Packs/Strings"));
    EXPECT_EQ(snapshot(home() / "Packs" / "Strings"),
              (std::map<std::string, std::string>{{"a.preset", "A"}, {"Bank", "<dir>"}, {"Bank/b.preset", "B"}}));
    // The second snapshot starts one level higher, where a leftover beside the target would show.
    EXPECT_EQ(snapshot(home() / "Packs"), (std::map<std::string, std::string>{{"Strings", "<dir>"}, {"Strings/a.preset", "A"},
                                                                           {"Strings/Bank", "<dir>"}, {"Strings/Bank/b.preset", "B"}}))
        << "nothing else beside it";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vst] data 已安装: " + (home() / "Packs" / "Strings").string()});
}

TEST_F(DataInstallTest, OtherShapesKeepTheirTopLevel)
{
    // A wrapper is removed when the top level is one folder. Two files stay as they are, and so
    // does a single file. An empty pack is a success with an empty folder, while an empty plug-in
    // archive is a failure.
    ASSERT_TRUE(VSTManager::install_data(zip("two.zip", {{"a.preset", "A"}, {"b.preset", "B"}}), "P", "~/Packs/Two"));
    EXPECT_EQ(snapshot(home() / "Packs" / "Two"), (std::map<std::string, std::string>{{"a.preset", "A"}, {"b.preset", "B"}}));
    ASSERT_TRUE(VSTManager::install_data(zip("one.zip", {{"only.preset", "O"}}), "P", "~/Packs/One"));
    EXPECT_EQ(snapshot(home() / "Packs" / "One"), (std::map<std::string, std::string>{{"only.preset", "O"}}));
    make_empty_zip(archives / "empty.zip");
    ASSERT_TRUE(VSTManager::install_data((archives / "empty.zip").string(), "P", "~/Packs/Empty"));
    EXPECT_TRUE(fs::is_directory(home() / "Packs" / "Empty"));
    EXPECT_TRUE(fs::is_empty(home() / "Packs" / "Empty"));
}

TEST_F(DataInstallTest, TrailingSeparatorAndUnsetVariables)
{
    ASSERT_TRUE(VSTManager::install_data(zip("p.zip", {{"x.preset", "X"}}), "P", "~/Packs/Slash/"));
    EXPECT_EQ(snapshot(home() / "Packs" / "Slash"), (std::map<std::string, std::string>{{"x.preset", "X"}}));
    // The slash does not change where the files go, but the log repeats the path as it was given,
    // slash included.
    EXPECT_EQ(log.lines().back(), "[vst] data 已安装: " + (home() / "Packs" / "Slash").string() + "/");

    ::unsetenv("KESTRIO_NOT_SET");
    // A variable that is not set stays in the path as text, so a folder named "$KESTRIO_NOT_SET"
    // is made below Packs. At the start of a path the same text is refused, as the result is not a
    // full path.
    ASSERT_TRUE(VSTManager::install_data(zip("q.zip", {{"y.preset", "Y"}}), "Q", "~/Packs/$KESTRIO_NOT_SET/q"));
    EXPECT_TRUE(fs::exists(home() / "Packs" / "$KESTRIO_NOT_SET" / "q" / "y.preset"));
}

TEST_F(DataInstallTest, PlainFileOfTheUsersAtTheTargetIsRefusedAndKept)
{
    write_text(home() / "Packs" / "Target", "a file");
    EXPECT_FALSE(VSTManager::install_data(zip("p.zip", {{"x.preset", "X"}}), "P", "~/Packs/Target"));
    EXPECT_EQ(read_all(home() / "Packs" / "Target"), "a file");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find((home() / "Packs" / "Target").string()), std::string::npos) << "says what is in the way";
}

TEST_F(DataInstallTest, FailedUpdateLeavesTheOldDataByteForByte)
{
    ASSERT_TRUE(VSTManager::install_data(zip("v1.zip", {{"Bank/a.preset", "v1"}}), "P", "~/Packs/Keep"));
    const auto before = snapshot(home() / "Packs" / "Keep");
    log.clear();
    // The source fails in two ways, first an archive that cannot be read and then a path that does
    // not exist. Either way the installed pack must not change, and the staging folder is left
    // empty.
    EXPECT_FALSE(VSTManager::install_data(corrupt_zip("bad.zip"), "P", "~/Packs/Keep"));
    EXPECT_EQ(snapshot(home() / "Packs" / "Keep"), before);
    EXPECT_TRUE(fs::is_empty(platform::config_dir() / "staging"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[vst] data 安装失败: ", 0), 0u);
    EXPECT_FALSE(VSTManager::install_data((archives / "missing.bin").string(), "P", "~/Packs/Keep"));
    EXPECT_EQ(snapshot(home() / "Packs" / "Keep"), before);
}

TEST_F(DataInstallTest, ProtectedTargetsAreRefusedAndUntouched)
{
    write_text(home() / "precious.txt", "mine");
    const auto a = zip("p.zip", {{"x.preset", "X"}});
    // The list reaches the home folder, its parent, the root and the program's own folder by
    // several spellings. "/tmp/.." is the root again, so comparing the text of a path would not be
    // enough. Install and uninstall each answer with one line.
    for (const char *path : {"~", "~/", "/", "$HOME", "~/..", "~/.kestrio-studio", "/tmp/.."}) {
        SCOPED_TRACE(path);
        log.clear();
        EXPECT_FALSE(VSTManager::install_data(a, "P", path));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("[vst] data 安装失败: ", 0), 0u);
        log.clear();
        EXPECT_FALSE(VSTManager::uninstall_data("P", path));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("[vst] data 卸载失败: ", 0), 0u);
    }
    EXPECT_EQ(read_all(home() / "precious.txt"), "mine");
    // The fixture clears only its own folders, so this file has to be removed here or later tests
    // in the same home would find it.
    fs::remove(home() / "precious.txt");
}

TEST_F(DataInstallTest, LinkToADirectoryIsNeitherReplacedNorRemoved)
{
    fs::create_directories(home() / "loose" / "real");
    fs::create_directories(home() / "Packs");
    // Writing to this target would write into the user's real folder, and removing it could empty
    // that folder. The link is therefore left alone by both calls, each with a failure line.
    fs::create_directory_symlink(home() / "loose" / "real", home() / "Packs" / "Linked");
    EXPECT_FALSE(VSTManager::install_data(zip("p.zip", {{"x.preset", "X"}}), "P", "~/Packs/Linked"));
    EXPECT_FALSE(VSTManager::uninstall_data("P", "~/Packs/Linked"));
    EXPECT_TRUE(fs::is_symlink(home() / "Packs" / "Linked"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[vst] data 安装失败: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("[vst] data 卸载失败: ", 0), 0u);
}

TEST_F(DataInstallTest, EmptyPathsAndMissingTargets)
{
    // Three refusals give three lines with different words: an install without a path fails, an
    // uninstall without a path says the path is empty, and an uninstall of a missing folder says
    // it is not installed.
    EXPECT_FALSE(VSTManager::install_data(zip("p.zip", {{"x", "x"}}), "P", ""));
    EXPECT_FALSE(VSTManager::uninstall_data("Strings", ""));
    EXPECT_FALSE(VSTManager::uninstall_data("Strings", "~/Packs/Nope"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("[vst] data 安装失败: ", 0), 0u);
    EXPECT_EQ(lines[1], "[vst] data 安装路径为空: Strings");
    EXPECT_EQ(lines[2], "[vst] data 未安装: " + (home() / "Packs" / "Nope").string());

    ASSERT_TRUE(VSTManager::install_data(zip("q.zip", {{"x", "x"}}), "P", "~/Packs/Here"));
    log.clear();
    EXPECT_TRUE(VSTManager::uninstall_data("P", "~/Packs/Here"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vst] data 已卸载: " + (home() / "Packs" / "Here").string()});
    EXPECT_FALSE(fs::exists(home() / "Packs" / "Here"));
}

TEST_F(DataInstallTest, DanglingLinkAtTheTargetIsNoInstalledPack)
{
    fs::create_directories(home() / "Packs");
    // The target of this link does not exist. The result is "not installed", where a link to a
    // real folder gives a failure, and in both cases the link itself remains.
    fs::create_directory_symlink(home() / "Packs" / "nowhere", home() / "Packs" / "Dangling");
    EXPECT_FALSE(VSTManager::uninstall_data("P", "~/Packs/Dangling"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vst] data 未安装: " + (home() / "Packs" / "Dangling").string()});
    EXPECT_TRUE(fs::is_symlink(home() / "Packs" / "Dangling")) << "the link stays";
}

TEST_F(DataInstallTest, NestedTargetsInstalledTogetherBothEndInPlace)
{
    const auto outer = zip("outer.zip", {{"o.preset", std::string(200000, 'o')}});
    const auto inner = zip("inner.zip", {{"i.preset", "i"}});
    // Both threads add to the counter, so it has to be atomic. The two targets overlap, one lying
    // inside the other, and whichever thread comes first, both installs have to succeed.
    std::atomic<int> ok{0};
    std::thread a([&] { ok += VSTManager::install_data(outer, "O", "~/Packs/Nest") ? 1 : 0; });
    std::thread b([&] { ok += VSTManager::install_data(inner, "I", "~/Packs/Nest/Inner") ? 1 : 0; });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 2);
    EXPECT_TRUE(fs::exists(home() / "Packs" / "Nest"));
}

// The user's own files, in the places that hostile install paths aim at.
class HostileTargetTest : public InstallTest
{
protected:
    void SetUp() override
    {
        // The base SetUp deletes the VST3 and Packs folders, so it has to run before the user's
        // files are written into them. Called afterwards, it would delete part of what the test
        // wants to protect.
        InstallTest::SetUp();
        for (const auto &d : {home() / "Documents", home() / ".ssh", home() / "Packs"})
            fs::remove_all(d);
        write_text(home() / "Documents" / "letter.txt", "dear");
        write_text(home() / "Documents" / "Presets" / "mine.preset", "my sound");
        write_text(home() / ".ssh" / "id_ed25519", "secret");
        write_text(vst3() / "Other Vendor.vst3" / "Contents" / "bin", "theirs");
        write_text(vst3() / "Tape Echo.vst3_old" / "Contents" / "bin", "backup");
        write_text(home() / "Packs" / "Strings_old" / "a.preset", "backup");
        write_text(platform::path_from_text(VSTManager::DOWNLOAD_DIR()) / "keep.txt", "mine");
    }
    void TearDown() override
    {
        for (const auto &d : {home() / "Documents", home() / ".ssh"})
            fs::remove_all(d);
        InstallTest::TearDown();
    }
    // Everything of the user's: the home folder without the program's own state.
    std::map<std::string, std::string> users_files() const
    {
        auto all = snapshot(home());
        // Entries below .kestrio-studio change with every action and are dropped, apart from
        // downloads/keep.txt, which stands for a file the user put there. The archives folder is
        // dropped because the test writes to it itself.
        std::erase_if(all, [](const auto &kv) {
            return (kv.first.rfind(".kestrio-studio", 0) == 0 && kv.first.rfind(".kestrio-studio/downloads/keep.txt", 0) != 0)
                   || kv.first.rfind("archives", 0) == 0;
        });
        return all;
    }
};

TEST_F(HostileTargetTest, HostilePathsAndNamesLeaveEveryFileOfTheUsersByteForByte)
{
    const auto before = users_files();
    const auto a = zip("p.zip", {{"Kestrio Presets/x.preset", "X"}});
    using namespace std::string_literals;
    // The s suffix makes a std::string of the full length. A plain literal would end at the zero
    // byte, and "~/Documents\0/Kestrio Presets" would be tried as "~/Documents", which is a
    // different case of the list.
    const std::vector<std::string> paths = {
        "~/Documents\0/Kestrio Presets"s, "~/.vst3\0/../x"s, "~/Documents/Pre\nsets", "Presets", "Documents/Presets",
        "~/Packs/../Documents", "~/Packs/..", "~", "~/.vst3", "~/.vst3/Inner", "~/.vst3/Other Vendor.vst3",
        "~/.kestrio-studio/downloads", "~/.kestrio-studio/downloads/x", "~/Documents", "~/Documents/Presets", "~/.ssh"};
    for (const auto &path : paths) {
        SCOPED_TRACE(path);
        log.clear();
        EXPECT_FALSE(VSTManager::install_data(a, "P", path));
        EXPECT_FALSE(VSTManager::is_data_installed("P", path));
        EXPECT_FALSE(VSTManager::uninstall_data("P", path));
        const auto lines = log.lines();
        // Three calls give two lines, since the question whether a pack is installed writes
        // nothing. The uninstall may end as a failure or as "not installed", depending on the
        // path.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("[vst] data 安装失败: ", 0), 0u) << lines[0];
        EXPECT_TRUE(lines[1].rfind("[vst] data 卸载失败: ", 0) == 0 || lines[1].rfind("[vst] data 未安装: ", 0) == 0) << lines[1];
        EXPECT_EQ(users_files(), before);
    }
    // A plug-in or pack name with a control character is refused as the manifest is read.
    EXPECT_TRUE(vst_names::name_problem("Re\0verb"s, Os::Other).has_value());
    // Here a value means that there is a problem with the name. The tab is refused and Chinese
    // text is fine, so the rule is about control characters and not about everything outside
    // ASCII.
    EXPECT_TRUE(vst_names::name_problem("Re\tverb", Os::Windows).has_value());
    EXPECT_FALSE(vst_names::name_problem("混响 Pro", Os::MacOS).has_value());
}

struct PathCase
{
    Os os;
    const char *raw;
    const char *expanded;
    bool usable;
};

TEST(InstallPaths, OnlyFullPathsThatStayInTheirFolderAreUsable)
{
    // ".." is refused as a whole path part, while "a..b" is an ordinary name. A backslash
    // separates on Windows only, so "a\..\b" is one odd name elsewhere. "C:Presets" depends on the
    // drive's current folder and "\Presets" on the current drive, so neither is a full path.
    for (const PathCase c : {PathCase{Os::Other, "~/Packs/Strings", "/home/u/Packs/Strings", true},
                             PathCase{Os::MacOS, "/Library/Presets/", "/Library/Presets/", true},
                             PathCase{Os::Other, "Packs/Strings", "Packs/Strings", false},
                             PathCase{Os::Other, "$NOT_SET/x", "$NOT_SET/x", false},
                             PathCase{Os::Other, "~/a/../b", "/home/u/a/../b", false},
                             PathCase{Os::Other, "~/a/..", "/home/u/a/..", false},
                             PathCase{Os::Other, "~/a..b/c", "/home/u/a..b/c", true},
                             PathCase{Os::Other, "~/a\\..\\b", "/home/u/a\\..\\b", true},
                             PathCase{Os::Windows, "%APPDATA%\\Kestrio", "C:\\Users\\u\\AppData\\Kestrio", true},
                             PathCase{Os::Windows, "D:/Presets", "D:/Presets", true},
                             PathCase{Os::Windows, "\\\\server\\share\\p", "\\\\server\\share\\p", true},
                             PathCase{Os::Windows, "C:Presets", "C:Presets", false},
                             PathCase{Os::Windows, "\\Presets", "\\Presets", false},
                             PathCase{Os::Windows, "C:\\a\\..\\b", "C:\\a\\..\\b", false},
                             PathCase{Os::Windows, "~/x\x01", "C:/Users/u/x\x01", false},
                             PathCase{Os::Other, "", "", false}}) {
        SCOPED_TRACE(c.raw);
        // The function returns the problem, if there is one, so a usable path is one with no
        // value.
        EXPECT_EQ(!vst_paths::install_path_problem(c.os, c.raw, c.expanded).has_value(), c.usable);
    }
}

TEST_F(InstallTest, UpdateAndUninstallTouchOnlyThePacksOwnFiles)
{
    const fs::path target = home() / "Packs" / "Strings";
    ASSERT_TRUE(VSTManager::install_data(zip("v1.zip", {{"S/a.preset", "a1"}, {"S/Bank/b.preset", "b1"}}), "Strings", "~/Packs/Strings"));
    // The user saves presets of their own into the pack's folders.
    write_text(target / "Bank" / "mine.preset", "my sound");
    write_text(target / "Mine" / "other.preset", "mine too");
    // What is kept here is the number of hard links to the file. The same number after the update
    // shows that no second link to the user's file was left anywhere.
    const auto mine_inode = fs::hard_link_count(target / "Bank" / "mine.preset");

    // The second version changes a.preset, drops Bank/b.preset and adds Bank/c.preset. The three
    // changes are told apart from the user's files by the record of what the first version put
    // there.
    ASSERT_TRUE(VSTManager::install_data(zip("v2.zip", {{"S/a.preset", "a2"}, {"S/Bank/c.preset", "c2"}}), "Strings", "~/Packs/Strings"));
    EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{{"a.preset", "a2"},
                                                                     {"Bank", "<dir>"},
                                                                     {"Bank/c.preset", "c2"},
                                                                     {"Bank/mine.preset", "my sound"},
                                                                     {"Mine", "<dir>"},
                                                                     {"Mine/other.preset", "mine too"}}))
        << "the old version's own b.preset went; the user's files stayed";
    EXPECT_EQ(fs::hard_link_count(target / "Bank" / "mine.preset"), mine_inode);

    // A new version that would overwrite a file of the user's is refused, and changes nothing.
    write_text(target / "Bank" / "d.preset", "user's d");
    const auto before = snapshot(target);
    // d.preset is part of the new version but was written by the user. The refusal has to come
    // before any file is changed, or the old pack would already be partly gone when the clash is
    // found.
    EXPECT_FALSE(VSTManager::install_data(zip("v3.zip", {{"S/Bank/d.preset", "pack's d"}}), "Strings", "~/Packs/Strings"));
    EXPECT_EQ(snapshot(target), before);
    EXPECT_NE(log.lines().back().find((target / "Bank" / "d.preset").string()), std::string::npos) << log.lines().back();

    log.clear();
    ASSERT_TRUE(VSTManager::uninstall_data("Strings", "~/Packs/Strings"));
    // a.preset and c.preset go, being the pack's. Three files are left, d.preset, mine.preset and
    // other.preset, which is the 3 in the log line, and the folders that hold them stay with them.
    EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{{"Bank", "<dir>"},
                                                                     {"Bank/d.preset", "user's d"},
                                                                     {"Bank/mine.preset", "my sound"},
                                                                     {"Mine", "<dir>"},
                                                                     {"Mine/other.preset", "mine too"}}));
    // The version the update replaced was kept; it goes with the pack.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vst] data 已卸载: " + target.string(),
                                                     "[vst] data 保留了 3 个不是由安装放入的文件: " + target.string(),
                                                     "[vst] 已删除保留的旧版本: Strings"}));
    EXPECT_FALSE(VSTManager::is_data_installed("Strings", "~/Packs/Strings"));

    // Without the user's files, nothing of the pack is left, its folder included.
    ASSERT_TRUE(VSTManager::install_data(zip("v4.zip", {{"S/z.preset", "z"}}), "Fresh", "~/Packs/Fresh"));
    // With nothing of the user's inside, the target folder goes as well; in the case above it had
    // to stay.
    ASSERT_TRUE(VSTManager::uninstall_data("Fresh", "~/Packs/Fresh"));
    EXPECT_FALSE(fs::exists(home() / "Packs" / "Fresh"));
}

TEST_F(InstallTest, UninstallNeverLeavesThePacksFolderThroughARecordOrALink)
{
    const fs::path target = home() / "Packs" / "Strings";
    ASSERT_TRUE(VSTManager::install_data(zip("v1.zip", {{"S/a.preset", "a"}, {"S/Bank/b.preset", "b"}}), "Strings", "~/Packs/Strings"));
    // The user's own folder, reached from the pack through a link that replaced one of its folders.
    write_text(home() / "loose" / "b.preset", "the user's b");
    fs::remove_all(target / "Bank");
    // The record lists Bank/b.preset, and through the link that path now reaches the user's own
    // b.preset. Deleting by path alone would remove a file outside the pack.
    fs::create_directory_symlink(home() / "loose", target / "Bank");
    // A record edited by hand to name files outside the pack.
    write_text(home() / "Packs" / "outside.txt", "outside");
    auto record = *ownership::read(ownership::Kind::Data, "Strings");
    // The two added entries reach the same outside file, once by climbing and once by its full
    // path.
    record.files.push_back("../outside.txt");
    record.files.push_back((home() / "Packs" / "outside.txt").string());
    // The record is saved in the regular way and the uninstall below succeeds. The record is thus
    // accepted, and it is the single entries leading outside that have to be passed over.
    ASSERT_TRUE(ownership::write(record).ok);

    ASSERT_TRUE(VSTManager::uninstall_data("Strings", "~/Packs/Strings"));
    EXPECT_FALSE(fs::exists(target / "a.preset"));
    EXPECT_EQ(read_all(home() / "loose" / "b.preset"), "the user's b");
    EXPECT_EQ(read_all(home() / "Packs" / "outside.txt"), "outside");
}

TEST_F(InstallTest, NestedPacksKeepEachOthersFiles)
{
    // "Inner/" in the outer archive is an empty folder at the very place where the other pack is
    // installed. It also gives the archive two top-level entries, so no wrapper folder is taken
    // off.
    const auto outer = zip("outer.zip", {{"o.preset", "o"}, {"Inner/", ""}});
    const auto inner = zip("inner.zip", {{"i.preset", "i"}});
    // Inner first, then outer around it; and the other way round.
    for (const bool inner_first : {true, false}) {
        SCOPED_TRACE(inner_first);
        fs::remove_all(home() / "Packs");
        if (inner_first) {
            ASSERT_TRUE(VSTManager::install_data(inner, "Inner", "~/Packs/Nest/Inner"));
        }
        // When the inner pack came first, the target already exists and holds files the outer pack
        // did not bring. They belong to another pack and must not stand in the way.
        ASSERT_TRUE(VSTManager::install_data(outer, "Outer", "~/Packs/Nest"));
        if (!inner_first) {
            ASSERT_TRUE(VSTManager::install_data(inner, "Inner", "~/Packs/Nest/Inner"));
        }
        // Updating the outer pack keeps the inner one.
        ASSERT_TRUE(VSTManager::install_data(outer, "Outer", "~/Packs/Nest"));
        EXPECT_EQ(read_all(home() / "Packs" / "Nest" / "Inner" / "i.preset"), "i");
        // The outer pack's own archive contains the folder Inner, yet its removal must leave that
        // folder, since another pack's file is in it. The inner pack stays installed and can still
        // be removed by itself.
        ASSERT_TRUE(VSTManager::uninstall_data("Outer", "~/Packs/Nest"));
        EXPECT_FALSE(fs::exists(home() / "Packs" / "Nest" / "o.preset"));
        EXPECT_EQ(read_all(home() / "Packs" / "Nest" / "Inner" / "i.preset"), "i");
        EXPECT_TRUE(VSTManager::is_data_installed("Inner", "~/Packs/Nest/Inner"));
        ASSERT_TRUE(VSTManager::uninstall_data("Inner", "~/Packs/Nest/Inner"));
        EXPECT_FALSE(fs::exists(home() / "Packs" / "Nest" / "Inner" / "i.preset"));
    }
}

TEST_F(InstallTest, BundleFromElsewhereIsNeitherReplacedNorRemoved)
{
    write_text(vst3() / "Reverb.vst3" / "Contents" / "bin", "from another installer");
    // A bundle with the right name but no record and no version is not the program's, so an
    // install under that name must not write over it.
    EXPECT_FALSE(VSTManager::install_plugin(zip("r.zip", {{"Reverb.vst3/Contents/bin", "ours"}}), "Reverb"));
    EXPECT_NE(log.lines().back().find((vst3() / "Reverb.vst3").string()), std::string::npos) << "says what is in the way";
    log.clear();
    EXPECT_FALSE(VSTManager::uninstall_plugin("Reverb"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[vst] 卸载失败: ", 0), 0u);
    EXPECT_EQ(read_all(vst3() / "Reverb.vst3" / "Contents" / "bin"), "from another installer");
    EXPECT_TRUE(no_leftovers());

    // Once the user has moved it away, the program's own bundle is installed, updated and removed.
    fs::remove_all(vst3() / "Reverb.vst3");
    ASSERT_TRUE(VSTManager::install_plugin(zip("r1.zip", {{"Reverb.vst3/Contents/bin", "v1"}}), "Reverb"));
    ASSERT_TRUE(VSTManager::install_plugin(zip("r2.zip", {{"Reverb.vst3/Contents/bin", "v2"}}), "Reverb"));
    EXPECT_EQ(read_all(vst3() / "Reverb.vst3" / "Contents" / "bin"), "v2");
    ASSERT_TRUE(VSTManager::uninstall_plugin("Reverb"));
    // The record goes with the bundle. If it stayed, a folder that someone else later puts at this
    // place could be taken for the item's.
    EXPECT_FALSE(fs::exists(ownership::record_file(ownership::Kind::Plugin, "Reverb")));
}

namespace {

// The CRC-32 that ZIP files use, worked out bit by bit. The term 0u - (crc & 1u) is all ones when
// the lowest bit is set and zero otherwise, so the polynomial is mixed in only for a set bit.
// Empty data gives 0.
std::uint32_t crc32_of(const std::string &data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// ZIP stores numbers with the low byte first, so 0x0102 is written as 02 01. put32 writes the low
// half before the high half; 0x04034b50 becomes 50 4b 03 04, the "PK" mark that opens a member.
void put16(std::string &out, unsigned v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>((v >> 8) & 0xFF); }
void put32(std::string &out, std::uint32_t v) { put16(out, v & 0xFFFF), put16(out, v >> 16); }

// One stored member written the way streaming tools write it: sizes and CRC left zero in the local
// header and given in a data descriptor after the data (general-purpose flag bit 3).
std::string archive_with_data_descriptor(const std::string &name, const std::string &data)
{
    const std::uint32_t crc = crc32_of(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    std::string z;
    // The 8 after the version is bit 3 of the flags, which announces the descriptor, and the 0
    // that follows is the method for stored data. Nothing is compressed, so both sizes are the
    // same number later on.
    put32(z, 0x04034b50), put16(z, 20), put16(z, 8), put16(z, 0), put16(z, 0), put16(z, 0);
    put32(z, 0), put32(z, 0), put32(z, 0), put16(z, static_cast<unsigned>(name.size())), put16(z, 0);
    z += name + data;
    put32(z, 0x08074b50), put32(z, crc), put32(z, size), put32(z, size);
    // The offset of the central directory is taken at this point, after the data and its
    // descriptor. The end record needs it, and a piece inserted further down must not move it.
    const auto central = static_cast<std::uint32_t>(z.size());
    // The flag with value 8 is repeated here, as both headers describe the same member. This
    // header holds the real CRC and sizes, so a reader that starts from the central directory
    // knows them before it reaches the data.
    put32(z, 0x02014b50), put16(z, 20), put16(z, 20), put16(z, 8), put16(z, 0), put16(z, 0), put16(z, 0);
    put32(z, crc), put32(z, size), put32(z, size), put16(z, static_cast<unsigned>(name.size()));
    put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0), put32(z, 0), put32(z, 0);
    z += name;
    const auto central_size = static_cast<std::uint32_t>(z.size()) - central;
    // The end record gives the number of members twice, 1 and 1, then the directory's size and its
    // offset. A reader finds the rest of the archive from here.
    put32(z, 0x06054b50), put16(z, 0), put16(z, 0), put16(z, 1), put16(z, 1), put32(z, central_size), put32(z, central);
    put16(z, 0);
    return z;
}

// Rewrites the uncompressed size of every member, in the local and the central headers.
void declare_size(std::string &zip, std::uint32_t size)
{
    // The new size is built once as four bytes, low byte first, and replaces exactly four bytes in
    // each header, so no offset in the archive moves.
    std::string v;
    put32(v, size);
    // The uncompressed size lies 22 bytes after the start of a local header and 24 after that of a
    // central one. Both are changed so that they agree. The search goes on 4 bytes later, past the
    // mark it has just found.
    for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4))
        zip.replace(at + 22, 4, v);
    for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4))
        zip.replace(at + 24, 4, v);
}

} // namespace

TEST_F(InstallTest, ArchivesWithDataDescriptorsInstall)
{
    const std::string so = elf_binary(ELF_X86_64, "streamed bytes");
    write_text(archives / "streamed.zip", archive_with_data_descriptor("Streamed.vst3/Contents/x86_64-linux/Streamed.so", so));
    ASSERT_TRUE(VSTManager::install_plugin((archives / "streamed.zip").string(), "Streamed"));
    EXPECT_EQ(read_all(vst3() / "Streamed.vst3" / "Contents" / "x86_64-linux" / "Streamed.so"), so);
}

TEST_F(InstallTest, MemberLargerThanItsArchiveDeclaresIsStopped)
{
    make_zip(archives / "bomb.zip", {{"Bomb.vst3/Contents/zeros", std::string(8 << 20, '\0')}});
    std::string bytes = read_all(archives / "bomb.zip");
    // The member unpacks to 8 MiB but now claims 10 bytes. Space checks made from the claim would
    // pass, so the limit has to hold while the data is being unpacked.
    declare_size(bytes, 10);
    write_text(archives / "bomb.zip", bytes);
    EXPECT_FALSE(VSTManager::install_plugin((archives / "bomb.zip").string(), "Bomb"));
    EXPECT_FALSE(fs::exists(vst3() / "Bomb.vst3"));
    EXPECT_TRUE(no_leftovers());
    EXPECT_TRUE(fs::is_empty(platform::config_dir() / "staging")) << "what was unpacked is gone";
}

TEST(AdminCommands, ShellQuotingPassesPathsUnchanged)
{
    for (const std::string value : {"plain", "with space", "it's", "say \"hi\"", "back\\slash", "$HOME and $(id)", "`id`;rm -rf /", ""}) {
        // The quoted text goes through a real shell, and printf gives back the one argument it
        // received. If $HOME, $(id) or a backquote were still active, the output would differ from
        // the value.
        const auto r = platform::run_process("/bin/sh", {"-c", "printf %s " + vst_admin::shell_quote(value)}, 120s);
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.out, value);
    }
    // Inside single quotes nothing is special but the quote itself. It is written by closing the
    // text, adding an escaped quote and opening the text again.
    EXPECT_EQ(vst_admin::shell_quote("it's"), "'it'\\''s'");
}

TEST(AdminCommands, AppleScriptLiteralDeliversTheCommandUnchanged)
{
    // The command passes through two languages. For AppleScript the backslash is doubled and the
    // double quote escaped; the single quotes belong to the shell and go through as they are.
    EXPECT_EQ(vst_admin::applescript_statement("rm -rf 'a\\b' \"c\""),
              "do shell script \"rm -rf 'a\\\\b' \\\"c\\\"\" with administrator privileges");
    // With an empty user the owner part of the chown argument is empty, so ':admin' changes the
    // group and leaves the owner as it was.
    EXPECT_EQ(vst_admin::folder_fix_command("/Library/Audio/Plug-Ins/VST3", ""),
              "mkdir -p '/Library/Audio/Plug-Ins/VST3' && chown -R ':admin' '/Library/Audio/Plug-Ins/VST3' && chmod -R 775 "
              "'/Library/Audio/Plug-Ins/VST3'");
    // The old bundle is removed before the copy because cp -R into an existing folder would put
    // the new bundle inside it.
    EXPECT_EQ(vst_admin::install_command("/tmp/x/A.vst3", "/L/It's.vst3"), "rm -rf '/L/It'\\''s.vst3' && cp -R '/tmp/x/A.vst3' '/L/It'\\''s.vst3'");
    // The third path is a folder the item had under another name. It is removed last, and since
    // the steps are joined by &&, only after the copy has succeeded.
    EXPECT_EQ(vst_admin::install_command("/tmp/x/A.vst3", "/L/A.vst3", "/L/It's.vst3"),
              "rm -rf '/L/A.vst3' && cp -R '/tmp/x/A.vst3' '/L/A.vst3' && rm -rf '/L/It'\\''s.vst3'");
    EXPECT_EQ(vst_admin::remove_command("/L/$x.vst3"), "rm -rf '/L/$x.vst3'");
}

TEST(AdminCommands, DialogErrorsAreRead)
{
    using V = std::vector<std::string>;
    // The text is trimmed before it is logged, and "cancel" is found in any case of letters. A
    // text with both "cancel" and "not authorized" counts as cancelled, so that word is looked for
    // first; an empty text gets the words for an unknown error.
    EXPECT_EQ(vst_admin::failure_lines("  execution error: User CANCELED. (-128)\n"),
              (V{"[vst] 管理员命令失败: execution error: User CANCELED. (-128)", "[vst] 用户取消了授权"}));
    EXPECT_EQ(vst_admin::failure_lines("cancel and not authorized"),
              (V{"[vst] 管理员命令失败: cancel and not authorized", "[vst] 用户取消了授权"}));
    EXPECT_EQ(vst_admin::failure_lines("The user is Not Authorized"),
              (V{"[vst] 管理员命令失败: The user is Not Authorized", "[vst] 授权被拒绝"}));
    EXPECT_EQ(vst_admin::failure_lines(""), (V{"[vst] 管理员命令失败: 未知错误"}));

    V lines;
    // The fields are given by position: started, timed_out and the exit code first, and the reason
    // for a failed start last, as the second result shows. The number passed to interpret is what
    // the time-out message repeats.
    platform::ProcessResult timed_out{true, true, -1, "", "", ""};
    EXPECT_FALSE(vst_admin::interpret(timed_out, 60, lines));
    EXPECT_EQ(lines, (V{"[vst] 权限请求超时（60秒）"}));
    lines.clear();
    platform::ProcessResult not_started{false, false, -1, "", "", "No such file"};
    EXPECT_FALSE(vst_admin::interpret(not_started, 120, lines));
    EXPECT_EQ(lines, (V{"[vst] 权限请求异常: No such file"}));
    lines.clear();
    platform::ProcessResult ok{true, false, 0, "", "", ""};
    EXPECT_TRUE(vst_admin::interpret(ok, 120, lines));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(VSTManager::_run_admin_command("true")) << "no administrator path on this system";
}

TEST(ChildProcess, CapturesOutputStatusAndKillsOnTimeOut)
{
    auto r = platform::run_process("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 120s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    const auto started = std::chrono::steady_clock::now();
    // The call runs in a second thread to show that the time-out works away from the main one. The
    // result is written through a reference, so it must not be read before join has returned.
    std::thread worker([&] { r = platform::run_process("/bin/sleep", {"30"}, 300ms); });
    worker.join();
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "killed long before the child would end";

    // A program that does not exist is reported through started and error, not by an exception or
    // by an exit code that could be mistaken for the program's own.
    r = platform::run_process("/nonexistent/program", {}, 1s);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
}

TEST(FileTrees, RemovalRefusesALinkToADirectory)
{
    const fs::path base = home() / "trees";
    fs::remove_all(base);
    fs::create_directories(base / "real" / "sub");
    fs::create_directory_symlink(base / "real", base / "link");
    // Following the link would delete what lies in the real folder, and the check below shows that
    // the folder is still whole. A dangling link has nothing behind it and is removed as a link.
    EXPECT_THROW(platform::fs_tree::remove_path(base / "link"), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(base / "real" / "sub"));
    fs::create_symlink(base / "real" / "missing", base / "dangling");
    platform::fs_tree::remove_path(base / "dangling");
    // Asked about the link itself, because exists follows links: it would say false for a dangling
    // link even if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "dangling")));
    platform::fs_tree::remove_path(base / "real");
    EXPECT_FALSE(fs::exists(base / "real"));
    fs::remove_all(base);
}

namespace {

// An archive's bytes with every member's compression method set to `method` (9: Deflate64), as a
// tool that uses a method this program cannot read would write it.
std::string with_method(std::string bytes, unsigned char method)
{
    // The bound keeps the write at i + 10 inside the string. The method lies 8 bytes into a local
    // header and 10 bytes into a central one, and both are changed so that the headers agree. The
    // argument is a copy, so the caller's bytes stay as they were.
    for (std::size_t i = 0; i + 12 < bytes.size(); ++i) {
        if (bytes.compare(i, 4, "PK\x03\x04") == 0)
            bytes[i + 8] = static_cast<char>(method);
        else if (bytes.compare(i, 4, "PK\x01\x02") == 0)
            bytes[i + 10] = static_cast<char>(method);
    }
    return bytes;
}

} // namespace

// Archives as real tools make them: each shape either installs the tree a user expects, or is
// refused with a reason that names what is wrong, and nothing is installed.
TEST_F(InstallTest, ArchivesAsToolsMakeThemInstallOrSayWhy)
{
    struct Case
    {
        const char *name;
        bool data;
        std::string bytes;
        // Relative path below the bundle or pack: content, or "-> target" for a link.
        std::map<std::string, std::string> tree;
        // A case that leaves this at None expects a success and the given tree. Any other kind
        // expects a refusal whose text contains the reason, with nothing installed.
        FailureKind refused = FailureKind::None;
        const char *reason = "";
    };
    // Such bytes can be read in more than one code page, so the choice is made for the archive as
    // a whole. Beside a Chinese name the pair a8 a6 is read as a GBK é, while a lone 82 among
    // ASCII letters is read as CP437.
    const std::string gbk_name = "\xce\xc2\xc5\xaf.vstpreset";      // 温暖 in GBK, no UTF-8 flag
    const std::string cp437_name = "Caf\x82 Noir.vstpreset";         // Café in CP437, no UTF-8 flag
    // The hard cases are links through links. Contents/a/b/l points to "../..", which is Contents.
    // Read as text, "l/../../.." from the same folder cancels l and ends at Contents, inside the
    // bundle. Followed on the disk, it starts at Contents, and the second step up already leaves
    // the bundle, so the link has to be refused.
    const std::vector<Case> cases = {
        {"MacOSPluginWithAppleDoubleJunk", false,
         archive_bytes({{"echo lab/Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", elf_binary()},
                        {"__MACOSX/echo lab/Echo Lab.vst3/Contents/x86_64-linux/._Echo Lab.so", "appledouble"},
                        {"__MACOSX/echo lab/._Echo Lab.vst3", "appledouble"},
                        {"echo lab/.DS_Store", "finder"}}),
         {{"Contents/x86_64-linux/Echo Lab.so", elf_binary()}}},
        {"TheBundleNamedAfterTheItemWinsOverAnEarlierOne", false,
         archive_bytes({{"Aaa.vst3/Contents/bin", "wrong"}, {"Echo Lab.vst3/Contents/bin", "right"}}),
         {{"Contents/bin", "right"}, {"Contents/x86_64-linux/Echo Lab.so", elf_binary()}}},
        {"MacOSDataPackLosesItsTopFolderAndJunk", true,
         archive_bytes({{"Factory/Warm.vstpreset", "w"}, {"__MACOSX/Factory/._Warm.vstpreset", "appledouble"},
                        {"__MACOSX/._Factory", "appledouble"}}),
         {{"Warm.vstpreset", "w"}}},
        {"LinksThatStayInsideAreKept", false,
         archive_bytes({{"Echo Lab.vst3/Contents/x86_64-linux/libechodsp.so.1", elf_binary(ELF_X86_64, "dsp")},
                        {"Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", "libechodsp.so.1", true},
                        {"Echo Lab.vst3/Contents/Frameworks/Dsp.framework/Versions/A/Dsp", "fw"},
                        {"Echo Lab.vst3/Contents/Frameworks/Dsp.framework/Versions/Current", "A", true}}),
         {{"Contents/x86_64-linux/Echo Lab.so", "-> libechodsp.so.1"},
          {"Contents/x86_64-linux/libechodsp.so.1", elf_binary(ELF_X86_64, "dsp")},
          {"Contents/Frameworks/Dsp.framework/Versions/Current", "-> A"},
          {"Contents/Frameworks/Dsp.framework/Versions/A/Dsp", "fw"}}},
        {"ALinkOutOfTheBundleIsRefused", false,
         archive_bytes({{"Echo Lab.vst3/Contents/bin", "b"}, {"notes.txt", "n"},
                        {"Echo Lab.vst3/Contents/notes", "../../notes.txt", true}}),
         {}, FailureKind::Refused, "link 'Contents/notes' points to '../../notes.txt', outside the bundle"},
        {"ALinkOutOfTheArchiveIsRefused", true,
         archive_bytes({{"Pads/a.vstpreset", "a"}, {"Pads/home", "../../../../..", true}}),
         {}, FailureKind::Refused, "link 'Pads/home' points to '../../../../..'"},
        {"ALinkThatLeavesTheBundleThroughAnotherLinkIsRefused", false,
         archive_bytes({{"Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", elf_binary()},
                        {"Echo Lab.vst3/Contents/a/b/l", "../..", true},
                        {"Echo Lab.vst3/Contents/a/b/m", "l/../../..", true}}),
         {}, FailureKind::Refused, "link 'Contents/a/b/m' points to 'l/../../..', outside the bundle"},
        {"ALinkThatLeavesThePackThroughAnotherLinkIsRefused", true,
         archive_bytes({{"Pads/x/y/z/a.vstpreset", "a"},
                        {"Pads/x/y/z/l", "../..", true},
                        {"Pads/x/y/z/m", "l/../../..", true}}),
         {}, FailureKind::Refused, "link 'x/y/z/m' points to 'l/../../..', outside the pack"},
        {"ALinkThroughAnotherLinkThatStaysInsideIsKept", true,
         archive_bytes({{"Pads/Versions/A/a.vstpreset", "a"},
                        {"Pads/Versions/Current", "A", true},
                        {"Pads/Latest", "Versions/Current/a.vstpreset", true}}),
         {{"Versions/A/a.vstpreset", "a"}, {"Versions/Current", "-> A"}, {"Latest", "-> Versions/Current/a.vstpreset"}}},
        {"GbkNamesFromChineseWindows", true,
         archive_bytes({{"Pads/" + gbk_name, "warm", false, true}}),
         {{"温暖.vstpreset", "warm"}}},
        {"AGbkArchiveIsReadWithOneCodePage", true,
         archive_bytes({{"Pads/" + gbk_name, "warm", false, true}, {"Pads/Caf\xa8\xa6 Noir.vstpreset", "cafe", false, true}}),
         {{"温暖.vstpreset", "warm"}, {"Café Noir.vstpreset", "cafe"}}},
        {"Cp437NamesStayCp437", true,
         archive_bytes({{"Pads/" + cp437_name, "cafe", false, true}}),
         {{"Café Noir.vstpreset", "cafe"}}},
        {"BackslashNamesFromOldWindowsTools", false,
         archive_bytes({{"Echo Lab.vst3\\Contents\\x86_64-win\\Echo Lab.vst3", pe_binary()}}),
         {{"Contents/x86_64-win/Echo Lab.vst3", pe_binary()}}},
        {"Deflate64PackSaysNotSupported", true,
         with_method(archive_bytes({{"Pads/a.vstpreset", "aaaa"}}), 9),
         {}, FailureKind::Unsupported, "member 'Pads/a.vstpreset' cannot be unpacked"},
        {"Deflate64PluginSaysNotSupported", false,
         with_method(archive_bytes({{"Echo Lab.vst3/Contents/bin", "bbbb"}}), 9),
         {}, FailureKind::Unsupported, "member 'Echo Lab.vst3/Contents/bin' cannot be unpacked"},
        {"ArchiveOfJunkOnly", false,
         archive_bytes({{"__MACOSX/Echo Lab.vst3/Contents/._bin", "appledouble"}}),
         {}, FailureKind::InstallFailed, "no .vst3 bundle"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty folders, because a bundle left by the case before would turn
        // a fresh install into an update and could hide a failed one.
        fs::remove_all(vst3());
        fs::remove_all(home() / "Packs");
        const fs::path archive = archives / (std::string(c.name) + ".zip");
        write_text(archive, c.bytes);
        // The item names are fixed for all cases, so a tree also shows which bundle was picked for
        // "Echo Lab" when an archive holds several.
        const ChangeResult ok = c.data ? changes::install_data(archive.string(), "Echo Pads", "~/Packs/Echo")
                                       : changes::install_plugin(archive.string(), "Echo Lab");
        const fs::path root = c.data ? home() / "Packs" / "Echo" : vst3() / "Echo Lab.vst3";
        const Failure failure = ok.failure;
        if (c.refused != FailureKind::None) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(failure.kind, c.refused) << failure_kind_name(failure.kind) << ": " << failure.text;
            EXPECT_NE(failure.text.find(c.reason), std::string::npos) << failure.text;
            // The target is checked as well as the message, since a refusal that comes after some
            // files were copied would leave the folder behind.
            EXPECT_FALSE(fs::exists(root));
            continue;
        }
        ASSERT_TRUE(ok) << failure.text;
        // The tree is walked here and not with snapshot, because the cases compare links by their
        // target. is_symlink has to be asked first, as is_regular_file follows a link, and folders
        // are left out of the comparison.
        std::map<std::string, std::string> tree;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            // The path is made relative by its text alone, so a link keeps its own name in the map
            // and does not take that of the file it points to.
            const std::string rel = it->path().lexically_relative(root).generic_string();
            if (it->is_symlink())
                tree[rel] = "-> " + fs::read_symlink(it->path()).generic_string();
            else if (it->is_regular_file())
                tree[rel] = read_all(it->path());
        }
        EXPECT_EQ(tree, c.tree);
        EXPECT_FALSE(fs::exists(home() / "Packs" / "__MACOSX"));
    }
}

// The same shapes made by the tools vendors pack with: Info-ZIP (with and without -y), 7-Zip,
// bsdtar, and Info-ZIP in a C locale over names in GBK, as a Chinese Windows machine's files arrive.
TEST_F(InstallTest, ArchivesFromRealToolsInstallAsAUserExpects)
{
    const fs::path work = home() / "loose" / "pack";
    fs::create_directories(work / "Echo Lab.vst3" / "Contents" / "x86_64-linux");
    const std::string dsp = elf_binary(ELF_X86_64, "dsp");
    write_text(work / "Echo Lab.vst3" / "Contents" / "x86_64-linux" / "libechodsp.so.1", dsp);
    // The binary a host opens is a link to the versioned file, as library builds make it.
    fs::create_symlink("libechodsp.so.1", work / "Echo Lab.vst3" / "Contents" / "x86_64-linux" / "Echo Lab.so");
    fs::create_directories(work / "Pads");
    // The file name is written as raw GBK bytes, which Linux allows. The zip call at the end of
    // the test stores it without saying which encoding it is.
    write_text(work / "Pads" / "\xce\xc2\xc5\xaf.vstpreset", "warm");
    // The command runs in the working folder, and the result is true just for a program that
    // started and ended with 0. A tool that is not installed gives the shell's own error code and
    // therefore false.
    const auto shell = [&](const std::string &command) {
        const auto r = platform::run_process("/bin/sh", {"-c", "cd '" + work.string() + "' && " + command}, std::chrono::seconds(60));
        return r.started && r.exit_code == 0;
    };
    struct Tool
    {
        const char *name;
        std::string command; // writes out.zip from the working folder
        bool keeps_link;     // else the link's file is stored in its place
    };
    const std::vector<Tool> tools = {
        {"InfoZipKeepingLinks", "zip -q -r -y out.zip 'Echo Lab.vst3'", true},
        {"InfoZipFollowingLinks", "zip -q -r out.zip 'Echo Lab.vst3'", false},
        {"SevenZip", "7z a -tzip -bd out.zip 'Echo Lab.vst3' > /dev/null", true},
        {"Bsdtar", "bsdtar -a -cf out.zip 'Echo Lab.vst3'", true},
    };
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.name);
        // zip adds to an archive that already exists, so the file of the tool before has to go or
        // its members would be mixed with the new ones.
        fs::remove(work / "out.zip");
        if (!shell(t.command))
            GTEST_SKIP() << "the tool is not installed (scripts/setup installs it): " << t.command;
        fs::remove_all(vst3());
        ASSERT_TRUE(changes::succeeded(changes::install_plugin((work / "out.zip").string(), "Echo Lab")));
        const fs::path lib = vst3() / "Echo Lab.vst3" / "Contents" / "x86_64-linux";
        EXPECT_EQ(read_all(lib / "libechodsp.so.1"), dsp);
        // Reading through a link gives the library's bytes, and so does a copy stored in its
        // place. The content is therefore the same for all tools, and the check after it is the
        // one that tells a link from a file.
        EXPECT_EQ(read_all(lib / "Echo Lab.so"), dsp);
        EXPECT_EQ(fs::is_symlink(lib / "Echo Lab.so"), t.keeps_link);
    }

    fs::remove(work / "out.zip");
    // The C locale keeps zip from treating the name as text in a known encoding, so the reader has
    // to find out by itself that the bytes are GBK.
    ASSERT_TRUE(shell("LC_ALL=C zip -q -r out.zip Pads"));
    ASSERT_TRUE(changes::succeeded(changes::install_data((work / "out.zip").string(), "Echo Pads", "~/Packs/Echo")));
    EXPECT_EQ(read_all(home() / "Packs" / "Echo" / "温暖.vstpreset"), "warm");
}

// Our own state files are outside input too: a record or a kept entry that names a place the
// program does not install to, or an item it never installed, is refused in words, and nothing of
// the user's is touched.
TEST_F(InstallTest, StateFilesNamingOtherPlacesAreRefusedAndTouchNothing)
{
    struct Case
    {
        const char *name;
        ownership::Kind kind;
        std::string item;
        fs::path target;
        std::function<ChangeResult()> act;
    };
    // The records point to three kinds of wrong place: a folder outside the VST3 folder, a bundle
    // in it that belongs to something else, and the home folder itself. In the third case the path
    // given to the uninstall differs from the recorded one too.
    const std::vector<Case> cases = {
        {"APluginRecordNamingTheDocumentsFolder", ownership::Kind::Plugin, "Tidy", home() / "Documents",
         [] { return changes::uninstall_plugin("Tidy"); }},
        {"APluginRecordNamingAnotherBundle", ownership::Kind::Plugin, "Tidy", vst3() / "Mine.vst3",
         [] { return changes::uninstall_plugin("Tidy"); }},
        {"APackRecordNamingTheHomeFolder", ownership::Kind::Data, "Pads", home(),
         [] { return changes::uninstall_data("Pads", "~/Documents"); }},
    };
    // A record of a kind this program does not know is not read as a pack's.
    ownership::Record pads;
    pads.kind = ownership::Kind::Data;
    pads.name = "Pads";
    pads.target = platform::path_text(home() / "Packs" / "Pads");
    // The record is complete and correct but for its kind, so nothing else can be the reason why
    // it is passed over, both when it is read by name and when all records are listed.
    auto unknown = ownership::to_json(pads);
    unknown["kind"] = "sample library";
    write_text(ownership::record_file(ownership::Kind::Data, "Pads"), platform::dump_pretty(unknown));
    EXPECT_FALSE(ownership::read(ownership::Kind::Data, "Pads"));
    EXPECT_TRUE(ownership::read_all(ownership::Kind::Data).empty());
    ownership::erase(ownership::Kind::Data, "Pads");

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(home() / "Documents" / "letter.txt", "the user's letter");
        write_text(vst3() / "Mine.vst3" / "Contents" / "x86_64-linux" / "Mine.so", elf_binary());
        // The bundle a plain lookup would find under the item's name stays too.
        write_text(vst3() / "Tidy.vst3" / "Contents" / "x86_64-linux" / "Tidy.so", elf_binary());
        // The version alone would let the program claim Tidy.vst3. With a record present that
        // names another place, that way must stay shut, and the snapshot of the whole VST3 folder
        // shows that Tidy.vst3 survives.
        AppConfig::set_plugin_version("Tidy", "1.0");
        ownership::Record r;
        r.kind = c.kind;
        r.name = c.item;
        r.target = platform::path_text(c.target);
        r.version = "1.0";
        // Written by someone else: without the program's own seal.
        write_text(ownership::record_file(c.kind, c.item), platform::dump_pretty(ownership::to_json(r)));
        // Both snapshots are taken after the record is written and right before the call, so any
        // difference comes from the uninstall.
        const auto documents = snapshot(home() / "Documents");
        const auto folder = snapshot(vst3());
        const ChangeResult acted = c.act();
        EXPECT_FALSE(acted);
        const Failure failure = acted.failure;
        EXPECT_EQ(failure.kind, FailureKind::Refused) << failure.text;
        EXPECT_NE(failure.text.find("which is not a place Kestrio Studio installs"), std::string::npos) << failure.text;
        EXPECT_EQ(snapshot(home() / "Documents"), documents);
        EXPECT_EQ(snapshot(vst3()), folder);
        EXPECT_FALSE(ownership::read(c.kind, c.item)) << "a record of another place is not taken for the item's";
        // Cleared by hand, since the records folder and Documents are not among the folders the
        // fixture empties between tests.
        ownership::erase(c.kind, c.item);
        fs::remove_all(home() / "Documents");
        fs::remove_all(vst3());
    }
}

// A pack holding a link to one of its own folders ("Current -> A", as framework-style content and
// Info-ZIP's -y store it) is removed link and all; the user's files stay, in place, never hidden.
TEST_F(InstallTest, APackWithALinkToItsOwnFolderIsRemovedAndTheUsersFilesStay)
{
    const fs::path work = home() / "loose" / "pack";
    fs::create_directories(work / "Pads" / "A");
    write_text(work / "Pads" / "A" / "Warm.vstpreset", "warm");
    fs::create_directory_symlink("A", work / "Pads" / "Current");
    // The result decides whether there is a second case. On a machine without zip the test still
    // runs with the archive it builds itself.
    const auto r = platform::run_process("/bin/sh", {"-c", "cd '" + work.string() + "' && zip -q -r -y out.zip Pads"},
                                         std::chrono::seconds(60));
    struct Case
    {
        const char *name;
        std::string archive;
    };
    std::vector<Case> cases = {
        {"OurOwnArchive", zip("current.zip", {{"Pads/A/Warm.vstpreset", "warm"}, {"Pads/Current", "A", true}})}};
    if (r.started && r.exit_code == 0)
        cases.push_back({"InfoZipKeepingLinks", (work / "out.zip").string()});
    const fs::path target = home() / "Packs" / "Pads";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(changes::succeeded(changes::install_data(c.archive, "Pads", "~/Packs/Pads")));
        // The link has to arrive as a link, or the removal below would not meet the case at all:
        // Current would be a second folder holding its own copy of the preset.
        ASSERT_TRUE(fs::is_symlink(target / "Current"));
        write_text(target / "Mine.vstpreset", "the user's");
        write_text(target / "A" / "Also Mine.vstpreset", "also the user's");
        ASSERT_TRUE(changes::succeeded(changes::uninstall_data("Pads", "~/Packs/Pads")));
        // The preset and the link are gone. A stays because the user's file is in it, and with the
        // link removed as a link, that file was not reached a second time through Current.
        EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{{"A", "<dir>"},
                                                                        {"A/Also Mine.vstpreset", "also the user's"},
                                                                        {"Mine.vstpreset", "the user's"}}));
        // Files moved aside during the removal would lie beside the pack under a ".kestrio-" name,
        // where a user would not see them. The VST3 check does not look in this folder.
        for (const auto &e : fs::directory_iterator(home() / "Packs"))
            EXPECT_EQ(e.path().filename().string().rfind(".kestrio-", 0), std::string::npos) << e.path();
        EXPECT_FALSE(ownership::read(ownership::Kind::Data, "Pads"));
        fs::remove_all(target);
    }
}

// Names past what a file name may hold still get their record, so that they can be removed.
TEST_F(InstallTest, AFortyCharacterChinesePackNameIsRecordedAndRemovable)
{
    const std::string name = "温暖的磁带混响与延迟效果器预设合集专业版第二季完整收藏限量典藏特别纪念版本全套装";
    // QString counts UTF-16 units, and each of these characters takes one, so the size is the
    // number of characters. In UTF-8 each takes three bytes, which makes 120 bytes.
    ASSERT_EQ(QString::fromStdString(name).size(), 40);
    // "data-<hex>.json", and its whole-file write's temporary name beside it, would pass 255 bytes.
    ASSERT_GT(name.size() * 2 + 10 + 22, 255u);
    // As hex the 120 bytes become 240, and "data-" with ".json" makes 250, which still fits. The
    // 22 more for the temporary name make 272, so the write would fail although the final name is
    // short enough.
    ASSERT_TRUE(changes::succeeded(changes::install_data(zip("long.zip", {{"P/a.vstpreset", "a"}}), name, "~/Packs/Long")));
    const auto record = ownership::read(ownership::Kind::Data, name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, name);
    // At 200 bytes or fewer there is room for the 22 of the temporary name below the limit of 255.
    // The file name then cannot spell out the whole item name, so the record holds it, as the
    // check above shows.
    EXPECT_LE(ownership::record_file(ownership::Kind::Data, name).filename().string().size(), 200u);
    ASSERT_TRUE(changes::succeeded(changes::uninstall_data(name, "~/Packs/Long")));
    EXPECT_FALSE(fs::exists(home() / "Packs" / "Long"));
}

// Never "installed" without the record of it: the swap is taken back and the earlier state stays.
TEST_F(InstallTest, AnInstallWhoseRecordCannotBeWrittenFailsAndChangesNothing)
{
    install_old_tape_echo();
    // Its version is recorded, but while the records cannot be read nothing is ours on that alone.
    AppConfig::set_plugin_version("Tape Echo", "1.0");
    const auto before = snapshot(vst3());
    // The records' folder replaced by a file: nothing can be written there.
    fs::remove_all(ownership::records_dir());
    // A file at this path also keeps the folder from being made again, so every attempt to write a
    // record fails. Taking rights away would not do, because root passes over them.
    write_text(ownership::records_dir(), "not a folder");
    struct Case
    {
        const char *name;
        std::function<ChangeResult()> install;
        fs::path target;
        const char *words;
    };
    // The update fails early, because without readable records the old bundle cannot be shown to
    // be the program's. The fresh installs get as far as the record and fail there, after the
    // files are ready, so they have to be taken back.
    const std::vector<Case> cases = {
        {"AnUpdate", [&] { return changes::install_plugin(zip("new.zip", {{"Tape Echo.vst3/Contents/new.bin", "new"}}), "Tape Echo"); },
         vst3() / "Tape Echo.vst3", "was not installed by Kestrio Studio"},
        {"AFreshPlugin", [&] { return changes::install_plugin(zip("fresh.zip", {{"Fresh.vst3/Contents/bin", "b"}}), "Fresh"); },
         vst3() / "Fresh.vst3", "cannot write the record"},
        {"AFreshPack", [&] { return changes::install_data(zip("p.zip", {{"P/a.vstpreset", "a"}}), "Fresh", "~/Packs/Fresh"); },
         home() / "Packs" / "Fresh", "cannot write the record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ChangeResult installed = c.install();
        EXPECT_FALSE(installed);
        EXPECT_NE(installed.failure.text.find(c.words), std::string::npos) << installed.failure.text;
        // The whole VST3 folder is compared, so a new bundle left in place and a damaged old one
        // would both be found.
        EXPECT_EQ(snapshot(vst3()), before);
        EXPECT_TRUE(no_leftovers());
        // Tape Echo was there before and has to stay; the two fresh targets must not exist.
        EXPECT_EQ(fs::exists(c.target), c.target == vst3() / "Tape Echo.vst3");
    }
    // The file stands where the records folder belongs and the fixture does not clear that place,
    // so later tests in the same home could write no record if it stayed.
    fs::remove(ownership::records_dir());
}
