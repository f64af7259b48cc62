// Path 4: the toolkit's own image reader.
#include "PathSupport.h"
#include "PlatformPaths.h"

#include <QFile>
#include <QImageReader>
#include <QPainter>

namespace bench {

// A null Bitmap becomes 24-bit BGR, and a non-null one keeps its format. Failing to open throws; a
// failed read or a failed paint returns false.
bool LoadImageFromStream(const QString& FileName, QImage& Bitmap) {
    QFile stream(FileName);
    if (!stream.open(QIODevice::ReadOnly)) CannotOpen(FileName, stream.errorString());
    stream.seek(0);
    QImageReader reader(&stream);
    reader.setDecideFormatFromContent(true);
    const QImage picture = reader.read();
    if (picture.isNull()) return false;
    const QImage::Format format = Bitmap.isNull() ? QImage::Format_BGR888 : Bitmap.format();
    Bitmap = QImage(picture.size(), format);
    if (Bitmap.isNull()) return false;
    // Only pictures with alpha need the black background, because opaque ones cover every pixel.
    if (picture.hasAlphaChannel()) Bitmap.fill(Qt::black);
    QPainter canvas(&Bitmap);
    if (!canvas.isActive()) return false;
    canvas.drawImage(0, 0, picture);
    return canvas.end();
}

} // namespace bench
