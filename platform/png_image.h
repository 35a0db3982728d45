#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace kestrio::platform {

// Reads a local PNG file as PNG. Qt's own readers, given a file without a format they already
// know by name, load every image-format plug-in to ask it; the icons the window draws at start
// need none of them.
QImage read_png(const QString &file);

// "image://png/<file URL>": a local PNG for a QML Image, read as above (the window's logo).
class PngImageProvider : public QQuickImageProvider
{
public:
    PngImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requested_size) override;
};

} // namespace kestrio::platform
