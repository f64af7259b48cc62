#include "LoadJpegDec.h"

#include "JpegDecode.h"

#include <QFile>
#include <QImage>
#include <QString>

#include <cstring>

bool LoadJpegDec(const QString& FileName, QImage& Dst) {
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray data = file.readAll();
    if (data.size() > static_cast<qsizetype>(UINT32_MAX)) return false;
    PJpegDecode raw = nullptr;
    if (JpegDecode(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<uint32_t>(data.size()),
                   raw) != JPEG_SUCCESS)
        return false;
    const JpegDecodePtr img(raw);
    QImage out(img->width, img->height, QImage::Format_RGB32);
    if (out.isNull()) return false;
    // The decoder's fourth byte is luma; Format_RGB32 wants 0xFF there.
    const size_t stride = size_t{4} * img->scanlength;
    for (int y = 0; y < img->height; ++y) {
        const uint8_t* src = img->pRGB + stride * y;
        auto* dst = reinterpret_cast<uint32_t*>(out.scanLine(y));
        for (int x = 0; x < img->width; ++x) {
            uint32_t px;
            std::memcpy(&px, src + 4 * x, 4);
            dst[x] = px | 0xFF000000u;
        }
    }
    Dst = std::move(out);
    return true;
}
