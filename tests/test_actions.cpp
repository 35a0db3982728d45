/*
 * Drives the plug-in list as a user would, through clicks passed to AppBridge::handleAction, and
 * checks the rows, the disk, the recorded versions and the log. Test archives and a catalogue come
 * from a local server; open() publishes that catalogue, builds the bridge and waits for the model
 * to load, so whatever a test puts on disk or adds to the catalogue for that load has to be there
 * first. The same click installs, pauses, continues, updates or removes, depending on the row's
 * status at that moment. Downloads, installs and removals end in the background and reach the rows
 * through the event loop, so tests wait for a status or a signal, or call settle(), before they
 * check an outcome.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <atomic>
#include <future>

#include <QQmlEngine>
#include <QSignalSpy>

#include "app_bridge.h"
#include "module/engine/app_config.h"
#include "module/window/pluginlist.h"
#include "module/engine/vst_manager.h"
#include "platform/files.h"
#include "platform/log.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using namespace std::chrono_literals;
using platform::LogCapture;
namespace fs = std::filesystem;
using Roles = PluginListModel::Roles;

namespace {

fs::path vst3() { return platform::home_dir() / ".vst3"; }
fs::path downloads() { return platform::path_from_text(VSTManager::DOWNLOAD_DIR()); }

// Every file below `root` with its content.
std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, which compares equal to the snapshot of an empty folder.
    if (!fs::exists(root))
        return out;
    // Keys are relative to the root and kept sorted by the map, so a comparison depends neither on
    // where the tree lies nor on the order in which the file system lists it.
    for (const auto &e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? platform::read_file(e.path()).bytes : "<dir>";
    return out;
}

// 2109497 bytes of noise: compression cannot shrink it, so the archive stays above 2 MB and its
// transfer has a middle in which a test can pause or watch progress.
const std::string BIG_CONTENT = noise(2 * 1048576 + 12345);

} // namespace

// The model reads nothing directly from this fixture's strings; what ties the parts together is
// the server address in the catalogue. The bridge is declared after the server and the engine, so
// it would also be destroyed before them if TearDown had not already reset it.
class ActionsTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the paths below are taken from the home directory.
        TempHomeTest::SetUp();
        for (const auto &d : {vst3(), platform::home_dir() / "Packs"})
            fs::remove_all(d);
        // archive_bytes() passes members through with_binaries(), so this archive also gets
        // Reverb.vst3/Contents/x86_64-linux/Reverb.so and holds a bundle a host could load.
        reverb = archive_bytes({{"Reverb.vst3/Contents/bin", "reverb v1.0"}});
        big = archive_bytes({{"Big.vst3/Contents/blob", BIG_CONTENT}});
        // No member name contains ".vst3/", so no binary is added: this is plain data for the data
        // row.
        presets = archive_bytes({{"Factory/a.preset", "A"}});
        server.serve("/Reverb.zip", reverb, "application/zip");
        server.serve("/Presets.zip", presets, "application/zip");
        // At 16384 bytes every 15 ms the 2.1 MB archive needs about 129 pieces, roughly two
        // seconds: long enough to pause it, short enough to wait for.
        server.serve_slow("/Big.zip", big, 16384, 15ms);
        // The same bytes as Big without the delay, for the test in which the archive arrives
        // faster than the window could show it.
        server.serve("/Fast.zip", big, "application/zip");
        // It begins with the signature of a zip member but has no archive behind it, so the
        // transfer succeeds and the failure comes from the content.
        server.serve("/Corrupt.zip", "PK\x03\x04 broken", "application/zip");
        server.serve("/NoBundle.zip", archive_bytes({{"readme.txt", "no bundle"}}), "application/zip");
        server.serve_status("/Missing.zip", 404);
    }

    void TearDown() override
    {
        // The bridge goes first, then the background work is drained, and the folders are removed
        // last: work still running could otherwise write into a tree that is being deleted.
        bridge.reset();
        drain_background();
        ::unsetenv("KESTRIO_MANIFEST_URL");
        for (const auto &d : {vst3(), platform::home_dir() / "Packs"})
            fs::remove_all(d);
        TempHomeTest::TearDown();
    }

    // The catalogue: a plug-in row per archive kind, one data pack.
    void open(const std::string &reverb_url = "/Reverb.zip")
    {
        // Absolute addresses and empty strings pass unchanged and a bare path gets the server's
        // address. "/Reverb.zip" becomes a link to this server, while a full address from a
        // RawServer stays as it is.
        auto url = [&](const std::string &p) { return p.empty() || p.rfind("http", 0) == 0 ? p : server.url(p); };
        Json manifest = {
            {"plugins", Json::array({
                            {{"name", "Reverb"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", url(reverb_url)}},
                            {{"name", "Big"}, {"category", "fx"}, {"version", "2.0"}, {"download_url_win", url("/Big.zip")}},
                            {{"name", "Fast"}, {"category", "fx"}, {"version", "2.0"}, {"download_url_win", url("/Fast.zip")}},
                            {{"name", "Gone"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", url("/Missing.zip")}},
                            {{"name", "Corrupt"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", url("/Corrupt.zip")}},
                            {{"name", "Empty"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", url("/NoBundle.zip")}},
                            {{"name", "NoLink"}, {"category", "fx"}, {"version", "1.0"}},
                            {{"name", "Bad/Name"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", url("/Reverb.zip")}},
                        })},
            {"data", Json::array({{{"name", "Presets"}, {"pluginname", "Reverb"}, {"version", "3"},
                                   {"download_url_win", url("/Presets.zip")}, {"install_path_win", "~/Packs/Reverb"}}})}};
        // Extra rows are copied in here, so adding to extra_plugins after open() has no effect
        // until the next open().
        for (const auto &p : extra_plugins)
            manifest["plugins"].push_back(p);
        // The manifest has to be served and its address set in the environment before the bridge
        // is built, since the load waited for below is the one this bridge starts.
        server.serve("/manifest.json", manifest.dump());
        ::setenv("KESTRIO_MANIFEST_URL", server.url("/manifest.json").c_str(), 1);
        bridge = std::make_unique<AppBridge>(&engine);
        // Borrowed from the bridge: the pointer is stale once the bridge is reset, until open()
        // sets it again.
        model = bridge->plugin_list_model();
        QSignalSpy loaded(model, &PluginListModel::pluginsLoaded);
        // wait() counts signals that arrive while it runs the event loop, so nothing between
        // building the bridge and this line may process events, or the signal could be missed.
        ASSERT_TRUE(loaded.wait(120000));
    }

    // Looks rows up by name, data rows included, so tests do not depend on the order of the model.
    // An unknown name gives -1, which is not a valid index for item_at().
    int row(const std::string &name) const
    {
        for (int i = 0; i < model->rowCount(); ++i)
            if (model->item_at(i)->name == name)
                return i;
        return -1;
    }
    std::string status(int i) const { return model->item_at(i)->status; }
    double progress(int i) const { return model->item_at(i)->progress; }
    // The condition is tested again until it holds, so a status that lasts only a moment may be
    // missed; wait for one the row stays in.
    bool wait_status(int i, const std::string &s) { return wait_until([&] { return status(i) == s; }, 120s); }

    // Waits until the row's last task has ended and its queued effects are applied.
    void settle(int i)
    {
        // A row that never got a task skips the wait but still has its queued events delivered
        // below.
        const auto it = model->download_tasks().find(i);
        if (it != model->download_tasks().end()) {
            // Blocks this thread until the task ends. A fatal assertion returns from the function
            // it stands in, which is why this helper returns void.
            ASSERT_TRUE(it->second->wait_finished(60s));
        }
        // The ended task has only queued its result for this thread; without these two calls the
        // row would still show its old status.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Rows a test adds to the catalogue; fill it before open().
    Json extra_plugins = Json::array();
    TestServer server;
    QQmlEngine engine;
    LogCapture log;
    // Held by pointer so that a test can drop it and call open() again, as a new start of the
    // program would.
    std::unique_ptr<AppBridge> bridge;
    PluginListModel *model = nullptr;
    std::string reverb, big, presets;
};

TEST_F(ActionsTest, InstallShowsProgressThenInstalledAndRecordsTheVersion)
{
    open();
    const int i = row("Big");
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
    std::vector<double> seen;
    // Runs inside the signal, so progress(i) is the value that this very change announces.
    QObject::connect(model, &QAbstractItemModel::dataChanged, model, [&](const QModelIndex &a, const QModelIndex &b, const QList<int> &roles) {
        EXPECT_EQ(a.row(), i);
        EXPECT_EQ(b.row(), i) << "one row, first and last";
        // Changes that carry the status as well, at the start and at the end, are left out: this
        // collects pure progress reports.
        if (roles == QList<int>{Roles::ProgressRole})
            seen.push_back(progress(i));
    });
    bridge->handleAction(i);
    EXPECT_EQ(status(i), "downloading");
    EXPECT_EQ(progress(i), 0.0);
    // The click itself announces the new status and the zero progress in one change, before any
    // event is processed.
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(2).value<QList<int>>(), (QList<int>{Roles::StatusRole, Roles::ProgressRole}));
    ASSERT_TRUE(wait_status(i, "installed"));
    EXPECT_EQ(progress(i), 1.0);
    ASSERT_GE(seen.size(), 2u);
    // Equal neighbours are allowed; only a step back fails.
    for (std::size_t k = 1; k < seen.size(); ++k)
        EXPECT_GE(seen[k], seen[k - 1]);
    EXPECT_EQ(changes.last().at(2).value<QList<int>>(), (QList<int>{Roles::StatusRole, Roles::ProgressRole}));
    EXPECT_EQ(platform::read_file(vst3() / "Big.vst3" / "Contents" / "blob").bytes, BIG_CONTENT);
    EXPECT_EQ(AppConfig::get_plugin_version("Big"), "2.0");
    settle(i); // the item's lock goes only once its task has ended
    EXPECT_TRUE(fs::is_empty(downloads())) << "no archive or temporary file left";
    EXPECT_TRUE(log.contains("[bridge] 处理插件操作 - 名称=Big, 状态=install"));
}

TEST_F(ActionsTest, FastDownloadDoesNotFloodTheGuiThread)
{
    open();
    const int i = row("Fast");
    int progress_changes = 0;
    double last = 0.0;
    bool backwards = false;
    QObject::connect(model, &QAbstractItemModel::dataChanged, model, [&](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
        if (roles == QList<int>{Roles::ProgressRole}) {
            ++progress_changes;
            // Compared with the previous report before that is overwritten, so a single step back
            // anywhere stays recorded.
            backwards |= progress(i) < last;
            last = progress(i);
        }
    });
    bridge->handleAction(i);
    // The GUI thread is busy elsewhere while the whole archive arrives.
    ASSERT_TRUE(model->download_tasks().at(i)->wait_finished(60s));
    // Reports queued during the blocked wait are delivered here, together with the completion.
    settle(i);
    EXPECT_EQ(status(i), "installed");
    EXPECT_FALSE(backwards);
    // One report per 8192 bytes would make about 258 changes for 2109497 bytes.
    EXPECT_LE(progress_changes, 2) << "progress reports were coalesced, not queued one per 8192 bytes";
}

TEST_F(ActionsTest, ProgressFollowsADownloadThatStartsAgainFromItsBeginning)
{
    // The first answer breaks off at 80 %; the next ignores the range asked for and sends the file
    // from its beginning, then stalls after 10 %.
    RawServer raw([&](const std::string &, int number) {
        // Request 0 gets 8/10 of the archive, about 1.7 MB, and later requests get 1/10, about 0.2
        // MB.
        const std::size_t part = big.size() * (number == 0 ? 8 : 1) / 10;
        // Both answers announce the full length with status 200. The first therefore ends short of
        // what it promised, and the second, not being a 206, starts at byte zero instead of
        // continuing at 80 %.
        const std::string head = raw_response(200, "OK", {{"Content-Length", std::to_string(big.size())}, {"ETag", "\"v1\""}}, "");
        return RawReply{head + big.substr(0, part), number == 0 ? 0ms : 120s};
    });
    // The Reverb row is pointed at this server. Its download never completes, so it does not
    // matter that the bytes belong to another bundle.
    open(raw.url("/Big.zip"));
    const int i = row("Reverb");
    bridge->handleAction(i);
    // The limits leave room on both sides: 0.7 lies below the 0.8 where the first answer ends, and
    // 0.5 lies well above the 0.1 where the second one stalls.
    ASSERT_TRUE(wait_until([&] { return progress(i) >= 0.7; }, 120s));
    ASSERT_TRUE(wait_until([&] { return progress(i) < 0.5; }, 120s)) << "the row shows the new, lower progress";
    EXPECT_EQ(status(i), "downloading");
    // The server holds the stalled answer for 120 s, longer than the 60 s settle() waits, so the
    // task has to be cancelled first.
    model->download_tasks().at(i)->cancel();
    settle(i);
}

TEST_F(ActionsTest, UpdateReplacesTheRecordedVersion)
{
    fs::create_directories(vst3() / "Reverb.vst3" / "Contents");
    // Recorded 0.9 against 1.0 in the catalogue, with the bundle folder present, is what makes the
    // row load as "update".
    AppConfig::set_plugin_version("Reverb", "0.9");
    open();
    const int i = row("Reverb");
    ASSERT_EQ(status(i), "update");
    bridge->handleAction(i);
    ASSERT_TRUE(wait_status(i, "installed"));
    EXPECT_EQ(AppConfig::get_plugin_version("Reverb"), "1.0");
    EXPECT_EQ(platform::read_file(vst3() / "Reverb.vst3" / "Contents" / "bin").bytes, "reverb v1.0");
}

TEST_F(ActionsTest, FailuresShowWhatIsOnDisk)
{
    // Fresh rows go back to "install"; an update row stays an update with its older bundle.
    fs::create_directories(vst3() / "Corrupt.vst3" / "Contents");
    platform::write_file_atomic(vst3() / "Corrupt.vst3" / "Contents" / "old", "old bundle");
    AppConfig::set_plugin_version("Corrupt", "0.5");
    open();
    // Three ways to fail: the server answers 404, the archive has no bundle in it, and the file is
    // no readable archive.
    for (const char *name : {"Gone", "Empty", "Corrupt"}) {
        SCOPED_TRACE(name);
        const int i = row(name);
        const bool update = std::string(name) == "Corrupt";
        ASSERT_EQ(status(i), update ? "update" : "install");
        bridge->handleAction(i);
        // Waiting for the task rather than for a status, because the status expected afterwards is
        // the one the row started with.
        settle(i);
        EXPECT_EQ(status(i), update ? "update" : "install");
        // The update row still has a whole bundle on disk, so its progress goes back to full; a
        // fresh row has nothing and goes back to zero.
        EXPECT_EQ(progress(i), update ? 1.0 : 0.0);
    }
    EXPECT_EQ(AppConfig::get_plugin_version("Corrupt"), "0.5");
    // Comparing the whole tree also shows that nothing half-unpacked was left beside the old file.
    EXPECT_EQ(snapshot(vst3() / "Corrupt.vst3"), (std::map<std::string, std::string>{{"Contents", "<dir>"}, {"Contents/old", "old bundle"}}));
    // "0.0.0" is the answer for a plug-in with no recorded version.
    EXPECT_EQ(AppConfig::get_plugin_version("Gone"), "0.0.0");
}

TEST_F(ActionsTest, AnInstalledRowSaysWhatAHostSeesInIt)
{
    // A plug-in that loads, and a Windows build on this Linux machine.
    server.serve("/Lab.zip", archive_bytes({{"Echo Lab.vst3/Contents/x86_64-linux/Echo Lab.so", platform::read_file(TINY_LAB2).bytes}}),
                 "application/zip");
    // The bundle has a binary folder of its own, so with_binaries() adds no Linux binary, which
    // would make it more than a Windows build.
    server.serve("/Win.zip", archive_bytes({{"Win.vst3/Contents/x86_64-win/Win.vst3", pe_binary()}}), "application/zip");
    extra_plugins.push_back({{"name", "Echo Lab"}, {"category", "fx"}, {"version", "2.0.0"}, {"download_url_win", server.url("/Lab.zip")}});
    extra_plugins.push_back({{"name", "Win"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", server.url("/Win.zip")}});
    open();
    const int lab = row("Echo Lab");
    const int win = row("Win");
    bridge->handleAction(lab);
    bridge->handleAction(win);
    ASSERT_TRUE(wait_status(lab, "installed"));
    ASSERT_TRUE(wait_status(win, "installed"));
    // The load check runs after the row says installed, and the details follow when it has said.
    ASSERT_TRUE(wait_until([&] { return !model->activity_of(lab)["hostSees"].toString().isEmpty(); }));
    EXPECT_EQ(model->activity_of(lab)["hostSees"].toString(), "Echo Lab 2.0.0 by Kestrio: 1 effect");
    EXPECT_EQ(model->activity_of(win)["note"].toString(), "a Windows build: hosts on Linux load it only through a Wine bridge");
    EXPECT_TRUE(model->activity_of(win)["hostSees"].toString().isEmpty()) << "nothing of it is loaded here";
    // Lets the background work end before the bridge is dropped, so the second start finds
    // everything that is kept.
    ASSERT_TRUE(drain_background());

    // A new start reads both from what is kept.
    bridge.reset();
    // The old bridge is already gone here. Assigning a new one over it would build the second
    // while the first still existed.
    open();
    // The rows are looked up again because indexes from the earlier model need not hold for the
    // new one.
    EXPECT_EQ(model->activity_of(row("Echo Lab"))["hostSees"].toString(), "Echo Lab 2.0.0 by Kestrio: 1 effect");
    EXPECT_EQ(model->activity_of(row("Win"))["note"].toString(), "a Windows build: hosts on Linux load it only through a Wine bridge");
}

TEST_F(ActionsTest, PauseThenStartAgainContinuesTheDownload)
{
    open();
    const int i = row("Big");
    bridge->handleAction(i);
    // Makes sure the pause falls in the middle of the transfer, with something worth keeping.
    ASSERT_TRUE(wait_until([&] { return progress(i) > 0.2; }));
    bridge->handleAction(i); // pause
    EXPECT_EQ(status(i), "install");
    const double kept = progress(i);
    EXPECT_GT(kept, 0.2) << "a pause keeps the last progress value";
    // Kept for the comparison below: the same task after the restart means it was continued, not
    // replaced.
    const auto first = model->download_tasks().at(i);
    EXPECT_TRUE(first->is_paused());
    // The pause is marked at once, but the transfer comes to rest on its own thread a little
    // later. Waiting for that makes the next click continue a held task.
    ASSERT_TRUE(wait_until([&] { return first->is_held(); }));

    // Starting again continues the held task on its own thread: nothing here waits for it.
    bridge->handleAction(i);
    EXPECT_EQ(status(i), "downloading");
    EXPECT_GE(progress(i), kept) << "the row goes on from where the transfer stands";
    EXPECT_FALSE(first->is_paused());
    EXPECT_EQ(model->download_tasks().at(i), first);
    EXPECT_TRUE(log.contains("[pluginlist] 继续下载 'Big'"));
    ASSERT_TRUE(wait_status(i, "installed"));
    // Resuming through a new range request would show up here as a second request.
    EXPECT_EQ(server.requests_for("/Big.zip").size(), 1u) << "the held transfer went on; nothing was asked twice";
    EXPECT_EQ(platform::read_file(vst3() / "Big.vst3" / "Contents" / "blob").bytes, BIG_CONTENT);
    settle(i);
    EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(ActionsTest, StartAgainDuringTheInstallOfAPausedTaskDoesNotInstallTwice)
{
    std::promise<void> let_go;
    std::shared_future<void> gate = let_go.get_future().share();
    std::atomic<int> installs{0};
    // The gate runs when an install begins, counts it and then blocks it, so the test decides how
    // long the install lasts. It refers to the local counter and must be taken out again before
    // the test returns.
    VSTManager::set_install_gate([&, gate](const std::string &) {
        ++installs;
        gate.wait();
    });
    open();
    const int i = row("Reverb");
    bridge->handleAction(i);
    ASSERT_TRUE(wait_until([&] { return installs.load() == 1; })) << "the download is whole and its install waits";
    bridge->handleAction(i); // pause: the install goes on
    EXPECT_EQ(status(i), "install");
    bridge->handleAction(i); // start again: returns at once, the install under way stands for it
    EXPECT_EQ(status(i), "downloading");
    let_go.set_value();
    ASSERT_TRUE(wait_status(i, "installed"));
    // Lets a second install, had one been started, reach the counter before it is checked.
    ASSERT_TRUE(drain_background());
    VSTManager::set_install_gate({});
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(server.requests_for("/Reverb.zip").size(), 1u);
    // The version is recorded although the row was paused while the install was running.
    EXPECT_EQ(AppConfig::get_plugin_version("Reverb"), model->item_at(i)->version);
}

TEST_F(ActionsTest, UninstallPluginAndDataRows)
{
    open();
    const int p = row("Reverb");
    const int d = row("Presets");
    bridge->handleAction(p);
    bridge->handleAction(d);
    ASSERT_TRUE(wait_status(p, "installed"));
    ASSERT_TRUE(wait_status(d, "installed"));
    EXPECT_EQ(AppConfig::get_data_version("Presets"), "3");
    // The archive holds "Factory/a.preset", yet the file lies directly in the install path: the
    // single top folder is dropped.
    EXPECT_TRUE(fs::exists(platform::home_dir() / "Packs" / "Reverb" / "a.preset"));

    // Set up after the installs, so that the counts below cover the removals alone.
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
    QSignalSpy finished(model, &PluginListModel::uninstallFinished);
    bridge->handleAction(p);
    bridge->handleAction(d);
    // The removals run in the background; the rows say so until they end.
    EXPECT_EQ(status(p), "removing");
    EXPECT_EQ(status(d), "removing");
    // Cleared so that the lines of the next click can be compared as a complete list.
    log.clear();
    bridge->handleAction(p);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[bridge] 处理插件操作 - 名称=Reverb, 状态=removing", "[bridge] Reverb 正在卸载，请稍候"}));
    ASSERT_TRUE(wait_until([&] { return finished.count() == 2; }));
    EXPECT_EQ(status(p), "install");
    EXPECT_EQ(status(d), "install");
    EXPECT_EQ(progress(d), 0.0);
    EXPECT_EQ(AppConfig::get_plugin_version("Reverb"), "0.0.0");
    // The entry itself has to be gone; a version left at some default value would not do.
    EXPECT_FALSE(AppConfig::get_data_versions().contains("Presets"));
    EXPECT_FALSE(fs::exists(vst3() / "Reverb.vst3"));
    EXPECT_FALSE(fs::exists(platform::home_dir() / "Packs" / "Reverb"));
    // Two rows with two changes each make four. The extra click on the row being removed adds
    // none.
    ASSERT_EQ(changes.count(), 4) << "removing, then the outcome, for each row";
    // Both "removing" changes are made by the clicks, so the last of the four is an outcome and
    // carries status and progress.
    EXPECT_EQ(changes.at(3).at(2).value<QList<int>>(), (QList<int>{Roles::StatusRole, Roles::ProgressRole}));
}

TEST_F(ActionsTest, FailingUninstallChangesNothing)
{
    fs::create_directories(vst3() / "Reverb.vst3");
    AppConfig::set_plugin_version("Reverb", "1.0");
    open();
    const int i = row("Reverb");
    ASSERT_EQ(status(i), "installed");
    fs::remove_all(vst3() / "Reverb.vst3"); // gone behind the window's back
    QSignalSpy finished(model, &PluginListModel::uninstallFinished);
    bridge->handleAction(i);
    ASSERT_TRUE(wait_until([&] { return finished.count() == 1; }));
    // Argument 1 of the signal tells whether the removal succeeded.
    EXPECT_FALSE(finished.at(0).at(1).toBool());
    // The failed removal leaves the row and its recorded version as they were, even though the
    // folder is gone.
    EXPECT_EQ(status(i), "installed");
    EXPECT_EQ(AppConfig::get_plugin_version("Reverb"), "1.0");
    EXPECT_TRUE(log.contains("[vst] 插件未安装: Reverb"));
}

TEST_F(ActionsTest, DispatchLinesForOddRows)
{
    open();
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
    log.clear();
    // -1 and rowCount() are the nearest invalid indexes on either side of the valid range.
    bridge->handleAction(-1);
    bridge->handleAction(model->rowCount());
    const int nolink = row("NoLink");
    bridge->handleAction(nolink);
    const int launch = row("Reverb");
    // Written straight into the item, so no dataChanged is sent and the count at the end can stay
    // at zero.
    model->item_at(launch)->status = "launch";
    bridge->handleAction(launch);
    model->item_at(launch)->status = "coming_soon";
    bridge->handleAction(launch);
    std::vector<std::string> bridge_lines;
    // rfind with position 0 tests for a prefix. Lines of other modules are dropped, so they cannot
    // upset the exact comparison.
    for (const auto &l : log.lines())
        if (l.rfind("[bridge]", 0) == 0 || l.rfind("[pluginlist]", 0) == 0)
            bridge_lines.push_back(l);
    EXPECT_EQ(bridge_lines, (std::vector<std::string>{
                                "[bridge] 无效索引 -1",
                                "[bridge] 无效索引 " + std::to_string(model->rowCount()),
                                "[bridge] 处理插件操作 - 名称=NoLink, 状态=install",
                                "[pluginlist] 'NoLink' 无下载链接",
                                "[bridge] 处理插件操作 - 名称=Reverb, 状态=launch",
                                "[bridge] 启动 插件 Reverb",
                                "[bridge] 处理插件操作 - 名称=Reverb, 状态=coming_soon",
                                "[bridge] 未知状态 coming_soon",
                            }));
    EXPECT_EQ(status(nolink), "install");
    // A row without a link is turned away before a task exists for it.
    EXPECT_TRUE(model->download_tasks().empty());
    EXPECT_EQ(changes.count(), 0);
}

TEST_F(ActionsTest, RejectedNameComesBackToInstallAfterTheQueuedCompletion)
{
    open();
    const int i = row("Bad/Name");
    // The link leads to the good Reverb archive, so the name with its slash is the one thing that
    // can be rejected.
    bridge->handleAction(i);
    EXPECT_EQ(status(i), "downloading") << "the rejection is applied through the queue";
    // No task has to be waited for: the rejection is already queued when the click returns, and
    // one pass over the events applies it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(status(i), "install");
    EXPECT_EQ(progress(i), 0.0);
    EXPECT_EQ(AppConfig::get_plugin_version("Bad/Name"), "0.0.0");
}

TEST_F(ActionsTest, UnstartableDownloadReturnsTheRowAtOnce)
{
    open();
    // A file where the downloads directory should be.
    fs::create_directories(downloads().parent_path());
    // With a plain file at that path the directory cannot be created, so the download fails before
    // anything is requested.
    ASSERT_TRUE(platform::write_file_atomic(downloads(), "not a directory").ok);
    const int i = row("Reverb");
    bridge->handleAction(i);
    // Checked without processing events: unlike a rejected name, this failure is applied within
    // the click itself.
    EXPECT_EQ(status(i), "install");
    EXPECT_EQ(progress(i), 0.0);
    // Only the prefix is compared; the reason after it is left open.
    EXPECT_GE(log.index_of_prefix("[pluginlist] 无法开始下载 'Reverb': "), 0);
    fs::remove(downloads());
}

TEST_F(ActionsTest, TwoRowsDownloadAtOnceEachToItsOwnEnd)
{
    open();
    const int good = row("Big");
    const int bad = row("Gone");
    // The slow archive is started first, so the 404 of the other row arrives while it is still
    // under way.
    bridge->handleAction(good);
    bridge->handleAction(bad);
    ASSERT_TRUE(wait_status(good, "installed"));
    settle(bad);
    EXPECT_EQ(status(bad), "install");
    EXPECT_EQ(AppConfig::get_plugin_version("Big"), "2.0");
    EXPECT_EQ(AppConfig::get_plugin_version("Gone"), "0.0.0");
}

TEST_F(ActionsTest, AnArchiveThatDiffersFromItsDigestIsNotInstalledAndTheOlderVersionStays)
{
    // Version 1.0 is installed; the server sends a 2.0 archive with one byte changed, while the
    // catalogue carries the digest and length of the real one.
    const std::string v1 = archive_bytes({{"Checked.vst3/Contents/bin", "checked v1.0"}});
    const std::string v2 = archive_bytes({{"Checked.vst3/Contents/bin", "checked v2.0"}});
    std::string tampered = v2;
    // Flips one bit of the middle byte. The length stays the same and still matches bytes_win, so
    // the digest alone can tell the two archives apart.
    tampered[tampered.size() / 2] ^= 0x20;
    fs::create_directories(platform::home_dir() / "src");
    const fs::path v1_file = platform::home_dir() / "src" / "Checked.zip";
    ASSERT_TRUE(platform::write_file_atomic(v1_file, v1).ok);
    // Installs through the manager without a row, and the version is then recorded by hand;
    // together they make the row load as "update".
    ASSERT_TRUE(VSTManager::install_plugin(v1_file.string(), "Checked"));
    AppConfig::set_plugin_version("Checked", "1.0");
    server.serve("/Checked.zip", tampered, "application/zip");
    const std::string digest = QCryptographicHash::hash(QByteArray::fromStdString(v2), QCryptographicHash::Sha256).toHex().toStdString();
    // The digest and length are those of the untouched v2. The sha256_mac value is no digest
    // either, yet the row is not refused for it.
    extra_plugins.push_back({{"name", "Checked"}, {"category", "fx"}, {"version", "2.0"}, {"download_url_win", server.url("/Checked.zip")},
                             {"sha256_win", digest}, {"bytes_win", v2.size()}, {"sha256_mac", "0000"}});
    // Points at a good archive, so the malformed digest is the one reason to refuse this row.
    extra_plugins.push_back({{"name", "Unsure"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", server.url("/Reverb.zip")},
                             {"sha256_win", "not-a-digest"}});
    open();

    const int i = row("Checked");
    ASSERT_EQ(status(i), "update");
    QSignalSpy failed(model, &PluginListModel::rowFailed);
    bridge->handleAction(i);
    ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
    EXPECT_EQ(failed.at(0).at(1).toString(), "archive damaged (checksum)");
    EXPECT_EQ(status(i), "update");
    EXPECT_EQ(platform::read_file(vst3() / "Checked.vst3" / "Contents" / "bin").bytes, "checked v1.0");
    EXPECT_EQ(AppConfig::get_plugin_version("Checked"), "1.0");
    EXPECT_TRUE(log.contains("[pluginlist] 'Checked' 下载失败: archive damaged (checksum)"));
    // The archive may be deleted after the failure is announced, so the folder is checked once the
    // background work has ended.
    ASSERT_TRUE(drain_background());
    EXPECT_TRUE(fs::is_empty(downloads())) << "the damaged archive is deleted";

    // A digest that is no SHA-256 cannot be checked: the row is refused, not taken as checked.
    const int unsure = row("Unsure");
    // The refusal comes from loading the catalogue; nobody has clicked this row.
    EXPECT_EQ(status(unsure), "refused");
    EXPECT_NE(model->item_at(unsure)->problem.find("not a SHA-256 digest"), std::string::npos);
}

TEST_F(ActionsTest, ABundleNoHostHereLoadsFailsOnItsRowAndAnOddOneInstallsWithANote)
{
    // The arm64 folder counts as the bundle's own binary folder, so no x86-64 binary is added that
    // a host here could load.
    server.serve("/Arm.zip", archive_bytes({{"Arm.vst3/Contents/aarch64-linux/Arm.so", elf_binary(ELF_ARM64)}}),
                 "application/zip");
    // The JSON breaks off after its first entry while the binary is good: a flaw worth a note but
    // not a failure.
    server.serve("/Odd.zip",
                 archive_bytes({{"Odd.vst3/Contents/x86_64-linux/Odd.so", elf_binary()},
                                {"Odd.vst3/Contents/Resources/moduleinfo.json", "{\"Name\": \"Odd\","}}),
                 "application/zip");
    extra_plugins.push_back({{"name", "Arm"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", server.url("/Arm.zip")}});
    extra_plugins.push_back({{"name", "Odd"}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", server.url("/Odd.zip")}});
    open();
    // A key that is not present reads as an empty string, so "no note" and "note is empty" look
    // the same to these checks.
    auto act = [&](int i, const char *key) { return model->activity_of(i).value(key).toString(); };
    const int arm = row("Arm"), odd = row("Odd");
    QSignalSpy failed(model, &PluginListModel::rowFailed);
    bridge->handleAction(arm);
    ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
    EXPECT_EQ(status(arm), "install");
    EXPECT_EQ(act(arm, "failureKind"), "wrong_system");
    EXPECT_EQ(act(arm, "failure"), "built for arm64 only");
    EXPECT_FALSE(fs::exists(vst3() / "Arm.vst3"));

    bridge->handleAction(odd);
    ASSERT_TRUE(wait_status(odd, "installed"));
    // The note can follow the "installed" status, so it needs a wait of its own.
    ASSERT_TRUE(wait_until([&] { return !act(odd, "note").isEmpty(); }));
    EXPECT_TRUE(act(odd, "note").startsWith("moduleinfo.json is not valid JSON")) << act(odd, "note").toStdString();
    EXPECT_EQ(act(arm, "note"), "") << "a failed row has nothing to note";
}

TEST_F(ActionsTest, RowsCarryTheirPhaseBytesAndFailureBesideTheirStatus)
{
    open();
    auto act = [&](int i, const char *key) { return model->activity_of(i).value(key); };
    const int gone = row("Gone");
    QSignalSpy failed(model, &PluginListModel::rowFailed);
    bridge->handleAction(gone);
    ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
    EXPECT_EQ(status(gone), "install");
    EXPECT_EQ(act(gone, "phase").toString(), "failed");
    EXPECT_EQ(act(gone, "failureKind").toString(), "not_found");
    EXPECT_TRUE(act(gone, "failure").toString().startsWith("HTTP 404"));
    // Dismissing clears the phase and the reason of the failure; the status had already returned
    // to "install".
    model->dismiss(gone);
    EXPECT_EQ(act(gone, "phase").toString(), "");
    EXPECT_EQ(act(gone, "failure").toString(), "");

    const int big = row("Big");
    bridge->handleAction(big);
    ASSERT_TRUE(wait_until([&] { return act(big, "bytesDone").toDouble() > 0; }));
    EXPECT_EQ(act(big, "phase").toString(), "downloading");
    // The archive is a little larger than its 2109497 bytes of content, so the total has to exceed
    // 2e6.
    EXPECT_GT(act(big, "bytesTotal").toDouble(), 2e6);
    bridge->handleAction(big); // pause
    EXPECT_EQ(act(big, "phase").toString(), "paused");
    EXPECT_GT(act(big, "bytesDone").toDouble(), 0) << "a paused row keeps its bytes";
    bridge->handleAction(big); // continue
    // True as soon as the click returns, without waiting for more bytes to arrive.
    EXPECT_EQ(act(big, "phase").toString(), "downloading");
    ASSERT_TRUE(wait_status(big, "installed"));
    // An empty phase means that nothing is going on; the status alone says that the row is
    // installed.
    EXPECT_EQ(act(big, "phase").toString(), "");
    EXPECT_EQ(model->installed_version_of(big), "2.0");
    EXPECT_EQ(model->location_of(big).toStdString(), platform::path_text(vst3() / "Big.vst3"));
}
