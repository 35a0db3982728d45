// The engine that changes the user's VST3 folder and pack folders, as Windows code (under Wine in
// scripts/test-windows): installs and updates into fresh and existing bundles, packs whose user files
// stay (and come back with a rollback), removals, a process stopped at each step of a swap then the recovery, names that differ only
// in case, read-only files, paths past 260 characters, and a plug-in that a host holds open.
//
// The program is also its own child: "--stop-at STEP ..." runs one change and ends the process the
// moment it reaches STEP (as a kill would), "--hold FILE" holds a file open as an audio host holds
// a loaded plug-in, and "--hold-lock" holds the installation's lock in the profile it is started in,
// each until its standard input closes.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "module/engine/app_config.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/process.h"
#include "platform/files.h"
#include "platform/fs_tree.h"
#include "support/binaries.h"
#include "support/changes.h"
#include "support/tree_snapshot.h"

namespace fs = std::filesystem;
using namespace kestrio;
using test::pe_binary;
using test::PE_X64;
using test::tree_snapshot;

namespace {

constexpr DWORD STOPPED = 77;

fs::path self_path()
{
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return fs::path(buffer);
}

std::wstring quoted(const std::wstring &arg)
{
    std::wstring out = L"\"";
    for (const wchar_t c : arg) {
        if (c == L'"')
            out += L'\\';
        out += c;
    }
    return out + L"\"";
}

std::wstring wide(const std::string &utf8) { return platform::path_from_text(utf8).wstring(); }

// A child of this program with the given arguments; its exit code.
DWORD run_child(const std::vector<std::string> &args)
{
    std::wstring command = quoted(self_path().wstring());
    for (const auto &a : args)
        command += L" " + quoted(wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Wine on a loaded machine now and then fails a start with an internal error: tried again.
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            error = 0;
            break;
        }
        error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR)
            break;
        ::Sleep(200);
    }
    if (error != 0)
        return 1000 + error;
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return code;
}

// Another program holding a file open without sharing its deletion, as a host holds a loaded
// plug-in: held from construction (it has said so on its output) until release().
class Holder
{
public:
    explicit Holder(const fs::path &file)
    {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr;
        ::CreatePipe(&out_read, &out_write, &sa, 0);
        ::CreatePipe(&in_read, &_in_write, &sa, 0);
        ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(_in_write, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out_write;
        si.hStdInput = in_read;
        si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command = quoted(self_path().wstring()) + L" --hold " + quoted(file.wstring());
        PROCESS_INFORMATION pi{};
        _started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        ::CloseHandle(out_write);
        ::CloseHandle(in_read);
        if (_started) {
            ::CloseHandle(pi.hThread);
            _process = pi.hProcess;
            // Its word that the file is open: a blocking read, no guess at how long that takes.
            char line[16] = {};
            DWORD n = 0;
            _held = ::ReadFile(out_read, line, sizeof line - 1, &n, nullptr) && std::string(line, n).rfind("held", 0) == 0;
        }
        ::CloseHandle(out_read);
    }
    ~Holder() { release(); }
    bool held() const { return _held; }
    void release()
    {
        if (_in_write) {
            ::CloseHandle(_in_write);
            _in_write = nullptr;
        }
        if (_process) {
            ::WaitForSingleObject(_process, INFINITE);
            ::CloseHandle(_process);
            _process = nullptr;
        }
    }

private:
    HANDLE _in_write = nullptr;
    HANDLE _process = nullptr;
    bool _started = false;
    bool _held = false;
};

int hold(const fs::path &file)
{
    const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 2;
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    ::CloseHandle(h);
    return 0;
}

// Holds the installation's lock as another Kestrio Studio changing the installation would, until
// standard input closes (the command line's runs under Wine wait for it, or fail with --no-wait).
int hold_lock()
{
    const auto lease = writer::try_take();
    if (!lease)
        return 2;
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    return 0;
}

void write(const fs::path &file, const std::string &bytes)
{
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(file, bytes).ok) << platform::path_text(file);
}

class WindowsEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wipe();
        sources = platform::home_dir() / "sources";
        fs::create_directories(sources);
        vst3 = platform::path_from_text(VSTManager::get_install_dir());
    }
    void TearDown() override { wipe(); }

    static void wipe()
    {
        for (const auto &dir : {platform::config_dir(), platform::home_dir() / "sources", platform::home_dir() / "packs",
                                platform::path_from_text(VSTManager::get_install_dir())}) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
                ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
            fs::remove_all(dir, ec);
        }
    }

    // A bundle as the vendor ships it for Windows: the x64 binary and a file naming its version.
    fs::path bundle(const std::string &name, const std::string &version, bool read_only_preset = false)
    {
        const fs::path root = sources / (name + "-" + version) / platform::path_from_text(name + ".vst3");
        write(root / "Contents" / "x86_64-win" / platform::path_from_text(name + ".vst3"),
              pe_binary(PE_X64, name + " " + version));
        write(root / "Contents" / "Resources" / "version.txt", version);
        if (read_only_preset) {
            const fs::path preset = root / "Contents" / "Resources" / "Factory.vstpreset";
            write(preset, "factory " + version);
            ::SetFileAttributesW(preset.c_str(), FILE_ATTRIBUTE_READONLY);
        }
        return root;
    }

    fs::path dest(const std::string &name) const { return vst3 / platform::path_from_text(name + ".vst3"); }

    // Nothing of the program's own is left beside the installed items (in the VST3 folder, or in
    // `beside` for a pack) or in its state folders. Listed by the system's own listing: the C
    // runtime's stops at 260 characters.
    void expect_no_leftovers(const fs::path &beside = {}) const
    {
        std::error_code ec;
        for (const auto &e : platform::fs_tree::list(beside.empty() ? vst3 : beside, ec))
            EXPECT_EQ(platform::path_text(e.path.filename()).rfind(".kestrio-", 0), std::string::npos)
                << platform::path_text(e.path);
        for (const auto &dir : {staging::journal_root(), staging::staging_root()}) {
            if (fs::exists(dir)) {
                EXPECT_TRUE(platform::fs_tree::is_empty_dir(dir)) << platform::path_text(dir);
            }
        }
    }

    fs::path sources;
    fs::path vst3;
};

TEST_F(WindowsEngine, InstallsUpdatesRollsBackAndRemovesABundle)
{
    const fs::path v1 = bundle("Tape Echo", "1.0");
    const fs::path v2 = bundle("Tape Echo", "2.0");
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(platform::path_text(v1), "Tape Echo")));
    ownership::set_version(ownership::Kind::Plugin, "Tape Echo", "1.0");
    EXPECT_EQ(tree_snapshot(dest("Tape Echo")), tree_snapshot(v1));
    EXPECT_TRUE(VSTManager::owns_bundle("Tape Echo", platform::path_text(dest("Tape Echo"))));

    ASSERT_TRUE(changes::succeeded(changes::install_plugin(platform::path_text(v2), "Tape Echo")));
    EXPECT_EQ(tree_snapshot(dest("Tape Echo")), tree_snapshot(v2));
    EXPECT_EQ(VSTManager::kept_version("Tape Echo").value_or("none"), "1.0");

    ASSERT_TRUE(changes::succeeded(changes::rollback_plugin("Tape Echo")));
    EXPECT_EQ(tree_snapshot(dest("Tape Echo")), tree_snapshot(v1)) << "the earlier version comes back byte for byte";
    EXPECT_FALSE(VSTManager::kept_version("Tape Echo"));
    expect_no_leftovers();

    ASSERT_TRUE(changes::uninstall_plugin("Tape Echo"));
    EXPECT_FALSE(fs::exists(dest("Tape Echo")));
    EXPECT_FALSE(ownership::read(ownership::Kind::Plugin, "Tape Echo"));
    expect_no_leftovers();
}

TEST_F(WindowsEngine, ReadOnlyFilesInsideAnInstalledBundleAreReplacedAndRemoved)
{
    const fs::path v1 = bundle("Warm Pad", "1.0", true);
    const fs::path v2 = bundle("Warm Pad", "2.0", true);
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(platform::path_text(v1), "Warm Pad")));
    const fs::path preset = dest("Warm Pad") / "Contents" / "Resources" / "Factory.vstpreset";
    ASSERT_TRUE(::GetFileAttributesW(preset.c_str()) & FILE_ATTRIBUTE_READONLY) << "the copy keeps the attribute";
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(platform::path_text(v2), "Warm Pad")));
    EXPECT_EQ(tree_snapshot(dest("Warm Pad")), tree_snapshot(v2));
    // The kept copy holds the read-only file too: a second update replaces it.
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(platform::path_text(v1), "Warm Pad")));
    ASSERT_TRUE(changes::succeeded(changes::uninstall_plugin("Warm Pad")));
    EXPECT_FALSE(fs::exists(dest("Warm Pad")));
    EXPECT_FALSE(VSTManager::kept_version("Warm Pad"));
    expect_no_leftovers();
}

TEST_F(WindowsEngine, ANameThatDiffersOnlyInCaseNeverTakesAnotherItemsBundle)
{
    const fs::path upper = bundle("Reverb", "1.0");
    const fs::path lower = bundle("reverb", "9.0");
    ASSERT_TRUE(changes::install_plugin(platform::path_text(upper), "Reverb"));
    // "reverb.vst3" is the same folder on Windows: it is Reverb's, not reverb's.
    const ChangeResult case_twin = changes::install_plugin(platform::path_text(lower), "reverb");
    EXPECT_FALSE(case_twin);
    EXPECT_EQ(case_twin.failure.kind, FailureKind::Refused);
    const ChangeResult removal_of_other = changes::uninstall_plugin("reverb");
    EXPECT_FALSE(removal_of_other);
    EXPECT_EQ(tree_snapshot(dest("Reverb")), tree_snapshot(upper)) << "the other item's bundle is whole";
    ASSERT_TRUE(changes::uninstall_plugin("Reverb"));
    EXPECT_FALSE(fs::exists(dest("Reverb")));
    expect_no_leftovers();
}

TEST_F(WindowsEngine, APackPastTheOldPathLimitIsUpdatedAndRemovedAroundTheUsersFiles)
{
    // Chinese names and a path well past 260 characters.
    fs::path target = platform::home_dir() / "packs";
    while (platform::path_text(target).size() < 300)
        target /= platform::path_from_text("音色库 Sound Library 预设");
    target /= platform::path_from_text("磁带回声 Presets");
    const fs::path v1 = sources / "pack-1", v2 = sources / "pack-2";
    write(v1 / platform::path_from_text("温暖.preset"), "warm 1");
    write(v1 / "Old" / "gone.preset", "gone");
    write(v2 / platform::path_from_text("温暖.preset"), "warm 2");
    write(v2 / "New" / "bright.preset", "bright");
    const std::string path_text = platform::path_text(target);
    ASSERT_TRUE(changes::succeeded(changes::install_data(platform::path_text(v1), "Echo Presets", path_text)));
    const fs::path mine = target / platform::path_from_text("我的音色.preset");
    write(mine, "the user's own");

    ASSERT_TRUE(changes::succeeded(changes::install_data(platform::path_text(v2), "Echo Presets", path_text)));
    expect_no_leftovers(target.parent_path());
    EXPECT_EQ(platform::read_file(target / platform::path_from_text("温暖.preset")).bytes, "warm 2");
    EXPECT_TRUE(fs::exists(target / "New" / "bright.preset"));
    EXPECT_FALSE(fs::exists(target / "Old")) << "what only the old pack had is gone";
    EXPECT_EQ(platform::read_file(mine).bytes, "the user's own");

    // The earlier version comes back around the user's file, and the update again.
    ownership::set_version(ownership::Kind::Data, "Echo Presets", "2.0");
    ASSERT_TRUE(changes::succeeded(changes::rollback_data("Echo Presets")));
    EXPECT_EQ(platform::read_file(target / "Old" / "gone.preset").bytes, "gone");
    EXPECT_FALSE(fs::exists(target / "New"));
    EXPECT_EQ(platform::read_file(mine).bytes, "the user's own");
    ASSERT_TRUE(changes::succeeded(changes::install_data(platform::path_text(v2), "Echo Presets", path_text)));

    ASSERT_TRUE(changes::succeeded(changes::uninstall_data("Echo Presets", path_text)));
    EXPECT_EQ(platform::read_file(mine).bytes, "the user's own");
    EXPECT_FALSE(fs::exists(target / "New"));
    EXPECT_FALSE(ownership::read(ownership::Kind::Data, "Echo Presets"));
    expect_no_leftovers(target.parent_path());
}

// A change stopped at one step, then the next process's recovery.
struct StopCase
{
    const char *step;
    const char *operation; // "update" or "uninstall"
    const char *after;     // what the recovery leaves: "old", "new" or "none"
};

// Each step of an update's swap and of a removal, and what the recovery leaves after it.
const StopCase STEPS[] = {{"journal", "update", "old"},     {"beside", "update", "old"},    {"record", "update", "old"},
                          {"old_aside", "update", "old"},   {"new_in", "update", "new"},    {"recorded", "update", "new"},
                          {"aside", "uninstall", "none"},   {"deleted", "uninstall", "none"}, {"put_back", "uninstall", "none"}};

std::string step_name(const ::testing::TestParamInfo<StopCase> &info)
{
    return std::string(info.param.operation) + "_" + info.param.step;
}

class StoppedChange : public WindowsEngine, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(StoppedChange, TheRecoveryLeavesTheOldOrTheNewItemWholeAndNoLeftovers)
{
    const StopCase c = GetParam();
    const fs::path v1 = bundle("Big", "1.0");
    const fs::path v2 = bundle("Big", "2.0");
    ASSERT_TRUE(changes::install_plugin(platform::path_text(v1), "Big"));
    const std::string dest_text = platform::path_text(dest("Big"));

    const std::vector<std::string> args =
        std::string(c.operation) == "update" ? std::vector<std::string>{"--stop-at", c.step, "install", platform::path_text(v2), "Big"}
                                             : std::vector<std::string>{"--stop-at", c.step, "uninstall", "Big"};
    ASSERT_EQ(run_child(args), STOPPED) << "the child reached " << c.step;

    // The child is gone, and so is its lock: the first lease here runs the recovery.
    staging::recover_interrupted();
    const std::string after = c.after;
    if (after == "none") {
        EXPECT_FALSE(fs::exists(dest("Big")));
        EXPECT_FALSE(ownership::read(ownership::Kind::Plugin, "Big"));
    } else {
        EXPECT_EQ(tree_snapshot(dest("Big")), tree_snapshot(after == "old" ? v1 : v2));
        const auto record = ownership::read(ownership::Kind::Plugin, "Big");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->target, dest_text);
    }
    expect_no_leftovers();
    // And the next change goes through.
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(platform::path_text(v2), "Big")));
    EXPECT_EQ(tree_snapshot(dest("Big")), tree_snapshot(v2));
}

INSTANTIATE_TEST_SUITE_P(EachStep, StoppedChange,
                         ::testing::ValuesIn(STEPS), step_name);

class StoppedPackChange : public WindowsEngine, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(StoppedPackChange, TheRecoveryLeavesTheOldOrTheNewPackAndTheUsersFileWhole)
{
    const StopCase c = GetParam();
    const fs::path v1 = sources / "pack-1", v2 = sources / "pack-2";
    write(v1 / "Warm.preset", "warm 1");
    write(v1 / "Old" / "gone.preset", "gone");
    write(v2 / "Warm.preset", "warm 2");
    write(v2 / "New" / "bright.preset", "bright");
    const fs::path target = platform::home_dir() / "packs" / platform::path_from_text("磁带 Presets");
    const std::string target_text = platform::path_text(target);
    ASSERT_TRUE(changes::install_data(platform::path_text(v1), "Tape Presets", target_text));
    write(target / "Mine.preset", "the user's");

    const std::vector<std::string> args =
        std::string(c.operation) == "update"
            ? std::vector<std::string>{"--stop-at", c.step, "install_data", platform::path_text(v2), "Tape Presets", target_text}
            : std::vector<std::string>{"--stop-at", c.step, "uninstall_data", "Tape Presets", target_text};
    ASSERT_EQ(run_child(args), STOPPED) << "the child reached " << c.step;
    staging::recover_interrupted();

    auto expected = tree_snapshot(std::string(c.after) == "new" ? v2 : v1);
    if (std::string(c.after) == "none")
        expected.clear();
    expected["Mine.preset"] = "the user's";
    EXPECT_EQ(tree_snapshot(target), expected);
    EXPECT_EQ(ownership::read(ownership::Kind::Data, "Tape Presets").has_value(), std::string(c.after) != "none");
    expect_no_leftovers(target.parent_path());
}

INSTANTIATE_TEST_SUITE_P(EachStep, StoppedPackChange,
                         ::testing::ValuesIn(STEPS), step_name);

TEST_F(WindowsEngine, APlugInAHostHoldsIsLeftWholeAndTheRetryAfterwardsSucceeds)
{
    const fs::path v1 = bundle("Tape Echo", "1.0");
    const fs::path v2 = bundle("Tape Echo", "2.0");
    ASSERT_TRUE(changes::install_plugin(platform::path_text(v1), "Tape Echo"));
    ownership::set_version(ownership::Kind::Plugin, "Tape Echo", "1.0");
    const fs::path binary = dest("Tape Echo") / "Contents" / "x86_64-win" / "Tape Echo.vst3";
    const std::string in_use = "Tape Echo is in use by another program (close your audio software and try again)";
    {
        Holder host(binary);
        ASSERT_TRUE(host.held());
        const ChangeResult install_held = changes::install_plugin(platform::path_text(v2), "Tape Echo");
        EXPECT_FALSE(install_held);
        EXPECT_EQ(install_held.failure.kind, FailureKind::InUse);
        EXPECT_EQ(install_held.failure.text, in_use);
        EXPECT_EQ(tree_snapshot(dest("Tape Echo")), tree_snapshot(v1)) << "the installed version is whole";
        const ChangeResult removal_held = changes::uninstall_plugin("Tape Echo");
        EXPECT_FALSE(removal_held);
        EXPECT_EQ(removal_held.failure.kind, FailureKind::InUse);
        EXPECT_EQ(removal_held.failure.text, in_use);
        EXPECT_EQ(tree_snapshot(dest("Tape Echo")), tree_snapshot(v1));
        EXPECT_TRUE(ownership::read(ownership::Kind::Plugin, "Tape Echo"));
        expect_no_leftovers();
    }
    // The host let go: Try again.
    ASSERT_TRUE(changes::succeeded(changes::install_plugin(platform::path_text(v2), "Tape Echo")));
    EXPECT_EQ(tree_snapshot(dest("Tape Echo")), tree_snapshot(v2));
    {
        // A rollback is refused the same way while the new version is held.
        Holder host(binary);
        ASSERT_TRUE(host.held());
        const ChangeResult rollback_held = changes::rollback_plugin("Tape Echo");
        EXPECT_FALSE(rollback_held);
        EXPECT_EQ(rollback_held.failure.kind, FailureKind::InUse);
        EXPECT_EQ(tree_snapshot(dest("Tape Echo")), tree_snapshot(v2));
        EXPECT_EQ(VSTManager::kept_version("Tape Echo").value_or("none"), "1.0") << "the kept copy stays for later";
    }
    ASSERT_TRUE(changes::succeeded(changes::rollback_plugin("Tape Echo")));
    EXPECT_EQ(tree_snapshot(dest("Tape Echo")), tree_snapshot(v1));
    ASSERT_TRUE(changes::uninstall_plugin("Tape Echo"));
    expect_no_leftovers();
}

TEST_F(WindowsEngine, APackFileAHostHoldsStopsThePacksRemovalUntilItIsLetGo)
{
    const fs::path v1 = sources / "pack";
    write(v1 / "Echo.preset", "echo");
    const std::string target = platform::path_text(platform::home_dir() / "packs" / "Echo Presets");
    ASSERT_TRUE(changes::install_data(platform::path_text(v1), "Echo Presets", target));
    {
        Holder host(platform::path_from_text(target) / "Echo.preset");
        ASSERT_TRUE(host.held());
        const ChangeResult pack_removal_held = changes::uninstall_data("Echo Presets", target);
        EXPECT_FALSE(pack_removal_held);
        EXPECT_EQ(pack_removal_held.failure.kind, FailureKind::InUse);
        EXPECT_EQ(pack_removal_held.failure.text,
                  "Echo Presets is in use by another program (close your audio software and try again)");
        EXPECT_EQ(platform::read_file(platform::path_from_text(target) / "Echo.preset").bytes, "echo");
    }
    ASSERT_TRUE(changes::succeeded(changes::uninstall_data("Echo Presets", target)));
    EXPECT_FALSE(fs::exists(platform::path_from_text(target)));
    expect_no_leftovers();
}

// A child that another program waits for (through the program's own runner) goes with that program:
// the waiting program is ended as a kill would, and its child must end too, not run on.
TEST(WindowsChildren, AChildGoesWithTheProgramThatWaitsForIt)
{
    const std::wstring event_name = L"Local\\kestrio-child-started-" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(started, nullptr);
    // The child writes its own process id here: process ids are reused at once, so one found by its
    // parent's id in a list of processes may be another program's.
    const HANDLE id_box = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD),
                                               (event_name + L"-id").c_str());
    ASSERT_NE(id_box, nullptr);
    const auto *child_id = static_cast<const DWORD *>(::MapViewOfFile(id_box, FILE_MAP_READ, 0, 0, sizeof(DWORD)));
    ASSERT_NE(child_id, nullptr);
    std::wstring command = quoted(self_path().wstring()) + L" --wait-for-child " + quoted(event_name);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION waiting{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &waiting));
    ::CloseHandle(waiting.hThread);
    // The child's own word that it runs, with its id; it waits for ever, so the id stays its own.
    ASSERT_EQ(::WaitForSingleObject(started, 120000), WAIT_OBJECT_0) << "the child never started";
    const HANDLE child = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, *child_id);
    ASSERT_NE(child, nullptr) << "no process " << *child_id;

    ::TerminateProcess(waiting.hProcess, 9);
    ::WaitForSingleObject(waiting.hProcess, INFINITE);
    const DWORD gone = ::WaitForSingleObject(child, 120000);
    if (gone != WAIT_OBJECT_0)
        ::TerminateProcess(child, 9);
    EXPECT_EQ(gone, WAIT_OBJECT_0) << "the child ran on after the program waiting for it was ended";
    ::CloseHandle(child);
    ::CloseHandle(waiting.hProcess);
    ::UnmapViewOfFile(child_id);
    ::CloseHandle(id_box);
    ::CloseHandle(started);
}

// The waiting program's side: runs this program as "--child EVENT" through the runner, which waits.
int wait_for_child(const std::string &event)
{
    platform::run_process(platform::path_text(self_path()), {"--child", event}, std::chrono::minutes(10));
    return 0;
}

// The child's side: says it runs, then waits to be ended.
int child(const std::string &event)
{
    const fs::path name = platform::path_from_text(event);
    const HANDLE started = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    const HANDLE id_box = ::OpenFileMappingW(FILE_MAP_WRITE, FALSE, (name.wstring() + L"-id").c_str());
    if (!started || !id_box)
        return 2;
    auto *id = static_cast<DWORD *>(::MapViewOfFile(id_box, FILE_MAP_WRITE, 0, 0, sizeof(DWORD)));
    if (!id)
        return 2;
    *id = ::GetCurrentProcessId();
    ::SetEvent(started);
    ::Sleep(INFINITE);
    return 0;
}

// The child's side of StoppedChange: one change, ended where it reaches the step.
int stop_at(const std::vector<std::string> &args)
{
    static std::string step;
    step = args.at(0);
    staging::set_step_hook([](const char *reached) {
        if (step == reached)
            ::TerminateProcess(::GetCurrentProcess(), STOPPED);
    });
    const std::string &operation = args.at(1);
    ChangeResult ok;
    if (operation == "install")
        ok = changes::install_plugin(args.at(2), args.at(3));
    else if (operation == "uninstall")
        ok = changes::uninstall_plugin(args.at(2));
    else if (operation == "install_data")
        ok = changes::install_data(args.at(2), args.at(3), args.at(4));
    else if (operation == "uninstall_data")
        ok = changes::uninstall_data(args.at(2), args.at(3));
    std::fprintf(stderr, "the change ended without reaching %s (%s)\n", step.c_str(), ok ? "done" : ok.failure.text.c_str());
    return ok.ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Arguments as UTF-8, whatever the code page.
    int wargc = 0;
    wchar_t **wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
    std::vector<std::string> args;
    for (int i = 1; i < wargc; ++i)
        args.push_back(platform::path_text(fs::path(wargv[i])));
    // Another program holding a file, or the lock of the profile it runs in: no profile of its own.
    if (!args.empty() && args[0] == "--hold" && args.size() == 2)
        return hold(platform::path_from_text(args[1]));
    if (args.size() == 1 && args[0] == "--hold-lock")
        return hold_lock();
    if (args.size() == 2 && args[0] == "--wait-for-child")
        return wait_for_child(args[1]);
    if (args.size() == 2 && args[0] == "--child")
        return child(args[1]);

    // A fresh profile and Program Files of their own, so that no test touches the machine's. The
    // children are told where it is by a variable of their own: Wine sets Program Files anew in
    // every process it starts.
    fs::path home;
    bool made_home = false;
    if (const wchar_t *given = ::_wgetenv(L"KESTRIO_TEST_HOME")) {
        home = fs::path(given);
    } else {
        home = fs::temp_directory_path() / ("kestrio-engine-" + std::to_string(std::random_device{}()));
        made_home = true;
        ::_wputenv_s(L"KESTRIO_TEST_HOME", home.wstring().c_str());
    }
    fs::create_directories(home / "Program Files");
    ::_wputenv_s(L"USERPROFILE", home.wstring().c_str());
    ::_wputenv_s(L"HOME", home.wstring().c_str());
    ::_wputenv_s(L"LOCALAPPDATA", (home / "AppData" / "Local").wstring().c_str());
    ::_wputenv_s(L"ProgramFiles", (home / "Program Files").wstring().c_str());

    if (!args.empty() && args[0] == "--stop-at" && args.size() >= 4)
        return stop_at({args.begin() + 1, args.end()});
    if (!made_home)
        return 2;

    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(home, ec);
    return result;
}
