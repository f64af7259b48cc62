/*
 * Decodes a JPEG file through the bound vendor library in two reads. A parameter read gives the
 * picture's size and channel count, the bitmap is rebuilt at the scaled region's size, and an
 * image read writes straight into its pixels. Small helpers pick the colour layout from the bitmap
 * format and the size and read mode from the scale, and CoreProperties ties ijlFree to a
 * successful ijlInit.
 */
#include "JPEG_IO.h"
#include "BitmapLimits.h"

#include "IJL.h"

#include <QImage>

#include <sys/stat.h>

namespace JPEG_IO {

namespace {

// Frees the library's record on every exit once ijlInit has succeeded.
class CoreProperties {
  public:
    CoreProperties() = default;
    ~CoreProperties() {
        if (initialised_) IJL::ijlFree(&props);
    }
    CoreProperties(const CoreProperties&) = delete;
    CoreProperties& operator=(const CoreProperties&) = delete;

    // Records success so that the destructor frees only a record the library has initialised.
    bool init() {
        initialised_ = IJL::ijlInit(&props) == IJL_OK;
        return initialised_;
    }

    JPEG_CORE_PROPERTIES props{};

  private:
    bool initialised_ = false;
};

struct Output {
    int channels = 0; // 0: the format is not one the library writes
    int color = IJL_OTHER;
};

// A null bitmap counts as Format_BGR888, the same default LoadBmpFromJpegFile uses; zero channels
// mark every other format.
Output outputFor(const QImage& bitmap) {
    switch (bitmap.isNull() ? QImage::Format_BGR888 : bitmap.format()) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Indexed8:
        return {1, IJL_G};
    case QImage::Format_BGR888:
        return {3, IJL_BGR};
    case QImage::Format_RGB888:
        return {3, IJL_RGB};
    default:
        return {};
    }
}

// Divides by the scale factor, rounding up so that a partial block still gives a pixel: 101 at
// ijlHalf is (101+1)/2 = 51, and at ijlEighth (101+7)/8 = 13.
int scaled(int n, TIJLScale scale) {
    switch (scale) {
    case ijlHalf:
        return (n + 1) / 2;
    case ijlQuarter:
        return (n + 3) / 4;
    case ijlEighth:
        return (n + 7) / 8;
    case ijlFullSize:
        break;
    }
    return n;
}

int readMode(TIJLScale scale) {
    switch (scale) {
    case ijlHalf:
        return IJL_JFILE_READONEHALF;
    case ijlQuarter:
        return IJL_JFILE_READONEQUARTER;
    case ijlEighth:
        return IJL_JFILE_READONEEIGHTH;
    case ijlFullSize:
        break;
    }
    return IJL_JFILE_READWHOLEIMAGE;
}

bool fileExists(const QByteArray& name) {
    struct stat info {};
    return ::stat(name.constData(), &info) == 0;
}

} // namespace

bool LoadBmpFromJpegFile(QImage* bitmap, const QByteArray& filename, bool set_pixel_format, TIJLScale scale,
                         bool Smoothing, const std::optional<QRect>& SubRect) {
    if (bitmap == nullptr || !IJL::ijlLoaded() || !IJL::ijlInit || !IJL::ijlRead || !IJL::ijlFree) return false;
    if (!fileExists(filename)) return false;
    const QImage::Format original = bitmap->isNull() ? QImage::Format_BGR888 : bitmap->format();
    Output output = outputFor(*bitmap);
    // An unsupported format is refused before the file is opened, unless set_pixel_format will
    // replace it.
    if (output.channels == 0 && !set_pixel_format) return false;

    CoreProperties jcprops;
    if (!jcprops.init()) return false;
    JPEG_CORE_PROPERTIES& props = jcprops.props;
    props.JPGFile = filename.constData();
    if (IJL::ijlRead(&props, IJL_JFILE_READPARAMS) != IJL_OK) return false;

    QRect region(0, 0, props.JPGWidth, props.JPGHeight);
    // Clipped to the picture, so the sizes below never exceed the file's; a region outside it
    // becomes empty and fails at the allocation check.
    if (SubRect) region = SubRect->intersected(region);
    const int width = scaled(region.width(), scale), height = scaled(region.height(), scale);
    if (props.JPGChannels != 1 && props.JPGChannels != 3) return false;
    // Checked on the scaled size before any allocation; qint64 keeps the product from overflowing
    // int.
    if (qint64{width} * height > platform::kMaxBitmapPixels) return false;

    // Emptied first, so that changing the format costs nothing.
    *bitmap = QImage();
    QImage::Format format = original;
    if (set_pixel_format) {
        output = props.JPGChannels == 1 ? Output{1, IJL_G} : Output{3, IJL_BGR};
        format = props.JPGChannels == 1 ? QImage::Format_Grayscale8 : QImage::Format_BGR888;
    }
    *bitmap = QImage(width, height, format);
    if (bitmap->isNull() || bitmap->bits() == nullptr)
        return false; // no pixels to decode into (an empty region, or no memory)

    const int rowBytes = width * output.channels;
    // Rows are padded to a multiple of four bytes, as QImage lays them out. Width 5 in BGR gives
    // 15 row bytes and 1 pad byte, so 16 per line; the check below refuses any other stride.
    const int padBytes = (rowBytes + 3) / 4 * 4 - rowBytes;
    if (bitmap->bytesPerLine() != rowBytes + padBytes) return false;
    props.DIBWidth = width;
    props.DIBHeight = -height; // QImage rows lie top-down in memory
    props.DIBChannels = output.channels;
    props.DIBColor = output.color;
    props.DIBPadBytes = padBytes;
    props.DIBBytes = bitmap->bits();
    if (Smoothing) props.jprops.upsampling_type = IJL_TRIANGLE_FILTER;
    // The region's right and bottom are one past its last pixel, in full-size picture coordinates.
    if (SubRect)
        props.jprops.roi = {region.left(), region.top(), region.left() + region.width(),
                            region.top() + region.height()};
    // Negative results are errors; zero and positive ones count as decoded.
    return IJL::ijlRead(&props, readMode(scale)) >= 0;
}

} // namespace JPEG_IO
