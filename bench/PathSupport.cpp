/*
 * Helpers shared by the platform paths: an open failure becomes a thrown std::runtime_error
 * carrying the file name and reason, a decoded pixbuf's rows are wrapped as a QImage without a
 * copy, and a file's header size is checked against the bench's pixel limit before gdk-pixbuf
 * decodes it.
 */
#include "PathSupport.h"
#include "BitmapLimits.h"

#include <stdexcept>

namespace bench {

void CannotOpen(const QString& fileName, const QString& reason) {
    throw std::runtime_error(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, reason).toStdString());
}

QImage PixbufPixels(const GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return {};
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (channels != (alpha ? 4 : 3)) return {};
    // The rowstride becomes bytesPerLine, so padded rows are read correctly. The image borrows the
    // pixbuf's memory and must not outlive it.
    return QImage(gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                  gdk_pixbuf_get_rowstride(pixbuf), alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
}

bool TooLargeForPixbuf(const QByteArray& fileName) {
    int width = 0, height = 0;
    // The product is taken in 64 bits, so 50000 × 50000 cannot overflow. An unreadable header
    // gives false.
    return gdk_pixbuf_get_file_info(fileName.constData(), &width, &height) != nullptr &&
           qint64{width} * height > platform::kMaxBitmapPixels;
}

} // namespace bench
