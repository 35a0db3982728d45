/*
 * Runs the built program as a separate process and checks its exit status, its two output streams
 * and what it leaves on disk. The tests point it at a loopback server through
 * KESTRIO_MANIFEST_URL, and since parent and child work on the same home folder, a test can
 * prepare state through VSTManager, AppConfig or ownership and read the child's results back the
 * same way. Status 0 stands for done, 1 for a failed request and 2 for a wrong command line.
 * Answers belong on standard output, progress and failures on standard error. One test calls the
 * text functions directly, without a process.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "demo_server.h"
#include "module/engine/app_config.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_staging.h"
#include "binaries.h"
#include "minisign_signer.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

// POSIX leaves this declaration to the program. The closed-output test copies the environment from
// it for posix_spawn.
extern char **environ;

using namespace kestrio;
using namespace kestrio::test;
using platform::Json;
namespace fs = std::filesystem;

namespace {

struct Outcome
{
    // The exit code, or -1 when the program did not exit normally, so a crash cannot pass for one
    // of the expected codes.
    int status = -1;
    std::string out;
    std::string err;
};

fs::path vst3() { return platform::home_dir() / ".vst3"; }

} // namespace

// The program's command line, run as a user would, against a loopback vendor server.
class CommandLineTest : public TempHomeTest
{
protected:
    // The base comes first because the paths below depend on its home folder. Installed bundles
    // and documents are cleared so that nothing from another test is taken for this one's result.
    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(vst3());
        fs::remove_all(platform::home_dir() / "Documents");
    }
    // The reverse order of SetUp: the folders are removed before the base ends its part.
    void TearDown() override
    {
        fs::remove_all(vst3());
        fs::remove_all(platform::home_dir() / "Documents");
        TempHomeTest::TearDown();
    }

    // Starts the program, waits for its end and returns the whole result. It blocks the caller, so
    // tests that need two programs at once build their own QProcess.
    Outcome run(const std::string &manifest_url, const QStringList &arguments, bool unprivileged = false)
    {
        QProcess p;
        // The modifier runs in the child just before the program is started, so the test process
        // keeps its own rights.
        if (unprivileged)
            p.setChildProcessModifier([] {
                // The group has to change first: once the user id is given up, the process may no
                // longer change its group. If either call fails the child leaves with 3 instead of
                // running the program with root's rights, which would make the permission test
                // meaningless.
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(3);
            });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTRIO_MANIFEST_URL", QString::fromStdString(manifest_url));
        // Without these variables the program finds no display, so a command that tried to open a
        // window would fail even on a developer's desktop.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        p.setProcessEnvironment(env);
        p.start(KESTRIO_APP_PATH, arguments);
        // Every command ends by itself; the bound is for a hang only.
        EXPECT_TRUE(p.waitForFinished(600000)) << "the command hung";
        // The wait above is an EXPECT and not an ASSERT because ASSERT returns without a value,
        // which does not compile in a function returning Outcome.
        Outcome r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput().toStdString();
        r.err = p.readAllStandardError().toStdString();
        return r;
    }

    // Starts the demo server at the first call and reuses it afterwards, so tests that do not ask
    // for it pay nothing.
    std::string demo_url()
    {
        if (!demo) {
            demo = std::make_unique<demo::DemoServer>(KESTRIO_DEMO_DIR, KESTRIO_DEMO_ARCHIVES);
            demo->start();
        }
        return demo->base_url() + "/manifest.json";
    }

    // Held by the fixture so that the server outlives the individual commands of a test, and
    // installs can download from it.
    std::unique_ptr<demo::DemoServer> demo;
};

// A change that cannot even begin (the state folder is read-only) is a failure in words naming the
// folder, never an exit 0 after "Installing …". Run as an unprivileged user where the test is root.
TEST_F(CommandLineTest, AnInstallThatCannotBeginFailsInWordsNamingTheFolder)
{
    // The catalogue comes from a working server, so the folder is the only thing left to fail.
    const std::string url = demo_url();
    fs::create_directories(config_dir());
    // Read and enter rights only: the folder can be looked into, but nothing can be created in it.
    fs::permissions(config_dir(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec
                                      | fs::perms::others_read | fs::perms::others_exec);
    // Permission bits do not stop root, so for root the command is run under another user id.
    const bool root = ::geteuid() == 0;
    // That other user must be able to pass through the home folder to reach the state folder at
    // all; otherwise the failure would have another cause than the one tested.
    if (root)
        fs::permissions(platform::home_dir(), fs::perms::all, fs::perm_options::add);
    // Both ways of taking the lock are tried, since waiting and not waiting could meet the
    // read-only folder at different points.
    for (const QStringList &args : {QStringList{"--install", "Tape Echo", "--no-wait"}, QStringList{"--install", "Tape Echo"}}) {
        const Outcome r = run(url, args, root);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("Tape Echo: failed: the folder '" + (config_dir() / "downloads").string() + "' cannot be written to"),
                  std::string::npos)
            << r.err;
        // Standard output must not claim success next to the failure on standard error.
        EXPECT_EQ(r.out.find("installed"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(vst3() / "Tape Echo.vst3"));
    if (root)
        fs::permissions(platform::home_dir(), fs::perms::owner_all, fs::perm_options::replace);
    // Write permission returns before the fixture clears up, which would otherwise fail to delete
    // what is inside.
    fs::permissions(config_dir(), fs::perms::owner_all, fs::perm_options::add);
}

// A writer killed between taking the old bundle out and putting the new one in: the next read-only
// command finishes or undoes it first, and then tells what is installed.
TEST_F(CommandLineTest, AReadOnlyCommandFirstRecoversAnInterruptedChange)
{
    const fs::path archives = platform::home_dir() / "interrupted";
    // Both archives are installed as the item Big, but their bundle folders have different names.
    // What stands on disk afterwards therefore tells the old version from the new one.
    make_zip(archives / "one.zip", {{"Big.vst3/Contents/x86_64-linux/Big.so", elf_binary()}});
    make_zip(archives / "two.zip", {{"BigNew.vst3/Contents/x86_64-linux/BigNew.so", elf_binary()}});
    ASSERT_TRUE(VSTManager::install_plugin((archives / "one.zip").string(), "Big"));
    AppConfig::set_plugin_version("Big", "1.0.0");
    // The child inherits home folder and records and plays the writer that dies. The test server
    // is started only after this point, because fork copies just the calling thread and a lock
    // held by any other would stay locked in the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit at the chosen step skips destructors and exit handlers, so no tidying takes place,
        // much as with a killed process.
        staging::set_step_hook([](const char *step) {
            if (std::string(step) == "old_retired")
                ::_exit(0);
        });
        // Reaching the line after this call means that the hook did not fire; its status 1 tells
        // that apart from the hook's 0.
        VSTManager::install_plugin((archives / "two.zip").string(), "Big");
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer stopped where it was told";
    // Confirms the half-way state before recovery is tested: the old bundle is out of its place
    // and one change is on record as interrupted.
    ASSERT_FALSE(fs::exists(vst3() / "Big.vst3"));
    ASSERT_EQ(staging::interrupted_changes(), 1u);

    TestServer server;
    // The download address is a dummy, which is enough as --status only reads the catalogue.
    server.serve("/m.json", R"({"plugins": [{"name": "Big", "category": "fx", "version": "1.0.0", "download_url_win": "x"}]})");
    const Outcome r = run(server.url("/m.json"), {"--status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Big"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Nothing installed yet."), std::string::npos) << r.out;
    // Big.vst3 is the old bundle's name, so in this position the change is undone and not
    // finished.
    EXPECT_TRUE(fs::exists(vst3() / "Big.vst3"));
    // The record of the interrupted change has to go as well, or the next command would try to
    // recover again.
    EXPECT_EQ(staging::interrupted_changes(), 0u);
    fs::remove_all(archives);
}

TEST_F(CommandLineTest, ListInstallStatusAndUninstallAgainstTheDemoCatalogue)
{
    const std::string url = demo_url();
    Outcome r = run(url, {"--list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto listed = platform::parse_json(r.out);
    ASSERT_TRUE(listed.ok()) << r.out;
    // The count and the positions below come from the demo catalogue and have to change together
    // with it.
    ASSERT_EQ(listed.value.size(), 8u);
    EXPECT_EQ(listed.value[0]["name"], "Tape Echo");
    EXPECT_EQ(listed.value[0]["status"], "install");
    EXPECT_EQ(listed.value[1]["kind"], "data");
    // A missing version is null in the JSON, not an empty string or the 0.0.0 that AppConfig
    // returns.
    EXPECT_TRUE(listed.value[0]["installed_version"].is_null());

    // A plug-in and a data pack in one command, so both kinds of record are checked below.
    r = run(url, {"--install", "Velvet Comp", "Tape Echo Factory"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Velvet Comp 1.0.3 installed in "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Velvet Comp: "), std::string::npos) << "plain progress lines on standard error when not on a terminal";
    EXPECT_EQ(r.out.find("Velvet Comp: "), std::string::npos) << "standard output carries the answers only";
    EXPECT_TRUE(fs::exists(vst3() / "Velvet Comp.vst3" / "Contents" / "Info.plist"));
    EXPECT_EQ(AppConfig::get_plugin_version("Velvet Comp"), "1.0.3") << "the window's records";
    EXPECT_EQ(AppConfig::get_data_version("Tape Echo Factory"), "1.0.0");
    // The log goes to a file, so the checks on the streams and this one together show that log
    // lines do not leak into the answers.
    const std::string log = platform::read_file(platform::config_dir() / "logs" / "kestrio-studio.log").bytes;
    EXPECT_NE(log.find("[vst] 下载完成"), std::string::npos) << "the window's log lines, in the log file";
    EXPECT_EQ(r.out.find("[vst]"), std::string::npos) << "standard output carries the answers only";

    r = run(url, {"--status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto status = platform::parse_json(r.out);
    ASSERT_TRUE(status.ok()) << r.out;
    ASSERT_EQ(status.value.size(), 2u);
    // The pack comes first although the install command named it second, so the list does not
    // follow the order of installation.
    EXPECT_EQ(status.value[0]["name"], "Tape Echo Factory");
    EXPECT_EQ(status.value[1]["name"], "Velvet Comp");
    EXPECT_EQ(status.value[1]["installed_version"], "1.0.3");
    EXPECT_EQ(status.value[1]["location"], platform::path_text(vst3() / "Velvet Comp.vst3"));
    // Scripts read these members by name and in this order (docs/studios.md).
    const auto members = [](const Json &entry) {
        // Collects the keys in iteration order, which works as a check only because the Json type
        // keeps members in the order they were written.
        std::vector<std::string> keys;
        for (auto it = entry.begin(); it != entry.end(); ++it)
            keys.push_back(it.key());
        return keys;
    };
    // The plug-in's entry ends with what hosts make of the bundle.
    EXPECT_EQ(members(status.value[1]), (std::vector<std::string>{"name", "kind", "category", "version", "size", "status",
                                                                  "installed_version", "location", "in_catalogue", "loads_here",
                                                                  "host_loads", "host_sees"}));
    // A data pack names its plug-in instead and has no host members, as no host loads it.
    EXPECT_EQ(members(status.value[0]), (std::vector<std::string>{"name", "kind", "plugin", "category", "version", "size",
                                                                  "status", "installed_version", "location", "in_catalogue"}));

    // Asking again for something that is there counts as success, so scripts can repeat an
    // install.
    r = run(url, {"--install", "Velvet Comp"});
    EXPECT_EQ(r.status, 0) << "already installed is done";
    EXPECT_NE(r.out.find("already installed"), std::string::npos);

    r = run(url, {"--uninstall", "Velvet Comp"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(vst3() / "Velvet Comp.vst3"));
    // 0.0.0 is the answer for no record, so the entry is gone along with the bundle.
    EXPECT_EQ(AppConfig::get_plugin_version("Velvet Comp"), "0.0.0");

    // Unlike a repeated install, removing what is not there is a failure with status 1.
    r = run(url, {"--uninstall", "Velvet Comp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Velvet Comp: is not installed"), std::string::npos) << r.err;
}

TEST_F(CommandLineTest, WrongCommandLinesEndWithStatusTwoAndTouchNothing)
{
    // In order: a misspelled option, two commands at once, an install without a name, a stray
    // argument, and --json in two places where it is not accepted.
    for (const QStringList &args : std::vector<QStringList>{{"--instal", "x"},
                                                           {"--list", "--install", "x"},
                                                           {"--install"},
                                                           {"--list", "extra"},
                                                           {"--json", "--install", "x"},
                                                           {"--update-all", "--json"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        // The address leads to a port nobody listens on. A command that got as far as the
        // catalogue would end with 1 there, so the 2 shows that the arguments were refused before.
        const Outcome r = run("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Try 'kestrio-studio --help'"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(platform::config_dir() / "manifest_cache.json")) << "no catalogue was even asked for";
    // --version and --help have to work with an empty catalogue address.
    Outcome r = run("", {"--version"});
    EXPECT_EQ(r.status, 0);
    // Compared whole, so this line has to follow the program's version number.
    EXPECT_EQ(r.out, "Kestrio Studio 1.1.0\n");
    r = run("", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--update-all"), std::string::npos);
}

TEST_F(CommandLineTest, ATamperedArchiveFailsWithItsReasonAndLeavesTheOlderVersion)
{
    // The two contents differ in one digit and have the same length, so later checks compare the
    // text itself.
    const std::string v1 = archive_bytes({{"Checked.vst3/Contents/bin", "checked v1.0"}});
    const std::string v2 = archive_bytes({{"Checked.vst3/Contents/bin", "checked v2.0"}});
    std::string tampered = v2;
    // Flips one bit in the middle. The length stays the same and still agrees with bytes_win,
    // which leaves the checksum to find the damage.
    tampered[tampered.size() / 2] ^= 0x20;
    fs::create_directories(platform::home_dir() / "src");
    ASSERT_TRUE(platform::write_file_atomic(platform::home_dir() / "src" / "Checked.zip", v1).ok);
    ASSERT_TRUE(VSTManager::install_plugin((platform::home_dir() / "src" / "Checked.zip").string(), "Checked"));
    // --update-all compares recorded versions, so 1.0 is recorded here for the catalogue's 2.0 to
    // count as newer.
    AppConfig::set_plugin_version("Checked", "1.0");

    TestServer server;
    server.serve("/Checked.zip", tampered, "application/zip");
    server.serve_status("/Gone.zip", 404);
    // The digest is that of the untouched v2, as a vendor would publish it, while the server hands
    // out the changed bytes.
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromStdString(v2), QCryptographicHash::Sha256).toHex().toStdString();
    const Json manifest = {{"plugins", Json::array({{{"name", "Checked"}, {"category", "fx"}, {"version", "2.0"},
                                                     {"download_url_win", server.url("/Checked.zip")},
                                                     {"sha256_win", digest}, {"bytes_win", v2.size()}},
                                                    {{"name", "Gone"}, {"category", "fx"}, {"version", "1.0"},
                                                     {"download_url_win", server.url("/Gone.zip")}}})}};
    server.serve("/manifest.json", manifest.dump());

    Outcome r = run(server.url("/manifest.json"), {"--update-all"});
    EXPECT_EQ(r.status, 1);
    // The message names the checksum, which shows that the archive was refused for its content and
    // not for a failed unpacking.
    EXPECT_NE(r.err.find("Checked: failed: archive damaged (checksum)"), std::string::npos) << r.err;
    // The old file and the old version record both remain, so the next update is offered again.
    EXPECT_EQ(platform::read_file(vst3() / "Checked.vst3" / "Contents" / "bin").bytes, "checked v1.0");
    EXPECT_EQ(AppConfig::get_plugin_version("Checked"), "1.0");

    // Two different failures in one command: an unknown name must not keep the other item from
    // being tried and reported.
    r = run(server.url("/manifest.json"), {"--install", "Gone", "Nowhere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Nowhere: no item of that name in the catalogue"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Gone: failed: HTTP 404"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(vst3() / "Gone.vst3"));

    // The right archive: the update goes through.
    server.serve("/Good.zip", v2, "application/zip");
    // Only the address changes; digest and size remain, and now they match what is served. This
    // shows that the refusal above came from the bytes and not from the manifest.
    Json good = manifest;
    good["plugins"][0]["download_url_win"] = server.url("/Good.zip");
    server.serve("/good.json", good.dump());
    r = run(server.url("/good.json"), {"--update-all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(platform::read_file(vst3() / "Checked.vst3" / "Contents" / "bin").bytes, "checked v2.0");
    EXPECT_EQ(AppConfig::get_plugin_version("Checked"), "2.0");
}

TEST_F(CommandLineTest, AnUpdateBuiltForAnotherMachineIsRefusedAndTheInstalledVersionKept)
{
    // The two versions have their binary in different folders, so a mixture of both would be
    // visible on disk.
    const std::string v1 = archive_bytes({{"Arch.vst3/Contents/x86_64-linux/Arch.so", elf_binary(ELF_X86_64, "v1")}});
    const std::string v2 = archive_bytes({{"Arch.vst3/Contents/aarch64-linux/Arch.so", elf_binary(ELF_ARM64, "v2")}});
    fs::create_directories(platform::home_dir() / "src");
    ASSERT_TRUE(platform::write_file_atomic(platform::home_dir() / "src" / "Arch.zip", v1).ok);
    ASSERT_TRUE(VSTManager::install_plugin((platform::home_dir() / "src" / "Arch.zip").string(), "Arch"));
    AppConfig::set_plugin_version("Arch", "1.0");

    TestServer server;
    server.serve("/Arch.zip", v2, "application/zip");
    // No digest is given, so the refusal can come only from looking at the bundle. The test
    // expects to run on x86_64.
    const Json manifest = {{"plugins", Json::array({{{"name", "Arch"}, {"category", "fx"}, {"version", "2.0"},
                                                     {"download_url_win", server.url("/Arch.zip")}}})}};
    server.serve("/manifest.json", manifest.dump());
    const Outcome r = run(server.url("/manifest.json"), {"--update-all"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Arch: failed: built for arm64 only"), std::string::npos) << r.err;
    EXPECT_EQ(platform::read_file(vst3() / "Arch.vst3" / "Contents" / "x86_64-linux" / "Arch.so").bytes,
              elf_binary(ELF_X86_64, "v1"));
    // Nothing of the refused version may be left inside the installed bundle.
    EXPECT_FALSE(fs::exists(vst3() / "Arch.vst3" / "Contents" / "aarch64-linux"));
    EXPECT_EQ(AppConfig::get_plugin_version("Arch"), "1.0");
}

TEST_F(CommandLineTest, WhatAHostHereLoadsIsSaidAndTheRenamedBundleIsTheOneShown)
{
    // A Windows-only build (what a Linux user of a macOS and Windows catalogue gets), and an update
    // whose bundle folder is named otherwise than the first version's.
    TestServer server;
    server.serve("/Win.zip", archive_bytes({{"Win Echo.vst3/Contents/x86_64-win/Win Echo.vst3", pe_binary()}}), "application/zip");
    server.serve("/Lab1.zip", archive_bytes({{"Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", elf_binary(ELF_X86_64, "1")}}),
                 "application/zip");
    server.serve("/Lab2.zip", archive_bytes({{"EchoLab.vst3/Contents/x86_64-linux/EchoLab.so", elf_binary(ELF_X86_64, "2")}}),
                 "application/zip");
    // Both catalogues list Win Echo at 1.0 and differ only in Echo Lab's version and archive, so
    // an update has exactly one item to act on.
    const auto manifest = [&](const std::string &lab_version, const std::string &lab_archive) {
        return Json{{"plugins", Json::array({{{"name", "Win Echo"}, {"category", "fx"}, {"version", "1.0"},
                                              {"download_url_win", server.url("/Win.zip")}},
                                             {{"name", "Echo Lab"}, {"category", "fx"}, {"version", lab_version},
                                              {"download_url_win", server.url(lab_archive)}}})}}
            .dump();
    };
    server.serve("/one.json", manifest("1.0.0", "/Lab1.zip"));
    server.serve("/two.json", manifest("2.0.0", "/Lab2.zip"));
    // The same wording is expected in the install answer, the status text and the JSON, so it is
    // kept in one place.
    const std::string note = "a Windows build: hosts on Linux load it only through a Wine bridge";

    Outcome r = run(server.url("/one.json"), {"--install", "Win Echo", "Echo Lab"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Win Echo 1.0 installed in " + (vst3() / "Win Echo.vst3").string() + ".\n  note: " + note),
              std::string::npos)
        << r.out;
    r = run(server.url("/two.json"), {"--update-all"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Echo Lab 2.0.0 installed in " + (vst3() / "EchoLab.vst3").string() + "."), std::string::npos) << r.out;
    // The new folder has another name and would not overwrite the old one by itself; hosts would
    // then find the plug-in twice.
    EXPECT_FALSE(fs::exists(vst3() / "Echo Lab.vst3")) << "one bundle of the item is live";

    r = run(server.url("/two.json"), {"--status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("installed (" + note + ")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find((vst3() / "EchoLab.vst3").string()), std::string::npos) << r.out;
    r = run(server.url("/two.json"), {"--status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json list = Json::parse(r.out);
    std::map<std::string, Json> by_name;
    // Indexed by name so that the checks do not depend on the order of the list.
    for (const auto &item : list)
        by_name[item["name"].get<std::string>()] = item;
    EXPECT_EQ(by_name["Win Echo"]["loads_here"], false);
    EXPECT_EQ(by_name["Win Echo"]["build_note"], note);
    EXPECT_EQ(by_name["Echo Lab"]["loads_here"], true);
    // The location follows the renamed folder, not the item's name.
    EXPECT_EQ(by_name["Echo Lab"]["location"], (vst3() / "EchoLab.vst3").string());

    // A rollback has to undo the renaming too: the old folder returns under its old name and the
    // new one disappears.
    r = run(server.url("/two.json"), {"--rollback", "Echo Lab"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(vst3() / "Echo Lab.vst3"));
    EXPECT_FALSE(fs::exists(vst3() / "EchoLab.vst3"));
}

TEST_F(CommandLineTest, RollbackPutsBackTheVersionTheLastUpdateReplaced)
{
    const std::string v1 = archive_bytes({{"Back.vst3/Contents/x86_64-linux/Back.so", elf_binary(ELF_X86_64, "v1")}});
    const std::string v2 = archive_bytes({{"Back.vst3/Contents/x86_64-linux/Back.so", elf_binary(ELF_X86_64, "v2")}});
    TestServer server;
    server.serve("/v1.zip", v1, "application/zip");
    server.serve("/v2.zip", v2, "application/zip");
    // The item stays the same in both catalogues; switching the address from one.json to two.json
    // is what makes an update available.
    const auto manifest = [&](const char *version, const char *archive) {
        return Json{{"plugins", Json::array({{{"name", "Back"}, {"category", "fx"}, {"version", version},
                                              {"download_url_win", server.url(archive)}}})}}.dump();
    };
    server.serve("/one.json", manifest("1.0", "/v1.zip"));
    server.serve("/two.json", manifest("2.0", "/v2.zip"));
    const fs::path so = vst3() / "Back.vst3" / "Contents" / "x86_64-linux" / "Back.so";

    Outcome r = run(server.url("/one.json"), {"--install", "Back"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A first install replaces nothing, so there is no earlier version to return to, and that is a
    // failure with status 1.
    r = run(server.url("/one.json"), {"--rollback", "Back"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Back: no earlier version is kept"), std::string::npos) << r.err;

    r = run(server.url("/two.json"), {"--update-all"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Makes sure that the update really took place, since otherwise the rollback below would prove
    // nothing.
    EXPECT_EQ(platform::read_file(so).bytes, elf_binary(ELF_X86_64, "v2"));
    r = run(server.url("/two.json"), {"--rollback", "Back"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Back: rolled back to 1.0\n");
    EXPECT_EQ(platform::read_file(so).bytes, elf_binary(ELF_X86_64, "v1"));
    // The record goes back together with the files; that is what makes 2.0 an update again.
    EXPECT_EQ(AppConfig::get_plugin_version("Back"), "1.0");
    // The catalogue's newer version is an update again.
    r = run(server.url("/two.json"), {"--status", "--json"});
    // The word in quotes is the status value in the JSON answer, so a plain mention of updates
    // elsewhere does not match.
    EXPECT_NE(r.out.find("\"update\""), std::string::npos) << r.out;

    // The prefix pack: asks for the data pack of that name. There is none, and the plug-in Back
    // must not be taken in its place.
    r = run(server.url("/two.json"), {"--rollback", "pack:Back"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Back: no earlier version is kept"), std::string::npos) << r.err;
}

TEST_F(CommandLineTest, RollbackPutsBackAPacksEarlierFilesAndKeepsTheUsersOwn)
{
    // Each file plays a part: Warm is in both versions with different content, Old only in the
    // first and New only in the second.
    const std::string v1 = archive_bytes({{"Tape/Warm.preset", "warm 1"}, {"Tape/Old.preset", "old"}});
    const std::string v2 = archive_bytes({{"Tape/Warm.preset", "warm 2"}, {"Tape/New.preset", "new"}});
    TestServer server;
    server.serve("/v1.zip", v1, "application/zip");
    server.serve("/v2.zip", v2, "application/zip");
    // The plug-in list is left empty on purpose, so the name Tape can mean only the pack.
    const auto manifest = [&](const char *version, const char *archive) {
        return Json{{"plugins", Json::array()},
                    {"data", Json::array({{{"name", "Tape"}, {"pluginname", "Tape"}, {"version", version},
                                           {"download_url_win", server.url(archive)},
                                           {"install_path_win", "~/Documents/Tape Presets"}}})}}
            .dump();
    };
    server.serve("/one.json", manifest("1.0", "/v1.zip"));
    server.serve("/two.json", manifest("2.0", "/v2.zip"));
    // The archive's top folder Tape is not repeated here: Tape/Warm.preset is expected as
    // Warm.preset directly in the install path.
    const fs::path folder = platform::home_dir() / "Documents" / "Tape Presets";

    Outcome r = run(server.url("/one.json"), {"--install", "pack:Tape"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A file the program did not install and has no record of. It has to survive the update, the
    // rollback and the uninstall.
    ASSERT_TRUE(platform::write_file_atomic(folder / "Mine.preset", "the user's").ok);
    // The catalogue lists no plug-in of that name: the pack is still updated by --update-all.
    r = run(server.url("/two.json"), {"--update-all"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("up to date"), std::string::npos) << r.out;
    EXPECT_EQ(platform::read_file(folder / "Warm.preset").bytes, "warm 2");

    // A plain name is the pack when no plug-in of that name is known here, as for --install.
    r = run(server.url("/two.json"), {"--rollback", "Tape"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Tape: rolled back to 1.0\n");
    EXPECT_EQ(platform::read_file(folder / "Warm.preset").bytes, "warm 1");
    // Old.preset is not part of version 2, so it can only come back from the kept copy.
    EXPECT_EQ(platform::read_file(folder / "Old.preset").bytes, "old");
    EXPECT_FALSE(fs::exists(folder / "New.preset")) << "what only the newer version had goes";
    EXPECT_EQ(platform::read_file(folder / "Mine.preset").bytes, "the user's");
    EXPECT_EQ(AppConfig::get_data_version("Tape"), "1.0");
    // A missing folder is as good as an empty one here, so emptiness is asked only when the folder
    // exists.
    EXPECT_FALSE(fs::exists(kept_versions::root()) && !fs::is_empty(kept_versions::root())) << "the kept copy is used up";

    // Rolled back once, nothing is kept; an uninstall afterwards leaves the user's file.
    r = run(server.url("/two.json"), {"--rollback", "pack:Tape"});
    EXPECT_EQ(r.status, 1);
    // The rollback must leave records good enough for a later uninstall to know which files belong
    // to the pack.
    r = run(server.url("/two.json"), {"--uninstall", "pack:Tape"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(platform::read_file(folder / "Mine.preset").bytes, "the user's");
    EXPECT_FALSE(fs::exists(folder / "Warm.preset"));
}

TEST(CommandLineText, ProgressShowsWhatIsKnown)
{
    // With no total known there is neither a percentage nor a bar, only the bytes received.
    EXPECT_EQ(cli::progress_text(0, 0, 0), "0 B");
    // The arguments are bytes done, total, bytes per second and bar width. 512 KB of 1 MB is 50%,
    // which fills 5 of 10 places.
    EXPECT_EQ(cli::progress_text(512 * 1024, 1024 * 1024, 0, 10), "[#####.....]  50%  512.0 KB of 1.0 MB");
    // Width 0 leaves the bar out. The time left is one second above the plain quotient: 512 KB at
    // 256 KB/s is 2 s, shown as 3 s.
    EXPECT_EQ(cli::progress_text(512 * 1024, 1024 * 1024, 256 * 1024, 0), " 50%  512.0 KB of 1.0 MB  256.0 KB/s  3 s left");
    // 200 MB at 1 MB/s is 200 s, and the added second makes 201 s, shown as 3 min 21 s.
    EXPECT_EQ(cli::progress_text(0, 200ll << 20, 1 << 20, 0), "  0%  0 B of 200.0 MB  1.0 MB/s  3 min 21 s left");
    // A misspelled option with two dashes still goes to the command line, where it is reported.
    // Options with a single dash, such as Qt's -platform, leave the start to the window.
    EXPECT_TRUE(cli::wants_command_line({"kestrio-studio", "--lst"}));
    EXPECT_FALSE(cli::wants_command_line({"kestrio-studio"}));
    EXPECT_FALSE(cli::wants_command_line({"kestrio-studio", "-platform", "offscreen"}));
}

TEST_F(CommandLineTest, SecondStartsDuringAnInstallChangeNothingOfItAndWaitTheirTurn)
{
    // A pack of 400 files served slowly enough that the other starts come while it installs.
    std::vector<ZipMember> members;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "preset" + std::to_string(i) + ".bin";
        // Each file gets its own seed, so a file with another one's content is noticed. 400 files
        // of 64 KiB make 25 MiB, far beyond the first part that is let through.
        expected[name] = noise(64 * 1024, 500 + i);
        members.push_back({"Big/" + name, expected[name]});
    }
    // The archive's first part at once, the rest only when the test lets it go: the other starts
    // meet the first install mid-way however fast or slow this machine is.
    TestServer server;
    Gate gate;
    // The server sends 1 MiB and then holds the rest back until gate.open() further down.
    server.serve_held("/Big.zip", archive_bytes(members), 1u << 20, gate);
    server.serve("/Small.zip", archive_bytes({{"Small/one.bin", "one"}}), "application/zip");
    const Json manifest = {{"plugins", Json::array({{{"name", "Host"}, {"category", "fx"}, {"version", "1.0"}}})},
                           {"data", Json::array({{{"name", "Big"}, {"pluginname", "Host"}, {"version", "1.0"},
                                                  {"download_url_win", server.url("/Big.zip")},
                                                  {"install_path_win", "~/Documents/Big"}},
                                                 {{"name", "Small"}, {"pluginname", "Host"}, {"version", "1.0"},
                                                  {"download_url_win", server.url("/Small.zip")},
                                                  {"install_path_win", "~/Documents/Small"}}})}};
    server.serve("/manifest.json", manifest.dump());
    const std::string url = server.url("/manifest.json");

    // Set up by hand because run() waits for the end, and the first install has to keep running
    // beside the others.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KESTRIO_MANIFEST_URL", QString::fromStdString(url));
    env.remove("DISPLAY");
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(KESTRIO_APP_PATH, {"--install", "Big"});
    // While an archive is being fetched its bytes are in this file, which shows from outside how
    // far the first install has come.
    const fs::path partial = platform::path_from_text(VSTManager::archive_path(true, "Big") + ".download");
    auto finished = [](QProcess &p) { return p.state() == QProcess::NotRunning; };
    // Waits for the first bytes on disk, or for the program's end, so that an early failure is not
    // waited out.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        const auto size = fs::file_size(partial, ec);
        return finished(first) || (!ec && size > 0);
    }));
    // Checked before going on, since with the first install gone the commands below would meet no
    // contention and pass or fail for the wrong reason.
    ASSERT_FALSE(finished(first)) << "the first install is under way";

    // The same item: told at once, and nothing done, when asked not to wait.
    Outcome r = run(url, {"--install", "Big", "--no-wait"});
    // With --no-wait a busy item is a failure with status 1, so a script can tell it from an
    // install that was done.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("another Kestrio Studio is downloading or installing Big; try again when it is done"), std::string::npos) << r.err;
    // Reading meanwhile answers and changes nothing.
    r = run(url, {"--status"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The half-finished download must not show up as installed.
    EXPECT_NE(r.out.find("Nothing installed yet."), std::string::npos) << r.out;
    // A download holds no lock on what is installed: another item goes in meanwhile, without waiting.
    r = run(url, {"--install", "Small", "--no-wait"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Small is completely in place while Big is still held back at the server.
    EXPECT_EQ(platform::read_file(platform::home_dir() / "Documents" / "Small" / "one.bin").bytes, "one");
    // A removal too.
    r = run(url, {"--uninstall", "Small", "--no-wait"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(platform::home_dir() / "Documents" / "Small" / "one.bin"));

    // A second install of the same item waits, and says so, until the first is done.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(KESTRIO_APP_PATH, {"--install", "Big"});
    // Standard error is gathered across the polls, because each read empties the buffer and the
    // message may arrive in pieces.
    std::string second_err;
    ASSERT_TRUE(wait_until([&] {
        second_err += second.readAllStandardError().toStdString();
        // The end of the process also stops the wait, so a second start that fails at once is
        // reported by the check below.
        return finished(second) || second_err.find("waiting") != std::string::npos;
    }));
    EXPECT_NE(second_err.find("another Kestrio Studio is downloading or installing Big; waiting"), std::string::npos) << second_err;
    // Opened only after the second program has said that it waits. Opened earlier, the first could
    // finish before the second met it.
    gate.open();
    ASSERT_TRUE(first.waitForFinished(600000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    ASSERT_TRUE(second.waitForFinished(600000));
    // Once its turn comes the second finds the pack installed or installs it again; either way it
    // has to end with success.
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

    // Read back from disk and compared with the generated content as a whole, so missing, extra
    // and mixed-up files are all found.
    std::map<std::string, std::string> installed;
    for (const auto &e : fs::directory_iterator(platform::home_dir() / "Documents" / "Big"))
        installed[e.path().filename().string()] = platform::read_file(e.path()).bytes;
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print megabytes of noise on a
    // mismatch.
    EXPECT_TRUE(installed == expected) << "the pack is whole: " << installed.size() << " of " << expected.size() << " files";
    std::error_code ec;
    // With an error code is_empty returns false when the folder cannot be read, so this asks for a
    // folder that exists and is empty.
    EXPECT_TRUE(fs::is_empty(platform::config_dir() / "staging", ec));
    EXPECT_TRUE(fs::is_empty(platform::config_dir() / "journal", ec));
}

TEST_F(CommandLineTest, WithoutACatalogueNothingIsSaidToBeUpToDate)
{
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/manifest.json";
    // Both commands need the catalogue. Without one, neither an empty list nor an all-clear would
    // be true, so they fail with 1.
    for (const QStringList &command : {QStringList{"--list"}, QStringList{"--update-all"}}) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const Outcome r = run(nowhere, command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("up to date"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("The catalogue is empty"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("the catalogue could not be loaded and there is no cached copy"), std::string::npos) << r.err;
    }
    // What is installed is known from the records alone: listed, with its update information unknown.
    Outcome status = run(nowhere, {"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "Nothing installed yet.\n");
    // An installed plug-in made by hand from its three parts: the bundle folder, the ownership
    // record and the recorded version.
    fs::create_directories(vst3() / "Tidy.vst3" / "Contents");
    ownership::Record tidy;
    tidy.name = "Tidy";
    tidy.target = platform::path_text(vst3() / "Tidy.vst3");
    tidy.version = "1.2";
    ASSERT_TRUE(ownership::write(tidy).ok);
    AppConfig::set_plugin_version("Tidy", "1.2");
    status = run(nowhere, {"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Tidy"), std::string::npos) << status.out;
    // The item is listed from the records, but without a catalogue no word about being current may
    // be added.
    EXPECT_NE(status.out.find("update information unknown (offline)"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("up to date"), std::string::npos) << status.out;
    EXPECT_NE(status.err.find("the catalogue could not be loaded and there is no cached copy"), std::string::npos) << status.err;
    status = run(nowhere, {"--status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    const Json listed = Json::parse(status.out);
    ASSERT_EQ(listed.size(), 1u) << status.out;
    EXPECT_EQ(listed[0]["installed_version"], "1.2");
    // The member update_information tells a script that the state is unknown, where the text
    // output says the same in words.
    EXPECT_EQ(listed[0]["update_information"], "unknown (offline)");
    // Drops records and state, so that the cached catalogue below is the only thing the last
    // command can answer from.
    fs::remove_all(platform::config_dir());

    // With a cached catalogue it answers from the cache and says so.
    fs::create_directories(platform::config_dir());
    ASSERT_TRUE(platform::write_file_atomic(platform::config_dir() / "manifest_cache.json",
                                            R"({"plugins": [{"name": "Cached One", "category": "fx", "version": "1.0"}],
                                                "_cached_at": 1700000000, "_cached_at_str": "2023-11-14 22:13:20"})")
                    .ok);
    const Outcome r = run(nowhere, {"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Cached One"), std::string::npos) << r.out;
    // The time in the message is the cached text as it stands, so the check does not depend on the
    // time zone of the machine.
    EXPECT_NE(r.err.find("offline: the catalogue cached at 2023-11-14 22:13:20"), std::string::npos) << r.err;
}

TEST_F(CommandLineTest, TextFromTheCatalogueNeverDrivesTheTerminal)
{
    TestServer server;
    // The hostile fields hold a terminal title sequence, a right-to-left override, a clear-screen
    // sequence, a one-character control introducer and a carriage return.
    const Json manifest = {{"plugins", Json::array({{{"name", "Evil\x1b]0;owned\x07\u202eNAME"}, {"category", "fx\x1b[2J"},
                                                     {"version", "1.0\u009b31m"}, {"size", "1 MB\r\n"}}})}};
    server.serve("/manifest.json", manifest.dump());
    Outcome r = run(server.url("/manifest.json"), {"--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bytes are searched as they would reach the terminal: e2 80 ae is U+202E in UTF-8 and c2
    // 9b is U+009B. The line feed is not in the list, since the output needs it.
    for (const std::string &raw : {std::string("\x1b"), std::string("\x07"), std::string("\xe2\x80\xae"), std::string("\xc2\x9b"),
                                   std::string("\r")})
        EXPECT_EQ(r.out.find(raw), std::string::npos) << "a raw control or bidi override in: " << r.out;
    // Controls appear as readable escapes, so the user still sees that something odd is in the
    // name.
    EXPECT_NE(r.out.find("Evil\\x1b]0;owned\\x07\\u202eNAME"), std::string::npos) << r.out;
    // JSON stays exact.
    r = run(server.url("/manifest.json"), {"--list", "--json"});
    const auto listed = platform::parse_json(r.out);
    ASSERT_TRUE(listed.ok()) << r.out;
    // Parsed back, the name equals the original, so a script can hand it to --install unchanged.
    EXPECT_EQ(listed.value[0]["name"], "Evil\x1b]0;owned\x07\u202eNAME");
    // The name now comes from the arguments, and messages that repeat it have to be escaped as
    // well.
    r = run(server.url("/manifest.json"), {"--install", "Evil\x1b]0;owned\x07\u202eNAME"});
    EXPECT_EQ(r.err.find("\x1b"), std::string::npos) << r.err;

    // An archive's member names reach an install failure's details on standard error: escaped too.
    const std::string member = "Hostile.vst3/Contents/Resources/\x1b]0;owned\x07.txt";
    // The bundle has a proper binary, so it is the damaged text member that makes the install fail
    // and gets named.
    std::string damaged = archive_bytes({{"Hostile.vst3/Contents/x86_64-linux/Hostile.so", elf_binary()},
                                         {member, std::string(4096, 'x'), false, true}});
    // The member's data spoilt, right after its local header's name.
    const std::size_t data = damaged.find(member) + member.size();
    // The first match of the name is in the local header, as the central directory stands at the
    // end of a zip. XOR with a value other than 0 changes each of the 8 bytes.
    for (std::size_t i = data; i < data + 8; ++i)
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    server.serve("/Hostile.zip", damaged, "application/zip");
    server.serve("/hostile.json", Json{{"plugins", Json::array({{{"name", "Hostile"}, {"category", "fx"}, {"version", "1.0"},
                                                                {"download_url_win", server.url("/Hostile.zip")}}})}}
                                      .dump());
    r = run(server.url("/hostile.json"), {"--install", "Hostile"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Without this check the next two could pass simply because the name was left out.
    EXPECT_NE(r.err.find("owned"), std::string::npos) << "the member is named: " << r.err;
    EXPECT_EQ(r.err.find("\x1b"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\x07"), std::string::npos) << r.err;
}

TEST_F(CommandLineTest, AClosedOutputNeverStopsAnInstallHalfWay)
{
    const std::string url = demo_url();
    // Standard output is a pipe nobody reads any more: every answer meets a closed pipe.
    int out[2];
    // Close-on-exec keeps the child from inheriting the ends by accident. With a copy of the
    // reading end in the child, the pipe would still have a reader and writing to it would not
    // fail.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    // posix_spawn is used instead of run(), because QProcess would itself keep reading the output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not carry the close-on-exec flag, so standard output stays open
    // in the program.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Standard error goes to a file, the only place where the program can still explain itself.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (platform::home_dir() / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The inherited catalogue address is filtered out before the new one is added, since a
    // variable present twice would leave open which one is read.
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("KESTRIO_MANIFEST_URL=", 0) != 0 && std::string(*e).rfind("DISPLAY=", 0) != 0)
            env_text.emplace_back(*e);
    env_text.push_back("KESTRIO_MANIFEST_URL=" + url);
    // The pointers refer to the strings in env_text, so that vector must not change or go away
    // before the spawn. The list ends with a null pointer, as for argv.
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv asks for writable characters, so the arguments are kept in strings of their own.
    std::string program = KESTRIO_APP_PATH, install = "--install", name = "Velvet Comp";
    char *argv[] = {program.data(), install.data(), name.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = platform::read_file(platform::home_dir() / "stderr.txt").bytes;
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Such
    // an end would show here as killed by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "not killed by the closed pipe";
    // The answer could not be delivered, so the status is 1 even though the install itself is
    // complete.
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("standard output was closed"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(vst3() / "Velvet Comp.vst3" / "Contents" / "Info.plist")) << "the install ended whole";
    fs::remove(platform::home_dir() / "stderr.txt");
}

// What the catalogue stops listing stays visible and removable; a pack that shares its plug-in's
// name is reached by its kind.
TEST_F(CommandLineTest, ItemsTheCatalogueDroppedAreListedAndRemovable)
{
    TestServer vendor;
    vendor.serve("/Echo.zip", archive_bytes({{"Echo.vst3/Contents/bin", "echo"}}), "application/zip");
    vendor.serve("/EchoPack.zip", archive_bytes({{"Echo/Tape.preset", "tape"}}), "application/zip");
    // Plug-in and pack are both called Echo. Stays remains listed later, so the catalogue does not
    // become empty, and the entry with a null category is one that cannot be listed.
    const Json full = {{"plugins", Json::array({{{"name", "Echo"}, {"category", "fx"}, {"version", "1.0"},
                                                 {"download_url_win", vendor.url("/Echo.zip")}},
                                                {{"name", "Stays"}, {"category", "fx"}, {"version", "1.0"}},
                                                {{"name", "No Category"}, {"category", nullptr}, {"version", "1.0"}}})},
                       {"data", Json::array({{{"name", "Echo"}, {"pluginname", "Echo"}, {"version", "2.0"},
                                              {"download_url_win", vendor.url("/EchoPack.zip")},
                                              {"install_path_win", "~/Documents/Echo Pack"}}})}};
    // The server's handler reads current while the test replaces it, so both sides take this lock.
    std::mutex m;
    std::string current = full.dump();
    // Called for each request, so a change of current takes effect with the next command and the
    // address remains the same.
    vendor.serve_current("/manifest.json", [&] {
        std::lock_guard lock(m);
        return current;
    });
    const std::string url = vendor.url("/manifest.json");
    const fs::path pack = platform::home_dir() / "Documents" / "Echo Pack";

    Outcome r = run(url, {"--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("No Category"), std::string::npos) << "listed as the window shows it: " << r.out;
    EXPECT_NE(r.err.find("1 entry of the catalogue not listed"), std::string::npos) << r.err;
    // Naming both kinds in one command must install two items, not the plug-in twice.
    r = run(url, {"--install", "Echo", "pack:Echo"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A plain name that both kinds have is said to be the plug-in, with how to name the pack.
    EXPECT_NE(r.err.find("Echo: a plug-in and a data pack both have this name; the plug-in is meant (name the data pack as \"pack:Echo\")"),
              std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(vst3() / "Echo.vst3" / "Contents" / "bin"));
    EXPECT_TRUE(fs::exists(pack / "Tape.preset"));
    // The pack has its own version record, 2.0, although its name equals the plug-in's.
    EXPECT_EQ(AppConfig::get_data_version("Echo"), "2.0");

    // The vendor stops listing both.
    {
        std::lock_guard lock(m);
        // From here on only the local records know of the two Echo items.
        current = Json{{"plugins", Json::array({{{"name", "Stays"}, {"category", "fx"}, {"version", "1.0"}}})}}.dump();
    }
    r = run(url, {"--status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Echo"), std::string::npos) << r.out;
    // The plug-in, what a host sees in it, and the pack.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_NE(r.out.find("\n    in a host: hosts cannot load it: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no longer in the catalogue"), std::string::npos) << r.out;
    r = run(url, {"--status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json listed = Json::parse(r.out);
    ASSERT_EQ(listed.size(), 2u) << r.out;
    // The two entries share the name; they are told apart by kind, which the uninstall below
    // relies on.
    for (const auto &j : listed) {
        EXPECT_EQ(j["name"], "Echo");
        EXPECT_EQ(j["in_catalogue"], false);
    }

    // The pack goes first. This order shows that the prefix spares the plug-in, whose plain name
    // is used afterwards.
    r = run(url, {"--uninstall", "pack:Echo"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(pack / "Tape.preset"));
    EXPECT_TRUE(fs::exists(vst3() / "Echo.vst3")) << "the plug-in of that name stays";
    r = run(url, {"--uninstall", "Echo"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(vst3() / "Echo.vst3"));
    r = run(url, {"--status"});
    EXPECT_NE(r.out.find("Nothing installed yet."), std::string::npos) << r.out;
    r = run(url, {"--uninstall", "Echo"});
    EXPECT_EQ(r.status, 1);
    // Neither the catalogue nor the records know the name any more, so the answer differs from the
    // one for an item that is listed but not installed.
    EXPECT_NE(r.err.find("Echo: no item of that name"), std::string::npos) << r.err;
}


// Catalogues signed by the real minisign tool: a valid one (either form, a trailing comma as served)
// installs; a tampered, foreign, missing, garbage, oversized or older one changes nothing and says
// why; a stale one is said to be old; an edited saved copy is never used.
TEST_F(CommandLineTest, OnlyACatalogueSignedWithTheVendorsKeyIsInstalledFrom)
{
    if (!minisign_tool_present())
        GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    const Signer vendor(platform::home_dir() / "vendor-key");
    const Signer stranger(platform::home_dir() / "stranger-key");
    ASSERT_FALSE(vendor.public_line.empty());
    // An optional, so that the key can be withdrawn in the middle of the test and the last command
    // runs without one.
    std::optional<CatalogueKeyInEnvironment> key_given(std::in_place, vendor.public_line);

    TestServer server;
    const std::string archive = archive_bytes({{"Signed.vst3/Contents/x86_64-linux/Signed.so", elf_binary()}});
    server.serve("/signed.zip", archive, "application/zip");
    std::string document, signature;
    // Guards document and signature, which the server's handlers read and the test replaces
    // between commands.
    std::mutex served;
    server.serve_current("/m.json", [&] { std::lock_guard l(served); return document; });
    // An empty signature stands for a vendor who publishes none and is answered with 404.
    server.server().Get("/m.json.minisig", [&](const httplib::Request &, httplib::Response &res) {
        std::lock_guard l(served);
        if (signature.empty())
            res.status = 404;
        else
            res.set_content(signature, "text/plain");
    });
    // The trailing comma makes this no strict JSON. The signature is over these exact bytes, so it
    // has to be checked on the text as served and not on a cleaned-up form.
    const std::string catalogue = R"({"plugins": [{"name": "Signed", "category": "fx", "version": "1.0.0", "download_url_win": ")"
                                  + server.url("/signed.zip") + R"("},]})";
    const long long now = static_cast<long long>(std::time(nullptr));

    // A case sets up what the server hands out and gives the words expected on standard error;
    // without words the install has to succeed.
    struct Case
    {
        const char *what;
        std::function<void()> serve;
        bool fresh_state; // no catalogue accepted before
        std::string words; // empty: installs
    };
    // Sets both under one lock, so that a request does not see a new document beside an old
    // signature.
    const auto serving = [&](std::string d, std::string s) {
        std::lock_guard l(served);
        document = std::move(d);
        signature = std::move(s);
    };
    // The order matters for one row: the catalogue signed an hour earlier is refused only because
    // the row before it had one accepted with the time now, and it keeps that state. The other
    // rows start fresh.
    const std::vector<Case> cases = {
        {"valid, with its trailing comma as served", [&] { serving(catalogue, vendor.sign(catalogue, now)); }, true, ""},
        {"the legacy form", [&] { serving(catalogue, vendor.sign(catalogue, now, true)); }, true, ""},
        {"older than the one already seen", [&] { serving(catalogue, vendor.sign(catalogue, now - 3600)); }, false,
         "it is older than the one already seen"},
        {"a byte changed", [&] {
             // The signature is made over the original text and served with the changed one; the
             // replacement has the same length.
             std::string tampered = catalogue;
             tampered.replace(tampered.find("1.0.0"), 5, "1.0.1");
             serving(tampered, vendor.sign(catalogue, now));
         }, true, "the signature does not match the catalogue"},
        {"another key", [&] { serving(catalogue, stranger.sign(catalogue, now)); }, true, "it is signed with another key than the vendor's"},
        {"no signature", [&] { serving(catalogue, ""); }, true, "its signature could not be fetched"},
        {"garbage", [&] { serving(catalogue, "untrusted comment: x\n!!!\ntrusted comment: y\n???\n"); }, true,
         "the signature file is not one minisign writes"},
        {"far too large", [&] { serving(catalogue, std::string(1 << 20, 'A')); }, true, "its signature could not be fetched"},
        {"its trusted comment changed", [&] {
             // Changes the first digit of the signed time to one that is certainly different: 9
             // becomes 8, anything else becomes 9. The catalogue is untouched, so only the
             // comment's own signature can reveal it.
             std::string s = vendor.sign(catalogue, now);
             s.replace(s.find("timestamp:") + 10, 1, s[s.find("timestamp:") + 10] == '9' ? "8" : "9");
             serving(catalogue, s);
         }, true, "the signature's trusted comment was changed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Bundles are removed for each case, since an earlier success would hide that a refused
        // catalogue installed nothing.
        fs::remove_all(vst3());
        // Forgets the catalogue accepted before; otherwise a row could be refused for its age
        // instead of its own fault.
        if (c.fresh_state)
            wipe();
        c.serve();
        const Outcome r = run(server.url("/m.json"), {"--install", "Signed"});
        if (c.words.empty()) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(fs::exists(vst3() / "Signed.vst3"));
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(vst3() / "Signed.vst3"));
        }
    }

    // A catalogue signed 40 days ago is taken, and said to be old.
    wipe();
    // 40 days are beyond the limit of 30 named in the message. The wipe before it is needed,
    // because after a newer catalogue this one would be refused as older.
    serving(catalogue, vendor.sign(catalogue, now - 40 * 24 * 3600));
    Outcome r = run(server.url("/m.json"), {"--status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("more than 30 days old"), std::string::npos) << r.err;

    // The saved copy edited: not used, also when the server is gone.
    serving(catalogue, vendor.sign(catalogue, now));
    // A successful run with a good signature is what leaves the saved copy that is edited next.
    ASSERT_EQ(run(server.url("/m.json"), {"--list"}).status, 0);
    std::string saved = platform::read_file(config_dir() / "manifest_cache.signed").bytes;
    // The replacement has the same length, so the file stays well formed and only its signature is
    // wrong.
    saved.replace(saved.find("1.0.0"), 5, "9.9.9");
    platform::write_file_atomic(config_dir() / "manifest_cache.signed", saved);
    // The closed port leaves the saved copy as the only source, and the edited one counts as if
    // there were none.
    r = run("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json", {"--list"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("no cached copy"), std::string::npos) << r.err;

    // Without a key the catalogue is still used, but the program has to say that signatures are
    // not checked.
    key_given.reset();
    r = run(server.url("/m.json"), {"--status"});
    EXPECT_NE(r.err.find("catalogue signatures: not checked"), std::string::npos) << r.err;
    fs::remove_all(vst3());
}
