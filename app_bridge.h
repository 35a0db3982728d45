#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QQmlEngine;

namespace kestrio {

class AppConfig;
class ManifestService;
class PluginListModel;
class VideoListModel;

inline constexpr const char *LOCAL_VERSION = "1.1.0";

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

public:
    // Delay between construction and the manifest service's refresh.
    static constexpr int MANIFEST_FETCH_DELAY_MS = 3000;

    explicit AppBridge(QQmlEngine *engine);
    ~AppBridge() override;

    QString currentVersion() const;
    QString latestVersion() const { return _latest_version; }
    bool newerVersionAvailable() const;
    QObject *pluginList() const;
    PluginListModel *plugin_list_model() const { return _plugin_list.get(); }
    QObject *videoList() const;
    VideoListModel *video_list_model() const { return _video_list.get(); }

signals:
    void latestVersionChanged();

public slots:
    void openUrl(const QString &url);
    QString getAnnouncementData();
    void handleAction(int index);
    void play_video(const QString &video_url);
    // Shows the folder of the log files, for someone who started the program from the desktop.
    void openLogFolder();

private:
    // Refreshes what depends on the service's manifest record; not a slot, so the QML never sees it.
    void _on_manifest_updated();

    QQmlEngine *_engine;
    QString _latest_version;
    AppConfig &_config;
    ManifestService &_manifest_service;
    std::unique_ptr<PluginListModel> _plugin_list;
    std::unique_ptr<VideoListModel> _video_list;
};

} // namespace kestrio
