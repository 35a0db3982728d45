/*
 * Connects the QML window to the plug-in list, the video list, the saved settings and the manifest
 * service. The constructor builds the models, restores language and theme, applies a cached
 * manifest at once and asks for a fresh one 3 seconds later. The plug-in list starts loading only
 * after the window's first frame, so the bridge has to be constructed before the engine loads the
 * QML, or it misses the window's creation. User actions return as an index into the unfiltered
 * list, and the row's status picks the model operation.
 */
#include "app_bridge.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <utility>

#include "module/engine/app_config.h"
#include "module/engine/app_config_settings.h"
#include "module/window/pluginlist_filter.h"
#include "module/catalogue/manifest_service.h"
#include "module/window/pluginlist.h"
#include "module/videos/videolist.h"
#include "module/videos/videoplayer.h"
#include "module/engine/vst_manager_staging.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/open_url.h"
#include "platform/png_image.h"
#include "platform/quick_items.h"
#include "platform/text.h"

namespace kestrio {

using platform::log_line;

AppBridge::AppBridge(QQmlEngine *engine)
    : QObject(nullptr),
      _engine(engine),
      _config(AppConfig::instance()),
      _manifest_service(ManifestService::get_instance()),
      _plugin_list(std::make_unique<PluginListModel>(nullptr, effective_manifest_url(), true, false)),
      _video_list(std::make_unique<VideoListModel>()),
      _catalogue(std::make_unique<PluginListFilter>())
{
    // The engine must not take ownership of the models handed out through properties.
    QQmlEngine::setObjectOwnership(_plugin_list.get(), QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(_video_list.get(), QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(_catalogue.get(), QQmlEngine::CppOwnership);
    // The filter reads its rows from the plug-in list. It is declared after the list in the class,
    // so it is destroyed first and does not outlive its source.
    _catalogue->setSourceModel(_plugin_list.get());
    // The engine owns the provider once it is added. The check keeps a second bridge on the same
    // engine from replacing it, and a null engine is accepted.
    if (_engine && !_engine->imageProvider("png"))
        _engine->addImageProvider("png", new platform::PngImageProvider);

    std::vector<std::string> ui_languages;
    for (const QString &l : QLocale::system().uiLanguages())
        ui_languages.push_back(l.toStdString());
    const WindowSettings settings = load_window_settings(window_settings_file());
    _language = QString::fromStdString(effective_language(settings, ui_languages));
    // An empty stored language means that none was chosen. Remembering this apart from `_language`
    // lets a later theme change save the settings without fixing the system's language as the
    // user's choice.
    _language_chosen = !settings.language.empty();
    _theme = QString::fromStdString(settings.theme);
    _read_system_palette();
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);

    // With `this` as context, the handler runs on the bridge's thread and is disconnected when the
    // bridge is destroyed.
    connect(_manifest_service.manifestUpdated(), &SignalEmitter::manifestUpdated, this,
            [this]() { _on_manifest_updated(); });

    const auto &cached = _manifest_service.get_cached();
    // An empty JSON object counts as no cache, so it does not trigger an update.
    if (cached && !(cached->is_object() && cached->empty())) {
        log_line("[bridge] 初始有缓存，加载缓存数据");
        _on_manifest_updated();
    }

    _start_catalogue_after_first_frame();

    // Precise: a coarse timer may fire up to 5 % early.
    QTimer::singleShot(MANIFEST_FETCH_DELAY_MS, Qt::PreciseTimer, this,
                       [this]() { _manifest_service.fetch(); });
}

void AppBridge::_start_catalogue_after_first_frame()
{
    // The catalogue's load (its thread, the network and archive libraries, the disk checks) waits
    // for the window's first frame, so it does not slow the start; the page shows that it is
    // loading meanwhile. A window is created while the engine loads, before any frame: its first
    // frame starts the load, or a short wait for a window that is never drawn (started minimised).
    // Without a window the load starts as soon as the event loop runs.
    // Queued: what else the first frame triggers (the start-up measurement's line) comes first. The
    // load's thread starts before the page is built, so the two go on side by side.
    auto start = [this]() {
        // Both the first frame and the undrawn-window timer can run `start`, so this call can be
        // made twice; the exchange below lets `windowShownChanged` out only once.
        QTimer::singleShot(0, _plugin_list.get(), &PluginListModel::start_loading);
        QTimer::singleShot(0, this, [this]() {
            if (std::exchange(_window_shown, true))
                return;
            emit windowShownChanged();
        });
    };
    // A plain QQmlEngine or a null one fails this cast; the load then starts from the zero timer
    // at the end, and `catalogueShown` stays false.
    if (auto *app_engine = qobject_cast<QQmlApplicationEngine *>(_engine)) {
        connect(app_engine, &QQmlApplicationEngine::objectCreated, this, [this, start](QObject *object) {
            // The engine reports a failed load with a null object, which ends up null here too.
            // Only the first window counts; later ones are ignored.
            auto *window = qobject_cast<QQuickWindow *>(object);
            if (!window || _window_seen)
                return;
            _window_seen = true;
            // `frameSwapped` fires for each frame, hence the single-shot connection. It can come
            // from the render thread; the context object brings `start` back to the bridge's
            // thread.
            connect(window, &QQuickWindow::frameSwapped, this, start, Qt::SingleShotConnection);
            platform::when_first_row_drawn(window, QStringLiteral("catalogueList"), [this]() {
                QMetaObject::invokeMethod(this, [this]() {
                    if (!std::exchange(_catalogue_shown, true))
                        emit catalogueShownChanged();
                }, Qt::QueuedConnection);
            });
            QTimer::singleShot(UNDRAWN_WINDOW_WAIT_MS, this, start);
        });
    }
    QTimer::singleShot(0, this, [this, start]() {
        if (!_window_seen)
            start();
    });
}

AppBridge::~AppBridge()
{
    // The application object may already be gone when the bridge is destroyed.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

QObject *AppBridge::catalogue() const { return _catalogue.get(); }

void AppBridge::setLanguage(const QString &language)
{
    if (language != "zh" && language != "en")
        return;
    _language_chosen = true;
    if (language == _language)
        return;
    _language = language;
    _save_settings();
    emit languageChanged();
}

// Unknown and unchanged values stop before the file is written and the signal sent, so a binding
// that writes the same theme back causes no loop.
void AppBridge::setTheme(const QString &theme)
{
    if ((theme != "system" && theme != "light" && theme != "dark") || theme == _theme)
        return;
    _theme = theme;
    _save_settings();
    emit themeChanged();
}

// Writes a fresh record, not an edited copy of the stored one: a setting that is not filled in
// here is saved with its default value.
void AppBridge::_save_settings() const
{
    WindowSettings settings;
    // Until the user picks a language, each start follows the system's.
    settings.language = _language_chosen ? _language.toStdString() : std::string();
    settings.theme = _theme.toStdString();
    save_window_settings(window_settings_file(), settings);
}

void AppBridge::_read_system_palette()
{
    // A palette exists only in a GUI application; under a plain QCoreApplication `systemDark`
    // keeps its value.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    const QPalette palette = QGuiApplication::palette();
    // A dark system palette draws light text on a dark window.
    const bool dark = palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
    // For example, a window colour of lightness 32 with text of 255 is dark; equal values count as
    // light. The signal goes out only when the answer changes.
    if (dark != _system_dark) {
        _system_dark = dark;
        emit systemDarkChanged();
    }
}

bool AppBridge::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        _read_system_palette();
    // The palette event is observed, not consumed: the base class's result lets it travel on.
    return QObject::eventFilter(watched, event);
}

QObject *AppBridge::pluginList() const { return _plugin_list.get(); }

QObject *AppBridge::videoList() const { return _video_list.get(); }

void AppBridge::play_video(const QString &video_url)
{
    // The namespace is spelled out because the bare name would find this method itself.
    log_line(kestrio::play_video(video_url.toStdString()) ? "[bridge] 视频播放成功" : "[bridge] 视频播放失败");
}

void AppBridge::openLogFolder()
{
    const auto folder = platform::config_dir() / "logs";
    const auto opened = platform::open_folder(folder);
    if (opened.ok)
        log_line("[bridge] 已打开日志文件夹: " + platform::path_text(folder));
    else
        log_line("[bridge] 打开日志文件夹失败: " + opened.error);
}

QString AppBridge::currentVersion() const { return QString::fromLatin1(LOCAL_VERSION); }

void AppBridge::openUrl(const QString &url)
{
    const std::string text = url.toStdString();
    const auto opened = platform::open_in_browser(text);
    if (opened.ok)
        log_line("[bridge] 已打开链接: " + text);
    else
        log_line("[bridge] 打开链接失败: " + opened.error);
}

QString AppBridge::getAnnouncementData()
{
    const std::string text = platform::dump_one_line(_manifest_service.get_app_info());
    // Cut by code points, not bytes, so the log line does not end inside a multi-byte character.
    log_line("[bridge] getAnnouncementData 返回: " + platform::first_code_points(text, 100) + "...");
    return QString::fromStdString(text);
}

// Takes an index into `pluginList`, not into the filtered catalogue; with a search active the two
// differ.
void AppBridge::handleAction(int index)
{
    const auto &rows = _plugin_list->get_items();
    // The negative check comes first, as the cast to an unsigned type below would turn -1 into a
    // huge index.
    if (index < 0 || index >= static_cast<int>(rows.size())) {
        log_line("[bridge] 无效索引 " + std::to_string(index));
        return;
    }
    // A reference into the model, so each branch reads what it needs from the row before it calls
    // an operation that may change it.
    const CatalogueItem &row = *rows[static_cast<std::size_t>(index)];
    const std::string type = row.isData ? "data" : "插件";
    log_line("[bridge] 处理" + type + "操作 - 名称=" + row.name + ", 状态=" + row.status);
    if (row.status == "install" || row.status == "update")
        _plugin_list->start_download(index);
    else if (row.status == "downloading")
        _plugin_list->pause_download(index);
    else if (row.status == "launch")
        log_line("[bridge] 启动 " + type + " " + row.name);
    else if (row.status == "installed")
        _plugin_list->uninstall(index);
    else if (row.status == "removing")
        log_line("[bridge] " + row.name + " 正在卸载，请稍候");
    else
        log_line("[bridge] 未知状态 " + row.status);
}

bool AppBridge::newerVersionAvailable() const
{
    return !_latest_version.isEmpty()
           && AppConfig::compare_versions(_latest_version.toStdString(), LOCAL_VERSION) > 0;
}

void AppBridge::_on_manifest_updated()
{
    // The announcement's version, for the badge on its page's tab (no line of its own).
    const auto info = _manifest_service.get_app_info();
    const auto v = info.find("version");
    // A missing or non-string version becomes an empty string, which also clears a version
    // announced earlier and so turns `newerVersionAvailable` off.
    const QString latest = v != info.end() && v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString();
    if (latest != _latest_version) {
        _latest_version = latest;
        emit latestVersionChanged();
    }

    const auto bvids = _manifest_service.get_videos();
    // An update without videos leaves the list as it was instead of emptying it.
    if (bvids.empty()) {
        log_line("[bridge] manifest 更新，但无视频数据");
        return;
    }
    log_line("[bridge] manifest 更新，加载 " + std::to_string(bvids.size()) + " 个视频 BVID");
    QStringList list;
    for (const auto &b : bvids)
        list << QString::fromStdString(b);
    _video_list->setBvids(list);
}

} // namespace kestrio
