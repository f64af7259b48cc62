// Decoding a JPEG file straight into a bitmap's pixels through the vendor JPEG library
// (bound by IJL.h): a parameter read sizes the bitmap, an image read fills it.
#pragma once

#include <QByteArray>
#include <QRect>

#include <optional>

class QImage;

namespace JPEG_IO {

enum TIJLScale { ijlFullSize = 0, ijlHalf = 1, ijlQuarter = 2, ijlEighth = 3 };

// True when the picture of filename (8-bit file name) was decoded into bitmap.
//
// The bitmap's pixel format chooses the output: Format_Grayscale8 or Format_Indexed8 take
// one grey byte per pixel, Format_BGR888 and Format_RGB888 three; an empty bitmap counts
// as the bench's 24-bit one, as an empty QImage keeps no format. Any other format is
// refused unless set_pixel_format is given, which makes the bitmap 8-bit grey for grey
// files and Format_BGR888 for colour ones. Smoothing interpolates the colour samples
// instead of repeating them. SubRect, in full-size picture coordinates, is cut to the
// picture and only that part is decoded; a scale divides the size, rounding up.
bool LoadBmpFromJpegFile(QImage* bitmap, const QByteArray& filename, bool set_pixel_format,
                         TIJLScale scale = ijlFullSize, bool Smoothing = false,
                         const std::optional<QRect>& SubRect = std::nullopt);

} // namespace JPEG_IO
