// Path 5: gdk-pixbuf opens the file, cairo draws it.
#include "BitmapLimits.h"
#include "PathSupport.h"
#include "PlatformPaths.h"

#include <QFile>

#include <cairo.h>

namespace bench {

struct GdiPlusDrawing::Objects {
    std::unique_ptr<GdkPixbuf, GObjectUnref> image;
    QImage sourcePixels;
    cairo_surface_t* source = nullptr;
    cairo_surface_t* target = nullptr;
    cairo_t* graphics = nullptr;

    ~Objects() {
        if (graphics) cairo_destroy(graphics);
        if (target) cairo_surface_destroy(target);
        if (source) cairo_surface_destroy(source);
    }
};

GdiPlusDrawing::GdiPlusDrawing() = default;
GdiPlusDrawing::~GdiPlusDrawing() = default;
void GdiPlusDrawing::Release() {
    objects_.reset();
}

bool GdiPlusDrawing::Draw(const QString& FileName, QImage& Bitmap) {
    Release();
    objects_ = std::make_unique<Objects>();
    Objects& o = *objects_;
    const QByteArray name = QFile::encodeName(FileName);
    GError* error = nullptr;
    if (!TooLargeForPixbuf(name)) o.image.reset(gdk_pixbuf_new_from_file(name.constData(), &error));
    if (error) g_error_free(error);

    // The bitmap is sized before the surface is made over its pixels, so the surface
    // never outlives the pixels it draws on. A failed image has the size 0 x 0.
    const int width = o.image ? gdk_pixbuf_get_width(o.image.get()) : 0;
    const int height = o.image ? gdk_pixbuf_get_height(o.image.get()) : 0;
    if (qint64{width} * height > platform::kMaxBitmapPixels) {
        Bitmap = QImage();
        return false;
    }
    Bitmap = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    if (Bitmap.isNull()) return false;
    Bitmap.fill(Qt::black);
    if (Bitmap.bytesPerLine() != cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)) return false;
    o.target = cairo_image_surface_create_for_data(Bitmap.bits(), CAIRO_FORMAT_ARGB32, width, height,
                                                   static_cast<int>(Bitmap.bytesPerLine()));
    o.graphics = cairo_create(o.target);

    // cairo takes premultiplied native-endian ARGB, which is this QImage format's layout.
    o.sourcePixels = PixbufPixels(o.image.get()).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (o.sourcePixels.isNull()) return false;
    o.source = cairo_image_surface_create_for_data(o.sourcePixels.bits(), CAIRO_FORMAT_ARGB32, width, height,
                                                   static_cast<int>(o.sourcePixels.bytesPerLine()));
    cairo_set_source_surface(o.graphics, o.source, 0, 0);
    cairo_paint(o.graphics);
    cairo_surface_flush(o.target);
    return cairo_status(o.graphics) == CAIRO_STATUS_SUCCESS;
}

} // namespace bench
