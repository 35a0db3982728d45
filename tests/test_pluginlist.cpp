/*
 * Checks the plug-in list model from manifest to rows. A test serves a manifest on loopback or
 * leaves a saved copy in the config folder, builds the model on it, runs the event loop until
 * pluginsLoaded arrives, then reads rows through their roles and the summary through the captured
 * log. Whether an item is installed comes from folders under the home folder and from the versions
 * kept by AppConfig, so the status tests put both in place before loading. A few tests go on after
 * the load, changing a record, the served catalogue or the row itself to see the model follow.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStringListModel>

#include <fstream>
#include <map>

#include "module/engine/app_config.h"
#include "module/window/pluginlist.h"
#include "module/engine/vst_manager.h"
#include "zip_builder.h"
#include "platform/log.h"
#include "minisign_signer.h"
#include "platform/clock.h"
#include "temp_home.h"
#include "test_server.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::LogCapture;
namespace fs = std::filesystem;
using Roles = PluginListModel::Roles;

class PluginListTest : public TempHomeTest
{
protected:
    // The model goes first, so background work that ends during the drain no longer has a model to
    // report to. The bundles are deleted only after the drain, and the base class tears down last
    // because home_dir() is still needed here.
    void TearDown() override
    {
        model.reset();
        drain_background();
        fs::remove_all(platform::home_dir() / ".vst3");
        TempHomeTest::TearDown();
    }

    // Builds the model against a manifest served on loopback and waits for its one load.
    void load(const std::string &manifest)
    {
        // The manifest has to be on the server before load_from, because building the model there
        // already starts the request.
        server.serve("/manifest.json", manifest);
        load_from(server.url("/manifest.json"));
    }

    // The spy is attached after the constructor has run, so this relies on pluginsLoaded arriving
    // through the event loop, which wait() runs, and not from inside the constructor. It may be
    // called again within one test: the old model is then replaced and the new one does its own
    // load. A failed ASSERT here leaves only this helper, not the test that called it.
    void load_from(const std::string &url)
    {
        model = std::make_unique<PluginListModel>(nullptr, url);
        // In Fatal mode a breach of the item model rules, such as rows changing without the
        // matching begin and end calls, aborts the whole run instead of failing one expectation.
        // It watches the model through the load and everything the test does later.
        tester = std::make_unique<QAbstractItemModelTester>(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy loaded(model.get(), &PluginListModel::pluginsLoaded);
        ASSERT_TRUE(loaded.wait(120000));
        EXPECT_EQ(loaded.count(), 1);
    }

    // Makes an empty folder and no record, so the caller passes the full entry name with its .vst3
    // ending and sets a version separately if the test needs one.
    static void install_bundle(const std::string &entry) { fs::create_directories(platform::home_dir() / ".vst3" / entry); }

    QVariant role(int row, int r) const { return model->data(model->index(row, 0), r); }
    // An invalid QVariant also turns into "", so text() cannot tell a role that answered nothing
    // from one that answered an empty string. Use role() with isValid() where that matters.
    std::string text(int row, int r) const { return role(row, r).toString().toStdString(); }

    // Members are destroyed in reverse order, so the server and the log capture outlive the model
    // and its tester even when TearDown has not reset them.
    TestServer server;
    LogCapture log;
    std::unique_ptr<PluginListModel> model;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(PluginListTest, EmptyManifestGivesNoRowsFourZerosAndOneSignal)
{
    // An object with neither "plugins" nor "data" still counts as a finished load: load() waits
    // for the signal, and the log line gives zero for plug-ins, categories, data files and rows,
    // in that order.
    load("{}");
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_TRUE(log.contains("[pluginlist] 加载完成: 0 个插件, 0 个分类, 0 个数据文件, 共 0 行"));
}

TEST_F(PluginListTest, RolesHaveTheirValuesAndQmlNames)
{
    // Nothing listens on this port, so no manifest can arrive from the server; the role names have
    // to be there without one.
    PluginListModel m(nullptr, "http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json");
    const auto names = m.roleNames();
    const std::vector<QByteArray> expected = {"name", "category", "version", "size", "status", "progress", "description",
                                              "price", "description_zh", "description_en", "isData", "pluginName",
                                              "installPath", "problem", "kind"};
    // Qt::UserRole is 256, so the fifteen roles run from 257 (name) to 271 (kind). QML binds to
    // the names and the loop pins each one to its number, so a role inserted in the middle fails
    // here; a new role belongs at the end, with both counts raised.
    ASSERT_EQ(names.size(), 15);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(names.value(257 + i), expected[static_cast<std::size_t>(i)]) << 257 + i;
    EXPECT_EQ(m.rowCount(), 0) << "no rows before the load arrives";
}

TEST_F(PluginListTest, CategoriesKeepFirstAppearanceButRowsSortByCodePoint)
{
    // The categories come back as b, A, a, the order in which the manifest first names them. Rows
    // are grouped by code point instead: A is 65, a is 97 and b is 98, which gives Up, Low, B1,
    // B2. A sort that ignored case or followed the locale would break this.
    load(R"({"plugins": [{"name": "B1", "category": "b"}, {"name": "Up", "category": "A"},
                         {"name": "Low", "category": "a"}, {"name": "B2", "category": "b"}]})");
    EXPECT_EQ(model->get_categories(), (std::vector<std::string>{"b", "A", "a"}));
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(text(0, Roles::NameRole), "Up");
    EXPECT_EQ(text(1, Roles::NameRole), "Low");
    EXPECT_EQ(text(2, Roles::NameRole), "B1");
    EXPECT_EQ(text(3, Roles::NameRole), "B2");
    EXPECT_TRUE(log.contains("[pluginlist] 加载完成: 4 个插件, 3 个分类, 0 个数据文件, 共 4 行"));
}

TEST_F(PluginListTest, DataPacksFollowTheirPluginAndOrphansAreOnlyCounted)
{
    // NoCat has a present but empty category, so it adds no category and gets no row, and its pack
    // Lost has none either; Orphan names a plug-in that is not listed. All of them still count in
    // the log: 2 plug-ins, 1 category, 4 data files, but only the 3 rows Reverb, Hall and Room.
    load(R"({"plugins": [{"name": "Reverb", "category": "fx", "description_cn": ""},
                         {"name": "NoCat", "category": ""}],
             "data": [{"name": "Orphan", "pluginname": "Missing"},
                      {"name": "Hall", "pluginname": "Reverb", "install_path_win": "~/Hall"},
                      {"name": "Lost", "pluginname": "NoCat"},
                      {"name": "Room", "pluginname": "Reverb"}]})");
    EXPECT_TRUE(log.contains("[pluginlist] 加载完成: 2 个插件, 1 个分类, 4 个数据文件, 共 3 行"));
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(text(0, Roles::NameRole), "Reverb");
    EXPECT_EQ(text(0, Roles::PluginNameRole), "");
    EXPECT_EQ(text(0, Roles::InstallPathRole), "");
    EXPECT_EQ(role(0, Roles::IsDataRole), QVariant(false));
    EXPECT_EQ(role(0, Roles::DescriptionRole), QVariant(QString())) << "a present empty description stays empty";
    // Validity is checked on its own because text() would give "" for a missing value as well.
    EXPECT_TRUE(role(0, Roles::DescriptionRole).isValid());

    EXPECT_EQ(text(1, Roles::NameRole), "Hall");
    // The pack's entry names no category; the row takes "fx" from its plug-in, which keeps the
    // pack in the same group.
    EXPECT_EQ(text(1, Roles::CategoryRole), "fx");
    EXPECT_EQ(text(1, Roles::PluginNameRole), "Reverb");
    EXPECT_EQ(text(1, Roles::InstallPathRole), "~/Hall");
    EXPECT_EQ(role(1, Roles::IsDataRole), QVariant(true));
    EXPECT_EQ(text(2, Roles::NameRole), "Room");
}

TEST_F(PluginListTest, InvalidIndexesAndRolesGiveNothing)
{
    load(R"({"plugins": [{"name": "Reverb", "category": "fx"}]})");
    // The model answers its own roles only. DisplayRole and plain UserRole (256) lie below the
    // range, and UserRole + 16 is 272, one past the last role at 271.
    EXPECT_FALSE(model->data(QModelIndex(), Roles::NameRole).isValid());
    EXPECT_FALSE(model->data(model->index(0, 0), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model->data(model->index(0, 0), Qt::UserRole).isValid());
    EXPECT_FALSE(model->data(model->index(0, 0), Qt::UserRole + 16).isValid());
    // An index whose row lies outside the model (made by a larger model).
    QStringListModel larger(QStringList(10, "x"));
    EXPECT_FALSE(model->data(larger.index(5, 0), Roles::NameRole).isValid());
    // Row 1 is one past the end of a one-row list and -1 is below it; both give a null pointer, so
    // callers must test the result before using it.
    EXPECT_EQ(model->item_at(1), nullptr);
    EXPECT_EQ(model->item_at(-1), nullptr);
    ASSERT_NE(model->item_at(0), nullptr);
    EXPECT_EQ(model->item_at(0)->name, "Reverb");
}

TEST_F(PluginListTest, StatusFollowsTheFoldersAndTheRecords)
{
    // Five plug-ins have a bundle folder, and Gone has only a record. The folder decides whether
    // an item is installed at all, and the record then decides whether the catalogue's version is
    // newer.
    install_bundle("Unrecorded.vst3");
    install_bundle("Zero.vst3");
    install_bundle("Same.vst3");
    install_bundle("Newer.vst3");
    install_bundle("Older.vst3");
    // Versions compare by number, not as text: 2.0 equals 2.0.0, so Same is installed. Newer holds
    // 3.0 against 2.0 and is not offered a step back, while Older holds 1.9 against 2.0 and is an
    // update.
    AppConfig::set_plugin_version("Same", "2.0");
    AppConfig::set_plugin_version("Newer", "3.0");
    AppConfig::set_plugin_version("Older", "1.9");
    AppConfig::set_plugin_version("Gone", "1.0");
    // For a pack the folder looked at is its install path with ~ expanded to the home folder. Hall
    // exists there with 0.5 recorded against 1.0, so it is an update; NoPath gives no path and
    // stays at install.
    fs::create_directories(platform::home_dir() / "Packs" / "Hall");
    AppConfig::set_data_version("Hall", "0.5");
    // These plug-ins leave out the category key and still get rows, unlike one whose category is
    // present but empty. Unrecorded and Zero both have a folder and no record, which ranks below
    // 1.0.0 but not below 0.0.0, hence update for one and installed for the other.
    load(R"({"plugins": [{"name": "Unrecorded", "version": "1.0.0"}, {"name": "Zero", "version": "0.0.0"},
                         {"name": "Same", "version": "2.0.0"}, {"name": "Newer", "version": "2.0"},
                         {"name": "Older", "version": "2.0"}, {"name": "Gone", "version": "1.0"}],
             "data": [{"name": "Hall", "pluginname": "Older", "version": "1.0", "install_path_win": "~/Packs/Hall"},
                      {"name": "NoPath", "pluginname": "Older", "version": "1.0"}]})");
    // Keyed by name so that the checks do not depend on row order. Looking up a name that got no
    // row yields an empty status, which fails the comparison. Progress is 1.0 for whatever is on
    // disk, even with an update waiting, and 0.0 otherwise.
    std::map<std::string, std::pair<std::string, double>> seen;
    for (int r = 0; r < model->rowCount(); ++r)
        seen[text(r, Roles::NameRole)] = {text(r, Roles::StatusRole), role(r, Roles::ProgressRole).toDouble()};
    EXPECT_EQ(seen["Unrecorded"], std::make_pair(std::string("update"), 1.0));
    EXPECT_EQ(seen["Zero"], std::make_pair(std::string("installed"), 1.0));
    EXPECT_EQ(seen["Same"], std::make_pair(std::string("installed"), 1.0));
    EXPECT_EQ(seen["Newer"], std::make_pair(std::string("installed"), 1.0));
    EXPECT_EQ(seen["Older"], std::make_pair(std::string("update"), 1.0));
    EXPECT_EQ(seen["Gone"], std::make_pair(std::string("install"), 0.0));
    EXPECT_EQ(seen["Hall"], std::make_pair(std::string("update"), 1.0));
    EXPECT_EQ(seen["NoPath"], std::make_pair(std::string("install"), 0.0));
    EXPECT_EQ(AppConfig::get_plugin_version("Gone"), "1.0") << "a record without a bundle stays in the file";
    // TearDown clears only .vst3, so a test that makes other folders under the home folder removes
    // them itself.
    fs::remove_all(platform::home_dir() / "Packs");
}

// Another process updates an item: the row shows the version now installed, as after the window's
// own operations, not the one it had before.
TEST_F(PluginListTest, AnUpdateByAnotherProcessShowsTheVersionNowInstalled)
{
    install_bundle("Echo.vst3");
    AppConfig::set_plugin_version("Echo", "2.1.0");
    load(R"({"plugins": [{"name": "Echo", "version": "2.2.0"}]})");
    ASSERT_EQ(text(0, Roles::StatusRole), "update");
    EXPECT_EQ(model->installed_version_of(0), "2.1.0");

    // This write goes to the record and not through the model, so the row can change only once the
    // model has noticed it; that is why the test waits instead of reading at once.
    AppConfig::set_plugin_version("Echo", "2.2.0");
    ASSERT_TRUE(wait_until([&] { return text(0, Roles::StatusRole) == "installed"; }));
    EXPECT_EQ(model->installed_version_of(0), "2.2.0");
}

TEST_F(PluginListTest, UnusableEntriesAreRefusedAndRepeatedOnesShownOnce)
{
    // A folder with a user's file already stands where the pack Theirs would be installed. The
    // file's content is read again at the end to show that nothing touched it.
    fs::create_directories(platform::home_dir() / "Documents" / "Theirs");
    std::ofstream(platform::home_dir() / "Documents" / "Theirs" / "a.preset") << "user's";
    load(R"({"plugins": [{"name": "Reverb", "category": "fx", "version": "1.0"},
                         {"name": "Reverb", "category": "fx", "version": "9.0"},
                         {"name": "Bad\u0007Bell", "category": "fx"}],
             "data": [{"name": "Hall", "pluginname": "Reverb", "install_path_win": "~/Packs/Hall"},
                      {"name": "Hall", "pluginname": "Reverb", "install_path_win": "~/Packs/Other"},
                      {"name": "Nul", "pluginname": "Reverb", "install_path_win": "~/Documents\u0000/Kestrio Presets"},
                      {"name": "Relative", "pluginname": "Reverb", "install_path_win": "Presets"},
                      {"name": "Theirs", "pluginname": "Reverb", "install_path_win": "~/Documents/Theirs"}]})");
    // The counts are kept apart because a repeated row would simply overwrite its entry in the
    // other map and go unnoticed.
    std::map<std::string, int> count;
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (int r = 0; r < model->rowCount(); ++r) {
        ++count[text(r, Roles::NameRole)];
        seen[text(r, Roles::NameRole)] = {text(r, Roles::StatusRole), text(r, Roles::ProblemRole)};
    }
    EXPECT_EQ(count["Reverb"], 1);
    EXPECT_EQ(count["Hall"], 1);
    EXPECT_EQ(model->get_items()[0]->version, "1.0") << "the first of repeated entries is kept";
    EXPECT_TRUE(log.contains("[pluginlist] 忽略重复的插件条目: Reverb"));
    EXPECT_TRUE(log.contains("[pluginlist] 忽略重复的数据包条目: Hall"));
    for (const char *name : {"Bad\aBell", "Nul", "Relative"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen[name].first, "refused");
        EXPECT_FALSE(seen[name].second.empty()) << "the row says why";
        EXPECT_GE(log.index_of_prefix(std::string("[pluginlist] 拒绝条目 '") + name + "': "), 0);
    }
    // This entry is sound in itself, so it is not refused: it stays at install and carries a
    // problem, because the folder in its way was not put there by the program. Hall, with nothing
    // in its way, has an empty problem.
    EXPECT_EQ(seen["Theirs"].first, "install");
    EXPECT_NE(seen["Theirs"].second.find("not installed by Kestrio Studio"), std::string::npos);
    EXPECT_EQ(seen["Hall"], std::make_pair(std::string("install"), std::string()));

    // Refused rows and rows with something in the way are never acted on.
    for (int r = 0; r < model->rowCount(); ++r)
        if (!text(r, Roles::ProblemRole).empty())
            model->start_download(r);
    EXPECT_TRUE(model->download_tasks().empty());
    EXPECT_EQ(platform::read_file(platform::home_dir() / "Documents" / "Theirs" / "a.preset").bytes, "user's");
    fs::remove_all(platform::home_dir() / "Documents");
}

TEST_F(PluginListTest, ARefusedEntryOfAnInstalledItemKeepsItShownAndRemovable)
{
    const fs::path archive = platform::home_dir() / "checked.zip";
    make_zip(archive, {{"Checked.vst3/Contents/x", "x"}});
    ASSERT_TRUE(VSTManager::install_plugin(archive.string(), "Checked"));
    // With 1.0 recorded and 2.0 in the catalogue this row would normally read update; the unusable
    // digest holds it at installed and fills in the problem.
    AppConfig::set_plugin_version("Checked", "1.0");
    // The catalogue's newer entry carries a digest that cannot be checked.
    load(R"({"plugins": [{"name": "Checked", "category": "fx", "version": "2.0", "sha256_win": "not-a-digest"}]})");
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(text(0, Roles::StatusRole), "installed") << "still shown as installed, never offered as an update";
    EXPECT_NE(text(0, Roles::ProblemRole).find("not a SHA-256 digest"), std::string::npos);
    // A problem blocks the download but not the removal, so the user can still get rid of an item
    // whose catalogue entry is unusable.
    model->start_download(0);
    EXPECT_TRUE(model->download_tasks().empty());
    bool finished = false, removed = false;
    // The result comes later through the signal, and the lambda writes to locals of this test, so
    // the wait below has to see it before the test goes on.
    QObject::connect(model.get(), &PluginListModel::uninstallFinished, [&](int, bool ok) {
        finished = true;
        removed = ok;
    });
    model->uninstall(0);
    ASSERT_TRUE(wait_until([&] { return finished; }));
    EXPECT_TRUE(removed);
    EXPECT_FALSE(fs::exists(platform::home_dir() / ".vst3" / "Checked.vst3"));
    fs::remove(archive);
}

TEST_F(PluginListTest, RowsAreSharedWithThePluginAndDataLists)
{
    load(R"({"plugins": [{"name": "Reverb", "category": "fx"}], "data": [{"name": "Hall", "pluginname": "Reverb"}]})");
    ASSERT_EQ(model->get_items().size(), 2u);
    // Compares pointers: both lists hold the same object. The status written through get_plugins()
    // therefore shows in data() at once, without a reload, and copying items into the rows would
    // break that.
    EXPECT_EQ(model->get_items()[0], model->get_plugins()[0]);
    model->get_plugins()[0]->status = "downloading";
    EXPECT_EQ(text(0, Roles::StatusRole), "downloading");
}

TEST_F(PluginListTest, LoadsFromTheCacheWhenTheServerIsDown)
{
    // The saved copy must exist before the model is built. With nothing listening on the port the
    // request fails, and the load still ends with its signal, this time with the saved rows.
    fs::create_directories(platform::config_dir());
    ASSERT_TRUE(platform::write_file_atomic(platform::config_dir() / "manifest_cache.json",
                                            R"({"plugins": [{"name": "Cached", "category": "fx"}]})")
                    .ok);
    load_from("http://127.0.0.1:" + std::to_string(closed_port()) + "/manifest.json");
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(text(0, Roles::NameRole), "Cached");
}

// With the vendor's key, the window takes a catalogue only once its signature checks: one that
// fails leaves the checked saved copy on screen, said to be for that reason; an edited saved copy
// is never shown.
TEST_F(PluginListTest, TheWindowShowsOnlyACatalogueSignedWithTheVendorsKey)
{
    if (!minisign_tool_present())
        GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    const Signer vendor(platform::home_dir() / "vendor-key");
    ASSERT_FALSE(vendor.public_line.empty());
    // Held in an optional so that the key can be withdrawn halfway through the test by reset(),
    // and is withdrawn anyway if an ASSERT leaves early.
    std::optional<CatalogueKeyInEnvironment> key_given(std::in_place, vendor.public_line);
    const std::string checked = R"({"plugins": [{"name": "Checked", "category": "fx"}]})";
    const std::string forged = R"({"plugins": [{"name": "Forged", "category": "fx"}]})";
    // One time value is used for signing and for the expected text, so a second passing in between
    // cannot make signed_at() differ.
    const long long now = static_cast<long long>(std::time(nullptr));
    server.serve("/m.json", checked);
    // The signature is served at the manifest's address with .minisig added. This first load also
    // leaves the checked copy that the next one falls back on.
    server.serve("/m.json.minisig", vendor.sign(checked, now), "text/plain");
    load_from(server.url("/m.json"));
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(text(0, Roles::NameRole), "Checked");
    EXPECT_FALSE(model->from_cache());
    EXPECT_EQ(model->signature_state(), "checked");
    EXPECT_EQ(model->signed_at().toStdString(), platform::local_time_text(static_cast<double>(now)));

    server.serve("/forged.json", forged);
    // The signature itself is genuine but was made over the other text, so it does not fit the
    // forged body. The row on screen is then Checked from the saved copy, with "signature" as the
    // reason.
    server.serve("/forged.json.minisig", vendor.sign(checked, now), "text/plain");
    load_from(server.url("/forged.json"));
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(text(0, Roles::NameRole), "Checked");
    EXPECT_TRUE(model->from_cache());
    EXPECT_EQ(model->load_problem_kind(), "signature");

    // Now both the served and the saved text fail the check, so the list stays empty rather than
    // show either. With a key the saved copy is manifest_cache.signed, not the manifest_cache.json
    // used without one.
    platform::write_file_atomic(platform::config_dir() / "manifest_cache.signed", forged);
    load_from(server.url("/forged.json"));
    EXPECT_EQ(model->rowCount(), 0);
    key_given.reset();
    load_from(server.url("/forged.json"));
    EXPECT_EQ(model->signature_state(), "") << "without a key nothing is checked";
}

TEST_F(PluginListTest, EnvironmentOverrideSelectsTheManifest)
{
    server.serve("/staging.json", R"({"plugins": [{"name": "Staged", "category": "fx"}]})");
    ::setenv("KESTRIO_MANIFEST_URL", server.url("/staging.json").c_str(), 1);
    // Built without an address, so the model takes it from the environment while it is being
    // constructed. The variable is cleared straight after, before the load has arrived, to keep it
    // from reaching later tests; load_from cannot be used because it passes an address.
    model = std::make_unique<PluginListModel>();
    ::unsetenv("KESTRIO_MANIFEST_URL");
    QSignalSpy loaded(model.get(), &PluginListModel::pluginsLoaded);
    ASSERT_TRUE(loaded.wait(120000));
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(text(0, Roles::NameRole), "Staged");
}

TEST_F(PluginListTest, ModelDestroyedBeforeItsLoadArrivesIsSafe)
{
    server.serve_slow("/slow.json", R"({"plugins": [{"name": "Late", "category": "fx"}]})", 8, std::chrono::milliseconds(100));
    {
        // Leaving the block destroys the model while the slow reply is still on its way.
        PluginListModel short_lived(nullptr, server.url("/slow.json"));
    }
    // Draining lets the abandoned load run to its end first; only then does the absence of the log
    // line show that the late result was dropped and not merely unfinished.
    EXPECT_TRUE(drain_background());
    EXPECT_FALSE(log.contains("[pluginlist] 加载完成: 1 个插件, 1 个分类, 0 个数据文件, 共 1 行"));
}

// What a row shows of the catalogue's size text and of a path under the home folder.
TEST_F(PluginListTest, RowsShowSizesInTheirUnitAndTheHomeFolderAsATilde)
{
    PluginListModel model(nullptr, "http://127.0.0.1:1/unused.json", false, false);
    struct Case
    {
        const char *name;
        const char *size;
        const char *shown;
    };
    // Sizes are text from the catalogue. Anything past a gigabyte is turned into GB with one
    // decimal, so 1234.5 MB becomes 1.2 GB, while zero, empty or unreadable text gives an empty
    // string and the row shows no size.
    for (const Case c : {Case{"megabytes stay", "35.2 MB", "35.2 MB"}, Case{"past a gigabyte", "1234.5 MB", "1.2 GB"},
                         Case{"unknown, the catalogue's default", "0.0 MB", ""}, Case{"no size at all", "", ""},
                         Case{"not a size", "big", ""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model.shown_size(c.size).toStdString(), c.shown);
    }
    const QString home = QString::fromStdString(platform::path_text(platform::home_dir()));
    // The home folder is shortened only where the path ends or a slash follows, which is why home
    // + "-other/x" comes back unchanged.
    EXPECT_EQ(model.short_path(home + "/.vst3/Reverb.vst3"), "~/.vst3/Reverb.vst3");
    EXPECT_EQ(model.short_path(home), "~");
    EXPECT_EQ(model.short_path(home + "-other/x"), home + "-other/x") << "a sibling that only starts with the same name";
    EXPECT_EQ(model.short_path("/usr/lib/vst3/x.vst3"), "/usr/lib/vst3/x.vst3");
}

// A window left open reads the catalogue again on its timer and shows a new version in place.
TEST_F(PluginListTest, TheCatalogueIsReadAgainOnItsTimerAndNewVersionsShow)
{
    // The server builds its reply from version while the test changes it, so both sides take the
    // lock.
    std::mutex m;
    std::string version = "1.0";
    server.serve_current("/timed.json", [&] {
        std::lock_guard lock(m);
        // The first raw string ends just after the quote that opens the version value and the
        // second begins with the quote that closes it, which gives "version": "1.0" for the first
        // reply.
        return R"({"plugins": [{"name": "Tape Echo", "category": "fx", "version": ")" + version + R"("}]})";
    });
    // Here the load waits for start_loading(), so the interval and the spy are in place before the
    // first request goes out.
    model = std::make_unique<PluginListModel>(nullptr, server.url("/timed.json"), true, false);
    model->set_refresh_interval(100);
    QSignalSpy loaded(model.get(), &PluginListModel::pluginsLoaded);
    model->start_loading();
    ASSERT_TRUE(loaded.wait(120000));
    ASSERT_EQ(text(0, PluginListModel::VersionRole), "1.0");
    {
        std::lock_guard lock(m);
        version = "1.1";
    }
    // The row count is tested first so that row 0 is read only when it exists, even if a poll
    // falls in the middle of a reload. No second start_loading() is made: the new version can come
    // only from the timer.
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == 1 && text(0, PluginListModel::VersionRole) == "1.1"; }, std::chrono::seconds(120)));
}
