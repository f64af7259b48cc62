// Path 6: stb_image decodes through a read-only stream over the file, drawn at the
// picture's physical size.
#include "BitmapLimits.h"
#include "FileDescriptor.h"
#include "JpegSegments.h"
#include "PlatformPaths.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

// The stream loader's own decoder, compiled here once, for JPEG only: the bench reads
// nothing else, and every other format would only widen what a hostile file can reach.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_JPEG
#define STBI_NO_FAILURE_STRINGS
#include <stb/stb_image.h>

namespace bench {

namespace {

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
        const ssize_t n = ::pread(stream->fd, data + done, static_cast<size_t>(wanted - done), stream->position + done);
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
    while (const std::optional<JpegSegment> segment = NextJpegSegment(in, SegmentScan::SkipJunk)) {
        qint64 left = segment->payload;
        if (left < 0) return false;
        if (segment->marker != 0xC4) {
            in.skip(left);
            continue;
        }
        while (left > 0) {
            if (left < 17) return false;
            const int slot = in.get();
            int symbols = 0;
            for (int i = 0; i < 16; ++i) symbols += std::max(0, in.get());
            if (slot < 0) return true;
            if ((slot >> 4) > 1 || (slot & 15) > 3 || symbols > 256 || symbols > left - 17) return false;
            in.skip(symbols);
            left -= 17 + symbols;
        }
    }
    return true;
}

struct StbFree {
    void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// The head of a file in memory, read byte by byte.
struct MemoryBytes {
    const unsigned char* bytes;
    qsizetype size;
    qsizetype at = 0;
    int get() { return at < size ? bytes[at++] : -1; }
    void skip(qint64 count) { at = static_cast<qsizetype>(std::min<qint64>(at + count, size)); }
    qsizetype remaining() const { return size - at; }
};

// JFIF density: units, then horizontal and vertical density, after "JFIF\0" and the version.
struct Density {
    int units = 0; // 1: dots per inch, 2: dots per centimetre
    int x = 0, y = 0;
};

Density jfifDensity(const QByteArray& data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    if (data.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return {};
    MemoryBytes in{bytes, data.size(), 2};
    // Segments before the frame: each one's length is checked against what was read.
    while (const std::optional<JpegSegment> segment = NextJpegSegment(in, SegmentScan::StopAtJunk)) {
        const int marker = segment->marker;
        if (segment->payload < 0 ||
            (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xDA)
            break;
        const unsigned char* payload = bytes + in.at;
        if (marker == 0xE0 && segment->payload >= 14 && segment->payload <= in.remaining() &&
            std::memcmp(payload, "JFIF\0", 5) == 0)
            return {payload[7], (payload[8] << 8) | payload[9], (payload[10] << 8) | payload[11]};
        in.skip(segment->payload);
    }
    return {};
}

// One side in 0.01 mm from pixels and a density.
int himetric(int pixels, int units, int density) {
    if (density <= 0 || (units != 1 && units != 2)) return mulDiv(pixels, 2540, 96);
    return mulDiv(pixels, units == 1 ? 2540 : 1000, density);
}

// The DHT check, then the picture's size, then the decode into 8-bit RGB; none when any
// of them fails.
std::unique_ptr<stbi_uc, StbFree> decodeThroughStream(FileStream& stream, QSize& size) {
    if (!huffmanTablesFit(stream)) return nullptr;
    stream.position = 0;
    stream.failed = false;
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_callbacks(&kStreamCallbacks, &stream, &width, &height, &components) ||
        !platform::BitmapSizeAllowed(width, height))
        return nullptr;
    stream.position = 0;
    stream.failed = false;
    std::unique_ptr<stbi_uc, StbFree> pixels(
        stbi_load_from_callbacks(&kStreamCallbacks, &stream, &width, &height, &components, 3));
    size = QSize(width, height);
    return pixels;
}

// The pixels that the picture's physical size covers on this screen.
QSize screenSize(int fd, QSize pixels) {
    QByteArray head(4096, Qt::Uninitialized);
    const ssize_t headBytes = ::pread(fd, head.data(), static_cast<size_t>(head.size()), 0);
    head.truncate(std::max<ssize_t>(headBytes, 0));
    const QSize physical = PhysicalSizeHiMetric(head, pixels);
    const int ppi = ScreenPixelsPerInch();
    return {mulDiv(physical.width(), ppi, 2540), mulDiv(physical.height(), ppi, 2540)};
}

// Dst becomes a black 24-bit bitmap of Size with the picture drawn over all of it.
bool drawAtSize(const QImage& picture, QSize size, QImage& Dst) {
    Dst = QImage(size, QImage::Format_BGR888);
    if (Dst.isNull()) return false;
    Dst.fill(Qt::black);
    if (size == picture.size()) {
        for (int y = 0; y < picture.height(); ++y) {
            const uchar* in = picture.constScanLine(y);
            uchar* out = Dst.scanLine(y);
            for (int x = 0; x < picture.width(); ++x) {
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
    canvas.drawImage(QRect(QPoint(0, 0), size), picture);
    return canvas.end();
}

} // namespace

bool LoadPicWithActiveX(const QString& FileName, QImage& Dst) {
    const QByteArray name = QFile::encodeName(FileName);
    struct stat attributes {};
    if (::stat(name.constData(), &attributes) != 0) return false;
    FileStream stream;
    stream.size = static_cast<uint32_t>(attributes.st_size); // the low 32 bits, as the loader takes them
    const platform::Fd file(::open(name.constData(), O_RDONLY | O_CLOEXEC)); // shared with everyone: no lock
    if (file.get() < 0) return false;
    stream.fd = file.get();

    QSize size;
    const std::unique_ptr<stbi_uc, StbFree> pixels = decodeThroughStream(stream, size);
    if (!pixels) return false;
    const QSize onScreen = screenSize(file.get(), size);
    if (!platform::BitmapSizeAllowed(onScreen.width(), onScreen.height())) return false;
    const QImage picture(pixels.get(), size.width(), size.height(), qsizetype{size.width()} * 3, QImage::Format_RGB888);
    return drawAtSize(picture, onScreen, Dst);
}

int ScreenPixelsPerInch() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            return std::max(1, qRound(screen->logicalDotsPerInchX()));
    return 96;
}

QSize PhysicalSizeHiMetric(const QByteArray& Data, QSize Pixels) {
    const Density density = jfifDensity(Data);
    return {himetric(Pixels.width(), density.units, density.x), himetric(Pixels.height(), density.units, density.y)};
}

} // namespace bench
