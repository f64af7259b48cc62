// The vendor JPEG library stand-in through its run-time binding: decodes compared with
// libjpeg-turbo, the binding's sizing rules and its refusals, writing and reading back.
#include "IJL.h"
#include "JPEG_IO.h"
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <vector>

using apptest::fixtureName;
using apptest::toPicture;
using JPEG_IO::LoadBmpFromJpegFile;

namespace {

// Each test in this fixture runs with the library loaded from IJL_LIBRARY and unloads it
// afterwards. A failed load is fatal in SetUp, so gtest skips the test body and no call goes
// through an unbound entry point.
class Ijl : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(IJL::ijlLoadDll(IJL_LIBRARY)) << IJL_LIBRARY; }
    void TearDown() override { IJL::ijlUnloadDll(); }
};

// A record from ijlInit that is freed on every exit.
struct Record {
    // Value-initialised before ijlInit, so every field the test does not set is zero.
    JPEG_CORE_PROPERTIES props{};
    Record() { EXPECT_EQ(IJL::ijlInit(&props), IJL_OK); }
    // The destructor frees the record on every exit, including the early return of a failed ASSERT
    // inside the test.
    ~Record() { IJL::ijlFree(&props); }
};

} // namespace

// Each fixture is decoded twice. The smoothing flag must map exactly onto libjpeg-turbo's fancy
// up-sampling, and replication ("box") onto its plain one; the expected difference is 0, not a
// tolerance.
TEST_F(Ijl, FullSizeDecodesAsLibjpegTurboWithTheSameUpsampling) {
    for (const char* name : {"420.jpg", "422.jpg", "440.jpg", "444.jpg", "progressive.jpg", "restart_mcus.jpg",
                             "odd_17x17.jpg", "markers.jpg"}) {
        for (const bool smoothing : {false, true}) {
            SCOPED_TRACE(std::string(name) + (smoothing ? " smoothing" : " box"));
            QImage bitmap(0, 0, QImage::Format_BGR888);
            // The false third argument leaves the bitmap's pixel format alone, so the BGR888
            // bitmap stays 24-bit, as the next line checks.
            ASSERT_TRUE(LoadBmpFromJpegFile(&bitmap, fixtureName(name), false, JPEG_IO::ijlFullSize, smoothing));
            EXPECT_EQ(bitmap.format(), QImage::Format_BGR888);
            testsupport::ReferenceOptions options;
            options.fancyUpsampling = smoothing;
            EXPECT_EQ(testsupport::maxDifference(toPicture(bitmap),
                                                 testsupport::referenceDecode(testsupport::fixturePath(name), options)),
                      0);
        }
    }
}

// Scaled sizes are the full size divided and rounded up. For 101 x 75 that gives 51 x 38 at 1/2
// (50.5, 37.5), 26 x 19 at 1/4 and 13 x 10 at 1/8. A 1 x 1 picture never shrinks to 0. Each result
// is compared against libjpeg-turbo's scaled decode without fancy up-sampling.
TEST_F(Ijl, ScaledReadsRoundUpAndMatchLibjpegScaling) {
    struct Case {
        const char* name;
        JPEG_IO::TIJLScale scale;
        int denom;
        QSize size;
    } cases[] = {
        {"odd_101x75.jpg", JPEG_IO::ijlHalf, 2, {51, 38}},   {"odd_101x75.jpg", JPEG_IO::ijlQuarter, 4, {26, 19}},
        {"odd_101x75.jpg", JPEG_IO::ijlEighth, 8, {13, 10}}, {"odd_1x1.jpg", JPEG_IO::ijlEighth, 8, {1, 1}},
        {"progressive.jpg", JPEG_IO::ijlHalf, 2, {64, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " 1/" + std::to_string(c.denom));
        QImage bitmap(0, 0, QImage::Format_BGR888);
        ASSERT_TRUE(LoadBmpFromJpegFile(&bitmap, fixtureName(c.name), false, c.scale));
        EXPECT_EQ(bitmap.size(), c.size);
        testsupport::ReferenceOptions options;
        options.fancyUpsampling = false;
        options.scaleDenom = c.denom;
        EXPECT_EQ(testsupport::maxDifference(toPicture(bitmap),
                                             testsupport::referenceDecode(testsupport::fixturePath(c.name), options)),
                  0);
    }
}

// The reference keeps the file's single component, so it is compared byte for byte with the 8-bit
// bitmap.
TEST_F(Ijl, GreyFileGivesAnEightBitBitmapOnlyWithSetPixelFormat) {
    testsupport::ReferenceOptions options;
    options.keepComponents = true;
    const auto reference = testsupport::referenceDecode(testsupport::fixturePath("gray.jpg"), options);

    QImage grey(0, 0, QImage::Format_BGR888);
    ASSERT_TRUE(LoadBmpFromJpegFile(&grey, fixtureName("gray.jpg"), true));
    EXPECT_EQ(grey.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(testsupport::maxDifference(toPicture(grey), reference), 0);

    QImage colour(0, 0, QImage::Format_BGR888);
    // Without SetPixelFormat the grey file fills a 24-bit bitmap. Each pixel's three bytes must be
    // equal and equal to the reference grey value.
    ASSERT_TRUE(LoadBmpFromJpegFile(&colour, fixtureName("gray.jpg"), false));
    ASSERT_EQ(colour.format(), QImage::Format_BGR888);
    bool equalBytes = true;
    for (int y = 0; y < colour.height(); ++y)
        for (int x = 0; x < colour.width(); ++x) {
            const uchar* p = colour.constScanLine(y) + 3 * x;
            equalBytes = equalBytes && p[0] == p[1] && p[1] == p[2] && p[0] == reference.at(x, y, 0);
        }
    EXPECT_TRUE(equalBytes);

    // A colour file into a bitmap that stays 8-bit comes out grey.
    QImage eightBit(1, 1, QImage::Format_Grayscale8);
    // An 8-bit bitmap keeps its format but takes the picture's size: 1 x 1 becomes 128 x 96.
    ASSERT_TRUE(LoadBmpFromJpegFile(&eightBit, fixtureName("420.jpg"), false));
    EXPECT_EQ(eightBit.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(eightBit.size(), QSize(128, 96));
}

TEST_F(Ijl, SubRectangleIsCutToThePictureAndDecodesOnlyThatPart) {
    testsupport::ReferenceOptions options;
    options.fancyUpsampling = false;
    const auto full = testsupport::referenceDecode(testsupport::fixturePath("420.jpg"), options);

    QImage bitmap(0, 0, QImage::Format_BGR888);
    // QRect's corner form is inclusive, so the request spans columns 61..199 and rows 50..199. Cut
    // to 128 x 96 that is columns 61..127 (67) and rows 50..95 (46).
    ASSERT_TRUE(LoadBmpFromJpegFile(&bitmap, fixtureName("420.jpg"), false, JPEG_IO::ijlFullSize, false,
                                    QRect(QPoint(61, 50), QPoint(199, 199)))); // partly outside 128 x 96
    ASSERT_EQ(bitmap.size(), QSize(67, 46));
    EXPECT_EQ(testsupport::maxDifference(toPicture(bitmap), apptest::crop(full, 61, 50, 67, 46)), 0);

    options.scaleDenom = 2;
    const auto half = testsupport::referenceDecode(testsupport::fixturePath("420.jpg"), options);
    // The rectangle is given in full-size coordinates. Cut to columns 0..39 and rows 20..60, it is
    // halved to 20 columns and to rows 10..30 (21 rows) of the half-size picture.
    ASSERT_TRUE(LoadBmpFromJpegFile(&bitmap, fixtureName("420.jpg"), false, JPEG_IO::ijlHalf, false,
                                    QRect(-10, 20, 50, 41))); // columns 0..39, rows 20..60
    ASSERT_EQ(bitmap.size(), QSize(20, 21));
    EXPECT_EQ(testsupport::maxDifference(toPicture(bitmap), apptest::crop(half, 0, 10, 20, 21)), 0);

    // Wholly outside: a 0 x 0 request, which has no pixels to decode into.
    EXPECT_FALSE(LoadBmpFromJpegFile(&bitmap, fixtureName("420.jpg"), false, JPEG_IO::ijlFullSize, false,
                                     QRect(500, 500, 10, 10)));
    // An empty request does leave the bitmap changed: its earlier 20 x 21 picture is gone.
    EXPECT_TRUE(bitmap.isNull());
}

TEST_F(Ijl, RefusalsLeaveTheBitmapAsTheyFoundItBeforeSizing) {
    struct Case {
        const char* what;
        QByteArray file;
        QImage::Format format;
        bool setPixelFormat;
    } cases[] = {
        {"four components (CMYK)", fixtureName("cmyk.jpg"), QImage::Format_BGR888, true},
        {"four components (YCCK)", fixtureName("ycck.jpg"), QImage::Format_BGR888, false},
        {"not a JPEG", fixtureName(fixtures::kNotAJpeg), QImage::Format_BGR888, false},
        {"missing file", "/nonexistent/x.jpg", QImage::Format_BGR888, false},
        {"32-bit bitmap without SetPixelFormat", fixtureName("420.jpg"), QImage::Format_ARGB32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bitmap is filled red so that any change a refusal makes, whether size, format or
        // pixels, shows in the comparison with the copy.
        QImage bitmap(3, 2, c.format);
        bitmap.fill(Qt::red);
        const QImage before = bitmap.copy();
        EXPECT_FALSE(LoadBmpFromJpegFile(&bitmap, c.file, c.setPixelFormat));
        EXPECT_EQ(bitmap, before);
    }
    // A null bitmap is refused even with SetPixelFormat set.
    EXPECT_FALSE(LoadBmpFromJpegFile(nullptr, fixtureName("420.jpg"), true));

    // A damaged scan is decoded as far as it goes but never reported as a success.
    QImage bitmap;
    EXPECT_FALSE(LoadBmpFromJpegFile(&bitmap, fixtureName(fixtures::kTruncated), false));
}

// With a positive DIBHeight, picture row y lands in buffer row height - 1 - y. The stride is 17 *
// 3 + 2 = 53 bytes, so the buffer holds 901 bytes, and every byte starts as 0xEE.
TEST_F(Ijl, LibraryWritesUpsideDownRowsAndReadsFromMemory) {
    // A bottom-up buffer (positive DIBHeight) with two bytes of padding per row.
    constexpr int width = 17, height = 17, pad = 2, stride = width * 3 + pad;
    std::vector<uint8_t> pixels(stride * height, 0xEE);
    const auto data = testsupport::readFile(testsupport::fixturePath("odd_17x17.jpg"));
    Record record;
    JPEG_CORE_PROPERTIES& p = record.props;
    p.JPGBytes = data.data();
    p.JPGSizeBytes = data.size();
    // READPARAMS fills in the header fields (width, channels) from the memory buffer, with no DIB
    // set yet.
    ASSERT_EQ(IJL::ijlRead(&p, IJL_JBUFF_READPARAMS), IJL_OK);
    EXPECT_EQ(p.JPGWidth, width);
    EXPECT_EQ(p.JPGChannels, 3);
    p.DIBBytes = pixels.data();
    p.DIBWidth = width;
    p.DIBHeight = height;
    p.DIBPadBytes = pad;
    p.DIBChannels = 3;
    p.DIBColor = IJL_RGB;
    // With IJL_RGB the buffer bytes are compared directly with the reference's R, G, B order.
    ASSERT_EQ(IJL::ijlRead(&p, IJL_JBUFF_READWHOLEIMAGE), IJL_OK);

    testsupport::ReferenceOptions options;
    options.fancyUpsampling = false;
    const auto reference = testsupport::referenceDecode(testsupport::fixturePath("odd_17x17.jpg"), options);
    int worst = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            worst =
                std::max(worst, std::abs(pixels[(height - 1 - y) * stride + x] - reference.pixels[y * width * 3 + x]));
    EXPECT_EQ(worst, 0);
    // Only the first of each row's two padding bytes is checked.
    for (int y = 0; y < height; ++y)
        EXPECT_EQ(pixels[y * stride + width * 3], 0xEE) << "padding of row " << y << " was written";

    // Sizes that do not describe the output are refused before a byte is written.
    p.DIBWidth = width + 1;
    // A width one larger than the picture is refused, though the buffer itself would still be
    // large enough for it.
    EXPECT_EQ(IJL::ijlRead(&p, IJL_JBUFF_READWHOLEIMAGE), IJL_BAD_PARAMETER);
    p.DIBWidth = width;
    p.DIBChannels = 1;
    // One channel does not fit IJL_RGB, so it is refused.
    EXPECT_EQ(IJL::ijlRead(&p, IJL_JBUFF_READWHOLEIMAGE), IJL_BAD_PARAMETER);
    // DIBChannels is still 1 here, yet the refusal reported is the wrong I/O type.
    EXPECT_EQ(IJL::ijlRead(&p, IJL_JFILE_WRITEWHOLEIMAGE), IJL_INVALID_IOTYPE);
    EXPECT_STRNE(IJL::ijlErrorStr(IJL_BAD_PARAMETER), IJL::ijlErrorStr(IJL_OK));

    JPEG_CORE_PROPERTIES uninitialised{};
    // A record that never went through ijlInit is refused even for a plain header read.
    EXPECT_EQ(IJL::ijlRead(&uninitialised, IJL_JBUFF_READPARAMS), IJL_INVALID_ENCODER);
}

TEST_F(Ijl, WriteEncodesABlueGreenRedBufferThatDecodesBack) {
    testsupport::TempDir dir;
    const auto source = testsupport::readPnm(testsupport::fixturePath("420.ppm"));
    QImage bitmap(source.width, source.height, QImage::Format_BGR888);
    // The reference's channel 2 - c goes to byte c, so the bitmap holds blue, green, red, matching
    // IJL_BGR below.
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x)
            for (int c = 0; c < 3; ++c) bitmap.scanLine(y)[3 * x + c] = source.at(x, y, 2 - c);
    const std::string out = (dir.path() / "out.jpg").string();
    {
        Record record;
        JPEG_CORE_PROPERTIES& p = record.props;
        p.DIBBytes = bitmap.bits();
        p.DIBWidth = bitmap.width();
        // A negative DIBHeight marks the buffer as top-down, the row order of QImage.
        p.DIBHeight = -bitmap.height();
        // QImage may align each row, so the padding is whatever lies beyond the pixels in
        // bytesPerLine.
        p.DIBPadBytes = static_cast<int>(bitmap.bytesPerLine()) - bitmap.width() * 3;
        p.DIBChannels = 3;
        p.DIBColor = IJL_BGR;
        p.JPGFile = out.c_str();
        p.jprops.jquality = 95;
        ASSERT_EQ(IJL::ijlWrite(&p, IJL_JFILE_WRITEWHOLEIMAGE), IJL_OK);
        p.jprops.jquality = 0;
        // Quality 0 is refused. The file written at quality 95 stays as it was, and it is decoded
        // once the record has been freed at the end of the block.
        EXPECT_EQ(IJL::ijlWrite(&p, IJL_JFILE_WRITEWHOLEIMAGE), IJL_BAD_PARAMETER);
    }
    // The noisy source loses about as much as the fixture generator's own quality-90 files
    // (4:2:0 chroma); swapped colours would fall far below.
    EXPECT_GT(testsupport::psnr(testsupport::referenceDecode(out), source), 28.0);
}
