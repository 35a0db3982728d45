// The units built for every system (no Qt, no network, no archives), tested the same way here and,
// cross-compiled, on Windows under Wine: file names and paths as each system has them.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "module/engine/app_config_settings.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_bundle.h"
#include "module/engine/vst_manager_ownership.h"
#include "platform/files.h"
#include "platform/minisign.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "platform/os.h"
#include "support/binaries.h"

using namespace kestrio;
using platform::Os;
namespace fs = std::filesystem;

namespace {

// A fresh folder for one test, removed afterwards.
class PortableFolder : public ::testing::Test
{
protected:
    // The random suffix gives each test its own folder, so tests running side by side, or what an
    // aborted run left behind, do not mix with it.
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("kestrio-portable-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        // The overload with an error code is used so that a file that cannot be deleted does not
        // throw out of TearDown.
        fs::remove_all(dir, ec);
    }
    // A failed read comes back as a text holding the error instead of stopping the test, so a
    // comparison with the expected contents fails and prints the reason.
    std::string read(const fs::path &p) const
    {
        const auto r = platform::read_file(p);
        return r.ok ? r.bytes : "(unreadable: " + r.error + ")";
    }
    // Looks at the direct children of `dir` and not below them, so it suits a test that writes its
    // file straight into that folder.
    bool temporaries_left() const
    {
        for (const auto &e : fs::directory_iterator(dir))
            if (platform::path_text(e.path().filename()).find(".tmp-") != std::string::npos)
                return true;
        return false;
    }
    fs::path dir;
};

} // namespace

TEST_F(PortableFolder, NonAsciiAndLongPathsAreWrittenWholeAndReadBack)
{
    // Chinese, accents and a name past the old 260-character limit of Windows.
    fs::path deep = dir / platform::path_from_text("插件 Plug-ins Ünïcode");
    // Length is counted in bytes of the path's text. Each pass adds 38 bytes of UTF-8 and a
    // separator, so a path that starts below 300 ends between 300 and 338, while each single
    // folder name stays short.
    while (platform::path_text(deep).size() < 300)
        deep /= platform::path_from_text("预设 Presets folder with a long name");
    std::error_code ec;
    // Creation reports through `ec`, so a system that refuses the long path fails the assertion
    // below with its own message instead of an exception.
    fs::create_directories(deep, ec);
    ASSERT_FALSE(ec) << ec.message();
    const fs::path file = deep / platform::path_from_text("音色 Warm Pad.preset");
    ASSERT_TRUE(platform::write_file_atomic(file, "first").ok);
    EXPECT_EQ(read(file), "first");
    // The second write meets an existing file, which is a replacement and not a creation. The text
    // is longer than the first, so a leftover of the old length would show.
    const auto second = platform::write_file_atomic(file, "second, longer");
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(read(file), "second, longer");
    EXPECT_EQ(platform::path_text(file.filename()), "音色 Warm Pad.preset") << "the name survives the round trip";
    // The settings code is taken through the same long, non-ASCII folder, so that it too has to
    // open its file by the system's wide names.
    ASSERT_TRUE(save_window_settings(deep / "settings.json", WindowSettings{"en", "dark"}));
    EXPECT_EQ(load_window_settings(deep / "settings.json").theme, "dark");
}

TEST_F(PortableFolder, AFileAnotherHandleHoldsOpenIsReplacedWholeOrLeftAsItWas)
{
    const fs::path file = dir / "manifest_cache.json";
    ASSERT_TRUE(platform::write_file_atomic(file, "old").ok);
    {
        // The stream stays open across the write. Where a file in use can be replaced, the first
        // branch below is taken; otherwise the second. Both outcomes are accepted, but a mixture
        // of old and new text is not.
        std::ifstream reader(file, std::ios::binary);
        ASSERT_TRUE(reader.is_open());
        const auto replaced = platform::write_file_atomic(file, "new");
        // Windows refuses to replace a file open without shared delete access; the failure is said,
        // the old file stays whole and no temporary is left.
        if (replaced.ok) {
            EXPECT_EQ(read(file), "new");
        } else {
            EXPECT_FALSE(replaced.error.empty());
            EXPECT_EQ(read(file), "old");
        }
        // Asked while the reader is still open, so it covers what a refused replacement leaves
        // behind as well as a successful one.
        EXPECT_FALSE(temporaries_left());
    }
    // The block's end has closed the stream, so here a refusal is no longer acceptable. Where the
    // first replacement already went through, this writes the same text again.
    ASSERT_TRUE(platform::write_file_atomic(file, "new").ok) << "once the reader is gone";
    EXPECT_EQ(read(file), "new");
}

TEST(PortableNames, DeviceNamesAndForbiddenCharactersAreRefusedWhereTheSystemKeepsThem)
{
    struct Case
    {
        const char *name;
        bool refused_on_windows;
    };
    // A device name counts in either case, with an extension or a trailing blank after it:
    // "NUL.zip" and "Aux .vst3" are refused. It must be the whole stem, so "CONSOLE", "COM10" and
    // "Nul Reverb" pass, as does "LPT" without a digit. A name ending in a dot or a blank is
    // refused too.
    const Case cases[] = {{"CON", true},         {"con", true},          {"NUL.zip", true},     {"Aux .vst3", true},
                          {"COM1", true},        {"lpt9.vst3", true},    {"PRN", true},         {"Reverb.", true},
                          {"Reverb ", true},     {"a|b", true},          {"what?", true},       {"CONSOLE", false},
                          {"COM10", false},      {"Nul Reverb", false},  {"Tape Echo", false},  {"混响 Pro", false},
                          {"Contour", false},    {"LPT", false}};
    // The system is an argument, so the Windows rules are checked on every host, and the same
    // names must raise no problem under the other two systems.
    for (const auto &c : cases) {
        EXPECT_EQ(vst_names::name_problem(c.name, Os::Windows).has_value(), c.refused_on_windows) << c.name;
        EXPECT_FALSE(vst_names::name_problem(c.name, Os::MacOS).has_value()) << c.name;
        EXPECT_FALSE(vst_names::name_problem(c.name, Os::Other).has_value()) << c.name;
    }
    // The length 7 is given because a string built from the bare literal would end at the zero
    // byte and hold just "Re". For the same reason this name cannot sit in the table, whose names
    // are C strings.
    EXPECT_TRUE(vst_names::name_problem(std::string("Re\0verb", 7), Os::Windows).has_value());
}

TEST_F(PortableFolder, OwnershipRecordsOfNamesThatDifferOnlyInCaseStaySeparate)
{
    // Records name places the program installs to (any other place is refused when read).
    const std::string vst3 = VSTManager::VST3_DIRS().front();
    // The two records differ in the case of the name and of the bundle path, and carry different
    // versions, so that reading one back shows which of them was really found.
    ownership::Record upper{ownership::Kind::Plugin, "Reverb", vst_paths::join(platform::current_os(), vst3, {"Reverb.vst3"}), "1.0", false, {}, {}, true, {}};
    ownership::Record lower{ownership::Kind::Plugin, "reverb", vst_paths::join(platform::current_os(), vst3, {"reverb.vst3"}), "2.0", false, {}, {}, true, {}};
    ASSERT_TRUE(ownership::write(upper).ok);
    ASSERT_TRUE(ownership::write(lower).ok);
    const auto a = ownership::read(ownership::Kind::Plugin, "Reverb");
    const auto b = ownership::read(ownership::Kind::Plugin, "reverb");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->version, "1.0");
    EXPECT_EQ(b->version, "2.0") << "a file system that ignores case must not merge the two records";
    // Erasing one must leave the other. If both names led to one file on a system that ignores
    // case, this would take "Reverb" away as well.
    ASSERT_TRUE(ownership::erase(ownership::Kind::Plugin, "reverb").ok);
    EXPECT_TRUE(ownership::read(ownership::Kind::Plugin, "Reverb").has_value());
    // Clean-up: the records are not written under `dir`, so TearDown does not remove this one.
    ownership::erase(ownership::Kind::Plugin, "Reverb");
}

TEST(PortablePaths, TheWindowsFolderTablesAndExpansionGiveTheSameAnswersEverywhere)
{
    // A fixed lookup stands in for the environment, so the answers do not depend on the machine. A
    // name it does not know gives nullopt, which means unset.
    const EnvLookup env = [](const std::string &name) -> std::optional<std::string> {
        if (name == "ProgramFiles")
            return std::string("D:\\Programme");
        if (name == "APPDATA")
            return std::string("C:\\Users\\李\\AppData\\Roaming");
        return std::nullopt;
    };
    const auto dirs = vst_paths::vst3_dirs(Os::Windows, "C:\\Users\\李", env);
    // The first folder follows the ProgramFiles value, here on another drive and with a localised
    // name. The second is built from the home folder passed in, since the lookup has no other
    // local folder to offer.
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], "D:\\Programme\\Common Files\\VST3");
    EXPECT_EQ(dirs[1], "C:\\Users\\李\\AppData\\Local\\Programs\\Common\\VST3");
    // A variable with a value is expanded and one without is left in the text as written:
    // %APPDATA% becomes the Roaming folder while %UNSET% stays.
    EXPECT_EQ(vst_paths::expand_install_path(Os::Windows, "%APPDATA%\\Kestrio\\%UNSET%", "C:\\Users\\李", env),
              "C:\\Users\\李\\AppData\\Roaming\\Kestrio\\%UNSET%");
    EXPECT_EQ(vst_paths::expand_install_path(Os::Windows, "~\\Documents", "C:\\Users\\李", env), "C:\\Users\\李\\Documents");
    // The check receives both the path as written and its expanded form. The plain folder below
    // home passes, while the one that climbs with ".." is reported.
    EXPECT_FALSE(vst_paths::install_path_problem(Os::Windows, "~\\Documents", "C:\\Users\\李\\Documents").has_value());
    EXPECT_TRUE(vst_paths::install_path_problem(Os::Windows, "~\\..\\x", "C:\\Users\\李\\..\\x").has_value());
#ifdef _WIN32
    EXPECT_EQ(platform::current_os(), Os::Windows) << "this build is the Windows one";
#endif
}

TEST(PortableJson, TextAndBigNumbersSurviveTheRoundTrip)
{
    // The input mixes a literal Chinese name with an escaped character, so that both ways of
    // writing text are decoded, and a whole number of 30 digits.
    const auto parsed = platform::parse_json(R"({"name": "混响 \u00dc", "size": 123456789012345678901234567890})");
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const std::string text = platform::dump_one_line(parsed.value);
    // The number is far beyond 64 bits. Going through a double would print it as something like
    // 1.2345678901234568e+29, so finding all the digits shows that they were kept.
    EXPECT_NE(text.find("123456789012345678901234567890"), std::string::npos) << text;
    EXPECT_EQ(parsed.value["name"].get<std::string>(), "混响 Ü");
}

// The bundle check reads the binary of this system's host through the system's own file names:
// a folder with Chinese in its name, the ending in upper case as Windows tools may write it.
TEST_F(PortableFolder, TheBundleCheckReadsThisSystemsBinaryAndRefusesAnotherMachines)
{
    const fs::path bundle = dir / platform::path_from_text("回声 Echo.vst3");
    const fs::path win = bundle / "Contents" / "x86_64-win";
    fs::create_directories(win);
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before the check opens it.
    std::ofstream(win / platform::path_from_text("回声 Echo.VST3"), std::ios::binary) << test::pe_binary(test::PE_ARM64);
    auto verdict = bundle_check::check(bundle, Os::Windows, bundle_check::Arch::X86_64);
    // The folder is named x86_64-win, yet the verdict is arm64: the answer comes from the binary's
    // header and not from where the file lies.
    EXPECT_EQ(verdict.problem, "built for arm64 only");
    // Same path, truncated and rewritten with the default binary, so the machine in the header is
    // what changes the verdict.
    std::ofstream(win / platform::path_from_text("回声 Echo.VST3"), std::ios::binary | std::ios::trunc) << test::pe_binary();
    verdict = bundle_check::check(bundle, Os::Windows, bundle_check::Arch::X86_64);
    EXPECT_TRUE(verdict.ok) << verdict.problem;
}

// Windows' Internet settings name the user's proxy in their own syntax; the request code reads them
// as libcurl's proxy and no-proxy list.
TEST(PortableProxy, TheInternetSettingsProxyIsReadForEachScheme)
{
    struct Case
    {
        const char *name;
        const char *setting;
        const char *scheme;
        const char *proxy;
    };
    // A bare address serves any scheme, while "name=address" serves its own. Entries may be parted
    // by a semicolon or a blank. In "ftp=files:21 proxy.studio:3128", https has no entry of its
    // own and takes the bare one. An empty result means no proxy for that scheme.
    const Case cases[] = {
        {"one proxy for all schemes", "proxy.studio:8080", "https", "proxy.studio:8080"},
        {"the scheme's own entry", "http=web:80;https=secure:443", "https", "secure:443"},
        {"the other scheme's entry", "http=web:80;https=secure:443", "http", "web:80"},
        {"names are not case-sensitive", "HTTPS=secure:443", "https", "secure:443"},
        {"no entry for the scheme", "http=web:80;ftp=files:21", "https", ""},
        {"an entry for all beside others", "ftp=files:21 proxy.studio:3128", "https", "proxy.studio:3128"},
        {"nothing set", "", "http", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(platform::proxy_from_setting(c.setting, c.scheme), c.proxy) << c.name;

    // Traced entry by entry: "<local>" becomes the three loopback names, "*.corp.example" loses
    // its "*.", "intranet" loses the blanks around it, and "10.*" is dropped, as a wildcard at the
    // end has no counterpart in the list.
    EXPECT_EQ(platform::no_proxy_from_setting("<local>;*.corp.example; intranet ;10.*"),
              "localhost,127.0.0.1,::1,corp.example,intranet");
    // An empty setting adds nothing, not even the loopback names, which come from "<local>".
    EXPECT_EQ(platform::no_proxy_from_setting(""), "");
}

// Signatures made by the minisign tool, checked with each system's library (OpenSSL here, libsodium
// in the Windows program): both forms, and what a changed byte, comment or key does.
TEST(PortableSignatures, MinisignSignaturesCheckTheSameEverywhere)
{
    // The signatures cover these exact bytes. The trailing comma belongs to them, so tidying this
    // text would make every check below fail.
    const std::string message = R"({"plugins": [],})";
    const std::string prehashed = "untrusted comment: signature from minisign secret key\n"
                                  "RUQ9WdbHGAhSr1W9ADADE9QgTlHpDuoV6F/sWO9t6s6Hh8h47pAUKLBhZGNoSCOcwVTZ55A7LyhpkGyJ9GRAW6NwSZf+74L4JwE=\n"
                                  "trusted comment: timestamp:1797000000\tfile:manifest.json\n"
                                  "kTbC+NdgHonlM5yNCgIJTYP3vHbjJDc6kTjW3060XiIcLatNEpZnZH0nF/ludUr69Y98wCK/8PID746Y9Z3fCg==\n";
    const std::string legacy = "untrusted comment: signature from minisign secret key\n"
                               "RWQ9WdbHGAhSr1iXEcgKyWQUzng4D0+DCpErxOKaLQ92833Qdd7xL2mWw62rXserCLEa+kpg7Ge9iGtWXUZDuplIfbk58ZCSwws=\n"
                               "trusted comment: timestamp:1797000001\tfile:manifest.json\n"
                               "FrZgUio7bdNtW454i9V95TA3u59WBlrFBwTFVPsCG9XdI+lVYiizhqileokyvkaV4lgv3KE/ZUW1yF1KGzHHCQ==\n";
    // The key is given as the key file has it, with its comment line before the encoded one.
    const auto key = platform::minisign::parse_public_key("untrusted comment: minisign public key\n"
                                                          "RWQ9WdbHGAhSr3TPQHoQ6D/DCm8NejIOSoJLEPFmqs8/7Y9a9BH3DD3J\n");
    ASSERT_TRUE(key.has_value());
    const auto ok = platform::minisign::verify(message, prehashed, *key);
    EXPECT_TRUE(ok.ok) << ok.error;
    // The timestamp is taken from the trusted comment, which is how the two signatures of the same
    // message are told apart here.
    EXPECT_EQ(ok.timestamp, 1797000000);
    EXPECT_EQ(platform::minisign::verify(message, legacy, *key).timestamp, 1797000001);

    std::string changed_comment = prehashed;
    // Ten digits replace ten digits, so the file keeps its layout and just the signed comment
    // differs. That must be reported as a changed comment, not as a malformed file.
    changed_comment.replace(changed_comment.find("1797000000"), 10, "1797000009");
    auto other_key = *key;
    // One bit of a copy is flipped; `*key` stays intact for the other checks. The result is the
    // same message as for a changed text.
    other_key.key[0] ^= 1;
    EXPECT_EQ(platform::minisign::verify(message + " ", prehashed, *key).error, "the signature does not match the catalogue");
    EXPECT_EQ(platform::minisign::verify(message, changed_comment, *key).error, "the signature's trusted comment was changed");
    EXPECT_EQ(platform::minisign::verify(message, prehashed, other_key).error, "the signature does not match the catalogue");
    EXPECT_EQ(platform::minisign::verify(message, "garbage", *key).error, "the signature file is not one minisign writes");
    // The same key text with its last character cut off, and without a comment line, must give no
    // key instead of a shortened one.
    EXPECT_FALSE(platform::minisign::parse_public_key("RWQ9WdbHGAhSr3TPQHoQ6D/DCm8NejIOSoJLEPFmqs8/7Y9a9BH3DD3").has_value());
}
