#include "PlatformPaths.h"
#include "BitmapLimits.h"
#include "FileDescriptor.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QScreen>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// The stream loader's own decoder, compiled here once, for JPEG only: the bench reads
// nothing else, and every other format would only widen what a hostile file can reach.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_JPEG
#define STBI_NO_FAILURE_STRINGS
#include <stb/stb_image.h>

namespace bench {

namespace {

[[noreturn]] void cannotOpen(const QString& fileName, const QString& reason) {
    throw std::runtime_error(
        QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, reason).toStdString());
}

// A view of a decoded pixbuf's pixels (no copy): 8-bit RGB or RGBA rows.
QImage pixbufPixels(const GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return {};
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (channels != (alpha ? 4 : 3)) return {};
    return QImage(gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                  gdk_pixbuf_get_rowstride(pixbuf), alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
}

// The decoders of gdk-pixbuf allocate the whole picture before they decode it: its size is
// read from the file's header first, so that a small file claiming a huge picture is
// refused before any of that happens.
bool tooLargeForPixbuf(const QByteArray& fileName) {
    int width = 0, height = 0;
    return gdk_pixbuf_get_file_info(fileName.constData(), &width, &height) != nullptr &&
           qint64{width} * height > platform::kMaxBitmapPixels;
}

// MulDiv: a × b / c rounded to the nearest, in 64 bits.
int mulDiv(int a, int b, int c) {
    const qint64 product = qint64{a} * b;
    const qint64 half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// A read-only stream over an open file, limited to the size that its attributes gave.
struct FileStream {
    int fd = -1;
    qint64 size = 0;
    qint64 position = 0;
    bool failed = false;
};

int streamRead(void* user, char* data, int count) {
    auto* stream = static_cast<FileStream*>(user);
    const qint64 wanted = std::min<qint64>(count, stream->size - stream->position);
    qint64 done = 0;
    while (done < wanted) {
        const ssize_t n =
            ::pread(stream->fd, data + done, static_cast<size_t>(wanted - done), stream->position + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stream->failed = n < 0;
            break;
        }
        done += n;
    }
    stream->position += done;
    if (done < wanted) stream->size = stream->position; // the file shrank: what is left is the end
    return static_cast<int>(done);
}

void streamSkip(void* user, int count) {
    auto* stream = static_cast<FileStream*>(user);
    stream->position = std::clamp<qint64>(stream->position + count, 0, stream->size);
}

int streamEof(void* user) {
    const auto* stream = static_cast<FileStream*>(user);
    return stream->position >= stream->size || stream->failed;
}

constexpr stbi_io_callbacks kStreamCallbacks{streamRead, streamSkip, streamEof};

// Reads a stream byte by byte through a small buffer; -1 at its end.
class StreamBytes {
  public:
    explicit StreamBytes(FileStream& stream) : stream_(stream) {}
    int get() {
        if (at_ == length_) {
            at_ = 0;
            length_ = std::max(0, streamRead(&stream_, buffer_, sizeof buffer_));
            if (length_ == 0) return -1;
        }
        return static_cast<unsigned char>(buffer_[at_++]);
    }
    void skip(qint64 count) {
        const qint64 buffered = std::min<qint64>(count, length_ - at_);
        at_ += static_cast<int>(buffered);
        stream_.position = std::min(stream_.position + (count - buffered), stream_.size);
    }

  private:
    FileStream& stream_;
    char buffer_[4096];
    int length_ = 0, at_ = 0;
};

// The stb_image in Debian 12 builds a Huffman table from the file's code counts without
// checking that they add up to at most 256 symbols, and writes past the table when they
// do not. Every DHT segment of a JPEG stream is checked here first (table class and slot,
// counts, length); anything else is left to the decoder, which handles it.
bool huffmanTablesFit(FileStream& stream) {
    // Walked from the first byte, as the decoder also skips fill bytes before the start
    // of the picture.
    StreamBytes in(stream);
    for (;;) {
        int byte = in.get();
        if (byte < 0) return true;
        if (byte != 0xFF) continue; // entropy-coded data or junk between segments
        do
            byte = in.get();
        while (byte == 0xFF);
        if (byte < 0 || byte == 0xD9) return true;
        if (byte == 0x00 || byte == 0x01 || byte == 0xD8 || (byte >= 0xD0 && byte <= 0xD7))
            continue; // stuffed byte or a marker without a length
        const int high = in.get(), low = in.get();
        if (low < 0) return true;
        qint64 left = ((high << 8) | low) - 2;
        if (left < 0) return false;
        if (byte != 0xC4) {
            in.skip(left);
            continue;
        }
        while (left > 0) {
            if (left < 17) return false;
            const int slot = in.get();
            int symbols = 0;
            for (int i = 0; i < 16; ++i)
                symbols += std::max(0, in.get());
            if (slot < 0) return true;
            if ((slot >> 4) > 1 || (slot & 15) > 3 || symbols > 256 || symbols > left - 17) return false;
            in.skip(symbols);
            left -= 17 + symbols;
        }
    }
}

struct StbFree {
    void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// JFIF density: units, then horizontal and vertical density, after "JFIF\0" and the version.
struct Density {
    int units = 0; // 1: dots per inch, 2: dots per centimetre
    int x = 0, y = 0;
};

Density jfifDensity(const QByteArray& data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype size = data.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return {};
    qsizetype at = 2;
    // Segments before the frame: each one's length is checked against what was read.
    while (at + 4 <= size && bytes[at] == 0xFF) {
        const int marker = bytes[at + 1];
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        const int length = (bytes[at + 2] << 8) | bytes[at + 3];
        if (length < 2 ||
            (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
            marker == 0xDA)
            break;
        const unsigned char* segment = bytes + at + 4;
        if (marker == 0xE0 && length >= 16 && at + 2 + length <= size &&
            std::memcmp(segment, "JFIF\0", 5) == 0)
            return {segment[7], (segment[8] << 8) | segment[9], (segment[10] << 8) | segment[11]};
        at += 2 + length;
    }
    return {};
}

// One side in 0.01 mm from pixels and a density.
int himetric(int pixels, int units, int density) {
    if (density <= 0 || (units != 1 && units != 2)) return mulDiv(pixels, 2540, 96);
    return mulDiv(pixels, units == 1 ? 2540 : 1000, density);
}

} // namespace

bool LoadImageFromStream(const QString& FileName, QImage& Bitmap) {
    QFile stream(FileName);
    if (!stream.open(QIODevice::ReadOnly)) cannotOpen(FileName, stream.errorString());
    stream.seek(0);
    QImageReader reader(&stream);
    reader.setDecideFormatFromContent(true);
    const QImage picture = reader.read();
    if (picture.isNull()) return false;
    const QImage::Format format = Bitmap.isNull() ? QImage::Format_BGR888 : Bitmap.format();
    Bitmap = QImage(picture.size(), format);
    if (Bitmap.isNull()) return false;
    if (picture.hasAlphaChannel()) Bitmap.fill(Qt::black);
    QPainter canvas(&Bitmap);
    if (!canvas.isActive()) return false;
    canvas.drawImage(0, 0, picture);
    return canvas.end();
}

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
    if (!tooLargeForPixbuf(name)) o.image.reset(gdk_pixbuf_new_from_file(name.constData(), &error));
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
    o.sourcePixels = pixbufPixels(o.image.get()).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (o.sourcePixels.isNull()) return false;
    o.source = cairo_image_surface_create_for_data(o.sourcePixels.bits(), CAIRO_FORMAT_ARGB32, width, height,
                                                   static_cast<int>(o.sourcePixels.bytesPerLine()));
    cairo_set_source_surface(o.graphics, o.source, 0, 0);
    cairo_paint(o.graphics);
    cairo_surface_flush(o.target);
    return cairo_status(o.graphics) == CAIRO_STATUS_SUCCESS;
}

bool LoadPicWithActiveX(const QString& FileName, QImage& Dst) {
    const QByteArray name = QFile::encodeName(FileName);
    struct stat attributes {};
    if (::stat(name.constData(), &attributes) != 0) return false;
    FileStream stream;
    stream.size = static_cast<uint32_t>(attributes.st_size); // the low 32 bits, as the loader takes them
    const platform::Fd file(::open(name.constData(), O_RDONLY | O_CLOEXEC)); // shared with everyone: no lock
    if (file.get() < 0) return false;
    stream.fd = file.get();

    if (!huffmanTablesFit(stream)) return false;
    stream.position = 0;
    stream.failed = false;
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_callbacks(&kStreamCallbacks, &stream, &width, &height, &components) ||
        !platform::BitmapSizeAllowed(width, height))
        return false;
    stream.position = 0;
    stream.failed = false;
    const std::unique_ptr<stbi_uc, StbFree> pixels(
        stbi_load_from_callbacks(&kStreamCallbacks, &stream, &width, &height, &components, 3));
    if (!pixels) return false;

    // The picture's physical size, then the pixels that it covers on this screen.
    QByteArray head(4096, Qt::Uninitialized);
    const ssize_t headBytes = ::pread(file.get(), head.data(), static_cast<size_t>(head.size()), 0);
    head.truncate(std::max<ssize_t>(headBytes, 0));
    const QSize physical = PhysicalSizeHiMetric(head, QSize(width, height));
    const int ppi = ScreenPixelsPerInch();
    const int pixelWidth = mulDiv(physical.width(), ppi, 2540),
              pixelHeight = mulDiv(physical.height(), ppi, 2540);
    if (!platform::BitmapSizeAllowed(pixelWidth, pixelHeight)) return false;

    Dst = QImage(pixelWidth, pixelHeight, QImage::Format_BGR888);
    if (Dst.isNull()) return false;
    Dst.fill(Qt::black);
    const QImage picture(pixels.get(), width, height, qsizetype{width} * 3, QImage::Format_RGB888);
    if (pixelWidth == width && pixelHeight == height) {
        for (int y = 0; y < height; ++y) {
            const uchar* in = picture.constScanLine(y);
            uchar* out = Dst.scanLine(y);
            for (int x = 0; x < width; ++x) {
                out[3 * x + 0] = in[3 * x + 2];
                out[3 * x + 1] = in[3 * x + 1];
                out[3 * x + 2] = in[3 * x + 0];
            }
        }
        return true;
    }
    QPainter canvas(&Dst);
    if (!canvas.isActive()) return false;
    canvas.setRenderHint(QPainter::SmoothPixmapTransform);
    canvas.drawImage(QRect(0, 0, pixelWidth, pixelHeight), picture);
    return canvas.end();
}

std::optional<QImage> LoadFrom(const QString& FileName) {
    const QFileInfo info(FileName);
    if (!info.exists()) return std::nullopt;
    if (FileName.endsWith(QStringLiteral(".EMF"), Qt::CaseInsensitive))
        return std::nullopt; // enhanced metafiles have no renderer on this platform
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly)) cannotOpen(FileName, file.errorString());
    if (tooLargeForPixbuf(QFile::encodeName(FileName))) return std::nullopt;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) cannotOpen(FileName, file.errorString());

    const std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(gdk_pixbuf_loader_new());
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(data.constData()),
                                static_cast<gsize>(data.size()), nullptr);
    // Closed in any case, so the loader finishes before it goes.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf) return std::nullopt;
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    if (!platform::BitmapSizeAllowed(width, height)) return std::nullopt;
    const QImage picture = pixbufPixels(pixbuf);
    if (picture.isNull()) return std::nullopt;
    QImage bitmap(width, height, QImage::Format_RGB32);
    if (bitmap.isNull()) return std::nullopt;
    bitmap.fill(Qt::black);
    QPainter canvas(&bitmap);
    canvas.drawImage(0, 0, picture);
    canvas.end();
    return bitmap;
}

int ScreenPixelsPerInch() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            return std::max(1, qRound(screen->logicalDotsPerInchX()));
    return 96;
}

QSize PhysicalSizeHiMetric(const QByteArray& Data, QSize Pixels) {
    const Density density = jfifDensity(Data);
    return {himetric(Pixels.width(), density.units, density.x),
            himetric(Pixels.height(), density.units, density.y)};
}

} // namespace bench
