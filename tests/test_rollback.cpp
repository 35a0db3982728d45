/*
 * Installs small bundles and preset packs in several versions and checks that an update keeps the
 * version it replaces and that a rollback restores it. An install over an existing item is the
 * update: it moves the old tree into the kept folder, from where `changes::rollback_plugin` or
 * `changes::rollback_data` puts it back. The checks compare snapshots of whole folders together
 * with the two places a version is stored, AppConfig and the ownership record. Other tests shrink
 * the reported disk or damage kept entries by hand and expect a refusal that leaves the installed
 * tree unchanged. The free-space source is shared by the process, so it has to be reset between
 * tests.
 */
#include <gtest/gtest.h>

#include <map>

#include "module/engine/app_config.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/fs_tree.h"
#include "platform/log.h"
#include "changes.h"
#include "temp_home.h"
#include "tree_snapshot.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
namespace fs = std::filesystem;

namespace {


} // namespace

// Updates keep the version they replace, and one step puts it back.
class RollbackTest : public TempHomeTest
{
protected:
    // Both folders are worked out from `platform::home_dir()`, so they are cleared after the base
    // class has set up and, in TearDown, before it tears down.
    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(vst3());
        fs::remove_all(archives());
    }
    void TearDown() override
    {
        // An empty function restores the real free space. Without this the next test would go on
        // seeing the small disk of the last one.
        platform::set_free_space_source({});
        fs::remove_all(vst3());
        fs::remove_all(archives());
        TempHomeTest::TearDown();
    }
    static fs::path vst3() { return platform::home_dir() / ".vst3"; }
    static fs::path archives() { return platform::home_dir() / "archives"; }

    // Installs `name` at `version` from a bundle whose files say which version they are, and records
    // the version as a finished install or update does.
    static bool install(const std::string &name, const std::string &version, const std::string &extra = "")
    {
        // The version is written into the binary and the notes, so two versions never have equal
        // trees. `extra` pads the notes for tests that need a kept version of a certain size.
        std::vector<ZipMember> members = {
            {name + ".vst3/Contents/x86_64-linux/" + name + ".so", elf_binary(ELF_X86_64, name + " " + version)},
            {name + ".vst3/Contents/Resources/notes.txt", "version " + version + extra}};
        const fs::path archive = archives() / (name + "-" + version + ".zip");
        make_zip(archive, members);
        // The same call is a first install or an update, depending on whether the item is there
        // already.
        if (!VSTManager::install_plugin(archive.string(), name))
            return false;
        // `install_plugin` is given no version, so the helper stores it in both places the tests
        // read back. Leaving one out would make the two disagree after an update.
        AppConfig::set_plugin_version(name, version);
        ownership::set_version(ownership::Kind::Plugin, name, version);
        return true;
    }
    // The record as it says what and where; which folder it is bound to is new with each put-back.
    static platform::Json record_of(const std::string &name)
    {
        const auto r = ownership::read(ownership::Kind::Plugin, name);
        if (!r)
            return platform::Json();
        // The identity must be present but is then dropped, because a rollback binds the record to
        // a new folder; compared whole, the records before and after would differ. A missing
        // record gives a null value.
        EXPECT_FALSE(r->identity.empty());
        auto j = ownership::to_json(*r);
        j.erase("identity");
        return j;
    }

    platform::LogCapture log;
};

TEST_F(RollbackTest, AnUpdateRolledBackReturnsThePreviousTreeByteForByteAndItsRecords)
{
    ASSERT_TRUE(install("Echo", "1.0"));
    const auto tree_before = tree_snapshot(vst3());
    const auto record_before = record_of("Echo");
    EXPECT_FALSE(VSTManager::kept_version("Echo").has_value()) << "a first install has nothing to keep";

    ASSERT_TRUE(install("Echo", "2.0"));
    EXPECT_EQ(VSTManager::kept_version("Echo"), std::optional<std::string>("1.0"));
    EXPECT_TRUE(log.contains("[vst] 已保留旧版本: Echo v1.0"));
    // Shows that 2.0 really changed the folder; otherwise the equality after the rollback would
    // prove nothing.
    EXPECT_NE(tree_snapshot(vst3()), tree_before);

    ASSERT_TRUE(changes::succeeded(changes::rollback_plugin("Echo")));
    EXPECT_EQ(tree_snapshot(vst3()), tree_before) << "the VST3 folder is as it was, with nothing left beside it";
    // The tree alone is not enough: the record and the configured version must go back to 1.0 as
    // well, or the next update check would start from the wrong version.
    EXPECT_EQ(record_of("Echo"), record_before);
    EXPECT_EQ(AppConfig::get_plugin_version("Echo"), "1.0");
    EXPECT_FALSE(VSTManager::kept_version("Echo").has_value()) << "the kept copy went back in";
    EXPECT_TRUE(log.contains("[vst] 已回滚: Echo v1.0"));
}

// Each case starts with 1.0 installed, runs its own step, and must end with nothing kept, so that
// a rollback is refused and changes no file.
TEST_F(RollbackTest, NothingIsKeptWhereNoUpdateWentThrough)
{
    struct Case
    {
        const char *name;
        std::function<void()> after_v1;
    };
    const std::vector<Case> cases = {
        {"AFirstInstall", [] {}},
        {"AFailedUpdate",
         [] {
             // The archive holds a build for another processor alone, so the install is refused. A
             // failed update replaces nothing and must not leave 1.0 behind as a kept version.
             make_zip(archives() / "arm.zip", {{"Echo.vst3/Contents/aarch64-linux/Echo.so", elf_binary(ELF_ARM64)}});
             EXPECT_FALSE(VSTManager::install_plugin((archives() / "arm.zip").string(), "Echo"));
         }},
        {"AnUninstallAfterAnUpdate",
         [] {
             // A failed ASSERT inside a lambda returns from the lambda only, so the loop below
             // goes on with its checks.
             ASSERT_TRUE(install("Echo", "2.0"));
             ASSERT_TRUE(VSTManager::kept_version("Echo"));
             ASSERT_TRUE(VSTManager::uninstall_plugin("Echo"));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The bundle, the kept copy and the record are stored apart and are cleared one by one. If
        // one stayed, the install of 1.0 would count as an update of the previous case's item.
        fs::remove_all(vst3());
        kept_versions::forget(ownership::Kind::Plugin, "Echo");
        ownership::erase(ownership::Kind::Plugin, "Echo");
        ASSERT_TRUE(install("Echo", "1.0"));
        c.after_v1();
        // Taken after the case's step. In the uninstall case Echo is already gone, so the refused
        // rollback must not bring it back.
        const auto before = tree_snapshot(vst3());
        EXPECT_FALSE(VSTManager::kept_version("Echo").has_value());
        const ChangeResult rolled_back = changes::rollback_plugin("Echo");
        EXPECT_FALSE(rolled_back);
        EXPECT_EQ(rolled_back.failure.text, "no earlier version of 'Echo' is kept");
        EXPECT_EQ(tree_snapshot(vst3()), before);
    }
    EXPECT_TRUE(fs::is_empty(kept_versions::root())) << "an uninstall takes its kept version with it";
}

TEST_F(RollbackTest, KeptVersionsStayWithinTheirShareOfTheFreeSpaceOldestFirst)
{
    // The padding of 40000 bytes outweighs the rest of each bundle, so the two kept versions take
    // about the same space. Alpha is updated first below, which makes its kept version the older
    // one.
    ASSERT_TRUE(install("Alpha", "1.0", std::string(40000, 'a')));
    ASSERT_TRUE(install("Beta", "1.0", std::string(40000, 'b')));
    ASSERT_TRUE(install("Alpha", "2.0"));
    ASSERT_TRUE(install("Beta", "2.0"));
    ASSERT_TRUE(VSTManager::kept_version("Alpha"));
    ASSERT_TRUE(VSTManager::kept_version("Beta"));

    // A disk with room for one kept version in the share (as its blocks count): the older one goes.
    const auto one = static_cast<double>(platform::fs_tree::allocated_bytes(kept_versions::find(ownership::Kind::Plugin, "Beta")->tree));
    // The free space is chosen so that the share comes to one and a half kept versions. If one
    // takes 48 KiB, the budget is 72 KiB while the two together need 96 KiB, so exactly one has to
    // go.
    platform::set_free_space_source([one](const fs::path &) {
        return std::optional<platform::FreeSpace>({static_cast<unsigned long long>(one * 1.5 / kept_versions::SHARE_OF_FREE_SPACE), "small"});
    });
    // Called directly, because a changed free-space source does not by itself set off any
    // clearing.
    kept_versions::hold_budget();
    EXPECT_FALSE(VSTManager::kept_version("Alpha")) << "the oldest kept version went first";
    EXPECT_TRUE(VSTManager::kept_version("Beta"));
    EXPECT_TRUE(log.contains("[vst] 旧版本超出空间预算，已删除: Alpha v1.0"));

    // A version larger than the whole share is not kept at all, and the update still goes through.
    // (The kept folder is played as a disk of its own: the install needs its own room.)
    platform::set_free_space_source([](const fs::path &dir) {
        // Paths that begin with the kept folder are told of a disk whose share is 50 bytes; every
        // other path sees 1 TiB. On one tiny disk the install itself would fail for lack of room.
        const bool kept = platform::path_text(dir).find(platform::path_text(kept_versions::root())) == 0;
        return std::optional<platform::FreeSpace>(
            {kept ? static_cast<unsigned long long>(50 / kept_versions::SHARE_OF_FREE_SPACE) : 1ull << 40, kept ? "tiny" : "big"});
    });
    ASSERT_TRUE(install("Beta", "3.0"));
    // Neither the 2.0 just replaced nor the 1.0 kept before may remain: the first does not fit,
    // and the second is no longer the version before the installed one.
    EXPECT_FALSE(VSTManager::kept_version("Beta"));
    EXPECT_EQ(platform::read_file(vst3() / "Beta.vst3" / "Contents" / "Resources" / "notes.txt").bytes, "version 3.0");
}

TEST_F(RollbackTest, AKeptEntryThatIsNotWholeIsClearedNotTrusted)
{
    ASSERT_TRUE(install("Echo", "1.0"));
    ASSERT_TRUE(install("Echo", "2.0"));
    // This entry is whole and serves as the pattern: every case copies it and then damages one
    // thing in the copy.
    const auto kept = kept_versions::find(ownership::Kind::Plugin, "Echo");
    ASSERT_TRUE(kept);
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &)> damage;
    };
    const std::vector<Case> cases = {
        {"NoDescription", [](const fs::path &dir) { fs::remove(dir / "kept.json"); }},
        {"NoTree", [](const fs::path &dir) { fs::remove_all(dir / "bundle"); }},
        {"ANameThatLeavesTheFolder",
         [](const fs::path &dir) {
             // The JSON is well formed, but "../x" as a name would lead out of the kept folder
             // once joined to a path.
             platform::write_file_atomic(dir / "kept.json", R"({"kind":"plugin","name":"../x","version":"1","kept_at":1})");
         }},
        {"NotJson", [](const fs::path &dir) { platform::write_file_atomic(dir / "kept.json", "{"); }},
    };
    // A reader leaves them: another process may be writing one. The writer clears them.
    const fs::path half = kept_versions::root() / "Half";
    fs::create_directories(half / "bundle");
    // The one entry counted is Echo's. "Half" has a tree but no description, so it is left out of
    // the answer and stays on disk.
    EXPECT_EQ(kept_versions::all().size(), 1u);
    EXPECT_TRUE(fs::exists(half)) << "a reader deletes nothing";
    // The lease must stay alive to the end of the test. While it is held, the same call to `all()`
    // also deletes entries that are not whole, which is why "Half" is gone after the next call.
    const auto lease = writer::take({}, {});
    ASSERT_TRUE(lease);
    EXPECT_EQ(kept_versions::all().size(), 1u);
    EXPECT_FALSE(fs::exists(half));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = kept_versions::root() / c.name;
        fs::create_directories(dir);
        fs::copy(kept->dir, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        c.damage(dir);
        // The call comes before the check of the folder on purpose, since listing the entries is
        // what clears the damaged one.
        EXPECT_EQ(kept_versions::all().size(), 1u);
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST_F(RollbackTest, APacksKeptVersionHoldsItsOwnFilesAndTheUsersFilesStayThrough)
{
    const fs::path folder = platform::home_dir() / "Documents" / "Echo Presets";
    const std::string path = platform::path_text(folder);
    // The counterpart of `install` for a data pack: it also takes the target folder, and stores
    // the version under the data kind in both places.
    const auto install_pack = [&](const std::string &version, const std::vector<ZipMember> &members) {
        const fs::path archive = archives() / ("pack-" + version + ".zip");
        make_zip(archive, members);
        if (!VSTManager::install_data(archive.string(), "Echo Presets", path))
            return false;
        AppConfig::set_data_version("Echo Presets", version);
        ownership::set_version(ownership::Kind::Data, "Echo Presets", version);
        return true;
    };
    ASSERT_TRUE(install_pack("1.0", {{"Presets/Warm.preset", "warm 1"}, {"Presets/Old/Gone.preset", "gone"}}));
    // Taken before the user's files are added, so it describes the pack alone and can be compared
    // with the kept tree later.
    const auto pack_before = tree_snapshot(folder);
    const auto record_before = ownership::to_json(*ownership::read(ownership::Kind::Data, "Echo Presets"));
    // One file beside the pack's folder and one in a folder of the user's own, since the two could
    // be lost in different ways.
    ASSERT_TRUE(platform::write_file_atomic(folder / "Mine.preset", "the user's").ok);
    fs::create_directories(folder / "My Folder");
    ASSERT_TRUE(platform::write_file_atomic(folder / "My Folder" / "Also Mine.preset", "also the user's").ok);

    // Version 2.0 changes Warm, drops Old/Gone and adds New, so the rollback has to revert one
    // file, bring one back and remove one.
    ASSERT_TRUE(install_pack("2.0", {{"Presets/Warm.preset", "warm 2"}, {"Presets/New.preset", "new"}}));
    EXPECT_EQ(VSTManager::kept_data_version("Echo Presets"), std::optional<std::string>("1.0"));
    const auto kept = kept_versions::find(ownership::Kind::Data, "Echo Presets");
    ASSERT_TRUE(kept);
    EXPECT_EQ(tree_snapshot(kept->tree), pack_before) << "the kept copy holds the pack's own files, not the user's";
    // Kept versions are looked up by kind as well as by name.
    EXPECT_FALSE(VSTManager::kept_version("Echo Presets")) << "a plug-in of that name has nothing kept";

    ASSERT_TRUE(changes::succeeded(changes::rollback_data("Echo Presets")));
    // The expected tree is 1.0 as it was installed plus the user's own entries. "<dir>" is what a
    // snapshot holds for a folder.
    auto expected = pack_before;
    expected["Mine.preset"] = "the user's";
    expected["My Folder"] = "<dir>";
    expected["My Folder/Also Mine.preset"] = "also the user's";
    EXPECT_EQ(tree_snapshot(folder), expected);
    EXPECT_EQ(ownership::to_json(*ownership::read(ownership::Kind::Data, "Echo Presets")), record_before);
    EXPECT_EQ(AppConfig::get_data_version("Echo Presets"), "1.0");
    EXPECT_FALSE(VSTManager::kept_data_version("Echo Presets")) << "a rollback keeps nothing of its own";
    // A rollback is a single step: with nothing kept any more, the second one is refused.
    EXPECT_FALSE(VSTManager::rollback_data("Echo Presets"));

    // The next update keeps again, and the uninstall takes the kept copy with it.
    ASSERT_TRUE(install_pack("2.0", {{"Presets/Warm.preset", "warm 2"}}));
    ASSERT_TRUE(VSTManager::kept_data_version("Echo Presets"));
    ASSERT_TRUE(VSTManager::uninstall_data("Echo Presets", path));
    EXPECT_FALSE(VSTManager::kept_data_version("Echo Presets"));
    // The uninstall removes the pack from a folder it shares with the user, whose file must
    // outlive it.
    EXPECT_EQ(platform::read_file(folder / "Mine.preset").bytes, "the user's");
}

// A kept entry is read back from disk: one that names an item never installed, or whose tree
// holds a link out of the item, is never installed by a rollback; nor is one the disk has no room
// for. Each refusal leaves the installed version byte for byte.
TEST_F(RollbackTest, AKeptEntryIsPutBackOnlyForAnItemOfOursWhoseTreeStaysInsideAndFits)
{
    // `change` gets the kept entry of Echo 1.0 while 2.0 is installed. `item` is the name the
    // rollback is asked for, and `words` is a part of the refusal's text.
    struct Case
    {
        const char *name;
        std::string item;
        std::function<void(const kept_versions::Kept &)> change;
        FailureKind kind;
        const char *words;
    };
    const std::vector<Case> cases = {
        {"AnItemNeverInstalled", "Ghost",
         [](const kept_versions::Kept &k) {
             // The kept entry of Echo, renamed by hand to an item that has no record.
             auto text = platform::read_file(k.dir / "kept.json").bytes;
             // The six characters replaced are the name with its two quotes. The quotes matter:
             // they limit the match to a whole JSON string.
             text.replace(text.find("\"Echo\""), 6, "\"Ghost\"");
             ASSERT_TRUE(platform::write_file_atomic(k.dir / "kept.json", text).ok);
         },
         FailureKind::Refused, "'Ghost' is not installed by Kestrio Studio"},
        {"ALinkOutThroughAnotherLink", "Echo",
         [](const kept_versions::Kept &k) {
             // Read as plain text, "l/../../.." seen from Contents/a/b ends at Contents, inside
             // the bundle. But "l" already leads to Contents, so on disk the three steps up go to
             // the bundle, then its parent, then one further. The check has to follow the links to
             // see this.
             fs::create_directories(k.tree / "Contents" / "a" / "b");
             fs::create_symlink("../..", k.tree / "Contents" / "a" / "b" / "l");
             fs::create_symlink("l/../../..", k.tree / "Contents" / "a" / "b" / "m");
         },
         FailureKind::Refused, "points to 'l/../../..', outside the bundle"},
        {"AnAbsoluteLink", "Echo",
         [](const kept_versions::Kept &k) { fs::create_symlink(platform::home_dir(), k.tree / "Contents" / "home"); },
         FailureKind::Refused, "outside the bundle"},
        {"ADiskWithoutRoomForTheCopy", "Echo",
         [](const kept_versions::Kept &) {
             platform::set_free_space_source([](const fs::path &) {
                 // Leaves 4096 bytes beyond the reserve, while the notes of the kept 1.0 alone
                 // take more than 20000.
                 return std::optional<platform::FreeSpace>({platform::SPACE_RESERVE + 4096, "small"});
             });
         },
         FailureKind::NoSpace, "not enough space on"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The two installs below need the real free space, so a source set by an earlier case is
        // removed first.
        platform::set_free_space_source({});
        fs::remove_all(vst3());
        fs::remove_all(kept_versions::root());
        ownership::erase(ownership::Kind::Plugin, "Echo");
        ASSERT_TRUE(install("Echo", "1.0", std::string(20000, 'x')));
        ASSERT_TRUE(install("Echo", "2.0"));
        const auto kept = kept_versions::find(ownership::Kind::Plugin, "Echo");
        ASSERT_TRUE(kept);
        c.change(*kept);
        // Taken after the entry was changed, so any difference later can only come from the
        // rollback.
        const auto before = tree_snapshot(vst3());
        const ChangeResult rolled_back = changes::rollback_plugin(c.item);
        EXPECT_FALSE(rolled_back);
        const Failure failure = rolled_back.failure;
        EXPECT_EQ(failure.kind, c.kind) << failure.text;
        EXPECT_NE(failure.text.find(c.words), std::string::npos) << failure.text;
        EXPECT_EQ(tree_snapshot(vst3()), before);
        // In the first case a rollback that trusted the edited name would have created this
        // bundle.
        EXPECT_FALSE(fs::exists(vst3() / "Ghost.vst3"));
        EXPECT_EQ(AppConfig::get_plugin_version("Echo"), "2.0");
    }
}
