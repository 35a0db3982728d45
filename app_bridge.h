#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "module/catalogue/app_version.h"

class QQmlEngine;

namespace kestrio {

class AppConfig;
class ManifestService;
class PluginListFilter;
class PluginListModel;
class VideoListModel;

// The one object through which the QML reaches the program.
class AppBridge : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QObject *pluginList READ pluginList CONSTANT)
    Q_PROPERTY(QObject *videoList READ videoList CONSTANT)
    // The latest version the manifest announces, and whether it is newer than the running one.
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY latestVersionChanged)
    Q_PROPERTY(bool newerVersionAvailable READ newerVersionAvailable NOTIFY latestVersionChanged)
    // The catalogue page's rows after its search (`query`); each row's `sourceRow` is its index in
    // pluginList, which the actions take.
    Q_PROPERTY(QObject *catalogue READ catalogue CONSTANT)
    // The window's language ("zh" or "en") and theme ("system", "light", "dark"), remembered across
    // starts; the first start follows the system's language. `systemDark`: the system's palette is dark.
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY themeChanged)
    Q_PROPERTY(bool systemDark READ systemDark NOTIFY systemDarkChanged)
    // True from the window's first frame on, once the catalogue's load has started: what the window
    // does not need for that frame (the catalogue page) is built then, beside the load.
    Q_PROPERTY(bool windowShown READ windowShown NOTIFY windowShownChanged)
    // True once a frame that shows the catalogue's first row is on screen: what the page does not
    // need to show its rows (the scroll bar and the controls it needs) is built then.
    Q_PROPERTY(bool catalogueShown READ catalogueShown NOTIFY catalogueShownChanged)

public:
    // Delay between construction and the manifest service's refresh.
    static constexpr int MANIFEST_FETCH_DELAY_MS = 3000;
    // How long the catalogue's load waits for the first frame of a window that is not drawn.
    static constexpr int UNDRAWN_WINDOW_WAIT_MS = 1000;

    explicit AppBridge(QQmlEngine *engine);
    ~AppBridge() override;

    QString currentVersion() const;
    QString latestVersion() const { return _latest_version; }
    bool newerVersionAvailable() const;
    QObject *pluginList() const;
    PluginListModel *plugin_list_model() const { return _plugin_list.get(); }
    QObject *videoList() const;
    VideoListModel *video_list_model() const { return _video_list.get(); }
    QObject *catalogue() const;
    QString language() const { return _language; }
    void setLanguage(const QString &language);
    QString theme() const { return _theme; }
    void setTheme(const QString &theme);
    bool systemDark() const { return _system_dark; }
    bool windowShown() const { return _window_shown; }
    bool catalogueShown() const { return _catalogue_shown; }

signals:
    void latestVersionChanged();
    void languageChanged();
    void themeChanged();
    void systemDarkChanged();
    void windowShownChanged();
    void catalogueShownChanged();

public slots:
    void openUrl(const QString &url);
    QString getAnnouncementData();
    void handleAction(int index);
    void play_video(const QString &video_url);
    // Shows the folder of the log files, for someone who started the program from the desktop.
    void openLogFolder();

protected:
    // Follows the system's palette as it changes (a switch to dark mode while the window is open).
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _save_settings() const;
    void _start_catalogue_after_first_frame();
    void _read_system_palette();

    // Refreshes what depends on the service's manifest record; not a slot, so the QML never sees it.
    void _on_manifest_updated();

    QQmlEngine *_engine;
    QString _latest_version;
    AppConfig &_config;
    ManifestService &_manifest_service;
    std::unique_ptr<PluginListModel> _plugin_list;
    std::unique_ptr<VideoListModel> _video_list;
    std::unique_ptr<PluginListFilter> _catalogue;
    QString _language;
    QString _theme;
    bool _language_chosen = false;
    bool _system_dark = false;
    bool _window_seen = false;
    bool _window_shown = false;
    bool _catalogue_shown = false;
};

} // namespace kestrio
