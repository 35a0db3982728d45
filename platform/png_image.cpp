/*
 * Decodes PNG files with the format fixed and detection off, from a plain path or from a QML image
 * id holding a file URL.
 */
#include "platform/png_image.h"

#include <QImageReader>
#include <QUrl>

namespace kestrio::platform {

QImage read_png(const QString &file)
{
    QImageReader reader(file, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

QImage PngImageProvider::requestImage(const QString &id, QSize *size, const QSize &requested_size)
{
    const QUrl url(id);
    QImage image;
    // Only local PNG files: the ids come from the window's own QML.
    if (url.isLocalFile() && url.path().endsWith(".png", Qt::CaseInsensitive)) {
        QImageReader reader(url.toLocalFile(), "png");
        reader.setAutoDetectImageFormat(false);
        // Fits the picture inside the requested size: 200x100 asked for as 50x50 is read as 50x25.
        if (requested_size.isValid() && reader.size().isValid())
            reader.setScaledSize(reader.size().scaled(requested_size, Qt::KeepAspectRatio));
        image = reader.read();
    }
    // A refused id or a failed read reports 0x0 with a null image.
    if (size)
        *size = image.size();
    return image;
}

} // namespace kestrio::platform
