#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app_bridge.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/stall_meter.h"
#include "platform/threads.h"

using kestrio::platform::log_line;
namespace fs = std::filesystem;

namespace {

// KESTRIO_STALL_METER=<ms>: a measuring run for the benchmarks. It logs the time to the first
// frame and, after <ms> milliseconds, the longest time the GUI thread's event loop was held, then
// quits.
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
    }
    QTimer::singleShot(span_ms, meter, [meter, span_ms]() {
        log_line("[stall] 最长卡顿: " + std::to_string(meter->longest_ms()) + " ms (测量 " + std::to_string(span_ms)
                 + " ms)");
        QCoreApplication::exit(0);
    });
}

int run(const fs::path &exe_dir, const QElapsedTimer &since_start)
{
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
    const int status = QGuiApplication::exec();
    // The window goes before the bridge it refers to.
    engine.reset();
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer since_start;
    since_start.start();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName("Kestrio Studio");
    QGuiApplication::setOrganizationName("Kestrio");

    const fs::path exe_dir = QCoreApplication::applicationDirPath().toStdString();
    const fs::path icon = exe_dir / "resource" / "img" / "app.png";
    if (fs::exists(icon))
        QGuiApplication::setWindowIcon(QIcon(QString::fromStdString(icon.string())));
    else
        log_line("提示：未找到图标文件 resource/img/app.png");

    const int status = run(exe_dir, since_start);

    // A manifest fetch or download may still be running; it must neither hold the process open nor
    // meet global state being torn down under it.
    if (kestrio::platform::running_background_threads() > 0) {
        std::fflush(stdout);
        std::quick_exit(status);
    }
    return status;
}
