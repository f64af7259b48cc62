// A QImage as the bitmap of FiltApiLoadPic (header only).
//
//   QImage image(100, 100, QImage::Format_RGB888);
//   PiQImageBitmap target(image);
//   if (FiltApiLoadPic(name, target.bitmap())) ...   // image now holds the picture
//
// The image keeps its format. Formats that cairo draws into directly (ARGB32 premultiplied,
// RGB32, RGB16, Alpha8, RGB30) are drawn in place; any other is drawn through an ARGB32
// premultiplied copy that is converted back when the library is done with it. A null image
// becomes ARGB32 premultiplied.
#pragma once

#include "PicImport.h"

#include <QImage>

#include <memory>

class PiQImageBitmap {
  public:
    explicit PiQImageBitmap(QImage& image)
        : image_(image), format_(image.isNull() ? QImage::Format_ARGB32_Premultiplied : image.format()),
          width_(image.width()), height_(image.height()) {}

    const PiBitmap* bitmap() { return &bitmap_; }

  private:
    static cairo_format_t direct(QImage::Format format) {
        switch (format) {
        case QImage::Format_ARGB32_Premultiplied:
            return CAIRO_FORMAT_ARGB32;
        case QImage::Format_RGB32:
            return CAIRO_FORMAT_RGB24;
        case QImage::Format_RGB16:
            return CAIRO_FORMAT_RGB16_565;
        case QImage::Format_Alpha8:
            return CAIRO_FORMAT_A8;
        case QImage::Format_RGB30:
            return CAIRO_FORMAT_RGB30;
        default:
            return CAIRO_FORMAT_INVALID;
        }
    }

    bool resize(int width, int height) {
        if (width < 0 || height < 0) return false;
        width_ = width;
        height_ = height;
        if (width == 0 || height == 0) {
            image_ = QImage();
            return true;
        }
        // copy() keeps the format and the old content from the top-left corner; pixels
        // outside it are zero.
        QImage resized = image_.isNull() ? QImage() : image_.copy(0, 0, width, height);
        if (resized.isNull()) {
            resized = QImage(width, height, format_);
            if (resized.isNull()) return false;
            resized.fill(0);
        }
        image_ = resized;
        return true;
    }

    // Converts the drawing copy back into the image when cairo lets go of it.
    struct Staging {
        QImage* image;
        QImage::Format format;
        QImage argb;
    };
    static void stagingDone(void* data) {
        std::unique_ptr<Staging> staging(static_cast<Staging*>(data));
        *staging->image = staging->argb.convertToFormat(staging->format);
    }

    cairo_t* cairo() {
        if (image_.isNull()) return nullptr;
        static cairo_user_data_key_t key;
        cairo_surface_t* surface = nullptr;
        const cairo_format_t format = direct(format_);
        if (format != CAIRO_FORMAT_INVALID) {
            surface = cairo_image_surface_create_for_data(image_.bits(), format, image_.width(), image_.height(),
                                                          static_cast<int>(image_.bytesPerLine()));
        } else {
            auto staging = std::make_unique<Staging>(
                Staging{&image_, format_, image_.convertToFormat(QImage::Format_ARGB32_Premultiplied)});
            surface = cairo_image_surface_create_for_data(staging->argb.bits(), CAIRO_FORMAT_ARGB32,
                                                          staging->argb.width(), staging->argb.height(),
                                                          static_cast<int>(staging->argb.bytesPerLine()));
            if (cairo_surface_set_user_data(surface, &key, staging.get(), stagingDone) != CAIRO_STATUS_SUCCESS) {
                cairo_surface_destroy(surface); // before the copy it points into goes
                return nullptr;
            }
            staging.release();
        }
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return nullptr;
        }
        cairo_t* cr = cairo_create(surface);
        cairo_surface_destroy(surface); // the context holds the only reference now
        return cr;
    }

    static int setHeight(void* context, int32_t height) {
        auto* self = static_cast<PiQImageBitmap*>(context);
        return self->resize(self->width_, height);
    }
    static int setWidth(void* context, int32_t width) {
        auto* self = static_cast<PiQImageBitmap*>(context);
        return self->resize(width, self->height_);
    }
    static cairo_t* cairoOf(void* context) { return static_cast<PiQImageBitmap*>(context)->cairo(); }

    QImage& image_;
    QImage::Format format_;
    int width_;
    int height_;
    PiBitmap bitmap_{this, setHeight, setWidth, cairoOf};
};
