/*
 * Writes a bitmap as binary PGM (P5) or PPM (P6). An 8-bit grey image is written as it is, and any
 * other format is first converted to 24-bit RGB. A text header comes first, then each row without
 * its padding. Any open or write failure throws std::runtime_error naming the file.
 */
#include "PictureFiles.h"

#include <QFile>

#include <stdexcept>

namespace bench {

void SaveAsPnm(const QImage& picture, const QString& fileName) {
    const bool grey = picture.format() == QImage::Format_Grayscale8;
    const QImage pixels = grey ? picture : picture.convertToFormat(QImage::Format_RGB888);
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + fileName.toStdString() + ": " + file.errorString().toStdString());
    // For example, a 640 × 480 colour picture gives "P6\n640 480\n255\n".
    const QByteArray header =
        QStringLiteral("%1\n%2 %3\n255\n").arg(grey ? "P5" : "P6").arg(pixels.width()).arg(pixels.height()).toLatin1();
    bool ok = file.write(header) == header.size();
    // Only the pixel bytes are written, never the scanline padding: width 5 in RGB writes 15 bytes
    // though bytesPerLine is 16. The loop stops at the first short write.
    const qint64 rowBytes = qint64(pixels.width()) * (grey ? 1 : 3);
    for (int y = 0; ok && y < pixels.height(); ++y)
        ok = file.write(reinterpret_cast<const char*>(pixels.constScanLine(y)), rowBytes) == rowBytes;
    if (!ok)
        throw std::runtime_error("cannot write " + fileName.toStdString() + ": " + file.errorString().toStdString());
}

} // namespace bench
