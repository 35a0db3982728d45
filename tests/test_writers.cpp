// Writers that meet: crafted or damaged state that recovery must not trust, and operations that
// share one small disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "module/engine/vst_manager.h"
#include "module/download/vst_manager_download.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "changes.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Asked afresh on each call, so every path built from it follows the home in force at that moment.
fs::path home() { return platform::home_dir(); }
fs::path documents() { return home() / "Documents"; }
fs::path vst3() { return home() / ".vst3"; }

void write_text(const fs::path &p, const std::string &text)
{
    // An ofstream creates a file but not its folders; without this a write into a bare home would
    // put nothing down and say nothing.
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next step reads them.
    std::ofstream(p, std::ios::binary) << text;
}

// Maps each path below root to its content, so two trees compare with ==. The user's Documents
// give "song.als" -> "my song", "presets" -> "<dir>" and "presets/mine.preset" -> "my preset". A
// missing root gives an empty map, the same as an empty folder.
std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec)))
        return out;
    // Links to folders are listed but not entered, which is the iterator's default. An error ends
    // the walk with what was gathered so far instead of throwing.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto rel = it->path().lexically_relative(root).string();
        // The entry itself is looked at, not what a link points to. Only regular files are read: a
        // FIFO falls through to "<dir>", because reading it would wait for a writer.
        const auto st = fs::symlink_status(it->path());
        out[rel] = fs::is_regular_file(st) ? platform::read_file(it->path()).bytes
                   : fs::is_symlink(st)    ? "<link>"
                                           : "<dir>";
    }
    return out;
}

// The user's own files, and a plug-in of the user's, that no start of the program may touch.
void put_users_files()
{
    write_text(documents() / "song.als", "my song");
    write_text(documents() / "presets" / "mine.preset", "my preset");
    write_text(documents() / "notes.json", "{\"mine\": true}");
    write_text(vst3() / "Theirs.vst3" / "Contents" / "x", "their plug-in");
}

// The same id on every call, so a case can give a journal entry, an outgoing folder or a kept
// version a name that is known in advance.
std::string an_id() { return "0123456789abcdef"; }

struct RecoveryCase
{
    const char *name;
    // Runs inside the test, once the user's files are in place, so the paths and inode numbers it
    // writes are those of the running test. It returns void because the ASSERT macros leave a
    // function with a plain return.
    std::function<void()> arrange;
};

// The case's name, not its bytes, in the listed test names.
void PrintTo(const RecoveryCase &c, std::ostream *os) { *os << c.name; }


std::string path_text(const fs::path &p) { return platform::path_text(p); }

// An entry the program really wrote (signed), taken as its bytes.
std::string real_entry_bytes()
{
    std::string bytes;
    {
        // The entry is read while the operation is still alive. The block then ends the operation,
        // and the copied bytes outlast whatever its end does to the journal.
        staging::Operation op(vst3() / "Foo.vst3", ownership::Kind::Plugin, "Foo");
        for (const auto &e : fs::directory_iterator(staging::journal_root()))
            bytes = platform::read_file(e.path()).bytes;
    }
    return bytes;
}

const std::vector<RecoveryCase> &recovery_cases()
{
    // Built on the first call, so the table is ready when the suite is instantiated, whatever the
    // order in which globals are set up.
    static const std::vector<RecoveryCase> cases = {
        {"GarbledEntry", [] { write_text(staging::journal_root() / (an_id() + ".json"), noise(3000, 3)); }},
        {"UnsignedEntryNamingTheUsersFolders",
         [] {
             // Every path names the user's Documents except outgoing, which names Moved. If the
             // entry were obeyed, Documents could end up there, which is why the test also looks
             // for Moved.
             platform::Json j = {{"op", "install"},
                                 {"id", an_id()},
                                 {"kind", "data"},
                                 {"name", "Docs"},
                                 {"dest", path_text(documents())},
                                 {"scratch", path_text(documents())},
                                 {"incoming", path_text(documents())},
                                 {"outgoing", path_text(home() / "Moved")},
                                 {"incoming_identity", ""},
                                 {"record", {{"kind", "data"}, {"name", "Docs"}, {"target", path_text(documents())},
                                             {"files", {"song.als", "notes.json"}}, {"dirs", {"presets"}}}}};
             write_text(staging::journal_root() / (an_id() + ".json"), platform::dump_pretty(j));
         }},
        {"SignedEntryEditedToClaimTheUsersFolder",
         [] {
             // Starting from a real entry keeps every field that is not overwritten below, so the
             // edited fields are all that sets it apart from one the program wrote.
             auto parsed = platform::parse_json(real_entry_bytes());
             ASSERT_TRUE(parsed.ok());
             platform::Json j = parsed.value;
             // The id is kept and also names the file, so the entry and its file name agree and
             // cannot be the reason for a refusal.
             const std::string id = j["id"];
             j["kind"] = "data";
             j["name"] = "Docs";
             j["dest"] = path_text(documents());
             j["record"] = {{"kind", "data"}, {"name", "Docs"}, {"target", path_text(documents())},
                            {"files", {"song.als"}}, {"dirs", platform::Json::array()}};
             // The identity is the real device and inode of Documents, for example "42:1007", so a
             // stale identity cannot be what spares the folder.
             struct stat st{};
             ASSERT_EQ(::lstat(documents().c_str(), &st), 0);
             j["identity"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
             write_text(staging::journal_root() / (id + ".json"), platform::dump_pretty(j));
         }},
        {"SignedEntryOfAnotherIdUnderThisName",
         [] {
             // A real entry copied under another id: the moves it names are not of that id.
             const std::string bytes = real_entry_bytes();
             write_text(staging::journal_root() / (an_id() + ".json"), bytes);
             // This folder carries the id in the file name, not the one inside the entry. It
             // exists before the snapshot is taken, so it must still be there after recovery.
             fs::create_directories(vst3() / (".kestrio-outgoing-" + an_id()));
         }},
        {"EntryIsAFifo",
         [] {
             fs::create_directories(staging::journal_root());
             // Opening a FIFO for reading normally waits until someone opens it for writing.
             // Nobody does here, so a plain open during recovery would hang the test.
             ASSERT_EQ(::mkfifo((staging::journal_root() / (an_id() + ".json")).c_str(), 0600), 0);
         }},
        {"StagingIsALinkToTheUsersFolder",
         [] {
             // The folder that holds the link must exist first, and the link's own name must still
             // be free, or creating it throws.
             fs::create_directories(platform::config_dir());
             fs::create_directory_symlink(documents(), staging::staging_root());
         }},
        {"JournalIsALinkToTheUsersFolder",
         [] {
             fs::create_directories(platform::config_dir());
             // Seen through this link, the user's notes.json lies where journal entries are looked
             // for.
             fs::create_directory_symlink(documents(), staging::journal_root());
         }},
        {"DownloadsIsALinkToTheUsersFolder",
         [] {
             // Both files are written before the snapshot, so losing either of them through the
             // link counts as a change to Documents.
             write_text(documents() / "big.zip.download", "half of something of mine");
             write_text(documents() / "plugin-old-0123.zip", "mine");
             fs::create_directories(platform::config_dir());
             fs::create_directory_symlink(documents(), platform::path_from_text(VSTManager::DOWNLOAD_DIR()));
         }},
        {"RecordsFolderIsALinkToARecordClaimingTheUsersFolder",
         [] {
             // The record lists files that really exist in Documents. Believing it would make the
             // data look installed and give uninstall_data a list of the user's files to delete.
             const platform::Json record = {{"kind", "data"}, {"name", "Docs"}, {"target", path_text(documents())},
                                            {"version", "1.0"}, {"created_target", true},
                                            {"files", {"song.als", "notes.json", "presets/mine.preset"}},
                                            {"dirs", {"presets"}}};
             // The file name comes from record_file(), so a lookup of "Docs" through the link
             // would land on exactly this record.
             write_text(documents() / ownership::record_file(ownership::Kind::Data, "Docs").filename(), platform::dump_pretty(record));
             fs::create_directories(platform::config_dir());
             fs::create_directory_symlink(documents(), ownership::records_dir());
         }},
        {"KeptVersionsFolderIsALinkToTheUsersFolder",
         [] {
             fs::create_directories(platform::config_dir());
             // Followed, this link would make the user's files and folders look like kept
             // versions, so all() has to come back empty.
             fs::create_directory_symlink(documents(), kept_versions::root());
         }},
        {"AKeptVersionIsALinkToTheUsersFolder",
         [] {
             fs::create_directories(kept_versions::root());
             // Here the root is a real folder and only one entry in it is a link, so a check of
             // the root alone would not notice it.
             fs::create_directory_symlink(documents(), kept_versions::root() / an_id());
         }},
        {"StateFilesAreFifos",
         [] {
             fs::create_directories(ownership::records_dir());
             // Three files that are read for different purposes, each with no writer at the other
             // end: one blocking open of any of them is enough to hang the test.
             ASSERT_EQ(::mkfifo((ownership::records_dir() / "plugin-466f6f.json").c_str(), 0600), 0);
             ASSERT_EQ(::mkfifo((platform::config_dir() / "journal.key").c_str(), 0600), 0);
             ASSERT_EQ(::mkfifo((platform::config_dir() / "plugins.json").c_str(), 0600), 0);
         }},
    };
    return cases;
}

} // namespace

class RecoveryTrustsNothing : public TempHomeTest, public ::testing::WithParamInterface<RecoveryCase>
{
protected:
    // The base is set up first here and torn down last below. The removals delete whatever home()
    // names, so they must run only while the test's own home is in force.
    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(documents());
        fs::remove_all(vst3());
        fs::remove_all(home() / "Moved");
    }
    void TearDown() override
    {
        fs::remove_all(documents());
        fs::remove_all(vst3());
        fs::remove_all(home() / "Moved");
        TempHomeTest::TearDown();
    }
};

TEST_P(RecoveryTrustsNothing, NothingOutsideTheProgramsOwnPathsChanges)
{
    // The order matters: the user's files come first because some cases point at them, and the
    // snapshots come last so that whatever the case plants is part of the state to be kept.
    put_users_files();
    GetParam().arrange();
    const auto documents_before = snapshot(documents());
    const auto vst3_before = snapshot(vst3());
    platform::LogCapture log;

    // Any later start, and then the window's and the command line's reading of what is installed.
    staging::recover_interrupted();
    // A second pass catches harm that only shows once the first has already changed or cleared
    // something.
    staging::recover_interrupted();
    const bool installed = VSTManager::is_data_installed("Docs", path_text(documents()));
    // Nor does a removal that a crafted state could have set up, nor a look at the kept versions.
    EXPECT_FALSE(VSTManager::uninstall_data("Docs", path_text(documents())));
    // Nothing here made a kept version, so any that is listed would come from the crafted state.
    EXPECT_TRUE(kept_versions::all().empty());
    kept_versions::hold_budget();
    EXPECT_FALSE(VSTManager::rollback_plugin("Docs"));

    EXPECT_EQ(snapshot(documents()), documents_before);
    EXPECT_FALSE(fs::exists(home() / "Moved"));
    // Additions are allowed here, unlike in Documents, but each earlier path must keep its
    // content. A path that has gone reads as an empty string from the map and so fails against
    // "<dir>" or the file's text.
    for (const auto &[path, content] : vst3_before)
        EXPECT_EQ(snapshot(vst3())[path], content) << path;
    EXPECT_FALSE(installed) << "no record claims the user's folder";
    EXPECT_FALSE(ownership::read(ownership::Kind::Data, "Docs").has_value());
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Crafted, RecoveryTrustsNothing, ::testing::ValuesIn(recovery_cases()),
                         [](const ::testing::TestParamInfo<RecoveryCase> &info) { return std::string(info.param.name); });

// A disk of a given size, played over the temporary home: its free space is the size less what the
// files below the home take. Every answer is noted, so a test can tell how low it ever went.
class SmallDisk
{
public:
    SmallDisk(unsigned long long size, fs::path second_root = {}, unsigned long long second_size = 0)
        : _size(size), _second_root(std::move(second_root)), _second_size(second_size)
    {
        // The callback holds this object's address, so the object must outlive every operation
        // that may ask for free space. The tests declare the disk before their tasks, so it is
        // destroyed after them.
        platform::set_free_space_source([this](const fs::path &dir) { return answer(dir); });
    }
    // An empty function replaces the callback, so no later question reaches a destroyed object.
    ~SmallDisk() { platform::set_free_space_source({}); }

    unsigned long long lowest() const { return _lowest.load(); }

private:
    // Each file once, by its inode: a tree renamed while the walk runs (a download becoming its
    // archive, an unpacked tree moved beside its target) is not counted at both places.
    static unsigned long long used_below(const fs::path &root)
    {
        unsigned long long used = 0;
        std::set<std::pair<dev_t, ino_t>> seen;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
             it.increment(ec)) {
            struct stat st{};
            // A file that vanishes between listing and lstat is simply not counted. The insert
            // comes last so that only regular files enter the set, and it fails for an inode
            // already seen.
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second)
                used += static_cast<unsigned long long>(st.st_size);
        }
        return used;
    }

    std::optional<platform::FreeSpace> answer(const fs::path &dir)
    {
        // rfind with position 0 is a starts-with test: a folder below the second root is answered
        // from the second disk, everything else from the home disk.
        const bool second = !_second_root.empty() && platform::path_text(dir).rfind(platform::path_text(_second_root), 0) == 0;
        platform::FreeSpace f;
        f.device = second ? "second" : "home";
        const unsigned long long size = second ? _second_size : _size;
        const unsigned long long used = second ? used_below(_second_root) : used_below(home());
        // The sizes are unsigned, so a plain subtraction on an overfull disk would wrap round to a
        // huge free space.
        f.available = used >= size ? 0 : size - used;
        if (!second) {
            auto low = _lowest.load();
            // Lowers the minimum without a lock. If this answer is 30 and another thread stores 20
            // first, the exchange fails, low becomes 20, and the loop ends without raising it
            // again.
            while (f.available < low && !_lowest.compare_exchange_weak(low, f.available)) {
            }
        }
        return f;
    }

    unsigned long long _size;
    fs::path _second_root;
    unsigned long long _second_size;
    // Starts at the largest value, so the first real answer replaces it.
    std::atomic<unsigned long long> _lowest{~0ull};
};

class DiskBudgetTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(home() / "Packs");
        fs::remove_all(home() / "Second");
    }
    void TearDown() override
    {
        fs::remove_all(home() / "Packs");
        fs::remove_all(home() / "Second");
        TempHomeTest::TearDown();
    }
    TestServer server;
};

TEST_F(DiskBudgetTest, OperationsThatTogetherDoNotFitFailAtOnceAndTheOthersEndWhole)
{
    // Each pack needs about 6 MiB for its archive and 6 MiB unpacked. Three need 36 of the 40 MiB
    // and a fourth would need 48; the spare 4 MiB also covers the zip's own overhead.
    constexpr std::size_t PACK = 6u << 20;
    // Room for three packs' download and unpacking (12 MiB each), not for five.
    SmallDisk disk(platform::SPACE_RESERVE + (40ull << 20));
    struct Outcome
    {
        // May be set only once, so exactly one of the two callbacks must fire for each pack.
        std::promise<bool> done;
        std::string error;
    };
    std::vector<std::unique_ptr<Outcome>> outcomes;
    std::vector<std::shared_ptr<DownloadTask>> tasks;
    std::map<std::string, std::string> contents;
    // Every archive's first part at once, the rest once every answer has begun: all five meet the
    // budget together, however fast or slow this machine is.
    Gate gate;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "Pack" + std::to_string(i);
        // A different seed for each pack, so contents that ended up in the wrong pack would be
        // noticed.
        contents[name] = noise(PACK, 100 + i);
        server.serve_held("/" + name + ".zip", archive_bytes({{"Factory/" + name + ".bin", contents[name]}}), 256 * 1024, gate);
    }
    for (int i = 0; i < 5; ++i) {
        const std::string name = "Pack" + std::to_string(i);
        auto o = std::make_unique<Outcome>();
        // The callbacks keep this pointer. It stays valid while the vector grows because the
        // vector moves the unique_ptr, not the Outcome.
        Outcome *raw = o.get();
        outcomes.push_back(std::move(o));
        tasks.push_back(VSTManager::download_and_install_data(
            name, server.url("/" + name + ".zip"), "~/Packs/" + name, {}, [raw](bool ok) { raw->done.set_value(ok); },
            [raw](const std::string &e) {
                // Written before the promise is set, so the test can read it without a lock once
                // the future has returned.
                raw->error = e;
                raw->done.set_value(false);
            }));
    }
    // Each answer has begun (its claim is granted, or it was refused and ended).
    ASSERT_TRUE(wait_until([&] {
        // A task still downloading with no bytes yet is undecided. One with bytes was let in, and
        // one no longer downloading was refused.
        for (const auto &t : tasks)
            if (t->is_downloading() && t->downloaded() == 0)
                return false;
        return true;
    }));
    // Opened any sooner, early packs could finish and give back their archives' space: three
    // installed packs take only 18 MiB, which leaves room for a fourth.
    gate.open();
    int installed = 0, refused = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(tasks[i]->wait_finished(300s));
        const std::string name = "Pack" + std::to_string(i);
        const fs::path pack = home() / "Packs" / name;
        if (outcomes[i]->done.get_future().get()) {
            ++installed;
            EXPECT_EQ(platform::read_file(pack / (name + ".bin")).bytes, contents[name]) << name << " is whole";
        } else {
            ++refused;
            EXPECT_EQ(outcomes[i]->error.rfind("not enough space on ", 0), 0u) << outcomes[i]->error;
            EXPECT_FALSE(fs::exists(pack)) << name << ": nothing half-written";
        }
    }
    EXPECT_EQ(installed, 3) << "three packs of 12 MiB fit in 40 MiB";
    EXPECT_EQ(refused, 2);
    EXPECT_GE(disk.lowest(), platform::SPACE_RESERVE) << "the reserve was never written into";
    std::error_code ec;
    // With an error code a missing folder gives false, so this also requires that the download
    // folder exists.
    EXPECT_TRUE(fs::is_empty(platform::path_from_text(VSTManager::DOWNLOAD_DIR()), ec)) << "no partial download stays";
}

TEST_F(DiskBudgetTest, AnEndlessDownloadStopsBeforeTheReserveAndLeavesNothing)
{
    // 20 MiB above the reserve against a body of 48 MiB, so the download has to be stopped while
    // it is running.
    SmallDisk disk(platform::SPACE_RESERVE + (20ull << 20));
    // No length announced, and far more than the disk holds.
    server.serve_chunked("/endless.bin", std::string(48u << 20, 'e'));
    const fs::path save = platform::path_from_text(VSTManager::DOWNLOAD_DIR()) / "endless.zip";
    auto task = DownloadTask::create(server.url("/endless.bin"), platform::path_text(save));
    // A limit of 1 TiB, far above the body's size, leaves free space as the only thing that can
    // stop the download.
    task->max_bytes = 1ll << 40;
    std::promise<std::string> failed;
    task->on_error = [&](const std::string &e) { failed.set_value(e); };
    // Completion answers the same promise with a text that fails the check below, so a wrong
    // outcome is reported instead of leaving get() waiting.
    task->on_complete = [&](const std::string &) { failed.set_value("completed"); };
    task->start();
    ASSERT_TRUE(task->wait_finished(300s));
    const std::string error = failed.get_future().get();
    EXPECT_EQ(error.rfind("not enough space on ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(platform::path_from_text(task->temp_path))) << "the partial is deleted";
    EXPECT_GE(disk.lowest(), platform::SPACE_RESERVE);
}

TEST_F(DiskBudgetTest, APackOnASecondDiskIsCheckedThereBeforeAnythingIsWritten)
{
    const fs::path second = home() / "Second";
    fs::create_directories(second);
    // The home disk has 200 MiB to spare and the second only 2, while the pack unpacks to 6 MiB.
    // Only a check of the disk that holds the target can refuse it.
    SmallDisk disk(platform::SPACE_RESERVE + (200ull << 20), second, platform::SPACE_RESERVE + (2ull << 20));
    const fs::path archive = home() / "Packs-archive.zip";
    make_zip(archive, {{"Factory/big.bin", noise(6u << 20, 9)}});
    platform::LogCapture log;
    const ChangeResult installed = changes::install_data(platform::path_text(archive), "Far", platform::path_text(second / "Far"));
    EXPECT_FALSE(installed);
    EXPECT_NE(installed.failure.text.find("not enough space on " + platform::path_text(second)), std::string::npos)
        << installed.failure.text;
    EXPECT_FALSE(fs::exists(second / "Far"));
    // Stricter than the line above: no temporary folder or file may be left on the second disk
    // either.
    EXPECT_TRUE(snapshot(second).empty());
    fs::remove(archive);
}

// State the program keeps that is not a regular file: never opened in a way that could wait, never
// deleted.
class StateFileTest : public DiskBudgetTest
{
};

TEST_F(StateFileTest, AFifoInThePartialFilesPlaceFailsInWordsAndStays)
{
    server.serve("/small.zip", noise(4096, 5), "application/zip");
    const fs::path save = platform::path_from_text(VSTManager::DOWNLOAD_DIR()) / "small.zip";
    fs::create_directories(save.parent_path());
    auto task = DownloadTask::create(server.url("/small.zip"), platform::path_text(save));
    // temp_path is known once the task is created, so the FIFO can be put there before start()
    // opens anything.
    ASSERT_EQ(::mkfifo(task->temp_path.c_str(), 0600), 0);
    std::promise<std::string> ended;
    task->on_error = [&](const std::string &e) { ended.set_value(e); };
    task->on_complete = [&](const std::string &) { ended.set_value("completed"); };
    task->start();
    ASSERT_TRUE(task->wait_finished(300s));
    EXPECT_NE(ended.get_future().get().find("not a regular file"), std::string::npos);
    // Checked without following links or opening it: the FIFO must be neither deleted nor replaced
    // by a regular file.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(platform::path_from_text(task->temp_path))));
}

TEST_F(StateFileTest, AFifoInTheSigningKeysPlaceIsKeptAsideAndTheInstallGoesOn)
{
    fs::create_directories(platform::config_dir());
    const fs::path key = platform::config_dir() / "journal.key";
    ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    const fs::path archive = home() / "Echo-archive.zip";
    make_zip(archive, {{"Echo.vst3/Contents/x", "x"}});
    EXPECT_TRUE(VSTManager::install_plugin(platform::path_text(archive), "Echo"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key))) << "a new key";
    int kept = 0;
    // Both the name and the type must match, so a regular file under that name, or a FIFO under
    // another, does not count.
    for (const auto &e : fs::directory_iterator(platform::config_dir()))
        kept += e.path().filename().string().rfind("journal.key.unreadable-", 0) == 0 && fs::is_fifo(e.symlink_status()) ? 1 : 0;
    EXPECT_EQ(kept, 1) << "the FIFO is kept aside, not deleted";
    fs::remove(archive);
    // The fixture clears only Packs and Second, so the installed plug-in is removed here.
    fs::remove_all(vst3());
}

// A writer killed between creating the lock file and writing its owner: the empty file names nobody.
TEST_F(StateFileTest, ALockFileThatNamesNoOwnerIsALeftoverOnceItIsOld)
{
    fs::create_directories(platform::config_dir());
    const fs::path lock = writer::lock_file();
    write_text(lock, "");
    EXPECT_FALSE(writer::try_take().has_value()) << "a lock being created right now is respected";
    // Only the file's age changes between the two attempts. This call throws if the file is gone,
    // so the refused attempt must also have left it in place.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    auto lease = writer::try_take();
    ASSERT_TRUE(lease.has_value()) << "an old one names nobody and is taken over";
    // Asked while the lease is still in scope.
    EXPECT_TRUE(writer::held_here());
}
