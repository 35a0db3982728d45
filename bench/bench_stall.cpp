// The longest time the GUI thread's event loop is held (the lateness of a 16 ms timer) while the
// real window goes through the heavy moments of its life. Goal: no stall above 100 ms.
//   bench_stall <kestrio-studio> [pack MiB] [pack files]
// Start-up runs are the program itself (KESTRIO_STALL_METER); the other scenarios run the real
// QML, bridge and model in this process against a loopback server.
#include <httplib.h>
#include <zip.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "app_bridge.h"
#include "module/engine/app_config.h"
#include "module/catalogue/manifest_service.h"
#include "module/window/pluginlist.h"
#include "module/engine/vst_manager.h"
#include "module/host/vst_manager_load_check.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/quick_items.h"
#include "platform/stall_meter.h"
#include "platform/threads.h"
#include "tests/support/binaries.h"

namespace fs = std::filesystem;
using kestrio::platform::Json;

namespace {

constexpr qint64 GOAL_MS = 100;

void report(const char *scenario, qint64 longest, const std::string &extra = {})
{
    std::printf("%-48s longest stall %5lld ms%s%s\n", scenario, static_cast<long long>(longest),
                longest <= GOAL_MS ? "" : "  (over the goal)", extra.c_str());
    std::fflush(stdout);
}

// Runs the event loop until `done` holds; false after `limit_s` (a hang, not a figure).
// Waits for `done`; a wait past its limit ends the benchmark with a message naming it, instead of
// hanging (a check that refuses what the scenario installs, say).
bool run_until(const std::function<bool()> &done, int limit_s = 1800,
               const std::source_location where = std::source_location::current())
{
    QElapsedTimer t;
    t.start();
    // Wakes the wait for what changes without an event (a flag another thread sets).
    QTimer wake;
    wake.start(10);
    while (!done()) {
        if (t.elapsed() > limit_s * 1000LL) {
            std::fprintf(stderr, "bench_stall: the wait at line %u did not end within %d s; the log above says why\n",
                         static_cast<unsigned>(where.line()), limit_s);
            std::exit(1);
        }
        // Sleeps until something happens: a loop that spun here took a core from the threads whose
        // work it waits for, and its own polling showed up as the window's stalls.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Files served from disk in pieces, as a vendor's server would.
class FileServer
{
public:
    FileServer()
    {
        fs::create_directories(www());
        _server.Get(R"(/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
            const fs::path file = www() / req.matches[1].str();
            std::error_code ec;
            const auto size = fs::file_size(file, ec);
            if (ec) {
                res.status = 404;
                return;
            }
            auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
            res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                     [this, in, size](size_t offset, size_t length, httplib::DataSink &sink) {
                                         // Held half-way while `hold` is set: downloads that stay under way.
                                         if (hold && offset >= size / 2) {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                             return true;
                                         }
                                         std::vector<char> buf(std::min<size_t>(length, 1 << 20));
                                         in->seekg(static_cast<std::streamoff>(offset));
                                         in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                         return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                                     });
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FileServer()
    {
        _server.stop();
        _thread.join();
    }
    fs::path www() const { return fs::path(_dir.path().toStdString()) / "www"; }
    std::atomic<bool> hold{false};
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

private:
    QTemporaryDir _dir;
    httplib::Server _server;
    int _port = 0;
    std::thread _thread;
};

// A stored (uncompressed) archive of `files` members of `each` bytes under one top folder.
void make_archive(const fs::path &path, const std::string &top, int files, std::size_t each)
{
    static std::string block;
    if (block.size() < each) {
        block.resize(each);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 + i / 4093);
    }
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // A bundle holds the binary a host opens, with a real header: the bundle check refuses one without.
    static const std::string binary = kestrio::test::elf_binary();
    if (top.size() > 5 && top.compare(top.size() - 5, 5, ".vst3") == 0) {
        const std::string name = top + "/Contents/x86_64-linux/" + top.substr(0, top.size() - 5) + ".so";
        zip_file_add(z, name.c_str(), zip_source_buffer(z, binary.data(), binary.size(), 0), ZIP_FL_ENC_UTF_8);
    }
    for (int i = 0; i < files; ++i) {
        const std::string name = top + "/part" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".bin";
        zip_source_t *src = zip_source_buffer(z, block.data(), each, 0);
        const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

Json plugin(const std::string &name, const std::string &version, const std::string &url, const std::string &size = "1 MB")
{
    return {{"name", name}, {"category", "Effects"}, {"version", version}, {"size", size},
            {"download_url_mac", url}, {"download_url_win", url}};
}

// The real window with its bridge over the given manifest, measured from its first frame on.
class Window
{
public:
    // The meter starts anew once the window's QML is loaded: the load itself is the start-up's.
    Window(FileServer &server, const Json &manifest, const fs::path &qml, kestrio::platform::StallMeter &meter)
    {
        std::ofstream(server.www() / "manifest.json") << manifest.dump();
        ::setenv("KESTRIO_MANIFEST_URL", server.url("/manifest.json").c_str(), 1);
        kestrio::ManifestService::get_instance().clear_cache();
        engine = std::make_unique<QQmlApplicationEngine>();
        bridge = std::make_unique<kestrio::AppBridge>(engine.get());
        engine->rootContext()->setContextProperty("appBridge", bridge.get());
        engine->load(QUrl::fromLocalFile(QString::fromStdString(qml.string())));
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().value(0));
        if (!window) {
            std::fprintf(stderr, "the window did not load\n");
            std::exit(1);
        }
        meter.reset();
        model = bridge->plugin_list_model();
        QObject::connect(model, &kestrio::PluginListModel::pluginsLoaded, [this] {
            loaded = true;
            loaded_after.start();
        });
        QObject::connect(window, &QQuickWindow::frameSwapped, [this] { ++frames; });
        run_until([this] { return frames > 0; });
        // The catalogue page is built just after the first frame, once its type is compiled: part
        // of the start, not of what a scenario measures next.
        run_until([this] { return kestrio::platform::find_item(window->contentItem(), "cataloguePage") != nullptr; });
    }
    ~Window()
    {
        engine.reset();
        bridge.reset();
    }
    int row(const std::string &name) const
    {
        for (int i = 0; i < model->rowCount(); ++i)
            if (model->item_at(i)->name == name)
                return i;
        return -1;
    }
    std::string status(int i) const { return model->item_at(i)->status; }

    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<kestrio::AppBridge> bridge;
    QQuickWindow *window = nullptr;
    kestrio::PluginListModel *model = nullptr;
    std::atomic<int> frames{0};
    bool loaded = false;
    QElapsedTimer loaded_after; // started when the manifest's rows arrived
};

// Start-up of the program itself against a video site that never answers or trickles.
void startup_runs(const std::string &program, const fs::path &home)
{
    // Accepts connections and never answers.
    httplib::Server trickle;
    trickle.Get("/x/web-interface/view", [](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink &sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return sink.write(" ", 1);
        });
    });
    const int trickle_port = trickle.bind_to_any_port("127.0.0.1");
    std::thread t([&] { trickle.listen_after_bind(); });
    while (!trickle.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(silent, 64);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &len);

    fs::create_directories(home / ".kestrio-studio");
    Json cached = {{"app", {{"version", "1.0"}}}, {"plugins", Json::array({plugin("Reverb", "1.0", "")})},
                   {"videos", Json::array({"BV1a", "BV1b", "BV1c", "BV1d", "BV1e", "BV1f"})}};
    std::ofstream(home / ".kestrio-studio" / "manifest_cache.json") << cached.dump();
    const std::vector<std::pair<const char *, std::string>> sites{
        {"start-up, video site never answers", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
        {"start-up, video site trickles", "http://127.0.0.1:" + std::to_string(trickle_port)},
    };
    for (const auto &[scenario, site] : sites) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KESTRIO_MANIFEST_URL", "http://127.0.0.1:9/manifest.json");
        env.insert("KESTRIO_VIDEO_API_URL", QString::fromStdString(site));
        env.insert("KESTRIO_STALL_METER", "8000");
        p.setProcessEnvironment(env);
        p.start(QString::fromStdString(program), {});
        p.waitForFinished(120000);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        qint64 longest = -1;
        QString first;
        for (const QString &line : out.split('\n')) {
            if (line.startsWith("[stall] 最长卡顿: "))
                longest = line.mid(QString("[stall] 最长卡顿: ").size()).section(' ', 0, 0).toLongLong();
            if (line.startsWith("[stall] 首帧用时: "))
                first = line.mid(QString("[stall] 首帧用时: ").size());
        }
        report(scenario, longest, ", first frame after " + first.toStdString());
    }
    trickle.stop();
    t.join();
    ::close(silent);
}

} // namespace

int main(int argc, char **argv)
{
    // The host load check runs this program as its probe, as it runs the application: without this,
    // each check started a whole second benchmark.
    if (const auto probe = kestrio::load_check::probe_argument(argc, argv))
        return kestrio::load_check::probe_main(*probe);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_stall <kestrio-studio> [pack MiB] [pack files]\n");
        return 2;
    }
    const long long pack_mib = argc > 2 ? std::atoll(argv[2]) : 2048;
    const int pack_files = argc > 3 ? std::atoi(argv[3]) : 20000;
    const fs::path program = fs::absolute(argv[1]);
    const fs::path qml = program.parent_path() / "qml" / "main.qml";
    // A quick run (the test suite's check that the benchmark still completes): small archives.
    const bool quick = std::getenv("KESTRIO_BENCH_QUICK") != nullptr;
    const std::size_t mib = quick ? 64u << 10 : 1u << 20;

    QTemporaryDir home;
    ::setenv("HOME", home.path().toUtf8().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("KESTRIO_VIDEO_API_URL", "http://127.0.0.1:9", 1);
    std::printf("goal: no stall above %lld ms\n", static_cast<long long>(GOAL_MS));

    QGuiApplication app(argc, argv);
    // As the application's own start does.
    kestrio::platform::keep_background_below_the_window();
    startup_runs(program.string(), fs::path(home.path().toStdString()) / "startup");

    FileServer server;
    kestrio::platform::StallMeter meter;

    {
        // 8,000 rows: 4,000 plug-ins, each with a data pack.
        Json manifest = {{"plugins", Json::array()}, {"data", Json::array()}};
        for (int i = 0; i < 4000; ++i) {
            const std::string name = "Plugin " + std::to_string(i);
            Json p = plugin(name, "1.0", server.url("/none.zip"));
            p["category"] = "Category " + std::to_string(i % 40);
            manifest["plugins"].push_back(p);
            manifest["data"].push_back({{"name", name + " Presets"}, {"pluginname", name}, {"version", "1.0"},
                                        {"size", "1 MB"}, {"install_path_mac", "~/Documents/Kestrio/" + name},
                                        {"install_path_win", "~/Documents/Kestrio/" + name},
                                        {"download_url_mac", server.url("/none.zip")},
                                        {"download_url_win", server.url("/none.zip")}});
        }
        Window w(server, manifest, qml, meter);
        // The page, and its list, are built once the window is on screen.
        QObject *list = nullptr;
        run_until([&] {
            list = list ? list : kestrio::platform::find_item(w.window->contentItem(), "catalogueList");
            return list && list->property("count").toInt() == 8000 && list->property("visible").toBool();
        });
        const int frames_before = w.frames;
        run_until([&] { return w.frames > frames_before; });
        report("8,000 rows", meter.longest_ms(),
               ", on screen " + std::to_string(w.loaded_after.elapsed()) + " ms after the model took the manifest");
    }

    {
        // A refresh of 4,000 rows, the new ones first, while 20 operations run (three downloads
        // held half-way, the others in line).
        auto catalogue = [&](int first) {
            Json manifest = {{"plugins", Json::array()}};
            for (int i = first; i < first + 4000; ++i) {
                Json p = plugin("Row " + std::to_string(i), "1.0", server.url("/none.zip"));
                p["category"] = "Category " + std::to_string(i % 40);
                manifest["plugins"].push_back(p);
            }
            for (int i = 0; i < 20; ++i)
                manifest["plugins"].push_back(plugin("Busy" + std::to_string(i), "1.0", server.url("/Busy" + std::to_string(i) + ".zip"), "4 MB"));
            return manifest;
        };
        for (int i = 0; i < 20; ++i)
            make_archive(server.www() / ("Busy" + std::to_string(i) + ".zip"), "Busy" + std::to_string(i) + ".vst3", 4, mib);
        server.hold = true;
        Window w(server, catalogue(0), qml, meter);
        run_until([&] { return w.loaded; });
        for (int i = 0; i < 20; ++i)
            w.bridge->handleAction(w.row("Busy" + std::to_string(i)));
        w.loaded = false;
        std::ofstream(server.www() / "manifest.json") << catalogue(-2000).dump();
        meter.reset();
        w.model->reload();
        run_until([&] { return w.loaded; });
        const int frames_before = w.frames;
        run_until([&] { return w.frames > frames_before; });
        const qint64 longest = meter.longest_ms();
        const bool attached = w.status(w.row("Busy19")) == "downloading";
        server.hold = false;
        run_until([&] { return w.model->rows_with_status("installed").size() == 20; });
        report("refresh of 4,000 rows during 20 operations", longest, attached ? "" : "  (an operation lost its row)");
    }

    {
        // Pause and continue while the install of a large bundle is under way.
        make_archive(server.www() / "Big.zip", "Big.vst3", 64, 4 * mib);
        Json manifest = {{"plugins", Json::array({plugin("Big", "1.0", server.url("/Big.zip"), "256 MB")})}};
        Window w(server, manifest, qml, meter);
        run_until([&] { return w.loaded; });
        std::atomic<bool> installing{false};
        kestrio::VSTManager::set_install_gate([&](const std::string &) { installing = true; });
        const int i = w.row("Big");
        w.bridge->handleAction(i);
        run_until([&] { return installing.load(); });
        meter.reset();
        w.bridge->handleAction(i); // pause
        w.bridge->handleAction(i); // continue
        run_until([&] { return w.status(i) == "installed"; });
        kestrio::VSTManager::set_install_gate({});
        report("pause and continue during an install (256 MiB)", meter.longest_ms());
    }

    {
        // Update all of 20 items, each installed in an older version.
        Json manifest = {{"plugins", Json::array()}};
        for (int i = 0; i < 20; ++i) {
            const std::string name = "Item" + std::to_string(i);
            make_archive(server.www() / (name + ".zip"), name + ".vst3", 16, mib / 2);
            kestrio::VSTManager::install_plugin((server.www() / (name + ".zip")).string(), name);
            kestrio::AppConfig::set_plugin_version(name, "1.0");
            manifest["plugins"].push_back(plugin(name, "2.0", server.url("/" + name + ".zip"), "8 MB"));
        }
        Window w(server, manifest, qml, meter);
        // The page may come after the rows: both are waited for.
        QObject *page = nullptr;
        run_until([&] {
            page = page ? page : kestrio::platform::find_item(w.window->contentItem(), "cataloguePage");
            return w.loaded && page;
        });
        meter.reset();
        QMetaObject::invokeMethod(page, "updateAll");
        run_until([&] { return w.model->rows_with_status("installed").size() == 20; });
        report("update all of 20 items (8 MiB each)", meter.longest_ms());
    }

    {
        // Uninstall of a large pack of many files.
        const std::string label = "uninstall of a " + std::to_string(pack_mib) + " MiB pack of " + std::to_string(pack_files) + " files";
        const std::size_t each = static_cast<std::size_t>((pack_mib << 20) / pack_files);
        make_archive(server.www() / "Library.zip", "Library", pack_files, each);
        Json manifest = {{"plugins", Json::array({plugin("Sampler", "1.0", server.url("/none.zip"))})},
                         {"data", Json::array({{{"name", "Library"}, {"pluginname", "Sampler"}, {"version", "1.0"},
                                                {"size", std::to_string(pack_mib) + " MB"},
                                                {"install_path_mac", "~/Documents/Kestrio/Library"},
                                                {"install_path_win", "~/Documents/Kestrio/Library"},
                                                {"download_url_mac", server.url("/Library.zip")},
                                                {"download_url_win", server.url("/Library.zip")}}})}};
        Window w(server, manifest, qml, meter);
        run_until([&] { return w.loaded; });
        const int i = w.row("Library");
        meter.reset();
        w.bridge->handleAction(i);
        run_until([&] { return w.status(i) == "installed" || w.status(i) == "install"; });
        fs::remove(server.www() / "Library.zip");
        report("download and install of that pack", meter.longest_ms());
        meter.reset();
        w.bridge->handleAction(i);
        run_until([&] { return w.status(i) == "install"; });
        report(label.c_str(), meter.longest_ms());
    }
    ::unsetenv("KESTRIO_MANIFEST_URL");
    return 0;
}
