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

// Builds the table that RunLoadCommand walks in its fixed order, binding each decoder call to its
// caption, file stem and log texts. Path 5's run and afterLine both capture the same drawing
// object through this shared_ptr, so what run opens stays reachable for afterLine to release once
// the line is written. Each call to StandardPaths makes a new drawing object, so tables built by
// separate calls share nothing.
std::vector<DecoderPath> StandardPaths() {
    // The image and drawing surface of path 5 stay open until its line is written.
    auto drawing = std::make_shared<GdiPlusDrawing>();
    // Fields left out keep their defaults. Only path 2 sets trappedLine, so only its errors are
    // caught and logged by runPath, and an error from any other path leaves RunLoadCommand. Paths
    // 1 and 2 keep clearsPreview false, so the preview still shows the earlier picture while they
    // run. Path 8 sets runReturningBitmap instead of run, which makes runPath empty the preview
    // when nothing comes back. Only path 5 sets afterLine.
    return {
        {.number = 1,
         .caption = QStringLiteral("Intel JPEG"),
         .fileStem = QStringLiteral("intel-jpeg"),
         .successPrefix = QStringLiteral("1. Intel JPEG:  "),
         .failureLine = QStringLiteral("1. Intel Jpeg Failed"),
         .run =
             [](const QString& file, QImage& bitmap, const PathOptions& options) {
                 // The check boxes are read through options at the moment this path runs, so the
                 // window's current state applies to each command. Unlike the other paths, this
                 // one gets the file name as 8-bit bytes from QFile::encodeName rather than as a
                 // QString.
                 return JPEG_IO::LoadBmpFromJpegFile(&bitmap, QFile::encodeName(file), options.SetPixelFormat(),
                                                     JPEG_IO::ijlFullSize, options.Smoothing());
             }},
        {.number = 2,
         .caption = QStringLiteral("libJPEG-turbo"),
         .fileStem = QStringLiteral("libjpeg-turbo"),
         .successPrefix = QStringLiteral("2. libJPEG-turbo:  "),
         .failureLine = QStringLiteral("2. libJPEG-turbo Failed"),
         .trappedLine = QStringLiteral("2. libJPEG-turbo Failed (Unsupported Format?)"),
         .run = [](const QString& file, QImage& bitmap,
                   const PathOptions& options) { return libJPEG_IO::ReadJpeg(file, bitmap, options.HQMode()); }},
        {.number = 3,
         .caption = QStringLiteral("JpegDec"),
         .fileStem = QStringLiteral("jpegdec"),
         .clearsPreview = true,
         .successPrefix = QStringLiteral("3. JpegDec:  "),
         .failureLine = QStringLiteral("3. JpegDec Failed"),
         .run = [](const QString& file, QImage& bitmap, const PathOptions&) { return LoadJpegDec(file, bitmap); }},
        {.number = 4,
         .caption = QStringLiteral("Stock JPEG"),
         .fileStem = QStringLiteral("stock-jpeg"),
         .clearsPreview = true,
         .successPrefix = QStringLiteral("4. Jpeg Stock:  "),
         .failureLine = QStringLiteral("4. Stock Jpeg Failed (Unsupported Format?)"),
         .run = [](const QString& file, QImage& bitmap,
                   const PathOptions&) { return LoadImageFromStream(file, bitmap); }},
        {.number = 5,
         .caption = QStringLiteral("GDI+ JPEG"),
         .fileStem = QStringLiteral("gdiplus-jpeg"),
         .clearsPreview = true,
         .successPrefix = QStringLiteral("5. GDI+:  "),
         .failureLine = QStringLiteral("5. GDI+ Failed"),
         .run = [drawing](const QString& file, QImage& bitmap,
                          const PathOptions&) { return drawing->Draw(file, bitmap); },
         .afterLine = [drawing] { drawing->Release(); }},
        {.number = 6,
         .caption = QStringLiteral("OleLoad JPEG"),
         .fileStem = QStringLiteral("oleload-jpeg"),
         .clearsPreview = true,
         .successPrefix = QStringLiteral("6. OleLoadJpeg: "),
         .failureLine = QStringLiteral("6. OleLoad Failed"),
         .run = [](const QString& file, QImage& bitmap,
                   const PathOptions&) { return LoadPicWithActiveX(file, bitmap); }},
        {.number = 7,
         .caption = QStringLiteral("Kestrel"),
         .fileStem = QStringLiteral("kestrel"),
         .clearsPreview = true,
         .successPrefix = QStringLiteral("7. Kestrel: "),
         .failureLine = QStringLiteral("7. Kestrel Failed"),
         .run = [](const QString& file, QImage& bitmap,
                   const PathOptions&) { return kestrel::KestrelLoad(file, bitmap); }},
        {.number = 8,
         .caption = QStringLiteral("SynGdiPlus Load JPEG"),
         .fileStem = QStringLiteral("syngdiplus"),
         .clearsPreview = true,
         .successPrefix = QStringLiteral("8. SynGdiPlus: "),
         .failureLine = QStringLiteral("8. SynGdiPlus Failed"),
         .runReturningBitmap = LoadFrom},
    };
}

} // namespace bench
