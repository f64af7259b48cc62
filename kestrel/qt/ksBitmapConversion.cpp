/*
 * Connects Qt images to the codec's map iterator. It gives byte and bit counts for Qt formats and
 * picks a Qt format for a byte count. It fills an iterator with a QImage's size, first row and
 * strides, and creates an empty QImage whose size and format come from an iterator.
 */
#include "ksBitmapConversion.h"

#include "ksClasses.h"

namespace kestrel {

uint8_t* GetBitmapScanline(QImage& ABitmap, int32_t Y) {
    return ABitmap.scanLine(Y);
}

// Formats not listed, the mono ones included, give 0, and that becomes the iterator's cell stride.
int32_t QtPixelFormatToByteCount(QImage::Format AFormat) {
    switch (AFormat) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Indexed8:
    case QImage::Format_Alpha8:
        return 1;
    case QImage::Format_RGB16:
    case QImage::Format_RGB555:
    case QImage::Format_RGB444:
    case QImage::Format_Grayscale16:
        return 2;
    case QImage::Format_BGR888:
    case QImage::Format_RGB888:
    case QImage::Format_RGB666:
    case QImage::Format_ARGB8565_Premultiplied:
    case QImage::Format_ARGB6666_Premultiplied:
    case QImage::Format_ARGB8555_Premultiplied:
        return 3;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return 4;
    default:
        return 0;
    }
}

int32_t QtPixelFormatToBitCount(QImage::Format AFormat) {
    // Mono formats are checked first because their byte count is 0; every other format gives bytes
    // times 8, so unlisted formats give 0.
    if (AFormat == QImage::Format_Mono || AFormat == QImage::Format_MonoLSB) return 1;
    return QtPixelFormatToByteCount(AFormat) * 8;
}

QImage::Format QtPixelFormatFromByteCount(int32_t ACount) {
    // Only 1, 3 and 4 map to a format; any other count, 2 included, raises "Invalid pixelformat".
    switch (ACount) {
    case 1:
        return QImage::Format_Grayscale8;
    case 3:
        return QImage::Format_BGR888;
    case 4:
        return QImage::Format_RGB32;
    default:
        throw Exception("Invalid pixelformat");
    }
}

void GetBitmapIterator(QImage& ABitmap, TksMapIterator& AIterator) {
    AIterator.SetWidth(ABitmap.width());
    AIterator.SetHeight(ABitmap.height());
    // An empty image sets only the width and height, and leaves the map, strides and bit count as
    // they were.
    if (ABitmap.width() == 0 || ABitmap.height() == 0) return;
    AIterator.SetMap(GetBitmapScanline(ABitmap, 0));
    // QImage rows are always top-down, padded to four bytes.
    AIterator.SetScanStride(ABitmap.height() < 2 ? 0 : static_cast<int32_t>(ABitmap.bytesPerLine()));
    AIterator.SetCellStride(QtPixelFormatToByteCount(ABitmap.format()));
    AIterator.SetBitCount(QtPixelFormatToBitCount(ABitmap.format()));
}

QImage SetBitmapFromIterator(const TksMapIterator& AIterator) {
    // The image only has the iterator's size and a format chosen from its cell stride; no pixels
    // are copied.
    return QImage(AIterator.Width(), AIterator.Height(), QtPixelFormatFromByteCount(AIterator.CellStride()));
}

} // namespace kestrel
