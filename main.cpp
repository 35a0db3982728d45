#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app_bridge.h"
#include "cli/command_line.h"
#include "platform/quick_accessible.h"
#include "platform/files.h"
#include "module/window/pluginlist.h"
#include "module/host/vst_manager_load_check.h"
#include "module/videos/videolist.h"
#include "platform/log.h"
#include "platform/png_image.h"
#include "platform/quick_items.h"
#include "platform/stall_meter.h"
#include "platform/threads.h"

using kestrio::platform::log_line;
namespace fs = std::filesystem;

namespace {

// KESTRIO_STALL_METER=<ms>: a measuring run for the benchmarks. It logs the time to the first
// frame, the time until the catalogue's rows are drawn and, after <ms> milliseconds, the longest
// time the GUI thread's event loop was held, then quits.
void watch_stalls(QQmlApplicationEngine &engine, const QElapsedTimer &since_start)
{
    bool ok = false;
    const int span_ms = qEnvironmentVariableIntValue("KESTRIO_STALL_METER", &ok);
    if (!ok || span_ms <= 0)
        return;
    auto *meter = new kestrio::platform::StallMeter(&engine);
    if (auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0))) {
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(window, &QQuickWindow::frameSwapped, meter, [once, since_start]() {
            QObject::disconnect(*once);
            log_line("[stall] 首帧用时: " + std::to_string(since_start.elapsed()) + " ms");
        });
        // The first frame that shows the catalogue's first row: what a user waits for.
        kestrio::platform::when_first_row_drawn(window, "catalogueList", [since_start]() {
            log_line("[stall] 目录绘出用时: " + std::to_string(since_start.elapsed()) + " ms");
        });
    }
    QTimer::singleShot(span_ms, meter, [meter, span_ms]() {
        log_line("[stall] 最长卡顿: " + std::to_string(meter->longest_ms()) + " ms (测量 " + std::to_string(span_ms)
                 + " ms)");
        QCoreApplication::exit(0);
    });
}

// --screenshots DIR: renders each page of the window (offscreen where there is no display) into
// DIR once the catalogue and the tutorials have loaded, says where, and quits. For the demo on a
// machine without a display.
void take_screenshots(QQmlApplicationEngine &engine, kestrio::AppBridge &bridge, const fs::path &dir)
{
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window)
        return;
    // The header sits beside the content, under the window's root item.
    QQuickItem *root = window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem();
    QObject *tabs = kestrio::platform::find_item(root, "pageTabs");
    auto *videos = bridge.video_list_model();
    auto loaded = std::make_shared<bool>(false);
    QObject::connect(bridge.plugin_list_model(), &kestrio::PluginListModel::pluginsLoaded, window, [loaded] { *loaded = true; });
    auto *poll = new QTimer(window);
    auto step = std::make_shared<int>(-1);
    QObject::connect(poll, &QTimer::timeout, window, [=]() {
        if (*step < 0) {
            if (!*loaded || videos->is_loading())
                return;
            *step = 0;
        }
        // Each page is shown, given a few ticks to draw (and its images to arrive), then grabbed.
        const int page = *step / 20;
        const int tick = *step % 20;
        ++*step;
        if (page > 2) {
            poll->stop();
            kestrio::platform::log_line("[demo] 截图已保存到: " + kestrio::platform::path_text(dir));
            std::printf("Screenshots of the window: %s\n", dir.string().c_str());
            std::fflush(stdout);
            QCoreApplication::exit(0);
            return;
        }
        if (tick == 0 && tabs)
            tabs->setProperty("currentIndex", page);
        if (tick == 19) {
            static const char *names[] = {"catalogue", "tutorials", "announcement"};
            std::error_code ec;
            fs::create_directories(dir, ec);
            window->grabWindow().save(QString::fromStdString((dir / (std::string("window-") + names[page] + ".png")).string()));
        }
    });
    poll->start(100);
}

int run(const fs::path &exe_dir, const QElapsedTimer &since_start, const fs::path &screenshot_dir)
{
    kestrio::platform::install_quick_accessibility();
    auto engine = std::make_unique<QQmlApplicationEngine>();
    kestrio::AppBridge bridge(engine.get());
    engine->rootContext()->setContextProperty("appBridge", &bridge);

    const fs::path qml = exe_dir / "qml" / "main.qml";
    if (!fs::exists(qml)) {
        log_line("错误：找不到 " + kestrio::platform::path_text(qml));
        return -1;
    }
    engine->load(QUrl::fromLocalFile(QString::fromStdString(qml.string())));
    if (engine->rootObjects().isEmpty())
        return -1;

    log_line("Kestrio Studio 启动成功！");
    log_line(std::string("  当前版本: v") + kestrio::LOCAL_VERSION);
    watch_stalls(*engine, since_start);
    if (!screenshot_dir.empty())
        take_screenshots(*engine, bridge, screenshot_dir);
    const int status = QGuiApplication::exec();
    // The window goes before the bridge it refers to.
    engine.reset();
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    // The load check's child: loads one plug-in binary, says what is in it, and ends. Nothing else
    // of the program starts.
    if (const auto probe = kestrio::load_check::probe_argument(argc, argv))
        return kestrio::load_check::probe_main(*probe);

    QElapsedTimer since_start;
    since_start.start();

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    fs::path screenshot_dir;
    if (const qsizetype at = arguments.indexOf("--screenshots"); at > 0 && at + 1 < arguments.size()) {
        screenshot_dir = fs::absolute(arguments[at + 1].toStdString());
        arguments.remove(at, 2);
    }
    if (kestrio::cli::wants_command_line(arguments))
        return kestrio::cli::run_program(argc, argv);

    QGuiApplication app(argc, argv);
    // Downloads, hashing and installs must not take the processors the window needs to answer.
    kestrio::platform::keep_background_below_the_window();
    QGuiApplication::setApplicationName("Kestrio Studio");
    QGuiApplication::setOrganizationName("Kestrio");

    const fs::path exe_dir = QCoreApplication::applicationDirPath().toStdString();
    const fs::path icon = exe_dir / "resource" / "img" / "app.png";
    if (fs::exists(icon)) {
        // The window's icon is drawn small: the 64 px copy, read as PNG, so no image-format
        // plug-in is loaded to identify it and no 256 px image is decoded at start.
        const fs::path small = exe_dir / "resource" / "img" / "app-64.png";
        const QImage image = kestrio::platform::read_png(QString::fromStdString((fs::exists(small) ? small : icon).string()));
        if (!image.isNull())
            QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
    } else {
        log_line("提示：未找到图标文件 resource/img/app.png");
    }

    kestrio::platform::set_log_file(kestrio::platform::config_dir() / "logs" / "kestrio-studio.log");
    const int status = run(exe_dir, since_start, screenshot_dir);

    // A manifest fetch or download may still be running; it must neither hold the process open nor
    // meet global state being torn down under it.
    if (kestrio::platform::running_background_threads() > 0) {
        std::fflush(stdout);
        std::quick_exit(status);
    }
    return status;
}
