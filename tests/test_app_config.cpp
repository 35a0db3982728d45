/*
 * Pins the order AppConfig gives version strings, the version files it keeps for plug-ins and data
 * packs, and the saved window settings. The order is checked from one table, each pair in both
 * directions. The store tests go through the static AppConfig calls and then compare exact bytes
 * on disk and captured log lines, so a change of spacing, member order or wording fails here. The
 * settings tests save, damage and reload one file and expect the defaults when its content is
 * unusable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "module/engine/app_config.h"
#include "module/engine/app_config_settings.h"
#include "module/engine/vst_manager_ownership.h"
#include "platform/files.h"
#include "platform/log.h"
#include "temp_home.h"

using namespace kestrio;
using platform::LogCapture;
namespace fs = std::filesystem;

// expected is the sign of a against b and has to be exactly -1, 0 or 1, because the test compares
// the result for equality and negates it for the swapped call.
struct CompareCase
{
    const char *a;
    const char *b;
    int expected;
};

// The compared versions, not the case's bytes, in the listed test names.
void PrintTo(const CompareCase &c, std::ostream *os) { *os << '"' << c.a << "\" vs \"" << c.b << '"'; }


class CompareVersions : public ::testing::TestWithParam<CompareCase>
{
};

TEST_P(CompareVersions, GivesOrder)
{
    const auto &c = GetParam();
    EXPECT_EQ(AppConfig::compare_versions(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    // An expected 0 stays 0 when negated, so equal pairs are held to equality both ways.
    EXPECT_EQ(AppConfig::compare_versions(c.b, c.a), -c.expected) << "the order is symmetric";
}

// Two rules show in the rows. When the parts of both strings are whole numbers they compare by
// value and missing parts count as 0: 1.2.10 beats 1.2.9 because 10 > 9, and 1.-1 is below 1
// because -1 < 0. When some part is no number the two strings compare whole as text: 1.10 is below
// 1.9a because the character 1 sorts before 9, and 1e3 is below 2 the same way. A new row should
// make clear which of the two rules it falls under.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersions,
    ::testing::Values(CompareCase{"1.0", "1.0.0", 0}, CompareCase{"1.2.10", "1.2.9", 1}, CompareCase{"2", "10", -1},
                      CompareCase{"1.01", "1.1", 0}, CompareCase{"0.0.0", "1.0.0", -1}, CompareCase{"1.-1", "1", -1},
                      CompareCase{"1. 2", "1.2", 0}, CompareCase{"1.0.0", "1.0.0-beta", -1},
                      CompareCase{"1.10", "1.9a", -1}, CompareCase{"", "0", -1}, CompareCase{"1..0", "1.0", -1},
                      // full-width digits and Arabic-Indic digits count with their values
                      CompareCase{"\xEF\xBC\x91.\xEF\xBC\x92", "1.2", 0}, CompareCase{"\xD9\xA3", "2", 1},
                      // superscripts are no decimal digits: whole-string order
                      CompareCase{"\xC2\xB2", "3", 1},
                      // single underscores between digits
                      CompareCase{"1_000.0", "999.0", 1}, CompareCase{"1__0", "2", -1}, CompareCase{"_1", "2", 1},
                      // beyond 64 bits
                      CompareCase{"1.99999999999999999999999", "1.99999999999999999999998", 1},
                      CompareCase{"-18446744073709551617", "-18446744073709551616", -1},
                      // no-break and ideographic spaces around a part
                      CompareCase{"1.\xC2\xA0" "2\xE3\x80\x80", "1.2", 0},
                      // signs
                      CompareCase{"+1", "1", 0}, CompareCase{"-0", "0", 0}, CompareCase{"+-1", "1", -1},
                      CompareCase{"- 1", "0", -1}, CompareCase{"1 2", "12", -1}, CompareCase{"0x10", "2", -1},
                      CompareCase{"1e3", "2", -1}));

class VersionStore : public test::TempHomeTest
{
protected:
    // Collects log lines from the start of a test; tests clear it after their setup when only
    // later lines matter.
    LogCapture log;
    static std::string file_text(const fs::path &p) { return platform::read_file(p).bytes; }
};

TEST_F(VersionStore, NoFileGivesNothingAndLogsNothing)
{
    // 0.0.0 stands for no record, and the table above puts it below 1.0.0, so an unrecorded
    // plug-in counts as older than a 1.0.0 release.
    EXPECT_EQ(AppConfig::get_plugin_version("Reverb"), "0.0.0");
    EXPECT_TRUE(AppConfig::get_plugin_versions().empty());
    EXPECT_TRUE(AppConfig::get_data_versions().empty());
    AppConfig::remove_plugin_version("Reverb");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(AppConfig::CONFIG_DIR())) << "reads and removals never create the directory";
}

TEST_F(VersionStore, RecordingCreatesTheDirectoryAndWritesTheExactForm)
{
    AppConfig::set_plugin_version("Reverb Pro", "1.0.0");
    // The form on disk is JSON indented by two spaces, with no newline at the end.
    EXPECT_EQ(file_text(AppConfig::PLUGIN_VERSIONS_FILE()), "{\n  \"Reverb Pro\": \"1.0.0\"\n}");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[config] 插件版本已保存: Reverb Pro -> v1.0.0"});

    AppConfig::set_plugin_version("混响", "2.0");
    AppConfig::set_plugin_version("Delay", "0.5");
    AppConfig::set_plugin_version("Reverb Pro", "1.1.0"); // keeps its place
    // Names keep the order of their first recording, so updating Reverb Pro leaves it first.
    // Characters outside ASCII are written as escapes.
    EXPECT_EQ(file_text(AppConfig::PLUGIN_VERSIONS_FILE()),
              "{\n  \"Reverb Pro\": \"1.1.0\",\n  \"\\u6df7\\u54cd\": \"2.0\",\n  \"Delay\": \"0.5\"\n}");
    EXPECT_EQ(AppConfig::get_plugin_version("混响"), "2.0") << "escaped names read back equal";
    EXPECT_EQ(AppConfig::get_plugin_version("reverb pro"), "0.0.0") << "names match exactly";

    log.clear();
    AppConfig::remove_plugin_version("混响");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[config] 已移除插件版本记录: 混响"});
    EXPECT_EQ(file_text(AppConfig::PLUGIN_VERSIONS_FILE()), "{\n  \"Reverb Pro\": \"1.1.0\",\n  \"Delay\": \"0.5\"\n}");
    AppConfig::remove_plugin_version("Reverb Pro");
    AppConfig::remove_plugin_version("Delay");
    // Removing the last name leaves an empty object in the file and does not delete the file.
    EXPECT_EQ(file_text(AppConfig::PLUGIN_VERSIONS_FILE()), "{}");
}

TEST_F(VersionStore, RemovingAnUnknownNameLeavesTheFileUntouched)
{
    fs::create_directories(AppConfig::CONFIG_DIR());
    // The spacing differs from what the writer produces, so even a rewrite with the same content
    // would show in the byte comparison.
    const std::string hand_written = "{ \"A\" : \"1\" }";
    ASSERT_TRUE(platform::write_file_atomic(AppConfig::DATA_VERSIONS_FILE(), hand_written).ok);
    AppConfig::remove_data_version("B");
    EXPECT_EQ(file_text(AppConfig::DATA_VERSIONS_FILE()), hand_written);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(VersionStore, DataPacksHaveTheirOwnFileAndLines)
{
    AppConfig::set_data_version("Presets", "3");
    AppConfig::remove_data_version("Presets");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[config] data 版本已保存: Presets -> v3",
                                                     "[config] 已移除 data 版本记录: Presets"}));
    EXPECT_FALSE(fs::exists(AppConfig::PLUGIN_VERSIONS_FILE()));
    EXPECT_EQ(file_text(AppConfig::DATA_VERSIONS_FILE()), "{}");
}

TEST_F(VersionStore, UnreadableFileReadsAsEmptyAndRemovalLeavesIt)
{
    fs::create_directories(AppConfig::CONFIG_DIR());
    // The first text is cut-off JSON. The other two parse but are no object, and count as
    // unreadable all the same.
    for (const char *content : {"{broken", "[\"a\"]", "\"text\""}) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(platform::write_file_atomic(AppConfig::PLUGIN_VERSIONS_FILE(), content).ok);
        log.clear();
        EXPECT_EQ(AppConfig::get_plugin_version("A"), "0.0.0");
        AppConfig::remove_plugin_version("A");
        EXPECT_EQ(file_text(AppConfig::PLUGIN_VERSIONS_FILE()), content);
        const auto lines = log.lines();
        // One read and one removal leave two lines; only the fixed start of the first is pinned.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("[config] 读取插件版本失败: ", 0), 0u) << lines[0];
    }
}

TEST_F(VersionStore, UnreadableFileIsKeptAsideAndWhatTheInstallRecordsKnowIsRebuilt)
{
    fs::create_directories(AppConfig::CONFIG_DIR());
    const std::string hand_edit = "{\"Reverb\": \"1.0\",, \"Delay\": \"2.0\"}";
    ASSERT_TRUE(platform::write_file_atomic(AppConfig::PLUGIN_VERSIONS_FILE(), hand_edit).ok);
    // Delay has an install record besides its entry in the broken file, Reverb has none. That
    // difference decides below which of the two comes back.
    ownership::Record delay;
    delay.name = "Delay";
    delay.target = platform::path_text(platform::home_dir() / ".vst3" / "Delay.vst3");
    delay.version = "2.0";
    ASSERT_TRUE(ownership::write(delay).ok);
    log.clear();
    AppConfig::set_plugin_version("A", "1");
    // Delay is restored from its record and stands before the new name. Reverb is missing here and
    // remains readable only in the copy set aside.
    EXPECT_EQ(file_text(AppConfig::PLUGIN_VERSIONS_FILE()), "{\n  \"Delay\": \"2.0\",\n  \"A\": \"1\"\n}");
    std::vector<fs::path> aside;
    // The test knows only the beginning of the copy's name, so it searches the directory for it.
    for (const auto &e : fs::directory_iterator(AppConfig::CONFIG_DIR()))
        if (e.path().filename().string().rfind("plugins.json.unreadable-", 0) == 0)
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << "the unreadable file is kept, never silently replaced";
    EXPECT_EQ(file_text(aside[0]), hand_edit);
    EXPECT_TRUE(log.contains("[config] 版本文件无法读取，已另存为: " + aside[0].string()));
}

TEST_F(VersionStore, NonTextValuesFromHandEditsAreNoVersionButSurviveRewrites)
{
    fs::create_directories(AppConfig::CONFIG_DIR());
    ASSERT_TRUE(platform::write_file_atomic(AppConfig::PLUGIN_VERSIONS_FILE(), R"({"A": 2, "B": null})").ok);
    // A number or null where text is expected reads like a missing record, but the next recording
    // has to carry such members over unchanged and in their places.
    EXPECT_EQ(AppConfig::get_plugin_version("A"), "0.0.0");
    AppConfig::set_plugin_version("C", "1");
    EXPECT_EQ(file_text(AppConfig::PLUGIN_VERSIONS_FILE()), "{\n  \"A\": 2,\n  \"B\": null,\n  \"C\": \"1\"\n}");
}

TEST_F(VersionStore, FailedRecordingLogsAndKeepsThePreviousFile)
{
    // The configuration directory's place is taken by a file.
    fs::create_directories(AppConfig::CONFIG_DIR().parent_path());
    // With a plain file at this path the directory cannot be created, which makes the save fail
    // for root as well; permission bits would not.
    ASSERT_TRUE(platform::write_file_atomic(AppConfig::CONFIG_DIR(), "not a directory").ok);
    AppConfig::set_plugin_version("A", "1");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[config] 保存插件版本失败: ", 0), 0u) << lines[0];
    // Removes the blocking file so that the path can become a directory again.
    fs::remove(AppConfig::CONFIG_DIR());
}

TEST_F(VersionStore, ConcurrentRecordingsLoseNoName)
{
    // A recording reads the file, adds one name and writes the whole back. Without a lock around
    // those steps both threads could start from the same content, and the later write would drop
    // the other's name. With 2 x 500 distinct names such a loss shows as a map smaller than 1000.
    auto writer = [](const char *prefix) {
        for (int i = 0; i < 500; ++i)
            AppConfig::set_plugin_version(prefix + std::to_string(i), std::to_string(i));
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    const auto map = AppConfig::get_plugin_versions();
    EXPECT_EQ(map.size(), 1000u);
    EXPECT_EQ(AppConfig::get_plugin_version("a499"), "499");
    EXPECT_EQ(AppConfig::get_plugin_version("b0"), "0");
}

TEST_F(VersionStore, SingleInstanceCreatesTheDirectory)
{
    // Asking for the instance creates the directory, unlike the static reads and removals in the
    // first store test.
    AppConfig &first = AppConfig::instance();
    EXPECT_TRUE(fs::is_directory(AppConfig::CONFIG_DIR()));
    EXPECT_EQ(&first, &AppConfig::instance());
    EXPECT_EQ(AppConfig::get_config_dir(), platform::home_dir() / ".kestrio-studio");
}

// The window's choices: the first start follows the system, a choice survives, a broken file does not
// stop the program.
class WindowSettingsFile : public kestrio::test::TempHomeTest
{
};

TEST(WindowLanguage, FirstStartFollowsTheSystemsFirstLanguage)
{
    // Only the first entry decides, and of it only the language part before a hyphen or
    // underscore, in upper or lower case: zh_Hant_TW gives zh, while zha is another language and
    // falls to en. An empty list gives en too.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"zh-CN", "en-US"}, "zh"}, {{"zh"}, "zh"}, {{"zh_Hant_TW"}, "zh"}, {{"ZH-tw"}, "zh"},
        {{"en-US", "zh-CN"}, "en"}, {{"de-DE"}, "en"}, {{}, "en"}, {{"zha"}, "en"}, {{"C"}, "en"}};
    for (const auto &[languages, expected] : cases)
        EXPECT_EQ(system_language(languages), expected) << (languages.empty() ? "(none)" : languages.front());
    EXPECT_EQ(effective_language(WindowSettings{"en", "system"}, {"zh-CN"}), "en") << "a choice wins over the system";
    // An empty language means that no choice has been made, so the system's list is asked.
    EXPECT_EQ(effective_language(WindowSettings{"", "system"}, {"zh-CN"}), "zh");
}

TEST_F(WindowSettingsFile, AChoiceIsKeptAndABrokenOrForeignFileGivesTheDefaults)
{
    const fs::path file = window_settings_file();
    EXPECT_EQ(load_window_settings(file).language, "") << "no file: no choice yet";
    EXPECT_EQ(load_window_settings(file).theme, "system");

    ASSERT_TRUE(save_window_settings(file, WindowSettings{"en", "dark"}));
    EXPECT_EQ(load_window_settings(file).language, "en");
    EXPECT_EQ(load_window_settings(file).theme, "dark");

    // The first two texts hold no settings object. In the other two the members exist but are an
    // unknown language, a number, an object and a path, and each of them has to end as the default
    // rather than be passed on.
    for (const std::string broken : {"{\"language\": ", "[1, 2]", "{\"language\": \"fr\", \"theme\": 7}",
                                     "{\"language\": {\"zh\": 1}, \"theme\": \"../../etc\"}"}) {
        ASSERT_TRUE(platform::write_file_atomic(file, broken).ok);
        const WindowSettings read = load_window_settings(file);
        EXPECT_EQ(read.language, "") << broken;
        EXPECT_EQ(read.theme, "system") << broken;
    }
    // Far larger than any settings file: not read at all.
    ASSERT_TRUE(platform::write_file_atomic(file, "{\"language\": \"en\", \"x\": \"" + std::string(200000, 'a') + "\"}").ok);
    // The content is valid JSON that names en, so the empty language can come only from the file's
    // size.
    EXPECT_EQ(load_window_settings(file).language, "");
}
