// What the program reports installed is what a real host lists: plug-ins are installed through the
// real command line from a loopback catalogue, then a real VST3 host's scanner (Ardour's, which it
// runs to index each bundle) reads the VST3 folder, and its cache says what the host will list.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json_text.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::Json;
namespace fs = std::filesystem;

namespace {

// Holds the scanner and is also given to it as its library path. The cache folder read in
// host_lists bears the same Ardour version, so the two have to change together.
const fs::path kScannerDir = "/usr/lib/ardour7";

fs::path vst3() { return platform::home_dir() / ".vst3"; }

std::string bytes_of(const char *file) { return platform::read_file(file).bytes; }

// What a finished program left. A status of -1 stands for a crash, which differs from both 0 and 1
// that the tests expect.
struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    // Waits up to five minutes. A time-out marks the test failed but does not leave this function,
    // so the output gathered so far still reaches the caller's messages.
    EXPECT_TRUE(p.waitForFinished(300000)) << "hung: " << program.toStdString();
    Outcome r;
    // The exit code means something only after a normal exit.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// Runs the program's command line against a given catalogue. The child gets this process's
// environment with the catalogue's address put in and both display variables taken out, so each
// command has to work without a screen.
Outcome kestrio(const std::string &manifest_url, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KESTRIO_MANIFEST_URL", QString::fromStdString(manifest_url));
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    return run(KESTRIO_APP_PATH, arguments, env);
}

// One plug-in class as the host lists it, and the bundle it comes from.
struct Listed
{
    std::string name;
    std::string version;
    std::string bundle;
    // Compares all three fields, so a right name and version from the wrong bundle still fails.
    bool operator==(const Listed &) const = default;
};
void PrintTo(const Listed &l, std::ostream *os) { *os << l.name << " " << l.version << " from " << l.bundle; }

// Reads one attribute by plain text search from a position on, and gives an empty string when
// there is none. The search does not stop at the element's end, so the attribute has to be present
// in the element meant.
std::string attribute(const std::string &xml, std::size_t from, const std::string &name)
{
    // The leading space keeps a search for "name" from matching the end of a longer attribute
    // name.
    const std::string key = " " + name + "=\"";
    const auto at = xml.find(key, from);
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size();
    return xml.substr(start, xml.find('"', start) - start);
}

// Scans every bundle in the VST3 folder as the host does (without `force`, its cache is used where
// the host would use it) and lists what the host's cache then holds for those bundles.
std::vector<Listed> host_lists(bool force)
{
    std::vector<std::string> bundles;
    std::error_code ec;
    // Only entries ending in .vst3 are handed to the scanner; other leftovers in the folder do not
    // show up in its list.
    for (const auto &e : fs::directory_iterator(vst3(), ec))
        if (e.path().extension() == ".vst3")
            bundles.push_back(e.path().string());
    // With no bundle there is nothing to scan, and entries still in the cache could only be of
    // bundles that are gone.
    if (bundles.empty())
        return {};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_LIBRARY_PATH", QString::fromStdString(kScannerDir.string()));
    // With this variable set the scanner's cache would lie elsewhere than under ~/.cache, where it
    // is read below.
    env.remove("XDG_CACHE_HOME");
    QStringList args;
    if (force)
        args << "-f";
    for (const auto &b : bundles)
        args << QString::fromStdString(b);
    const Outcome scan = run(QString::fromStdString((kScannerDir / "ardour-vst3-scanner").string()), args, env);
    std::vector<Listed> out;
    for (const auto &e : fs::directory_iterator(platform::home_dir() / ".cache" / "ardour7" / "vst", ec)) {
        const std::string xml = platform::read_file(e.path()).bytes;
        const std::string bundle = attribute(xml, 0, "bundle");
        if (std::find(bundles.begin(), bundles.end(), bundle) == bundles.end())
            continue; // a bundle that is gone: the host no longer looks for it
        // A bundle may hold several classes, each with its own element. Searching on from one past
        // the last match finds the next, and the attributes are read from that element's position.
        for (auto at = xml.find("<VST3Info"); at != std::string::npos; at = xml.find("<VST3Info", at + 1))
            out.push_back({attribute(xml, at, "name"), attribute(xml, at, "version"), fs::path(bundle).filename().string()});
    }
    // Cache files come in no fixed order. Sorted by bundle, "EchoLab.vst3" comes before
    // "TapeEcho.vst3", and the expected lists are written in that order.
    std::sort(out.begin(), out.end(), [](const Listed &a, const Listed &b) { return a.bundle < b.bundle; });
    return out;
}

// Asks the program itself through --status --json and picks the item by name. The result is null
// when the output does not parse or the item is not in it.
Json status_of(const std::string &url, const std::string &name)
{
    const Outcome r = kestrio(url, {"--status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto parsed = platform::parse_json(r.out);
    if (parsed.ok())
        for (const auto &item : parsed.value)
            if (item["name"] == name)
                return item;
    return Json();
}

class HostScan : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        // A skip in SetUp leaves out the test body but TearDown still runs, which is why the
        // base's SetUp comes first.
        if (!fs::exists(kScannerDir / "ardour-vst3-scanner"))
            GTEST_SKIP() << "Ardour's VST3 scanner is not installed (scripts/setup installs the ardour package)";
        fs::remove_all(vst3());
        // Scans cached by an earlier test would otherwise answer for this one.
        fs::remove_all(platform::home_dir() / ".cache");
    }
    void TearDown() override
    {
        fs::remove_all(vst3());
        fs::remove_all(platform::home_dir() / ".cache");
        TempHomeTest::TearDown();
    }

    TestServer server;
    // Publishes a catalogue with a single plug-in and returns its address. The version is part of
    // the path, "/Echo-Lab-2.0.0.json" for example, so an older and a newer catalogue stay served
    // together and a test moves to the new release by passing the other address.
    std::string catalogue(const std::string &name, const std::string &version, const std::string &archive)
    {
        std::string path = "/" + name + "-" + version + ".json";
        std::replace(path.begin(), path.end(), ' ', '-');
        // The archive goes under download_url_win whatever system its bundle is built for; the
        // Linux bundles are served through it too.
        server.serve(path, Json{{"plugins", Json::array({{{"name", name}, {"category", "fx"}, {"version", version},
                                                          {"download_url_win", server.url(archive)}}})}}
                               .dump());
        return server.url(path);
    }
};

// One archive layout and what is expected of it. Where installed is false the test returns before
// it looks at loads_here.
struct LayoutCase
{
    const char *name;
    std::vector<ZipMember> members;
    bool installed; // else refused
    bool loads_here;
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class HostLayouts : public HostScan, public ::testing::WithParamInterface<LayoutCase>
{};

TEST_P(HostLayouts, WhatTheProgramReportsIsWhatTheHostLists)
{
    const auto &c = GetParam();
    server.serve("/tape.zip", archive_bytes(c.members), "application/zip");
    const std::string url = catalogue("Tape Echo", "1.0.0", "/tape.zip");
    const Outcome install = kestrio(url, {"--install", "Tape Echo"});
    if (!c.installed) {
        // A refusal shows in the exit status and gives its reason on the error stream, where a
        // script would look for it.
        EXPECT_EQ(install.status, 1) << install.out;
        EXPECT_NE(install.err.find("no host would load it"), std::string::npos) << install.err;
        EXPECT_TRUE(host_lists(true).empty());
        // The host's list skips entries without the .vst3 extension, so the folder itself is
        // checked for leftovers as well.
        EXPECT_TRUE(fs::is_empty(vst3()));
        return;
    }
    ASSERT_EQ(install.status, 0) << install.err;
    const Json status = status_of(url, "Tape Echo");
    ASSERT_EQ(status["status"], "installed") << status.dump();
    EXPECT_EQ(status["loads_here"], c.loads_here);
    // Taken from the reported location, because the live folder's name varies with the layout
    // while the item's name does not.
    const std::string bundle = fs::path(status["location"].get<std::string>()).filename().string();
    if (c.loads_here) {
        // The scan is forced, so the list comes from loading the bundle now and not from an
        // earlier cache entry.
        EXPECT_EQ(host_lists(true), (std::vector<Listed>{{"Tape Echo", "1.0.0", bundle}}));
        // The program's own load check says the same as the host.
        EXPECT_EQ(status["host_loads"], true);
        EXPECT_EQ(status["host_sees"], "Tape Echo 1.0.0 by Kestrio: 1 effect");
    }
    else
        EXPECT_TRUE(host_lists(true).empty()) << "said not to load here, and it does not";
}

// Read once and shared by the layouts below that expect a loadable Linux binary. The TINY names
// are paths of small plug-in binaries; this one lists itself as Tape Echo 1.0.0.
const std::string kTape = bytes_of(TINY_TAPE);

// Plug-ins that print without end, print at exit, save their settings at load or start children
// that never end: the check says what the host says, the host lists them, and nothing of the check
// is left running after a read-only --status.
TEST_F(HostScan, OddPluginsAreJudgedAsTheHostJudgesThemAndLeaveNothingRunning)
{
    // Name of the item, also used as its bundle's stem, and the path of the binary to pack.
    struct Odd
    {
        const char *name;
        const char *binary;
    };
    for (const Odd &odd : {Odd{"Flood", TINY_FLOOD}, Odd{"Chatty", TINY_CHATTY}, Odd{"Forks", TINY_FORKS}}) {
        SCOPED_TRACE(odd.name);
        // Cleared each round so the host's list holds just the plug-in under test.
        fs::remove_all(vst3());
        const std::string stem = odd.name;
        server.serve("/" + stem + ".zip", archive_bytes({{stem + ".vst3/Contents/x86_64-linux/" + stem + ".so", bytes_of(odd.binary)}}),
                     "application/zip");
        const std::string url = catalogue(odd.name, "1.0.0", "/" + stem + ".zip");
        const Outcome install = kestrio(url, {"--install", odd.name});
        ASSERT_EQ(install.status, 0) << install.err;
        // The status command makes the load check that the misbehaving plug-ins could hang, flood
        // or leave children behind.
        const Json status = status_of(url, odd.name);
        EXPECT_EQ(status["host_loads"], true) << status.dump();
        EXPECT_EQ(status["host_sees"], stem + " 1.0.0 by Kestrio: 1 effect");
        EXPECT_EQ(host_lists(true), (std::vector<Listed>{{odd.name, "1.0.0", stem + ".vst3"}}));
    }
    // The command line has ended; the children the forking plug-in started in its checks with it.
    // The host's scanner runs it uncontained: what it left running is ended here.
    std::error_code ec;
    // Looks through the command lines of all running processes. The scanner gets bundle paths,
    // which end in Forks.vst3, so its own command line does not trip the search for Forks.so.
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string cmdline = platform::read_file(e.path() / "cmdline").bytes;
        EXPECT_EQ(cmdline.find("Forks.so"), std::string::npos) << "still running: " << e.path();
        // Both the scanner's name and this test's folder must appear, so a scan that somebody else
        // has running on the machine is left alone. The directory's name in /proc is the process
        // number.
        if (cmdline.find("ardour-vst3-scanner") != std::string::npos && cmdline.find(vst3().string()) != std::string::npos)
            ::kill(std::stoi(e.path().filename().string()), SIGKILL);
    }
}

// The first five layouts load on Linux. The Windows and Mac ones install but must be reported as
// not loading here, and the last is refused because its binary's name does not match its folder.
INSTANTIATE_TEST_SUITE_P(
    Archives, HostLayouts,
    ::testing::Values(
        LayoutCase{"NamedAsTheCatalogue", {{"Tape Echo.vst3/Contents/x86_64-linux/Tape Echo.so", kTape}}, true, true},
        LayoutCase{"SpaceFree", {{"TapeEcho.vst3/Contents/x86_64-linux/TapeEcho.so", kTape}}, true, true},
        LayoutCase{"Nested", {{"Plugins/Tape Echo 2.vst3/Contents/x86_64-linux/Tape Echo 2.so", kTape}}, true, true},
        LayoutCase{"OtherCase", {{"tape echo.vst3/Contents/x86_64-linux/tape echo.so", kTape}}, true, true},
        LayoutCase{"ALinkToAVersionedFile",
                   {{"TapeEcho.vst3/Contents/x86_64-linux/libtape.so.1", kTape},
                    {"TapeEcho.vst3/Contents/x86_64-linux/TapeEcho.so", "libtape.so.1", true}},
                   true, true},
        LayoutCase{"WindowsOnly", {{"TapeEcho.vst3/Contents/x86_64-win/TapeEcho.vst3", pe_binary()}}, true, false},
        LayoutCase{"MacOnly",
                   {{"TapeEcho.vst3/Contents/MacOS/TapeEcho", macho_binary()},
                    {"TapeEcho.vst3/Contents/Info.plist",
                     "<plist><dict><key>CFBundleExecutable</key><string>TapeEcho</string></dict></plist>"}},
                   true, false},
        LayoutCase{"BinaryNamedAfterNeither", {{"Tape Echo.vst3/Contents/x86_64-linux/TapeEcho.so", kTape}}, false, false}));

TEST_F(HostScan, AnUpdateThatRenamesItsFolderLeavesOneBundleAndARollbackIsListedAgain)
{
    // The two versions differ in folder name as well as in contents, so the update has to retire
    // one folder and bring in another.
    server.serve("/lab1.zip", archive_bytes({{"Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", bytes_of(TINY_LAB1)}}), "application/zip");
    server.serve("/lab2.zip", archive_bytes({{"EchoLab.vst3/Contents/x86_64-linux/EchoLab.so", bytes_of(TINY_LAB2)}}), "application/zip");
    const std::string one = catalogue("Echo Lab", "1.0.0", "/lab1.zip");
    const std::string two = catalogue("Echo Lab", "2.0.0", "/lab2.zip");
    ASSERT_EQ(kestrio(one, {"--install", "Echo Lab"}).status, 0);
    // Not forced from here on: the host uses its cache as it would on a user's machine.
    EXPECT_EQ(host_lists(false), (std::vector<Listed>{{"Echo Lab", "1.0.0", "Echo Lab.vst3"}}));

    const Outcome update = kestrio(two, {"--update-all"});
    ASSERT_EQ(update.status, 0) << update.err;
    EXPECT_NE(update.out.find("Echo Lab 2.0.0 installed"), std::string::npos) << update.out;
    // The cache may still hold the entry for "Echo Lab.vst3", but it counts only while that bundle
    // exists, so a folder left behind by the update would show up here as a second line.
    EXPECT_EQ(host_lists(false), (std::vector<Listed>{{"Echo Lab", "2.0.0", "EchoLab.vst3"}})) << "exactly one bundle";

    // Rolls back while the catalogue still offers 2.0.0, so the old version has to come from what
    // the update kept.
    ASSERT_EQ(kestrio(two, {"--rollback", "Echo Lab"}).status, 0);
    EXPECT_EQ(host_lists(false), (std::vector<Listed>{{"Echo Lab", "1.0.0", "Echo Lab.vst3"}}));
    // The program's own report has to follow the bundle back to its old folder too.
    EXPECT_EQ(status_of(two, "Echo Lab")["location"], (vst3() / "Echo Lab.vst3").string());
}

// A suite's archive of several bundles serves each of its items: each installs its own bundle, the
// host lists each once, and an item that none of them is gets nothing.
TEST_F(HostScan, EachItemOfASuitesArchiveInstallsItsOwnBundle)
{
    // Bundle folders are spelt without spaces, so "Echo Lab" has to be matched with EchoLab.vst3
    // among three candidates.
    server.serve("/suite.zip",
                 archive_bytes({{"suite/EchoLab.vst3/Contents/x86_64-linux/EchoLab.so", bytes_of(TINY_LAB1)},
                                {"suite/TapeEcho.vst3/Contents/x86_64-linux/TapeEcho.so", bytes_of(TINY_TAPE)},
                                {"suite/Chatty.vst3/Contents/x86_64-linux/Chatty.so", bytes_of(TINY_CHATTY)}}),
                 "application/zip");
    // Three items share one archive address. Spring has no bundle of its name in it, so installing
    // it must not fall back to one of the others.
    server.serve("/suite.json",
                 Json{{"plugins", Json::array({{{"name", "Echo Lab"}, {"category", "fx"}, {"version", "1.0.0"},
                                               {"download_url_win", server.url("/suite.zip")}},
                                              {{"name", "Tape Echo"}, {"category", "fx"}, {"version", "1.0.0"},
                                               {"download_url_win", server.url("/suite.zip")}},
                                              {{"name", "Spring"}, {"category", "fx"}, {"version", "1.0.0"},
                                               {"download_url_win", server.url("/suite.zip")}}})}}
                     .dump());
    const std::string url = server.url("/suite.json");
    // Installed one after the other from the same archive; the second install must leave the first
    // item's bundle in place.
    for (const char *name : {"Echo Lab", "Tape Echo"}) {
        const Outcome installed = kestrio(url, {"--install", name});
        EXPECT_EQ(installed.status, 0) << installed.err;
    }
    const Outcome spring = kestrio(url, {"--install", "Spring"});
    // The refusal names the cause, several bundles with none that fits, instead of picking one by
    // chance.
    EXPECT_EQ(spring.status, 1);
    EXPECT_NE(spring.err.find("the archive holds several bundles"), std::string::npos) << spring.err;
    // Chatty lies in the archive but no catalogue item asked for it, so it must not turn up in the
    // host's list.
    EXPECT_EQ(host_lists(true), (std::vector<Listed>{{"Echo Lab", "1.0.0", "EchoLab.vst3"}, {"Tape Echo", "1.0.0", "TapeEcho.vst3"}}));
    EXPECT_EQ(status_of(url, "Echo Lab")["host_sees"], "Echo Lab 1.0.0 by Kestrio: 1 effect");
    EXPECT_EQ(status_of(url, "Tape Echo")["host_sees"], "Tape Echo 1.0.0 by Kestrio: 1 effect");
}

TEST_F(HostScan, ARollbackIsReadAgainByAHostThatCachesItsScans)
{
    // The same folder name for both versions: only the times tell the host's cache it changed.
    server.serve("/lab1.zip", archive_bytes({{"Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", bytes_of(TINY_LAB1)}}), "application/zip");
    server.serve("/lab2.zip", archive_bytes({{"Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", bytes_of(TINY_LAB2)}}), "application/zip");
    const std::string one = catalogue("Echo Lab", "1.0.0", "/lab1.zip");
    const std::string two = catalogue("Echo Lab", "2.0.0", "/lab2.zip");
    ASSERT_EQ(kestrio(one, {"--install", "Echo Lab"}).status, 0);
    // Installed long before the host last scanned it, as it is on a user's machine.
    fs::last_write_time(vst3() / "Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Fills the host's cache with 1.0.0 while the binary's time is an hour old.
    EXPECT_EQ(host_lists(false), (std::vector<Listed>{{"Echo Lab", "1.0.0", "Echo Lab.vst3"}}));
    ASSERT_EQ(kestrio(two, {"--update-all"}).status, 0);
    // The path is the same as before, so the host scans again only because the updated binary is
    // newer than its cache entry.
    EXPECT_EQ(host_lists(false), (std::vector<Listed>{{"Echo Lab", "2.0.0", "Echo Lab.vst3"}}));
    ASSERT_EQ(kestrio(two, {"--rollback", "Echo Lab"}).status, 0);
    // If the kept binary came back with its hour-old time, the host would take its cached 2.0.0
    // entry as current and go on listing it. The rollback therefore has to renew the time.
    EXPECT_EQ(host_lists(false), (std::vector<Listed>{{"Echo Lab", "1.0.0", "Echo Lab.vst3"}})) << "without a forced scan";
}

} // namespace
