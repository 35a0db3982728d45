// Operations as objects of their items: outcomes as values, the queue's limits, rows that move
// under a running operation.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCryptographicHash>
#include <QSignalSpy>

#include <condition_variable>
#include <mutex>

#include "module/engine/app_config.h"
#include "module/operations/operations.h"
#include "module/window/pluginlist_activity.h"
#include "module/window/pluginlist.h"
#include "module/engine/vst_manager.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path vst3() { return platform::home_dir() / ".vst3"; }

// Gives the item version 1.0, which a finished install is later expected to have recorded. It sets
// no checksum; the case that needs one adds it.
ItemDetails plugin_item(const std::string &name, const std::string &url)
{
    ItemDetails s;
    s.key = {ownership::Kind::Plugin, name};
    s.version = "1.0";
    s.download_url = url;
    return s;
}

// QByteArray::toHex() writes lower-case digits, so the result is 64 lower-case characters.
std::string sha256_hex(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

} // namespace

// Gives each test its own queue, server and empty plug-in folder. Tests start operations through
// ops and then wait with wait_until() for them to end.
class OperationsTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(vst3());
    }
    void TearDown() override
    {
        // The free-space source and the install gate are static hooks that outlive the fixture. A
        // gate may refer to local variables of the test body, so it must not stay in place for a
        // later test.
        platform::set_free_space_source({});
        VSTManager::set_install_gate({});
        // The queue goes first, then the background work is drained, and only then are the folders
        // removed, so nothing writes into a folder that is being deleted.
        ops.reset();
        drain_background();
        fs::remove_all(vst3());
        TempHomeTest::TearDown();
    }

    // For example, bundle("Good") is an archive with the single member Good.vst3/Contents/bin,
    // holding "Good v1.0".
    std::string bundle(const std::string &name) { return archive_bytes({{name + ".vst3/Contents/bin", name + " v1.0"}}); }

    // Declared before ops and so destroyed after it: the server outlives the operations that
    // download from it.
    TestServer server;
    std::unique_ptr<Operations> ops = std::make_unique<Operations>();
};

// Each outcome reaches the caller as a phase and a kind set where the failure was known, never
// read back from the text.
TEST_F(OperationsTest, EachOutcomeCarriesItsKind)
{
    const std::string good = bundle("Good");
    server.serve("/Good.zip", good, "application/zip");
    server.serve_status("/Missing.zip", 404);
    server.serve_status("/Broken.zip", 503);
    // The archive itself is intact. Only the checksum set in its case is wrong, so the Damaged
    // result must come from comparing digests.
    server.serve("/Swapped.zip", bundle("Swapped"), "application/zip");
    server.serve("/Mine.zip", bundle("Mine"), "application/zip");
    server.serve("/Roomy.zip", bundle("Roomy"), "application/zip");
    // A bundle of the user's own where one would go, and where one would be removed from.
    fs::create_directories(vst3() / "Mine.vst3/Contents");
    // Written straight to disk, not through an install, so the program has no record of this
    // bundle as its own.
    platform::write_file_atomic(vst3() / "Mine.vst3/Contents/own", "the user's");

    // Holds a function that starts the operation, not a started one, so each case begins only when
    // the loop reaches it and the cases cannot disturb each other in the queue.
    struct Case
    {
        const char *name;
        std::function<OperationPtr()> start;
        Operation::Phase phase;
        FailureKind kind;
    };
    // NoRoomOnTheDisk has to stay last: its free-space source remains set until TearDown, and an
    // install placed after it would also find the disk full.
    const std::vector<Case> cases = {
        {"Installs", [&] { return ops->install(plugin_item("Good", server.url("/Good.zip")), false); },
         Operation::Phase::Done, FailureKind::None},
        {"MissingOnTheServer", [&] { return ops->install(plugin_item("Gone", server.url("/Missing.zip")), false); },
         Operation::Phase::Failed, FailureKind::NotFound},
        {"ServerFails", [&] { return ops->install(plugin_item("Broken", server.url("/Broken.zip")), false); },
         Operation::Phase::Failed, FailureKind::Server},
        {"NothingListens", [&] { return ops->install(plugin_item("Far", "http://127.0.0.1:9/Far.zip"), false); },
         Operation::Phase::Failed, FailureKind::Offline},
        {"ChecksumDiffers",
         [&] {
             auto item = plugin_item("Swapped", server.url("/Swapped.zip"));
             // The digest of other bytes: well formed, so it is compared and found different, not
             // rejected for its shape.
             item.sha256 = sha256_hex("something else");
             return ops->install(item, false);
         },
         Operation::Phase::Failed, FailureKind::Damaged},
        {"BundleInTheWayIsTheUsers", [&] { return ops->install(plugin_item("Mine", server.url("/Mine.zip")), false); },
         Operation::Phase::Failed, FailureKind::Refused},
        {"UninstallOfWhatTheProgramDidNotInstall", [&] { return ops->uninstall(plugin_item("Mine", {})); },
         Operation::Phase::Failed, FailureKind::Refused},
        {"NoRoomOnTheDisk",
         [&] {
             // Reports exactly SPACE_RESERVE as free. Once the reserve is kept back, 0 bytes
             // remain, so even this tiny archive does not fit.
             platform::set_free_space_source([](const fs::path &) {
                 return std::optional<platform::FreeSpace>(platform::FreeSpace{platform::SPACE_RESERVE, "small"});
             });
             return ops->install(plugin_item("Roomy", server.url("/Roomy.zip")), false);
         },
         Operation::Phase::Failed, FailureKind::NoSpace},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OperationPtr op = c.start();
        // Even a refused request returns an operation; the refusal is read from its phase and
        // failure, not from a null pointer.
        ASSERT_TRUE(op);
        ASSERT_TRUE(wait_until([&] { return op->ended(); }));
        EXPECT_EQ(op->phase(), c.phase) << Operation::phase_name(op->phase()) << ": " << op->failure().text;
        EXPECT_EQ(op->failure().kind, c.kind) << failure_kind_name(op->failure().kind) << ": " << op->failure().text;
        if (c.kind != FailureKind::None) {
            EXPECT_FALSE(op->failure().text.empty());
        }
        // An ended operation is no longer live under its key, but last() still returns the same
        // object, so its outcome can be read afterwards.
        EXPECT_EQ(ops->live(op->key()), nullptr);
        EXPECT_EQ(ops->last(op->key()), op);
    }
    EXPECT_TRUE(fs::exists(vst3() / "Good.vst3/Contents/bin"));
    // The user's file is unchanged after both a refused install over it and a refused uninstall of
    // it.
    EXPECT_EQ(platform::read_file(vst3() / "Mine.vst3/Contents/own").bytes, "the user's");
    EXPECT_EQ(AppConfig::get_plugin_version("Good"), "1.0");
}

// Three downloads at a time and one install at a time, the others in line in order; a pause frees
// its slot; a cancel in line changes nothing on disk.
TEST_F(OperationsTest, TheQueueKeepsItsLimits)
{
    Gate downloads;
    const std::vector<std::string> names = {"One", "Two", "Three", "Four", "Five", "Six"};
    for (const auto &n : names) {
        // The noise is seeded with the length of the name, so One, Two and Six hold the same
        // 262,144 bytes. Their archives still differ in the bundle's path.
        const std::string body = archive_bytes({{n + ".vst3/Contents/blob", noise(256 << 10, static_cast<unsigned>(n.size()))}});
        // Half of each archive is sent and the rest waits for the gate, so no download can finish
        // before the test has looked at the queue.
        server.serve_held("/" + n + ".zip", body, body.size() / 2, downloads);
    }
    // Installs held at their start until the test says so: a second one entering meanwhile would
    // break the limit.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int inside = 0, most_inside = 0;
    // Counts an install as it enters and holds it there. The wait gives up the mutex, so a second
    // install could enter, raise inside to 2 and leave that in most_inside even if it were
    // short-lived.
    VSTManager::set_install_gate([&](const std::string &) {
        std::unique_lock lock(m);
        most_inside = std::max(most_inside, ++inside);
        cv.wait(lock, [&] { return release; });
        --inside;
    });
    int most_downloading = 0;
    // Queued is used both before a download and between download and install. Leaving out finished
    // downloads makes this count only operations that still have bytes to fetch.
    const auto count = [&](Operation::Phase phase) {
        return static_cast<int>(std::count_if(ops->running().begin(), ops->running().end(), [&](const OperationPtr &op) {
            return op->phase() == phase && !op->download_finished();
        }));
    };
    // Samples the number of occupied slots at every change, so a short excess is caught too.
    // Waiting is counted together with Downloading against the limit.
    QObject::connect(ops.get(), &Operations::operationChanged, [&] {
        most_downloading = std::max(most_downloading, count(Operation::Phase::Downloading) + count(Operation::Phase::Waiting));
    });

    // The activity list follows by inserting and moving rows; the tester stops at the first signal
    // that does not fit the rows.
    ActivityModel activity(ops.get());
    // Fatal ends the whole test program at the first inconsistency, so the faulty signal is the
    // last thing that happened.
    QAbstractItemModelTester tester(&activity, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<OperationPtr> started;
    for (const auto &n : names)
        started.push_back(ops->install(plugin_item(n, server.url("/" + n + ".zip")), false));
    // Six requests against a limit of three: three download at once and the other three are in
    // line, checked without any waiting.
    EXPECT_EQ(count(Operation::Phase::Downloading), Operations::MAX_DOWNLOADS);
    EXPECT_EQ(count(Operation::Phase::Queued), 3);
    // The first ones asked for are the ones that run.
    EXPECT_EQ(started[0]->phase(), Operation::Phase::Downloading);
    EXPECT_EQ(started[3]->phase(), Operation::Phase::Queued);
    // An operation in line has no download task yet; code that reads task() must allow for null.
    EXPECT_EQ(started[3]->task(), nullptr);

    // A pause gives its slot to the next in line; one still in line leaves it when cancelled.
    ASSERT_TRUE(wait_until([&] { return started[1]->task() && started[1]->task()->downloaded() > 0; }));
    // The wait above makes sure that bytes have arrived, so the pause hits a running transfer. Its
    // slot passes to Four before pause() returns, as the next checks show.
    EXPECT_TRUE(ops->pause(started[1]->key()));
    EXPECT_EQ(started[1]->phase(), Operation::Phase::Paused);
    EXPECT_EQ(started[3]->phase(), Operation::Phase::Downloading);
    // Six is still in line, so cancelling it ends it at once, and its task stays null because no
    // download was ever started.
    EXPECT_TRUE(ops->cancel(started[5]->key()));
    EXPECT_EQ(started[5]->phase(), Operation::Phase::Cancelled);
    EXPECT_EQ(started[5]->task(), nullptr);
    // A paused operation can be cancelled directly. With Two and Six gone, four are left to
    // install.
    EXPECT_TRUE(ops->cancel(started[1]->key()));

    downloads.open();
    // Every remaining archive complete: one installs, the others wait for their turn.
    const std::vector<OperationPtr> going = {started[0], started[2], started[3], started[4]};
    // Unlike count(), this does not leave out finished downloads, because Queued now means waiting
    // for the install turn.
    const auto in_phase = [&](Operation::Phase phase) {
        return std::count_if(going.begin(), going.end(), [phase](const OperationPtr &op) { return op->phase() == phase; });
    };
    // Stable once reached: the gate holds the first install, so the other three cannot move on
    // before the checks below.
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(going.begin(), going.end(), [](const OperationPtr &op) { return op->download_finished(); })
               && in_phase(Operation::Phase::Installing) >= 1;
    }));
    EXPECT_EQ(in_phase(Operation::Phase::Installing), 1);
    EXPECT_EQ(in_phase(Operation::Phase::Queued), 3);
    {
        // The flag is changed under the mutex that the wait uses. Otherwise an install could check
        // it, miss the change and the notification, and sleep on.
        std::lock_guard lock(m);
        release = true;
    }
    // The flag stays true, so the three installs still to come pass the gate without stopping.
    cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return std::all_of(going.begin(), going.end(), [](const OperationPtr &op) { return op->ended(); }); }));
    for (const auto &op : going)
        EXPECT_EQ(op->phase(), Operation::Phase::Done) << op->key().name << ": " << op->failure().text;
    EXPECT_EQ(most_inside, 1);
    EXPECT_LE(most_downloading, Operations::MAX_DOWNLOADS);
    // Two was cancelled with part of its archive downloaded, Six before any of it; neither leaves
    // a bundle.
    EXPECT_FALSE(fs::exists(vst3() / "Two.vst3"));
    EXPECT_FALSE(fs::exists(vst3() / "Six.vst3"));
    // The activity panel keeps the ended ones, newest first.
    ASSERT_EQ(ops->ended().size(), 6u);
    // Six was cancelled first, before Two and before any install ended, so it is the oldest and
    // comes last.
    EXPECT_EQ(ops->ended().back()->key().name, "Six");
    ASSERT_EQ(activity.rowCount(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(activity.index(i, 0).data(ActivityModel::NameRole).toString().toStdString(), ops->ended()[static_cast<std::size_t>(i)]->key().name);
}

// Lets a test change the served catalogue while the list model is working, to show that operations
// follow their item and not a row number. The order is serve_catalogue(), create the model,
// load(); later changes need serve_catalogue(), reload() and load() again.
class MovingCatalogueTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(vst3());
    }
    void TearDown() override
    {
        // The model goes before the drain and the folder removal, so its operations cannot start
        // new work during the clean-up.
        model.reset();
        drain_background();
        fs::remove_all(vst3());
        TempHomeTest::TearDown();
    }

    // May be called repeatedly: the route is set up on the first call only, and later calls just
    // replace the text that it answers with.
    void serve_catalogue(const std::vector<std::pair<std::string, std::string>> &plugins)
    {
        platform::Json list = platform::Json::array();
        // download_url_win is the only link an entry carries, so the downloads in these tests have
        // to come from it.
        for (const auto &[name, category] : plugins)
            list.push_back({{"name", name}, {"category", category}, {"version", "1.0"},
                            {"download_url_win", server.url("/" + name + ".zip")}});
        // The server's thread reads the text under the same mutex, so a request sees either the
        // old catalogue or the new one, never a mixture.
        std::lock_guard lock(catalogue_mutex);
        catalogue = platform::Json{{"plugins", list}}.dump();
        if (!serving) {
            serving = true;
            server.serve_current("/manifest.json", [this] {
                std::lock_guard lock(catalogue_mutex);
                return catalogue;
            });
        }
    }

    void load()
    {
        // The spy starts listening only now, so load() must directly follow the call that starts
        // loading. A signal sent earlier would be missed, and the wait would run its full two
        // minutes.
        QSignalSpy loaded(model.get(), &PluginListModel::pluginsLoaded);
        ASSERT_TRUE(loaded.wait(120000));
    }

    // The row that shows the plug-in now (the catalogue's rows move under these tests).
    int row(const std::string &name) const { return model->index_of_item(QString::fromStdString(name), false); }
    // Use it only for names that the catalogue lists now: row() gives -1 for one that has gone,
    // and the item is dereferenced without a check.
    std::string status(const std::string &name) const { return model->item_at(row(name))->status; }

    TestServer server;
    std::mutex catalogue_mutex;
    std::string catalogue;
    bool serving = false;
    // Created by each test itself, after the catalogue is served, because the first load starts
    // with the model.
    std::unique_ptr<PluginListModel> model;
};

TEST_F(MovingCatalogueTest, ARefreshDuringADownloadKeepsTheOperationOnItsMovedRow)
{
    Gate gate;
    const std::string body = archive_bytes({{"Held.vst3/Contents/blob", noise(512 << 10)}});
    server.serve_held("/Held.zip", body, body.size() / 3, gate);
    server.serve("/Early.zip", archive_bytes({{"Early.vst3/Contents/bin", "early"}}), "application/zip");
    serve_catalogue({{"Held", "fx"}, {"Other", "fx"}});
    model = std::make_unique<PluginListModel>(nullptr, server.url("/manifest.json"));
    load();
    ASSERT_EQ(row("Held"), 0);
    model->start_download(0);
    // Kept so that it can be compared after the refresh: the same pointer proves that the download
    // went on and was not started again.
    const auto task = model->download_tasks().at(0);
    ASSERT_TRUE(wait_until([&] { return task->downloaded() > 0; }));

    // Back online with a catalogue that lists new items first: the download's row moves.
    serve_catalogue({{"Early", "a"}, {"Second", "a"}, {"Held", "fx"}, {"Other", "fx"}});
    model->reload();
    load();
    const int moved = row("Held");
    // Early and Second now take rows 0 and 1, so Held moves from 0 to 2.
    ASSERT_EQ(moved, 2);
    EXPECT_EQ(status("Held"), "downloading");
    EXPECT_EQ(model->activity_of(moved).value("phase").toString(), "downloading");
    // The task map is keyed by row, so its key must move together with the item.
    EXPECT_EQ(model->download_tasks().at(moved), task);
    // The row now at the download's old place knows nothing of it.
    EXPECT_EQ(status("Early"), "install");
    EXPECT_EQ(model->activity_of(0).value("phase").toString(), "");
    EXPECT_EQ(model->download_tasks().count(0), 0u);

    // Its effects reach the moved row, and only it.
    QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return status("Held") == "installed"; }));
    EXPECT_EQ(status("Early"), "install");
    EXPECT_EQ(status("Other"), "install");
    // Argument 0 is the top-left index of the change. Every update since the spy was attached must
    // name row 2; one for row 0 would mean that the old number was still in use.
    for (const auto &args : changed)
        EXPECT_EQ(args.at(0).value<QModelIndex>().row(), moved);
    EXPECT_TRUE(fs::exists(vst3() / "Held.vst3/Contents/blob"));
    EXPECT_FALSE(fs::exists(vst3() / "Early.vst3"));
}

// An item that leaves the catalogue while it downloads stays in the activity list until it ends.
TEST_F(MovingCatalogueTest, AnOperationWhoseItemLeftTheCatalogueStaysListedUntilItEnds)
{
    Gate gate;
    const std::string body = archive_bytes({{"Held.vst3/Contents/blob", noise(512 << 10)}});
    server.serve_held("/Held.zip", body, body.size() / 3, gate);
    serve_catalogue({{"Held", "fx"}, {"Other", "fx"}});
    model = std::make_unique<PluginListModel>(nullptr, server.url("/manifest.json"));
    load();
    model->start_download(row("Held"));
    serve_catalogue({{"Other", "fx"}});
    model->reload();
    load();
    // The item has no row in the list any more, so its operation can be reached only through the
    // activity model.
    ASSERT_EQ(row("Held"), -1);
    auto *activity = qobject_cast<QAbstractItemModel *>(model->activity());
    ASSERT_EQ(activity->rowCount(), 1);
    // Finds the role number by its name, the reverse of how roleNames() maps them, so the test
    // does not depend on the model's role constants.
    const auto role = [&](const char *name) { return activity->roleNames().key(name); };
    EXPECT_EQ(activity->index(0, 0).data(role("name")).toString(), "Held");
    EXPECT_TRUE(activity->index(0, 0).data(role("live")).toBool());
    // Invoked by name through the meta-object, and run directly because caller and model share a
    // thread; the outcome can therefore be read on the next line.
    ASSERT_TRUE(QMetaObject::invokeMethod(activity, "cancel", Q_ARG(int, 0)));
    EXPECT_EQ(activity->index(0, 0).data(role("outcome")).toString(), "cancelled");
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(fs::exists(vst3() / "Held.vst3"));
}

// "Update all" of many items is one group: its count and size, the item being worked on, three
// downloads at a time, and nothing said to be up to date until it is.
TEST_F(MovingCatalogueTest, UpdateAllIsOneGroupWithinTheQueuesLimits)
{
    Gate gate;
    std::vector<std::pair<std::string, std::string>> plugins;
    // Prepares six installed items with newer archives on the server. Each new archive stops
    // half-way at the gate, which keeps the group running while it is examined.
    for (int i = 0; i < 6; ++i) {
        const std::string name = "Item" + std::to_string(i);
        const std::string body = archive_bytes({{name + ".vst3/Contents/blob", noise(256 << 10, static_cast<unsigned>(i))}});
        server.serve_held("/" + name + ".zip", body, body.size() / 2, gate);
        // Installed by this program in an older version.
        const fs::path old = platform::home_dir() / "old.zip";
        ASSERT_TRUE(platform::write_file_atomic(old, archive_bytes({{name + ".vst3/Contents/bin", "old"}})).ok);
        // Installing through VSTManager makes the bundle the program's own. One that was merely
        // copied into the folder would be refused as the user's.
        ASSERT_TRUE(VSTManager::install_plugin(platform::path_text(old), name));
        // 0.9 against the catalogue's 1.0 is what makes each item count as an update.
        AppConfig::set_plugin_version(name, "0.9");
        plugins.emplace_back(name, "fx");
    }
    serve_catalogue(plugins);
    model = std::make_unique<PluginListModel>(nullptr, server.url("/manifest.json"));
    load();
    ASSERT_EQ(model->update_count(), 6);

    QSignalSpy ended(model.get(), &PluginListModel::updateAllEnded);
    QSignalSpy confirmed(model.get(), &PluginListModel::itemChangeFinished);
    model->update_all();
    EXPECT_TRUE(model->updating_all());
    EXPECT_EQ(model->update_all_count(), 6);
    EXPECT_EQ(model->update_all_ended(), 0);
    const auto &running = model->operations().running();
    EXPECT_EQ(std::count_if(running.begin(), running.end(), [](const OperationPtr &op) { return op->phase() == Operation::Phase::Downloading; }),
              Operations::MAX_DOWNLOADS);
    // Item5 is last in line and has not begun, yet its row already says "downloading": status is
    // the coarse state, and activity_of() tells queued from running.
    EXPECT_EQ(model->activity_of(row("Item5")).value("phase").toString(), "queued");
    EXPECT_EQ(model->item_at(row("Item5"))->status, "downloading");
    EXPECT_TRUE(model->update_all_current().startsWith("Item"));

    gate.open();
    ASSERT_TRUE(wait_until([&] { return !model->updating_all(); }));
    EXPECT_EQ(model->update_all_ended(), 6);
    EXPECT_DOUBLE_EQ(model->update_all_progress(), 1.0);
    // Its end is told once, for the group, with its counts; its items are not confirmed one by one.
    ASSERT_EQ(ended.count(), 1);
    // The two arguments are the group's counts; with all six items updated they are 6 and 0.
    EXPECT_EQ(ended.at(0).at(0).toInt(), 6);
    EXPECT_EQ(ended.at(0).at(1).toInt(), 0);
    // Items updated as part of a group send no itemChangeFinished of their own, or six
    // confirmations would come on top of the group's single one.
    EXPECT_EQ(confirmed.count(), 0);
    EXPECT_EQ(model->update_count(), 0);
    for (const auto &[name, category] : plugins) {
        EXPECT_EQ(status(name), "installed") << name;
        EXPECT_EQ(AppConfig::get_plugin_version(name), "1.0") << name;
    }
}
