// The libjpeg-turbo binding: loading, reference counting, decoding and its errors.
#include "LibJpegFixture.h"
#include "TestSupport.h"
#include "libJPEG.h"
#include "libJPEG_IO.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

namespace {

QString fixture(std::string_view name) {
    return QString::fromStdString(testsupport::fixturePath(name));
}

// The bitmap's blue-green-red rows as an RGB picture, for comparison with references.
testsupport::Picture toPicture(const QImage& image) {
    // Three bytes per pixel. The pixels are filled row by row in red, green, blue order.
    testsupport::Picture p{image.width(), image.height(), 3, {}};
    for (int y = 0; y < image.height(); ++y) {
        // constScanLine takes each row's padding into account. Within a row, the BGR888 bytes are
        // reversed into RGB.
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x)
            p.pixels.insert(p.pixels.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
    return p;
}

} // namespace

TEST(LibJpegBinding, BindingIsCountedAndAllEntryPointsResolve) {
    ASSERT_TRUE(libJPEG::init_libJPEG(libJPEG::kDefaultLibrary));
    // A second init on an already loaded library only raises the count, so two matching quits are
    // needed below.
    ASSERT_TRUE(libJPEG::init_libJPEG(libJPEG::kDefaultLibrary));
    EXPECT_EQ(libJPEG::refCount(), 2);
    int resolved = 0;
// LIBJPEG_ENTRY_POINTS calls COUNT_SET once for each entry-point name, adding 1 for each pointer
// that was resolved.
#define COUNT_SET(name) resolved += libJPEG::name != nullptr;
    LIBJPEG_ENTRY_POINTS(COUNT_SET)
#undef COUNT_SET
    EXPECT_EQ(resolved, libJPEG::kEntryPointCount);
    // The count drops to 1, and the library and its pointers stay in place; only the last quit
    // unloads it and clears the pointers.
    libJPEG::quit_libJPEG();
    EXPECT_TRUE(libJPEG::isLoaded());
    EXPECT_NE(libJPEG::jpeg_read_header, nullptr);
    libJPEG::quit_libJPEG();
    EXPECT_FALSE(libJPEG::isLoaded());
    EXPECT_EQ(libJPEG::jpeg_read_header, nullptr);
}

TEST(LibJpegBinding, MissingLibraryMakesEveryReadFail) {
    libJPEG_IO::ModuleStart("libjpeg-that-is-not-installed.so.62");
    EXPECT_FALSE(libJPEG_IO::InitDone());
    QImage bitmap(0, 0, QImage::Format_BGR888);
    // Without a bound library, reading returns false instead of throwing, and leaves the bitmap at
    // 0 × 0.
    EXPECT_FALSE(libJPEG_IO::ReadJpeg(fixture("420.jpg"), bitmap, false));
    EXPECT_EQ(bitmap.size(), QSize(0, 0));
    libJPEG_IO::ModuleEnd();
}

// HQ selects the accurate IDCT, otherwise the fast one; both without fancy up-sampling.
// The binding must then give exactly what libjpeg gives with those settings.
TEST_F(LibJpegBound, DecodesExactlyAsTheLibraryWithEachIdct) {
    // The fixtures cover three chroma subsamplings, progressive coding, restart markers and odd
    // sizes down to 1 × 1.
    for (const char* name :
         {"420.jpg", "422.jpg", "444.jpg", "progressive.jpg", "restart_rows.jpg", "odd_101x75.jpg", "odd_1x1.jpg"}) {
        for (bool hq : {false, true}) {
            SCOPED_TRACE(std::string(name) + (hq ? " HQ" : " fast"));
            QImage bitmap(0, 0, QImage::Format_BGR888);
            ASSERT_TRUE(libJPEG_IO::ReadJpeg(fixture(name), bitmap, hq));
            EXPECT_EQ(bitmap.format(), QImage::Format_BGR888);
            testsupport::ReferenceOptions options;
            options.accurateIdct = hq;
            options.fancyUpsampling = false;
            // The reference uses the same IDCT and no fancy up-sampling, so any difference at all
            // shows that the binding decoded differently.
            const auto reference = testsupport::referenceDecode(testsupport::fixturePath(name), options);
            const auto decoded = toPicture(bitmap);
            ASSERT_EQ(decoded.width, reference.width);
            ASSERT_EQ(decoded.height, reference.height);
            EXPECT_EQ(testsupport::maxDifference(decoded, reference), 0);
            // A successful read leaves no message behind.
            EXPECT_TRUE(libJPEG_IO::LastError().empty());
        }
    }
}

TEST_F(LibJpegBound, GreyFileGivesEqualBlueGreenRedBytes) {
    QImage bitmap(0, 0, QImage::Format_BGR888);
    ASSERT_TRUE(libJPEG_IO::ReadJpeg(fixture("gray.jpg"), bitmap, true));
    ASSERT_EQ(bitmap.size(), QSize(96, 64));
    const auto grey = testsupport::referenceDecode(testsupport::fixturePath("gray.jpg"), {true, false, 1, true});
    for (int y = 0; y < bitmap.height(); ++y)
        for (int x = 0; x < bitmap.width(); ++x) {
            const uchar* p = bitmap.constScanLine(y) + 3 * x;
            ASSERT_EQ(p[0], p[1]);
            ASSERT_EQ(p[1], p[2]);
            // All three channels must equal the grey value of the single-channel reference, pixel
            // by pixel.
            ASSERT_EQ(p[0], grey.at(x, y, 0));
        }
}

TEST_F(LibJpegBound, BadInputRaisesWithTheLibraryMessage) {
    struct Case {
        const char* name;
        const char* lastErrorStart;
    } cases[] = {
        {fixtures::kNotAJpeg.data(), "ERROR ["},
        // The warning about premature end makes the next scan-line read fail.
        {fixtures::kTruncated.data(), "ERROR ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage bitmap(0, 0, QImage::Format_BGR888);
        // Both inputs raise EJpegError, and the library's formatted message is kept in LastError.
        EXPECT_THROW(libJPEG_IO::ReadJpeg(fixture(c.name), bitmap, false), libJPEG_IO::EJpegError);
        EXPECT_TRUE(QString::fromStdString(libJPEG_IO::LastError()).startsWith(c.lastErrorStart))
            << libJPEG_IO::LastError();
    }
    // An unopenable file raises without a library message.
    QImage bitmap;
    EXPECT_THROW(libJPEG_IO::ReadJpeg(fixture("no-such-file.jpg"), bitmap, false), libJPEG_IO::EJpegError);
    // The open fails before libjpeg runs, so no library message is recorded.
    EXPECT_TRUE(libJPEG_IO::LastError().empty());
}

TEST_F(LibJpegBound, ExtraBytesBeforeTheEndMarkerDoNotStopTheDecode) {
    auto data = testsupport::readFile(testsupport::fixturePath("420.jpg"));
    ASSERT_GE(data.size(), 2u);
    // Four stray bytes go just before the final two bytes, the end-of-image marker.
    data.insert(data.end() - 2, {0x12, 0x34, 0x56, 0x78});
    testsupport::TempDir dir;
    testsupport::writeFile(dir.path() / "extra.jpg", data);
    QImage bitmap;
    EXPECT_TRUE(libJPEG_IO::ReadJpeg(QString::fromStdString(dir.path() / "extra.jpg"), bitmap, false));
    EXPECT_EQ(bitmap.size(), QSize(128, 96));
}

TEST_F(LibJpegBound, HugeClaimedPictureIsRefusedBeforeAnyBitmap) {
    auto data = testsupport::readFile(testsupport::fixturePath("420.jpg"));
    size_t sof = 0;
    while (sof + 9 < data.size() && !(data[sof] == 0xFF && data[sof + 1] == 0xC0)) ++sof;
    ASSERT_LT(sof + 9, data.size());
    for (size_t i : {sof + 5, sof + 7}) { // height, then width: 65500 each
        data[i] = 0xFF;
        data[i + 1] = 0xDC;
    }
    testsupport::TempDir dir;
    testsupport::writeFile(dir.path() / "huge.jpg", data);
    QImage bitmap;
    EXPECT_THROW(libJPEG_IO::ReadJpeg(QString::fromStdString(dir.path() / "huge.jpg"), bitmap, false),
                 libJPEG_IO::EJpegError);
    EXPECT_NE(libJPEG_IO::LastError().find("65500 x 65500"), std::string::npos) << libJPEG_IO::LastError();
    // The bitmap stays null: the claimed size is refused before any pixel memory is allocated.
    EXPECT_TRUE(bitmap.isNull());
}

TEST_F(LibJpegBound, LastErrorHoldsOnlyTheLatestCallsMessages) {
    QImage bitmap;
    EXPECT_THROW(libJPEG_IO::ReadJpeg(fixture(fixtures::kNotAJpeg), bitmap, false), libJPEG_IO::EJpegError);
    EXPECT_FALSE(libJPEG_IO::LastError().empty());
    // A successful call clears the earlier call's message.
    EXPECT_TRUE(libJPEG_IO::ReadJpeg(fixture("420.jpg"), bitmap, false));
    EXPECT_TRUE(libJPEG_IO::LastError().empty());
}

TEST(LibJpegIOAlignment, RowBufferStartsOnSixteenBytes) {
    std::string array;
    // Size 0 is included: even an empty request must return an aligned pointer that lies within
    // the string's storage.
    for (size_t size : {0u, 1u, 3u, 3000u}) {
        unsigned char* p = libJPEG_IO::xArr_Aligned(array, size, 4);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_LE(p + size, reinterpret_cast<unsigned char*>(array.data()) + array.size());
    }
}
