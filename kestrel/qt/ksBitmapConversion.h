// Between Qt's QImage and the codec's map iterators: which QImage format holds which cell
// size, and how an image's rows are described to the codec.
#pragma once

#include "ksMapIterator.h"

#include <QImage>

#include <cstdint>

namespace kestrel {

// Address of row Y (top-down) of ABitmap.
uint8_t* GetBitmapScanline(QImage& ABitmap, int32_t Y);
// Bytes per pixel of a format: grey and indexed 1, 16-bit 2, 24-bit 3, 32-bit 4, others 0.
int32_t QtPixelFormatToByteCount(QImage::Format AFormat);
// Bits per pixel of a format the codec can address (1, 8, 16, 24, 32), others 0.
int32_t QtPixelFormatToBitCount(QImage::Format AFormat);
// The format a map of ACount bytes per cell is made in: 1 Format_Grayscale8, 3
// Format_BGR888, 4 Format_RGB32 (the codec's cells are blue, green, red[, fourth] in
// memory). Other counts raise "Invalid pixelformat": Qt has no format for the codec's
// two-byte grey-and-alpha cells.
QImage::Format QtPixelFormatFromByteCount(int32_t ACount);

// Describes ABitmap's pixels in AIterator (map, size, strides). An empty bitmap sets only
// the width and height.
void GetBitmapIterator(QImage& ABitmap, TksMapIterator& AIterator);
// A new bitmap of the iterator's size in the format of its cell stride (null when Qt cannot
// allocate it).
QImage SetBitmapFromIterator(const TksMapIterator& AIterator);

} // namespace kestrel
