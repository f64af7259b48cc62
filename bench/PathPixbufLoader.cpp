// Path 8: gdk-pixbuf's incremental loader over the whole file.
#include "BitmapLimits.h"
#include "PathSupport.h"
#include "PlatformPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <memory>

namespace bench {

// Returns none for a missing file, a name ending in .EMF in any case, a picture that gdk-pixbuf
// cannot load, or a size beyond the bench's limits. When the file exists but cannot be opened or
// read, it throws through CannotOpen instead. On success the result is an opaque RGB32 bitmap.
std::optional<QImage> LoadFrom(const QString& FileName) {
    const QFileInfo info(FileName);
    if (!info.exists()) return std::nullopt;
    if (FileName.endsWith(QStringLiteral(".EMF"), Qt::CaseInsensitive))
        return std::nullopt; // enhanced metafiles have no renderer on this platform
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly)) CannotOpen(FileName, file.errorString());
    // This runs after the open, so an unopenable file still raises its error. A header that cannot
    // be read counts as not too large and leaves the refusal to the loader.
    if (TooLargeForPixbuf(QFile::encodeName(FileName))) return std::nullopt;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) CannotOpen(FileName, file.errorString());

    const std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(gdk_pixbuf_loader_new());
    const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(data.constData()),
                                                 static_cast<gsize>(data.size()), nullptr);
    // Closed in any case, so the loader finishes before it goes.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    // The loader owns this pixbuf, and the view made from it shares its memory. The drawing below
    // copies the pixels before the loader is released on return.
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf) return std::nullopt;
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    if (!platform::BitmapSizeAllowed(width, height)) return std::nullopt;
    const QImage picture = PixbufPixels(pixbuf);
    if (picture.isNull()) return std::nullopt;
    QImage bitmap(width, height, QImage::Format_RGB32);
    if (bitmap.isNull()) return std::nullopt;
    // Any transparent pixel is drawn over black, so what it shows stays fixed.
    bitmap.fill(Qt::black);
    QPainter canvas(&bitmap);
    canvas.drawImage(0, 0, picture);
    canvas.end();
    return bitmap;
}

} // namespace bench
