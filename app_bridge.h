#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;

namespace kestrio {

class AppConfig;
class ManifestService;

inline constexpr const char *LOCAL_VERSION = "1.1.0";

// The one object through which the QML reaches the program.
class AppBridge : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)

public:
    // Delay between construction and the manifest service's refresh.
    static constexpr int MANIFEST_FETCH_DELAY_MS = 3000;

    explicit AppBridge(QQmlEngine *engine);

    QString currentVersion() const;

public slots:
    void openUrl(const QString &url);
    QString getAnnouncementData();

    // Refreshes what depends on the service's manifest record.
    void _on_manifest_updated();

private:
    QQmlEngine *_engine;
    AppConfig &_config;
    ManifestService &_manifest_service;
};

} // namespace kestrio
