/*
 * Checks which words name an ownership kind, where plug-ins and downloads live on each platform,
 * how an install path is expanded, and how installed plug-ins and data packs are found, listed and
 * measured. The path functions receive the platform, home and environment as arguments, so the
 * rules of Windows, macOS and the rest are checked on one machine. The folder tests work on real
 * files below the test home: the fixture empties its folders before each test, and a test fills
 * them and then builds a lookup or a listing. That order matters, because what is found depends on
 * the disk at that time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "module/engine/app_config.h"
#include "module/engine/item_kind.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_ownership.h"
#include "temp_home.h"

using namespace kestrio;
using platform::Os;
namespace fs = std::filesystem;

namespace {

// Stands in for the process environment. The closure keeps its own copy of the map, so it stays
// valid after the argument is gone, and an unset name gives no value, which differs from a
// variable set to an empty text.
EnvLookup env_of(std::map<std::string, std::string> vars)
{
    return [vars](const std::string &name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// Makes a file of exactly n bytes. The parents come first because a stream creates no folders, and
// the temporary stream closes at the end of its statement, so the size on disk is final when the
// function returns.
void write_bytes(const fs::path &p, std::size_t n)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

} // namespace

// Records, kept entries and the journal store the kind as a word: a word of a later release, or a
// damaged one, names no kind and is refused, never read as a data pack.
TEST(KindWords, OnlyTheKnownWordsNameAKind)
{
    // The last case gives its length explicitly: without the 5 the text would end at the zero byte
    // and become plain "data", which is a known word.
    const std::vector<std::pair<std::string, std::optional<ownership::Kind>>> cases = {
        {"plugin", ownership::Kind::Plugin}, {"data", ownership::Kind::Data}, {"sample", std::nullopt},
        {"Data", std::nullopt},              {"", std::nullopt},              {"plugins", std::nullopt},
        {std::string("data\0", 5), std::nullopt},
    };
    for (const auto &[word, kind] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(ownership::kind_from_word(word), kind);
        // The name and target are well formed in each round, so only the kind can make the record
        // be refused.
        const platform::Json record = {{"kind", word}, {"name", "Pads"}, {"target", "/tmp/Pads"}};
        EXPECT_EQ(ownership::from_json(record).has_value(), kind.has_value());
    }
    // The round trip from kind to word and back must end at the same kind, or a stored record
    // would come back as something else.
    for (const auto kind : {ownership::Kind::Plugin, ownership::Kind::Data}) {
        EXPECT_EQ(kind_of(kind).id(), kind);
        EXPECT_EQ(ownership::kind_from_word(kind_of(kind).word()), kind);
    }
}

TEST(VstPaths, DownloadDirectoryPerPlatform)
{
    // On macOS and the other systems the downloads go below the home and the application's folder
    // plays no part; on Windows they go beside the application.
    EXPECT_EQ(vst_paths::download_dir(Os::MacOS, "/Users/ann", "/Applications/K.app"), "/Users/ann/.kestrio-studio/downloads");
    EXPECT_EQ(vst_paths::download_dir(Os::Other, "/home/ann", "/opt/k"), "/home/ann/.kestrio-studio/downloads");
    EXPECT_EQ(vst_paths::download_dir(Os::Windows, "C:\\Users\\ann", "C:\\Apps\\Kestrio"), "C:\\Apps\\Kestrio\\downloads");
    // Installed under Program Files: the user's own folder instead.
    EXPECT_EQ(vst_paths::download_dir(Os::Windows, "C:\\Users\\ann", "C:\\Program Files\\Kestrio", false,
                                      "C:\\Users\\ann\\AppData\\Local"),
              "C:\\Users\\ann\\AppData\\Local\\Kestrio Studio\\downloads");
    // With no local data folder given, the same path is built from the home, by adding
    // AppData\Local to it.
    EXPECT_EQ(vst_paths::download_dir(Os::Windows, "C:\\Users\\ann", "C:\\Program Files\\Kestrio", false),
              "C:\\Users\\ann\\AppData\\Local\\Kestrio Studio\\downloads");
}

TEST(VstPaths, FoldersAndInstallDirectoryPerPlatform)
{
    const auto none = env_of({});
    // On each platform the install directory is the first folder of the search list, so a plug-in
    // installed there is also the first one a lookup meets.
    EXPECT_EQ(vst_paths::vst3_dirs(Os::MacOS, "/Users/ann", none), std::vector<std::string>{"/Library/Audio/Plug-Ins/VST3"});
    EXPECT_EQ(vst_paths::install_dir(Os::MacOS, "/Users/ann", none), "/Library/Audio/Plug-Ins/VST3");

    EXPECT_EQ(vst_paths::vst3_dirs(Os::Other, "/home/ann", none), (std::vector<std::string>{"/home/ann/.vst3", "/usr/lib/vst3"}));
    EXPECT_EQ(vst_paths::install_dir(Os::Other, "/home/ann", none), "/home/ann/.vst3");

    EXPECT_EQ(vst_paths::vst3_dirs(Os::Windows, "C:\\Users\\ann", none),
              (std::vector<std::string>{"C:\\Program Files\\Common Files\\VST3",
                                        "C:\\Users\\ann\\AppData\\Local\\Programs\\Common\\VST3"}));
    // Both variables point to other drives, which shows that each listed folder follows its own
    // variable and that neither falls back to the home.
    const auto set = env_of({{"ProgramFiles", "D:\\PF"}, {"LOCALAPPDATA", "E:\\Local"}});
    EXPECT_EQ(vst_paths::vst3_dirs(Os::Windows, "C:\\Users\\ann", set),
              (std::vector<std::string>{"D:\\PF\\Common Files\\VST3", "E:\\Local\\Programs\\Common\\VST3"}));
    EXPECT_EQ(vst_paths::install_dir(Os::Windows, "C:\\Users\\ann", set), "D:\\PF\\Common Files\\VST3");
    EXPECT_EQ(vst_paths::install_dir(Os::Windows, "C:\\Users\\ann", none), "C:\\Program Files\\Common Files\\VST3");
}

struct ExpandCase
{
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char *name;
    Os os;
    const char *in;
    const char *out;
};

// The case's name, not its bytes, in the listed test names.
void PrintTo(const ExpandCase &c, std::ostream *os) { *os << c.name; }


class InstallPathExpansion : public ::testing::TestWithParam<ExpandCase>
{
};

TEST_P(InstallPathExpansion, Expands)
{
    // TILDE holds a value that itself starts with a tilde: "$TILDE/q" must give "~/z/q", so a
    // tilde counts only where the given path starts with it, not where a variable brings it in.
    const auto env = env_of({{"A", "x"}, {"HOME", "/home/ann"}, {"TILDE", "~/z"}, {"APPDATA", "C:\\Roam"}});
    const auto &c = GetParam();
    const std::string home = c.os == Os::Windows ? "C:\\Users\\ann" : "/home/ann";
    EXPECT_EQ(vst_paths::expand_install_path(c.os, c.in, home, env), c.out);
}

// A reference that cannot be resolved stays in the path as written instead of becoming empty: with
// NOPE unset, "$NOPE/b${NOPE}" comes back unchanged, and so does the unclosed "${A/b". Percent
// references are expanded on Windows only, dollar references on both.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallPathExpansion,
    ::testing::Values(ExpandCase{"TildeAlone", Os::Other, "~", "/home/ann"},
                      ExpandCase{"TildeSlash", Os::MacOS, "~/Presets", "/home/ann/Presets"},
                      ExpandCase{"TildeUserUntouched", Os::Other, "~bob/x", "~bob/x"},
                      ExpandCase{"TildeInsideUntouched", Os::Other, "/a/~/b", "/a/~/b"},
                      ExpandCase{"Dollar", Os::Other, "$A/b", "x/b"},
                      ExpandCase{"Braced", Os::Other, "${A}b", "xb"},
                      ExpandCase{"HomeVariable", Os::Other, "$HOME/Presets", "/home/ann/Presets"},
                      ExpandCase{"UnsetStays", Os::Other, "$NOPE/b${NOPE}", "$NOPE/b${NOPE}"},
                      ExpandCase{"UnclosedBrace", Os::Other, "${A/b", "${A/b"},
                      ExpandCase{"LoneDollar", Os::Other, "a$ $", "a$ $"},
                      ExpandCase{"TildeFromValueStays", Os::Other, "$TILDE/q", "~/z/q"},
                      ExpandCase{"PercentOnlyOnWindows", Os::Other, "%A%/b", "%A%/b"},
                      ExpandCase{"PercentOnWindows", Os::Windows, "%APPDATA%\\Presets", "C:\\Roam\\Presets"},
                      ExpandCase{"PercentUnsetStays", Os::Windows, "%NOPE%\\x", "%NOPE%\\x"},
                      ExpandCase{"WindowsTilde", Os::Windows, "~\\Documents", "C:\\Users\\ann\\Documents"},
                      ExpandCase{"DollarOnWindows", Os::Windows, "$A\\b", "x\\b"}),
    [](const auto &info) { return std::string(info.param.name); });

// Gives each test two empty plug-in folders and an empty .vst3 in the test home. The two paths are
// member initialisers, so they are computed when the fixture is constructed, before SetUp runs.
class PluginFolders : public test::TempHomeTest
{
protected:
    fs::path a = platform::home_dir() / "vst-a";
    fs::path b = platform::home_dir() / "vst-b";
    void SetUp() override
    {
        TempHomeTest::SetUp();
        for (const auto &d : {a, b, platform::home_dir() / ".vst3"}) {
            // Removing first clears whatever an earlier test left, so an exact count of entries
            // can be expected.
            fs::remove_all(d);
            fs::create_directories(d);
        }
    }
    void TearDown() override
    {
        for (const auto &d : {a, b, platform::home_dir() / ".vst3"}) {
            // A test may have taken the read right from a folder, and a folder that cannot be
            // listed cannot be emptied. This call throws when the path is missing, so a test that
            // deletes one of the three folders must have it back by its end.
            fs::permissions(d, fs::perms::owner_all, fs::perm_options::add);
            fs::remove_all(d);
        }
        TempHomeTest::TearDown();
    }
    // The order is the precedence: a is searched before b.
    std::vector<std::string> folders() const { return {a.string(), b.string()}; }
};

TEST_F(PluginFolders, NamesMatchExactlyOrWithoutSpaces)
{
    fs::create_directories(a / "TapeEcho.vst3");
    PluginLookup lookup(folders());
    EXPECT_EQ(lookup.find("Tape Echo"), (a / "TapeEcho.vst3").string());
    EXPECT_EQ(lookup.find("TapeEcho"), (a / "TapeEcho.vst3").string());
    EXPECT_FALSE(lookup.find("tape echo"));
    EXPECT_FALSE(lookup.find("Tape\tEcho")) << "only U+0020 is removed";

    // Three near misses replace the match: a name in lower case, a suffix in upper case, and a
    // suffix with more text after it.
    fs::remove_all(a / "TapeEcho.vst3");
    fs::create_directories(a / "tapeecho.vst3");
    fs::create_directories(a / "TapeEcho.VST3");
    fs::create_directories(a / "Tape Echo.vst3_temp");
    EXPECT_FALSE(PluginLookup(folders()).find("Tape Echo")) << "letter case counts, leftovers are ignored";

    fs::create_directories(a / "Tape Echo.vst3");
    EXPECT_EQ(PluginLookup(folders()).find("Tape Echo"), (a / "Tape Echo.vst3").string());
}

TEST_F(PluginFolders, EmptyOrBlankNameMatchesABareSuffix)
{
    // An empty name plus the suffix is just ".vst3", and a name of blanks becomes empty once its
    // spaces are removed, so both lead to this entry.
    write_bytes(b / ".vst3", 10);
    PluginLookup lookup(folders());
    EXPECT_EQ(lookup.find(""), (b / ".vst3").string());
    EXPECT_EQ(lookup.find("   "), (b / ".vst3").string());
}

TEST_F(PluginFolders, FirstFolderWinsThenFileSystemOrder)
{
    // The folder searched last is filled first, so the time of creation cannot be what decides.
    fs::create_directories(b / "Synth.vst3");
    fs::create_directories(a / "Synth.vst3");
    EXPECT_EQ(PluginLookup(folders()).find("Synth"), (a / "Synth.vst3").string());

    fs::remove_all(a / "Synth.vst3");
    fs::create_directories(b / "My Synth.vst3");
    fs::create_directories(b / "MySynth.vst3");
    // Both spellings match "My Synth" and the exact one has no priority. Which entry a file system
    // lists first is not fixed, so the expected one is read from the same folder instead of being
    // written down.
    std::string first_listed;
    for (const auto &e : fs::directory_iterator(b)) {
        const auto n = e.path().filename().string();
        if (n == "My Synth.vst3" || n == "MySynth.vst3") {
            first_listed = n;
            break;
        }
    }
    EXPECT_EQ(PluginLookup(folders()).find("My Synth"), (b / first_listed).string());
}

TEST_F(PluginFolders, PlainFileCountsAndListsWithSizeZero)
{
    write_bytes(a / "Solo.vst3", 5000);
    // An entry counts by its name; it need not be a bundle directory.
    EXPECT_TRUE(PluginLookup(folders()).find("Solo"));
    const auto listed = list_installed(folders());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Solo");
    EXPECT_EQ(listed[0].size_mb, 0.0);
}

TEST_F(PluginFolders, ListingIsSortedByCharacterCodeAndKeepsDuplicates)
{
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(list_installed({(platform::home_dir() / "missing").string()}).empty());
    write_bytes(a / "a.vst3" / "Contents" / "x86_64-linux" / "a.so", 1048576);
    write_bytes(a / "B.vst3" / "Contents" / "Resources" / "r.bin", 786432);
    fs::create_directories(a / "B.vst3_temp");
    fs::create_directories(b / "a.vst3");
    // Capital B (66) sorts before small a (97). The two entries named "a" both stay, in folder
    // order, although a lookup would return only the first.
    const auto listed = list_installed(folders());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "B");
    EXPECT_EQ(listed[0].size_mb, 0.8);
    EXPECT_EQ(listed[1].name, "a");
    EXPECT_EQ(listed[1].path, (a / "a.vst3").string());
    EXPECT_EQ(listed[1].size_mb, 1.0);
    EXPECT_EQ(listed[2].path, (b / "a.vst3").string());
}

TEST_F(PluginFolders, FolderSizesRoundHalfToEven)
{
    // One MiB is 1048576 bytes. 262144 bytes are 0.25 MiB, or 2.5 tenths, and go to the even 2,
    // giving 0.2, while 786432 are 7.5 tenths and go to 8, giving 0.8. The step from 0.0 to 0.1
    // lies at 52428.8 bytes, between the two neighbouring cases.
    const std::vector<std::pair<std::size_t, double>> cases = {
        {0, 0.0}, {262144, 0.2}, {786432, 0.8}, {1048576, 1.0}, {52428, 0.0}, {52429, 0.1}, {1153434, 1.1}};
    for (const auto &[bytes, mib] : cases) {
        const fs::path dir = a / ("size-" + std::to_string(bytes));
        fs::create_directories(dir);
        // The bytes are split over two levels, so the sum must descend into subfolders. The second
        // part takes the odd byte: 52429 becomes 26214 and 26215.
        write_bytes(dir / "part1", bytes / 2);
        write_bytes(dir / "nested" / "part2", bytes - bytes / 2);
        EXPECT_EQ(VSTManager::_get_folder_size_mb(dir.string()), mib) << bytes;
    }
    EXPECT_EQ(bytes_to_mib_tenths(3ull * 1048576 / 4 + 1048576), 1.8) << "1.75 goes to the even tenth";
    EXPECT_EQ(VSTManager::_get_folder_size_mb((a / "no-such").string()), 0.0);
}

TEST_F(PluginFolders, FolderSizeFollowsFileLinksButNotDirectoryLinks)
{
    const fs::path bundle = a / "Linked.vst3";
    write_bytes(b / "outside" / "big", 1048576);
    write_bytes(bundle / "own", 524288);
    // Half a MiB of the bundle's own plus one MiB through the file link makes 1.5. Following the
    // directory link as well would count the big file again and give 2.5; the dangling link adds
    // nothing and must not stop the count.
    fs::create_directory_symlink(b / "outside", bundle / "dirlink");
    fs::create_symlink(b / "outside" / "big", bundle / "filelink");
    fs::create_symlink(b / "gone", bundle / "dangling");
    EXPECT_EQ(VSTManager::_get_folder_size_mb(bundle.string()), 1.5);
}

TEST_F(PluginFolders, FolderThatCannotBeListedHoldsNoPlugins)
{
    fs::create_directories(a / "Hidden.vst3");
    fs::create_directories(b / "Hidden.vst3");
    // Without the read right the folder cannot be listed, though its owner could still open an
    // entry by its full path. The lookup must therefore pass over it and find the copy in b.
    fs::permissions(a, fs::perms::owner_write | fs::perms::owner_exec);
    // Returns a plain result instead of asserting, because it may run in a forked child, whose
    // test failures would not reach the parent.
    auto check = [&]() {
        PluginLookup lookup(folders());
        const auto found = lookup.find("Hidden");
        const auto listed = list_installed(folders());
        return found == (b / "Hidden.vst3").string() && listed.size() == 1 && listed[0].path == (b / "Hidden.vst3").string();
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // Root lists anything; an unprivileged child sees the folder as a user would.
    fs::permissions(platform::home_dir(), fs::perms::all, fs::perm_options::add);
    fs::permissions(b, fs::perms::all, fs::perm_options::add);
    fs::permissions(b / "Hidden.vst3", fs::perms::all, fs::perm_options::add);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The group is changed before the user, since a process that has given up root may no longer
    // change its group. Status 3 means the switch failed and 1 that the check did; _exit leaves
    // without running the exit handlers copied from the parent.
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The home is closed again before the assertions, as a failed one would leave the function at
    // once.
    fs::permissions(platform::home_dir(), fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PluginFolders, InstalledLookupsThroughTheProgramsFolders)
{
    EXPECT_EQ(VSTManager::VST3_DIRS().front(), platform::path_text(platform::home_dir() / ".vst3"));
    EXPECT_EQ(VSTManager::DOWNLOAD_DIR(), platform::path_text(platform::config_dir() / "downloads"));
    // Deleted so that the next call has to create the folder, not merely name it.
    fs::remove_all(platform::home_dir() / ".vst3");
    EXPECT_EQ(VSTManager::get_install_dir(), platform::path_text(platform::home_dir() / ".vst3"));
    EXPECT_TRUE(fs::is_directory(platform::home_dir() / ".vst3"));
    fs::create_directories(platform::home_dir() / ".vst3" / "Reverb Pro.vst3");
    EXPECT_TRUE(VSTManager::is_installed("Reverb Pro"));
    EXPECT_TRUE(check_installation("Reverb Pro"));
    EXPECT_FALSE(check_installation("ReverbPro")) << "spaces are taken out of the name, never out of the entry";
    EXPECT_EQ(VSTManager::find_plugin("Reverb Pro"), platform::path_text(platform::home_dir() / ".vst3" / "Reverb Pro.vst3"));
    EXPECT_FALSE(VSTManager::is_installed("Delay"));
}

TEST_F(PluginFolders, DataPackInstalledWhenItsRecordNamesItsExpandedPath)
{
    EXPECT_FALSE(VSTManager::is_data_installed("P", ""));
    EXPECT_FALSE(VSTManager::is_data_installed("P", "~/Presets"));
    fs::create_directories(platform::home_dir() / "Presets");
    EXPECT_FALSE(VSTManager::is_data_installed("P", "~/Presets")) << "a folder of the user's is not the pack";
    ownership::Record record;
    record.kind = ownership::Kind::Data;
    record.name = "P";
    record.target = platform::path_text(platform::home_dir() / "Presets");
    ASSERT_TRUE(ownership::write(record).ok);
    // Three spellings of one path: the tilde, both forms of the variable and a trailing slash must
    // all expand to the target in the record.
    EXPECT_TRUE(VSTManager::is_data_installed("P", "~/Presets"));
    EXPECT_TRUE(VSTManager::is_data_installed("P", "$HOME/Presets"));
    EXPECT_TRUE(VSTManager::is_data_installed("P", "${HOME}/Presets/"));
    EXPECT_FALSE(VSTManager::is_data_installed("P", "~/Other")) << "the record names another path";
    ::unsetenv("KESTRIO_UNSET_VAR");
    // An unset variable stays as text, so the folder is really named with the dollar sign. The
    // record alone is not enough: the answer is no until the folder exists.
    record.target = platform::path_text(platform::home_dir() / "$KESTRIO_UNSET_VAR" / "Presets");
    ASSERT_TRUE(ownership::write(record).ok);
    EXPECT_FALSE(VSTManager::is_data_installed("P", "~/$KESTRIO_UNSET_VAR/Presets"));
    fs::create_directories(platform::home_dir() / "$KESTRIO_UNSET_VAR" / "Presets");
    EXPECT_TRUE(VSTManager::is_data_installed("P", "~/$KESTRIO_UNSET_VAR/Presets")) << "the reference stays in the path";
    // Packs of a release without ownership records: the version record vouches for them.
    AppConfig::set_data_version("Old", "1.0");
    // A pack may be a single file as well as a folder.
    write_bytes(platform::home_dir() / "single.preset", 3);
    EXPECT_TRUE(VSTManager::is_data_installed("Old", "~/single.preset"));
    fs::remove(platform::home_dir() / "single.preset");
    fs::create_directory_symlink(platform::home_dir() / "nowhere", platform::home_dir() / "single.preset");
    EXPECT_FALSE(VSTManager::is_data_installed("Old", "~/single.preset")) << "a dangling link is nothing installed";
    // These entries lie outside the three folders that TearDown removes, so they are deleted here.
    fs::remove(platform::home_dir() / "single.preset");
    fs::remove_all(platform::home_dir() / "Presets");
    fs::remove_all(platform::home_dir() / "$KESTRIO_UNSET_VAR");
}
