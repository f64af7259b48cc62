#include "LoadJpegDec.h"

#include "JpegDecode.h"

#include <QFile>
#include <QImage>
#include <QString>

bool LoadJpegDec(const QString& FileName, QImage& Dst) {
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray data = file.readAll();
    if (data.size() > static_cast<qsizetype>(UINT32_MAX)) return false;
    PJpegDecode raw = nullptr;
    if (JpegDecode(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<uint32_t>(data.size()), raw) !=
        JPEG_SUCCESS)
        return false;
    JpegDecodePtr img(raw);
    // The decoder's fourth byte is luma; Format_RGB32 wants 0xFF there. Set in place, so the
    // picture is shown from the decoder's own buffer with no second bitmap and copy.
    const size_t stride = size_t{4} * img->scanlength;
    for (int y = 0; y < img->height; ++y) {
        uint8_t* row = img->pRGB + stride * y;
        for (int x = 0; x < img->width; ++x) row[4 * x + 3] = 0xFF;
    }
    QImage out(
        img->pRGB, img->width, img->height, static_cast<qsizetype>(stride), QImage::Format_RGB32,
        [](void* p) { JpegFree(static_cast<TJpegDecode*>(p)); }, img.get());
    if (out.isNull()) return false;
    img.release(); // the image now owns the record and frees it with its last copy
    Dst = std::move(out);
    return true;
}
