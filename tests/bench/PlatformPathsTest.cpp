// Paths 4, 5, 6 and 8 on their own: pictures as libjpeg-turbo decodes them, and the
// failures and errors each one reports for files it cannot use.
#include "PlatformPaths.h"
#include "AppTestSupport.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QFile>

#include <functional>
#include <stdexcept>

using apptest::fixture;
using apptest::toPicture;

namespace {

struct Path {
    const char* name;
    std::function<bool(const QString&, QImage&)> run;
};

std::vector<Path> platformPaths(bench::GdiPlusDrawing& drawing) {
    return {
        {"4 stock", bench::LoadImageFromStream},
        {"5 gdk-pixbuf + cairo", [&](const QString& f, QImage& b) { return drawing.Draw(f, b); }},
        {"6 stream", bench::LoadPicWithActiveX},
        {"8 incremental loader",
         [](const QString& f, QImage& b) {
             auto picture = bench::LoadFrom(f);
             if (picture) b = *picture;
             return picture.has_value();
         }},
    };
}

} // namespace

TEST(PlatformPaths, DecodeAsLibjpegTurboWithinTolerance) {
    bench::GdiPlusDrawing drawing;
    for (const char* name :
         {"420.jpg", "422.jpg", "gray.jpg", "progressive.jpg", "odd_101x75.jpg", "photo_1000x800.jpg"}) {
        const auto reference = testsupport::referenceDecode(testsupport::fixturePath(name));
        for (const Path& path : platformPaths(drawing)) {
            SCOPED_TRACE(std::string(name) + ", path " + path.name);
            QImage bitmap(0, 0, QImage::Format_BGR888);
            ASSERT_TRUE(path.run(fixture(name), bitmap));
            const auto picture = toPicture(bitmap.convertToFormat(QImage::Format_RGB888));
            ASSERT_EQ(QSize(picture.width, picture.height), QSize(reference.width, reference.height));
            // Paths 4, 5 and 8 decode with libjpeg-turbo underneath, exactly. Path 6 has its
            // own IDCT and chroma up-sampling: a few levels off, more at 4:2:2 edges.
            if (path.name[0] == '6')
                EXPECT_GT(testsupport::psnr(picture, reference), 45.0);
            else
                EXPECT_EQ(testsupport::maxDifference(picture, reference), 0);
        }
        drawing.Release();
    }
}

TEST(PlatformPaths, FilesThatAreNoPictureAreFailuresNotErrors) {
    bench::GdiPlusDrawing drawing;
    for (std::string_view name : {fixtures::kNotAJpeg, std::string_view("cmyk.jpg")}) {
        for (const Path& path : platformPaths(drawing)) {
            SCOPED_TRACE(std::string(name) + ", path " + path.name);
            QImage bitmap(0, 0, QImage::Format_BGR888);
            bool ok = true;
            EXPECT_NO_THROW(ok = path.run(fixture(name), bitmap));
            if (name == fixtures::kNotAJpeg) {
                EXPECT_FALSE(ok);
            }
        }
    }
    // Cut inside the scan: each service says what it says, none crashes or raises.
    for (const Path& path : platformPaths(drawing)) {
        QImage bitmap;
        EXPECT_NO_THROW(path.run(fixture(fixtures::kTruncated), bitmap)) << path.name;
    }
}

TEST(PlatformPaths, UnopenableFilesRaiseOnlyWherePathsRaise) {
    testsupport::TempDir dir;
    const QString missing = QString::fromStdString((dir.path() / "missing.jpg").string());
    const QString folder = QString::fromStdString(dir.path().string()); // exists, cannot be read as a file
    QImage bitmap;
    EXPECT_THROW(bench::LoadImageFromStream(missing, bitmap), std::runtime_error);
    EXPECT_THROW(bench::LoadImageFromStream(folder, bitmap), std::runtime_error);
    bench::GdiPlusDrawing drawing;
    EXPECT_FALSE(drawing.Draw(missing, bitmap));
    EXPECT_TRUE(bitmap.isNull());
    EXPECT_FALSE(bench::LoadPicWithActiveX(missing, bitmap));
    EXPECT_FALSE(bench::LoadPicWithActiveX(folder, bitmap));
    EXPECT_FALSE(bench::LoadFrom(missing));
    EXPECT_THROW(bench::LoadFrom(folder), std::runtime_error);

    // An enhanced metafile has no renderer here, whatever the file holds.
    const auto emf = dir.path() / "picture.Emf";
    testsupport::writeFile(emf, testsupport::readFile(testsupport::fixturePath("420.jpg")));
    EXPECT_FALSE(bench::LoadFrom(QString::fromStdString(emf.string())));
}

TEST(PlatformPaths, HuffmanCountsBeyond256SymbolsAreRefusedBeforeDecoding) {
    // The first code-count table claims 16 x 32 symbols: a decoder that trusts the counts
    // writes past its table.
    auto data = testsupport::readFile(testsupport::fixturePath("420.jpg"));
    const size_t dht = testsupport::findMarker(data, 0xC4, 2);
    ASSERT_LT(dht + 21, data.size());
    for (size_t i = dht + 5; i < dht + 21; ++i) data[i] = 32;
    testsupport::TempDir dir;
    const auto file = dir.path() / "overfull-huffman.jpg";
    testsupport::writeFile(file, data);
    QImage bitmap;
    EXPECT_FALSE(bench::LoadPicWithActiveX(QString::fromStdString(file.string()), bitmap));
    // The decoder skips fill bytes before the start of the picture, and so must the check.
    data.insert(data.begin(), 0xFF);
    testsupport::writeFile(file, data);
    EXPECT_FALSE(bench::LoadPicWithActiveX(QString::fromStdString(file.string()), bitmap));
}

TEST(PlatformPaths, GdiPlusDrawsIntoABitmapOfAnotherSize) {
    // The bitmap is sized before the drawing surface is made over it, so a size change
    // does not leave the surface on released pixels.
    bench::GdiPlusDrawing drawing;
    QImage bitmap(7, 5, QImage::Format_BGR888);
    ASSERT_TRUE(drawing.Draw(fixture("420.jpg"), bitmap));
    EXPECT_EQ(bitmap.size(), QSize(128, 96));
    ASSERT_TRUE(drawing.Draw(fixture("odd_17x17.jpg"), bitmap));
    EXPECT_EQ(bitmap.size(), QSize(17, 17));
    drawing.Release();
    EXPECT_EQ(testsupport::maxDifference(toPicture(bitmap),
                                         testsupport::referenceDecode(testsupport::fixturePath("odd_17x17.jpg"))),
              0);
}

TEST(PlatformPaths, StreamLoaderSizesByPhysicalSize) {
    // 420.jpg has no density (aspect ratio only): 96 dots per inch.
    auto data = testsupport::readFile(testsupport::fixturePath("420.jpg"));
    const QByteArray plain(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    EXPECT_EQ(bench::PhysicalSizeHiMetric(plain, {128, 96}), QSize(3387, 2540));

    // The same file at 72 dots per inch.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&data[6]), 5), std::string("JFIF\0", 5));
    data[13] = 1; // dots per inch
    data[14] = 0;
    data[15] = 72;
    data[16] = 0;
    data[17] = 72;
    const QByteArray dpi72(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    EXPECT_EQ(bench::PhysicalSizeHiMetric(dpi72, {128, 96}), QSize(4516, 3387));
    EXPECT_EQ(bench::PhysicalSizeHiMetric(QByteArray("\xFF\xD8\xFF\xE0\x00\x02", 6), {10, 10}), QSize(265, 265));
    EXPECT_EQ(bench::PhysicalSizeHiMetric(QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), {10, 10}), QSize(265, 265))
        << "a segment longer than the data is not read";

    testsupport::TempDir dir;
    const auto file = dir.path() / "72dpi.jpg";
    testsupport::writeFile(file, data);
    QImage bitmap;
    ASSERT_TRUE(bench::LoadPicWithActiveX(QString::fromStdString(file.string()), bitmap));
    const int ppi = bench::ScreenPixelsPerInch();
    EXPECT_EQ(bitmap.size(), QSize((4516 * ppi + 1270) / 2540, (3387 * ppi + 1270) / 2540));
    EXPECT_EQ(bitmap.format(), QImage::Format_BGR888);
}
