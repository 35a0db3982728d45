/*
 * Checks how the program starts, inside the test process and as a separate executable. The
 * BridgeTest cases build an AppBridge on a QML engine and follow the cached manifest, the delayed
 * fetch, the catalogue load and link opening through log lines and signals. The ApplicationRun
 * cases copy the built executable into a folder of their own, run it with addresses passed by
 * environment variables, and judge it by its output, exit code and files; some kill it at a chosen
 * moment and start it again. The cache has to be written before a bridge is built or a process
 * started, since it is read at that point.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include <iostream>
#include <QSignalSpy>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "app_bridge.h"
#include "module/engine/app_config.h"
#include "module/catalogue/manifest_loader.h"
#include "module/catalogue/manifest_service.h"
#include "module/videos/videolist.h"
#include "module/window/pluginlist.h"
#include "module/engine/vst_manager.h"
#include "platform/log.h"
#include "platform/open_url.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::LogCapture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The cache as the program finds it at start: on disk before the process-wide service reads it.
void write_cache(const std::string &text)
{
    // The folder may not exist yet in a fresh home, so it is made before the file is written.
    fs::create_directories(ManifestLoader::CACHE_FILE().parent_path());
    ASSERT_TRUE(platform::write_file_atomic(ManifestLoader::CACHE_FILE(), text).ok);
    // The service is one object for the whole process and may have read the disk in an earlier
    // test, so it is told to read the cache again.
    ManifestService::get_instance()._load_cache();
}

// The version is higher than the running 1.1.0, so an update is on offer. The build is a number
// here, while the announcement hands it out as text.
const char *CACHED = R"({"app": {"version": "9.9.9", "build": 12}, "plugins": [{"name": "Reverb"}], "videos": ["BV1ab"]})";

} // namespace

// The bridge inside this process: one bridge per test process, as in the program.
class BridgeTest : public TempHomeTest
{
protected:
    // Both service addresses are pointed at loopback ports, so neither the catalogue fetch nor the
    // video requests leave the machine.
    void SetUp() override
    {
        TempHomeTest::SetUp();
        // The service lives as long as the process: each test starts it from an empty disk.
        ManifestService::get_instance().clear_cache();
        ::setenv("KESTRIO_MANIFEST_URL", ("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json").c_str(), 1);
        ::setenv("KESTRIO_VIDEO_API_URL", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
    }
    void TearDown() override
    {
        // Background work is drained first, while the addresses and the temporary home are still
        // in place; work that was still running could otherwise read them after they are gone.
        drain_background();
        ::unsetenv("KESTRIO_VIDEO_API_URL");
        // The launcher set by a test refers to that test's local variables, so it must not outlive
        // the test.
        platform::set_browser_launcher({});
        ::unsetenv("KESTRIO_MANIFEST_URL");
        TempHomeTest::TearDown();
    }
    // The bridge's own lines: the catalogue's background load logs meanwhile.
    std::vector<std::string> bridge_lines() const
    {
        std::vector<std::string> out;
        // `rfind` with position 0 matches at the start of the line only, which makes it a test for
        // the prefix.
        for (auto &l : log.lines())
            if (l.rfind("[bridge]", 0) == 0)
                out.push_back(l);
        return out;
    }

    // The engine belongs to the fixture while each bridge is a local of the test body, so the
    // engine outlives the bridge that holds a pointer to it.
    QQmlEngine engine;
    LogCapture log;
};

TEST_F(BridgeTest, CachedManifestIsAnnouncedDuringConstruction)
{
    write_cache(CACHED);
    AppBridge bridge(&engine);
    // The whole list is compared, in order: no event loop has run yet, so these two lines were
    // written by the constructor itself.
    EXPECT_EQ(bridge_lines(), (std::vector<std::string>{"[bridge] 初始有缓存，加载缓存数据", "[bridge] manifest 更新，加载 1 个视频 BVID"}));
    EXPECT_EQ(bridge.video_list_model()->rowCount(), 1) << "the video rows from the cache, before any answer";
    // The row count above holds at once, while the list's own line may come later, so this one is
    // waited for.
    EXPECT_TRUE(wait_until([&] { return log.contains("[videolist] 加载了 1 个视频"); })) << "the video list filled from the cache";
    EXPECT_EQ(bridge.currentVersion(), "1.1.0") << "the running version never follows the manifest";
    EXPECT_EQ(bridge.latestVersion(), "9.9.9");
    EXPECT_TRUE(bridge.newerVersionAvailable());
    EXPECT_TRUE(fs::is_directory(platform::config_dir()));
    const auto info = platform::parse_json(bridge.getAnnouncementData().toStdString());
    ASSERT_TRUE(info.ok());
    // The cached number 12 comes out as the text "12".
    EXPECT_EQ(info.value["build"], "12");
}

TEST_F(BridgeTest, PluginListIsOfferedToQmlAndLoadsDuringConstruction)
{
    AppBridge bridge(&engine);
    // Fetched by property name and cast, as QML would reach it, and then compared with the pointer
    // the C++ side hands out.
    auto *model = qobject_cast<PluginListModel *>(bridge.property("pluginList").value<QObject *>());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model, bridge.plugin_list_model());
    // The spy is attached after construction and still sees the signal, because the load reports
    // back through the event loop, which first runs in `wait`.
    QSignalSpy loaded(model, &PluginListModel::pluginsLoaded);
    EXPECT_TRUE(loaded.wait(120000)) << "the catalogue's own load needs no service fetch";
    EXPECT_GE(log.index_of("[pluginlist] 加载完成: 0 个插件, 0 个分类, 0 个数据文件, 共 0 行"), 0);
}

TEST_F(BridgeTest, QmlSeesTheBridgesMembersButNotItsManifestHandler)
{
    AppBridge bridge(&engine);
    const QMetaObject *meta = bridge.metaObject();
    // `indexOfMethod` wants the full signature with its argument types and gives -1 for one that
    // QML could not call either.
    for (const char *member : {"openUrl(QString)", "getAnnouncementData()", "handleAction(int)", "play_video(QString)"})
        EXPECT_GE(meta->indexOfMethod(member), 0) << member;
    EXPECT_LT(meta->indexOfMethod("_on_manifest_updated()"), 0);
}

TEST_F(BridgeTest, EmptyCachedObjectIsNoCachedData)
{
    // An empty object parses without error, but it holds nothing to show and must be treated like
    // a missing cache.
    write_cache("{}");
    AppBridge bridge(&engine);
    EXPECT_FALSE(log.contains("[bridge] 初始有缓存，加载缓存数据"));
}

TEST_F(BridgeTest, AnnouncementWithoutManifestIsFiveEmptyTexts)
{
    AppBridge bridge(&engine);
    // Drops what the constructor logged, so the comparison below sees the lines of this one call.
    log.clear();
    const QString text = bridge.getAnnouncementData();
    const std::string expected = R"({"version": "", "build": "", "description_cn": "", "description_en": "", "download_url": ""})";
    EXPECT_EQ(text.toStdString(), expected);
    // The text is shorter than the log's limit of 100, so the log line holds all of it and still
    // ends in "...".
    EXPECT_EQ(text.size(), 92);
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"[bridge] getAnnouncementData 返回: " + expected + "..."});
}

TEST_F(BridgeTest, AnnouncementLogShowsTheFirstHundredCodePoints)
{
    // 51 characters stand before the description's text, so the cut at 100 falls inside the
    // Chinese part. Cutting by bytes would end much earlier and could split a character.
    write_cache(R"({"app": {"version": "2.0", "description_cn": "这是一段很长的中文更新说明，用来检查日志只显示前一百个字符而不是前一百个字节，后面的内容应当被截断。"}})");
    AppBridge bridge(&engine);
    log.clear();
    const std::string text = bridge.getAnnouncementData().toStdString();
    EXPECT_NE(text.find("这是一段"), std::string::npos) << "non-ASCII as itself";
    // `left(100)` counts UTF-16 units. They equal code points here because no character in the
    // text needs two units; one that does, such as most emoji, would upset the comparison.
    EXPECT_EQ(bridge_lines(), std::vector<std::string>{"[bridge] getAnnouncementData 返回: "
                                                        + QString::fromStdString(text).left(100).toStdString() + "..."});
}

TEST_F(BridgeTest, ServiceFetchStartsThreeSecondsAfterConstruction)
{
    const std::string fetch_line = "[manifest] 开始拉取远端清单: ";
    QElapsedTimer since;
    // Started before the bridge is built, so the measured time includes the whole delay and cannot
    // come out short on a slow machine. The 120 s above the delay only guard against a hang.
    since.start();
    AppBridge bridge(&engine);
    ASSERT_TRUE(wait_until([&] { return log.index_of_prefix(fetch_line) >= 0; }, 120s));
    EXPECT_GE(since.elapsed(), 3000);
}

TEST_F(BridgeTest, ServiceFetchStartsOnceTheEventLoopRunsWhenStartUpWasSlow)
{
    const std::string fetch_line = "[manifest] 开始拉取远端清单: ";
    AppBridge bridge(&engine);
    // Sleeping for 3.2 s outlasts the 3 s timer without running the event loop, so the fetch is
    // due but cannot have begun.
    std::this_thread::sleep_for(3200ms); // a slow QML load blocks the GUI thread
    EXPECT_LT(log.index_of_prefix(fetch_line), 0);
    // One pass is enough: the overdue timer fires at once, and does not count another three
    // seconds from here.
    QCoreApplication::processEvents();
    EXPECT_GE(log.index_of_prefix(fetch_line), 0);
}

// In the program the window comes with the bridge: the catalogue's load (its thread, the network
// library) waits for the first frame, or for a short while when the window is never drawn. What
// the window builds after its first frame (`windowShown`) comes once the load has started.
TEST_F(BridgeTest, CatalogueLoadWaitsForTheWindowsFirstFrame)
{
    struct Case
    {
        const char *name;
        bool visible;
    };
    // The two cases cover both triggers: the first frame of a drawn window, and the fallback for a
    // window that stays hidden.
    for (const Case c : {Case{"a window that is drawn", true}, Case{"a window that is never drawn", false}}) {
        SCOPED_TRACE(c.name);
        // Declared before the bridge, so it is destroyed after it, together with the window it
        // made.
        QQmlApplicationEngine app_engine;
        AppBridge bridge(&app_engine);
        PluginListModel *model = bridge.plugin_list_model();
        QSignalSpy loaded(model, &PluginListModel::pluginsLoaded);
        app_engine.loadData(QByteArray("import QtQuick\nWindow { width: 200; height: 100; visible: ")
                            + (c.visible ? "true" : "false") + " }");
        auto *window = qobject_cast<QQuickWindow *>(app_engine.rootObjects().value(0));
        ASSERT_NE(window, nullptr);
        int frames = 0;
        // Both flags start at the value that fails the test, so a handler that never runs cannot
        // pass unnoticed.
        bool loading_at_first_frame = true;
        bool shown_at_first_frame = true;
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
            // Only the first frame is sampled; later ones may well come with the load under way.
            if (frames++ == 0) {
                loading_at_first_frame = model->is_loading();
                shown_at_first_frame = bridge.windowShown();
            }
        });
        bool load_started_when_shown = false;
        // Sampled at the moment the signal arrives. A load that has already finished is no longer
        // "loading", so the count of finished loads is accepted as well.
        QObject::connect(&bridge, &AppBridge::windowShownChanged, &bridge,
                         [&] { load_started_when_shown = model->is_loading() || loaded.count() > 0; });
        QCoreApplication::processEvents();
        if (c.visible) {
            ASSERT_TRUE(wait_until([&] { return frames > 0; }, 120s));
            EXPECT_FALSE(loading_at_first_frame) << "the load started before the first frame";
            EXPECT_FALSE(shown_at_first_frame);
        } else {
            // After one pass of the event loop the fallback wait must still be running. An
            // immediate load would mean that a window about to be drawn had to compete with it.
            EXPECT_FALSE(model->is_loading()) << "the load did not wait for the window";
        }
        // The count is asked first because `wait` reacts to new signals only and would sit out its
        // limit if the load had ended earlier.
        EXPECT_TRUE(loaded.count() > 0 || loaded.wait(120000)) << "the catalogue loads all the same";
        EXPECT_TRUE(bridge.windowShown());
        EXPECT_TRUE(load_started_when_shown) << "the window's later parts were built before the load started";
        // The background work is drained before the bridge and the engine of this round are
        // destroyed.
        drain_background();
    }
}

TEST_F(BridgeTest, OpenUrlUsesTheBrowserForWebAddressesOnly)
{
    AppBridge bridge(&engine);
    std::vector<std::string> opened;
    bool succeed = true;
    // Records what reaches the browser and answers with `succeed`, so the test can play a browser
    // that fails to start.
    platform::set_browser_launcher([&](const std::string &url) {
        opened.push_back(url);
        return succeed;
    });
    log.clear();
    // Three outcomes in turn: opened; handed over but failed; and a file address that is turned
    // down before the launcher is called, which is why `opened` holds two entries.
    bridge.openUrl("https://example.invalid/download?v=1");
    succeed = false;
    bridge.openUrl("https://example.invalid/other");
    bridge.openUrl("file:///Applications/Calculator.app");
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/download?v=1", "https://example.invalid/other"}));
    const auto lines = bridge_lines();
    ASSERT_EQ(lines.size(), 3u);
    // What a browser takes is opened, percent-encoded: spaces, "|", braces, "^", quotes, a leading blank.
    succeed = true;
    opened.clear();
    log.clear();
    // The leading blank is dropped and the rest encoded: the blanks become %20, "|" becomes %7C,
    // the braces %7B and %7D, "^" becomes %5E and the quotes %22. The "?", "=" and "&" keep their
    // meaning and stay as they are.
    bridge.openUrl(" https://example.invalid/Kestrio Studio 1.2.dmg?a=b|c&d={x}^\"q\"");
    bridge.openUrl("javascript:alert(1)");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://example.invalid/Kestrio%20Studio%201.2.dmg?a=b%7Cc&d=%7Bx%7D%5E%22q%22");
    EXPECT_EQ(bridge_lines().size(), 2u);
    EXPECT_EQ(bridge_lines()[1].rfind("[bridge] 打开链接失败: ", 0), 0u);
    // `lines` was copied before the log was cleared, so these checks still belong to the first
    // three calls.
    EXPECT_EQ(lines[0], "[bridge] 已打开链接: https://example.invalid/download?v=1");
    EXPECT_EQ(lines[1].rfind("[bridge] 打开链接失败: ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("[bridge] 打开链接失败: ", 0), 0u);
}

// The executable as a user starts it, in a folder of its own.
class ApplicationRun : public TempHomeTest
{
protected:
    fs::path app_dir;

    // The copy stands alone: the program looks for qml/ and resource/ beside itself, so a test
    // decides what it finds by what it puts into `app_dir`.
    void SetUp() override
    {
        TempHomeTest::SetUp();
        app_dir = platform::home_dir() / "app";
        fs::remove_all(app_dir);
        fs::create_directories(app_dir);
        fs::copy_file(KESTRIO_APP_PATH, app_dir / "kestrio-studio");
        fs::permissions(app_dir / "kestrio-studio", fs::perms::owner_all);
    }
    void TearDown() override
    {
        // A folder that cannot be removed must not throw here, or the base class would not get to
        // tear down.
        std::error_code ec;
        fs::remove_all(app_dir, ec);
        TempHomeTest::TearDown();
    }

    // May be called again between two runs; the new text replaces the old one.
    void write_qml(const std::string &text)
    {
        fs::create_directories(app_dir / "qml");
        ASSERT_TRUE(platform::write_file_atomic(app_dir / "qml" / "main.qml", text).ok);
    }

    // What one run left behind. `finished` stays false for a run that was killed, and the exit
    // code and status mean something only when it is true. Both searches give the position of the
    // first match, or -1, so positions can be compared to check the order of lines.
    struct Outcome
    {
        bool finished = false;
        int exit_code = 0;
        QProcess::ExitStatus status = QProcess::NormalExit;
        std::vector<std::string> lines;
        std::string err;
        qint64 ms = 0;
        int index_of(const std::string &prefix) const
        {
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (lines[i].rfind(prefix, 0) == 0)
                    return static_cast<int>(i);
            return -1;
        }
        int index_containing(const std::string &text) const
        {
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos)
                    return static_cast<int>(i);
            return -1;
        }
    };

    // Runs the program until it ends, or kills it (SIGKILL) once `kill_when` holds on what it has
    // printed so far or on the disk. The limit is for a real hang only.
    Outcome run(const std::string &manifest_url, const std::function<bool(const Outcome &)> &kill_when = {},
                int limit_ms = 180000)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTRIO_MANIFEST_URL", QString::fromStdString(manifest_url));
        // Qt's offscreen platform lets the window run on a machine without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const auto &[name, value] : extra_env)
            env.insert(QString::fromStdString(name), QString::fromStdString(value));
        p.setProcessEnvironment(env);
        // With two separate channels the order of lines between them is lost, so a test that
        // compares positions across both asks for one.
        if (merge_output)
            p.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer t;
        t.start();
        p.start(QString::fromStdString((app_dir / "kestrio-studio").string()), {});
        Outcome o;
        QString pending;
        // Moves whole lines only. If "ab\ncd" has arrived, "ab" becomes a line and "cd" waits in
        // `pending` for its end. Empty lines are skipped, so positions count non-empty ones.
        auto take_output = [&]() {
            pending += QString::fromUtf8(p.readAllStandardOutput());
            const qsizetype end = pending.lastIndexOf('\n');
            if (end < 0)
                return;
            for (const QString &l : pending.left(end).split('\n', Qt::SkipEmptyParts))
                o.lines.push_back(l.toStdString());
            pending.remove(0, end + 1);
        };
        bool killed = false;
        while (!o.finished && t.elapsed() < limit_ms) {
            // A short wait: the disk is watched between reads.
            o.finished = p.waitForFinished(5);
            // Output is taken before the condition is asked, so `kill_when` judges everything read
            // so far.
            take_output();
            if (!o.finished && kill_when && kill_when(o)) {
                killed = true;
                break;
            }
        }
        o.ms = t.elapsed();
        if (!o.finished) {
            // Reached both by a wanted kill and by the time limit; `killed` tells them apart, and
            // only the limit counts as a failure.
            p.kill();
            p.waitForFinished(-1);
            EXPECT_TRUE(killed) << "the program hung: ended after " << limit_ms << " ms";
        }
        // Lines written between the last read and the end are still in the channel and are
        // collected here.
        take_output();
        // A program that was killed may leave a last line without its line break.
        if (!pending.isEmpty())
            o.lines.push_back(pending.toStdString());
        o.exit_code = p.exitCode();
        o.status = p.exitStatus();
        // QProcess buffers standard error until it is read here. With merged channels it is empty,
        // as the text is already in `lines`.
        o.err = p.readAllStandardError().toStdString();
        return o;
    }

    // The folder the executable was built in, from which tests copy the shipped qml and resource
    // folders.
    static fs::path built_dir() { return fs::path(KESTRIO_APP_PATH).parent_path(); }
    // Set for the program's runs beside the manifest address.
    std::map<std::string, std::string> extra_env;
    // Standard error joins standard output, in the order written.
    bool merge_output = false;
    static std::string nowhere() { return "http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json"; }
};

TEST_F(ApplicationRun, MissingQmlEndsWithStatusMinusOne)
{
    const Outcome o = run(nowhere());
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.status, QProcess::NormalExit);
    // The program returns -1, of which the system passes on the low eight bits, 255.
    EXPECT_EQ(o.exit_code, 255);
    EXPECT_GE(o.index_of("提示：未找到图标文件 resource/img/app.png"), 0);
    EXPECT_GE(o.index_of("错误：找不到 " + (app_dir / "qml" / "main.qml").string()), 0);
    // The success line must not appear when no window could be loaded.
    EXPECT_LT(o.index_of("Kestrio Studio 启动成功！"), 0);
}

TEST_F(ApplicationRun, QmlWithoutRootObjectEndsWithStatusMinusOne)
{
    // The file exists but does not parse, which is a different way to end up without a root object
    // than a missing file.
    write_qml("import QtQuick\nItem { this is not qml }\n");
    const Outcome o = run(nowhere());
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.exit_code, 255);
    EXPECT_LT(o.index_of("Kestrio Studio 启动成功！"), 0);
}

TEST_F(ApplicationRun, QuitWhileTheManifestFetchHangsEndsAtOnceWithTheLoopsStatus)
{
    // Written to disk directly, without the service in this process, because the cache is meant
    // for the program started below.
    fs::create_directories(ManifestLoader::CACHE_FILE().parent_path());
    ASSERT_TRUE(platform::write_file_atomic(ManifestLoader::CACHE_FILE(), CACHED).ok);
    // Accepts the fetch and never answers it.
    RawServer silent("", 120s);
    // Status 3 is neither success nor the 255 of a failed start, so seeing it shows that the event
    // loop's own result reached the caller.
    write_qml(R"(import QtQuick
Item {
    Component.onCompleted: console.log("version", appBridge.currentVersion)
    // Well after the fetch has started (3 s after the bridge), even on a loaded machine.
    Timer { interval: 8000; running: true; onTriggered: Qt.exit(3) }
})");
    // With the resource folder in place the note about a missing icon must not appear, which is
    // checked at the end.
    fs::copy(built_dir() / "resource", app_dir / "resource", fs::copy_options::recursive);
    const Outcome o = run(silent.url("/manifest.json"));
    ASSERT_TRUE(o.finished) << "the hanging fetch must not hold the process open";
    EXPECT_EQ(o.status, QProcess::NormalExit) << o.err;
    EXPECT_EQ(o.exit_code, 3);
    // The timer quits after 8 s and the server stays silent for 120 s. An end before 30 s leaves
    // room for a slow machine, but not for waiting on the server.
    EXPECT_LT(o.ms, 30000);
    EXPECT_GE(silent.connections(), 1) << "the fetch was under way when the window quit";

    const int cached = o.index_of("[bridge] 初始有缓存，加载缓存数据");
    const int started = o.index_of("Kestrio Studio 启动成功！");
    ASSERT_GE(cached, 0);
    ASSERT_GE(started, 0);
    EXPECT_LT(cached, started) << "the cache is read before the QML loads";
    // Guards the access to the line after the success line, which would be out of range if it were
    // the last.
    ASSERT_LT(started + 1, static_cast<int>(o.lines.size()));
    EXPECT_EQ(o.lines[started + 1], "  当前版本: v1.1.0");
    EXPECT_GE(o.index_of("[manifest] 开始拉取远端清单: " + silent.url("/manifest.json")), started);
    EXPECT_LT(o.index_of("提示：未找到图标文件"), 0);
}

// QML that starts the first row once the catalogue has loaded, logs the status it found, and quits
// with `status` once `condition` (a JavaScript expression over `row`) holds; 240 s is for a hang only.
std::string qml_acting_on_first_row(const std::string &condition, int status)
{
    // The raw string ends at each `)"`, so the bracket needed by QML is written just before the
    // break. With `row.status === "installed"` and 0 the line becomes `if (row.status ===
    // "installed") Qt.exit(0)`. The check runs on each change of status or progress, and once
    // after loading, since a row that already meets the condition sends no change.
    return R"(import QtQuick
Item {
    Instantiator {
        id: rows
        model: appBridge.pluginList
        delegate: QtObject {
            required property string status
            required property real progress
            onStatusChanged: check(this)
            onProgressChanged: check(this)
        }
    }
    function check(row) { if ()" + condition + R"() Qt.exit()" + std::to_string(status) + R"() }
    Connections {
        target: appBridge.pluginList
        function onPluginsLoaded() {
            const row = rows.objectAt(0)
            console.log("row status", row.status)
            if (row.status === "install" || row.status === "update")
                appBridge.handleAction(0)
            check(row)
        }
    }
    Timer { interval: 240000; running: true; onTriggered: Qt.exit(9) }
})";
}

TEST_F(ApplicationRun, QuitDuringADownloadLeavesItsPartialFileForTheNextStart)
{
    // A slow archive: about 4 s for the whole.
    const std::string archive = archive_bytes({{"Slow.vst3/Contents/blob", noise(1536 * 1024, 7)}});
    // 8192 bytes every 20 ms make 192 steps for the 1.5 MiB, long enough for the first run to quit
    // in the middle.
    TestServer server;
    server.serve_slow("/Slow.zip", archive, 8192, 20ms);
    const Json manifest = {{"plugins", Json::array({{{"name", "Slow"}, {"category", "fx"}, {"version", "1.0"},
                                                     {"download_url_win", server.url("/Slow.zip")}}})}};
    server.serve("/manifest.json", manifest.dump());
    // The program ends itself with status 5 once more than a tenth has arrived, so this is an
    // orderly quit and not a kill.
    write_qml(qml_acting_on_first_row("row.status === \"downloading\" && row.progress > 0.1", 5));
    const fs::path partial = platform::path_from_text(VSTManager::archive_path(false, "Slow") + ".download");

    const Outcome first = run(server.url("/manifest.json"));
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(first.exit_code, 5) << first.err;
    ASSERT_TRUE(fs::exists(partial)) << "the partial download stays";
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    // Smaller than the whole archive: the program quit without waiting for the download to finish.
    EXPECT_LT(kept, archive.size());

    // The second run finds the row not installed, starts it again and ends with 0 when it is.
    // Status 9 would mean that its own time limit ran out.
    write_qml(qml_acting_on_first_row("row.status === \"installed\"", 0));
    const Outcome second = run(server.url("/manifest.json"));
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    const auto requests = server.requests_for("/Slow.zip");
    // One request per run. A third would mean that the download was started over or retried.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range").rfind("bytes=", 0), 0u) << "the next start continued it";
    EXPECT_TRUE(fs::exists(platform::home_dir() / ".vst3" / "Slow.vst3" / "Contents" / "blob"));
    // Once the archive is complete, the partial file must be gone, or a later start could try to
    // continue it.
    EXPECT_FALSE(fs::exists(partial));
    fs::remove_all(platform::home_dir() / ".vst3");
}

TEST_F(ApplicationRun, KilledDuringDownloadAndInstallThenStartedAgainTellsTheTruth)
{
    // Noise hardly compresses, so the archive is about as large as the blob and the download lasts
    // long enough to be interrupted.
    const std::string blob = noise(3 * 1048576, 11);
    const std::string archive = archive_bytes({{"Kill.vst3/Contents/blob", blob}});
    TestServer server;
    server.serve_slow("/Kill.zip", archive, 16384, 10ms); // about 2 s for the whole
    const Json manifest = {{"plugins", Json::array({{{"name", "Kill"}, {"category", "fx"}, {"version", "1.0"},
                                                     {"download_url_win", server.url("/Kill.zip")}}})}};
    server.serve("/manifest.json", manifest.dump());
    // Starts the row and never quits: every run below is killed.
    write_qml(qml_acting_on_first_row("false", 0));
    const fs::path downloads = platform::config_dir() / "downloads";
    const fs::path bundle_blob = platform::home_dir() / ".vst3" / "Kill.vst3" / "Contents" / "blob";
    // What must hold after a kill at any moment: each settings file is either absent or valid
    // JSON, and the bundle is either absent or complete.
    auto files_whole = [&]() {
        for (const fs::path &f : {platform::config_dir() / "plugins.json", platform::config_dir() / "manifest_cache.json"})
            if (fs::exists(f)) {
                EXPECT_TRUE(platform::parse_json(platform::read_file(f).bytes).ok()) << f;
            }
        // A bundle is there whole or not at all.
        if (fs::exists(bundle_blob)) {
            // Compared byte for byte, because a half-written file could have the right name and
            // even the right size.
            EXPECT_EQ(platform::read_file(bundle_blob).bytes, blob);
        }
    };
    // Builds a condition for `run`. `fraction` is captured by value because the returned function
    // is called after this one has ended; the archive is reached by reference and outlives both.
    auto partial_reaches = [&](double fraction) {
        return [&, fraction](const Outcome &) {
            std::error_code ec;
            const auto size = fs::file_size(platform::path_from_text(VSTManager::archive_path(false, "Kill") + ".download"), ec);
            // The file does not exist until the download begins; the error code then makes the
            // condition false instead of throwing.
            return !ec && static_cast<double>(size) >= fraction * static_cast<double>(archive.size());
        };
    };
    // Killed (SIGKILL) a third of the way into the download, at two thirds, and once the archive is
    // whole (the install under way or about to start).
    const std::vector<std::function<bool(const Outcome &)>> moments = {
        partial_reaches(0.33), partial_reaches(0.66), [&](const Outcome &) {
            // Either sign will do. The finished archive may already have been used up by the
            // install, and two levels above the blob is the bundle's own folder.
            return fs::exists(downloads / "Kill.zip") || fs::exists(bundle_blob.parent_path().parent_path());
        }};
    for (std::size_t i = 0; i < moments.size(); ++i) {
        // The runs build on each other: nothing is cleaned between them, so the second continues
        // what the first left on disk.
        SCOPED_TRACE(i);
        const Outcome o = run(server.url("/manifest.json"), moments[i]);
        EXPECT_FALSE(o.finished) << "killed, not ended";
        files_whole();
    }
    // Started again, the row shows what is on disk, and an unfinished install is finished.
    write_qml(qml_acting_on_first_row("row.status === \"installed\"", 0));
    // Both facts are read before the last run, which is going to change them.
    const bool bundle_before = fs::exists(bundle_blob);
    const bool record_before = AppConfig::get_plugin_version("Kill") == "1.0";
    const Outcome last = run(server.url("/manifest.json"));
    ASSERT_TRUE(last.finished);
    // Without a bundle the row must offer an install. A bundle with its recorded version is
    // installed. A bundle whose version was not recorded before the kill shows as an update.
    const std::string expected_status = !bundle_before ? "install" : (record_before ? "installed" : "update");
    EXPECT_NE(last.err.find("row status " + expected_status), std::string::npos) << "the row tells the truth: " << last.err;
    files_whole();
    ASSERT_TRUE(fs::exists(bundle_blob));
    EXPECT_EQ(platform::read_file(bundle_blob).bytes, blob);
    EXPECT_EQ(AppConfig::get_plugin_version("Kill"), "1.0");
    // It is enough that one request continued from an offset; which of the runs sent it depends on
    // where the kills fell.
    bool resumed = false;
    for (const auto &r : server.requests_for("/Kill.zip"))
        resumed |= r.header("Range").rfind("bytes=", 0) == 0;
    EXPECT_TRUE(resumed) << "an interrupted download continued with a range request";
    fs::remove_all(platform::home_dir() / ".vst3");
}

TEST_F(ApplicationRun, ShippedWindowLoadsWithoutQmlWarnings)
{
    fs::copy(built_dir() / "qml", app_dir / "qml", fs::copy_options::recursive);
    fs::copy(built_dir() / "resource", app_dir / "resource", fs::copy_options::recursive);
    // The window stays open; the run is ended from outside once the offline catalogue has been shown
    // and the GUI thread has gone on to the service's refresh, 3 s later.
    const Outcome o = run(nowhere(), [](const Outcome &so_far) {
        // The refresh must come after the loaded line, not merely be present, so the run covers
        // both steps in that order before it is ended.
        const int loaded = so_far.index_of("[pluginlist] 加载完成");
        return loaded >= 0 && so_far.index_of("[manifest] 开始拉取远端清单") > loaded;
    });
    EXPECT_GE(o.index_of("Kestrio Studio 启动成功！"), 0);
    // A QML warning names the file it comes from, so the file name in standard error is taken as
    // the sign of one.
    EXPECT_EQ(o.err.find("main.qml"), std::string::npos) << o.err;
    // The same lines in the log file, each behind its time stamp, for someone without a terminal.
    const std::string log = platform::read_file(platform::config_dir() / "logs" / "kestrio-studio.log").bytes;
    // The blank in front belongs to the search: it parts the time stamp from the text, so `at` is
    // where the stamp ends.
    const auto at = log.find(" Kestrio Studio 启动成功！\n");
    ASSERT_NE(at, std::string::npos) << log;
    // Counting back from the blank, the time takes eight characters, so a stamp like "YYYY-MM-DD
    // HH:MM:SS" has a blank at 9 and a hyphen at 15. The first comparison makes sure that 19
    // characters are there to look at.
    EXPECT_TRUE(at >= 19 && log[at - 9] == ' ' && log[at - 15] == '-') << log.substr(0, 200);
}

TEST_F(ApplicationRun, FirstFrameAndALivelyWindowWhileTheVideoSiteNeverAnswers)
{
    fs::copy(built_dir() / "qml", app_dir / "qml", fs::copy_options::recursive);
    fs::copy(built_dir() / "resource", app_dir / "resource", fs::copy_options::recursive);
    fs::create_directories(platform::config_dir());
    // Six videos make sure that several requests are waiting at once when the first frame is due.
    ASSERT_TRUE(platform::write_file_atomic(platform::config_dir() / "manifest_cache.json",
                                            R"({"app": {"version": "1.0"}, "plugins": [{"name": "Reverb"}],
                                                "videos": ["BV1a", "BV1b", "BV1c", "BV1d", "BV1e", "BV1f"]})")
                    .ok);
    SilentPort video_site;
    extra_env["KESTRIO_VIDEO_API_URL"] = video_site.url();
    // The run needs the "[stall]" lines, which is why this variable is set; the first-frame line
    // is what ends it.
    extra_env["KESTRIO_STALL_METER"] = "600000";
    // Ended once the first frame is on screen and the 3 s timer of the service's refresh has run on
    // the GUI thread, while every video request is still unanswered.
    const Outcome o = run(nowhere(), [](const Outcome &so_far) {
        // The refresh line needs the GUI thread to run its timer, so seeing it shows that the
        // thread was not held up by the video requests.
        return so_far.index_of("[stall] 首帧用时") >= 0 && so_far.index_of("[manifest] 开始拉取远端清单") >= 0;
    });
    ASSERT_GE(o.index_of("[stall] 首帧用时"), 0);
    EXPECT_GE(o.index_of("[videolist] 从云端加载 BVID 列表"), 0);
    // The list was asked for but never filled, which shows that the frame did not depend on an
    // answer.
    EXPECT_LT(o.index_of("[videolist] 加载了"), 0) << "no video answer came, and none was waited for";
    EXPECT_LT(o.index_of("[getvideo]"), 0);
}

TEST_F(ApplicationRun, NetworkAndArchiveLibrariesAreLoadedOnlyAfterTheFirstFrame)
{
    fs::copy(built_dir() / "qml", app_dir / "qml", fs::copy_options::recursive);
    fs::copy(built_dir() / "resource", app_dir / "resource", fs::copy_options::recursive);
    // The system's loader says when it maps each library, on standard error, which is joined to
    // the program's own lines in the order they were written.
    extra_env["LD_DEBUG"] = "files";
    extra_env["KESTRIO_STALL_METER"] = "600000";
    // The loader writes to standard error and the program to standard output. Their order is what
    // is being tested, so both must arrive in one channel.
    merge_output = true;
    const Outcome o = run(nowhere(), [](const Outcome &so_far) { return so_far.index_of("[pluginlist] 加载完成") >= 0; });
    const int frame = o.index_of("[stall] 首帧用时");
    // Without this line the comparisons below would have -1 to compare with and could pass for
    // nothing.
    ASSERT_GE(frame, 0);
    const int curl = o.index_containing("file=libcurl.so");
    ASSERT_GE(curl, 0) << "the catalogue's request loads the network library";
    EXPECT_GT(curl, frame) << o.lines[static_cast<std::size_t>(curl)];
    // The loader words a library opened at run time differently from one mapped as a dependency at
    // start, so this also catches a direct link to it.
    EXPECT_NE(o.lines[static_cast<std::size_t>(curl)].find("dynamically loaded"), std::string::npos)
        << o.lines[static_cast<std::size_t>(curl)];
    for (const char *library : {"file=libzip.so", "file=libcrypto.so", "file=libssl.so", "file=libqjpeg.so", "file=libqgif.so"}) {
        // These libraries need not be loaded at all in this run, so a missing one passes; loading
        // before the frame does not.
        const int at = o.index_containing(library);
        EXPECT_TRUE(at < 0 || at > frame) << library << " was loaded before the first frame";
    }
    EXPECT_GT(o.index_of("[pluginlist] 加载完成"), frame) << "the catalogue loads after the first frame";
}
