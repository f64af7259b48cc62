// The eight decoder paths in their fixed order, with their captions and log texts.
#include "BenchCore.h"

#include "JPEG_IO.h"
#include "LoadJpegDec.h"
#include "PlatformPaths.h"
#include "ksJpegGraphic.h"
#include "libJPEG_IO.h"

#include <QFile>

#include <memory>

namespace bench {

std::vector<PathSpec> StandardPaths() {
    std::vector<PathSpec> paths;
    paths.push_back({1,
                     QStringLiteral("Intel JPEG"),
                     QStringLiteral("intel-jpeg"),
                     false,
                     QStringLiteral("1. Intel JPEG:  "),
                     QStringLiteral("1. Intel Jpeg Failed"),
                     {},
                     [](const QString& file, QImage& bitmap, const PathOptions& options) {
                         return JPEG_IO::LoadBmpFromJpegFile(&bitmap, QFile::encodeName(file),
                                                             options.SetPixelFormat(), JPEG_IO::ijlFullSize,
                                                             options.Smoothing());
                     },
                     {}});
    paths.push_back({2,
                     QStringLiteral("libJPEG-turbo"),
                     QStringLiteral("libjpeg-turbo"),
                     false,
                     QStringLiteral("2. libJPEG-turbo:  "),
                     QStringLiteral("2. libJPEG-turbo Failed"),
                     QStringLiteral("2. libJPEG-turbo Failed (Unsupported Format?)"),
                     [](const QString& file, QImage& bitmap, const PathOptions& options) {
                         return libJPEG_IO::ReadJpeg(file, bitmap, options.HQMode());
                     },
                     {}});
    paths.push_back(
        {3,
         QStringLiteral("JpegDec"),
         QStringLiteral("jpegdec"),
         true,
         QStringLiteral("3. JpegDec:  "),
         QStringLiteral("3. JpegDec Failed"),
         {},
         [](const QString& file, QImage& bitmap, const PathOptions&) { return LoadJpegDec(file, bitmap); },
         {}});
    paths.push_back({4,
                     QStringLiteral("Stock JPEG"),
                     QStringLiteral("stock-jpeg"),
                     true,
                     QStringLiteral("4. Jpeg Stock:  "),
                     QStringLiteral("4. Stock Jpeg Failed (Unsupported Format?)"),
                     {},
                     [](const QString& file, QImage& bitmap, const PathOptions&) {
                         return LoadImageFromStream(file, bitmap);
                     },
                     {}});
    // The image and drawing surface of path 5 stay open until its line is written.
    auto drawing = std::make_shared<GdiPlusDrawing>();
    paths.push_back({5,
                     QStringLiteral("GDI+ JPEG"),
                     QStringLiteral("gdiplus-jpeg"),
                     true,
                     QStringLiteral("5. GDI+:  "),
                     QStringLiteral("5. GDI+ Failed"),
                     {},
                     [drawing](const QString& file, QImage& bitmap, const PathOptions&) {
                         return drawing->Draw(file, bitmap);
                     },
                     {},
                     [drawing] { drawing->Release(); }});
    paths.push_back({6,
                     QStringLiteral("OleLoad JPEG"),
                     QStringLiteral("oleload-jpeg"),
                     true,
                     QStringLiteral("6. OleLoadJpeg: "),
                     QStringLiteral("6. OleLoad Failed"),
                     {},
                     [](const QString& file, QImage& bitmap, const PathOptions&) {
                         return LoadPicWithActiveX(file, bitmap);
                     },
                     {}});
    paths.push_back({7,
                     QStringLiteral("Kestrel"),
                     QStringLiteral("kestrel"),
                     true,
                     QStringLiteral("7. Kestrel: "),
                     QStringLiteral("7. Kestrel Failed"),
                     {},
                     [](const QString& file, QImage& bitmap, const PathOptions&) {
                         return kestrel::KestrelLoad(file, bitmap);
                     },
                     {}});
    paths.push_back({8,
                     QStringLiteral("SynGdiPlus Load JPEG"),
                     QStringLiteral("syngdiplus"),
                     true,
                     QStringLiteral("8. SynGdiPlus: "),
                     QStringLiteral("8. SynGdiPlus Failed"),
                     {},
                     {},
                     LoadFrom});
    return paths;
}

} // namespace bench
