// The bench's fast-decoder path: the working bitmap receives the decoded picture.
#include "JpegDecode.h"
#include "LoadJpegDec.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

namespace {

// Builds the fixture's full path as a QString, the form LoadJpegDec takes its file name in.
QString fixtureName(std::string_view name) {
    return QString::fromStdString(testsupport::fixturePath(name).string());
}

TEST(LoadJpegDec, FillsTheWorkingBitmap) {
    // The destination starts as a 0 x 0 image, so the 101 x 75 size checked below can only come
    // from LoadJpegDec.
    QImage dst(0, 0, QImage::Format_BGR888); // as the bench hands it over
    ASSERT_TRUE(LoadJpegDec(fixtureName("odd_101x75.jpg"), dst));
    ASSERT_EQ(dst.width(), 101);
    ASSERT_EQ(dst.height(), 75);

    // The expected pixels come from decoding the same file straight through JpegDecode. Its buffer
    // has four bytes per cell and scanlength counts cells, and bytes 2, 1 and 0 of each cell are
    // taken as red, green and blue.
    const auto data = testsupport::readFile(testsupport::fixturePath("odd_101x75.jpg"));
    PJpegDecode raw = nullptr;
    ASSERT_EQ(JpegDecode(data.data(), static_cast<uint32_t>(data.size()), raw), JPEG_SUCCESS);
    const JpegDecodePtr img(raw);
    for (int y = 0; y < 75; ++y)
        for (int x = 0; x < 101; ++x) {
            const uint8_t* px = img->pRGB + (size_t(y) * img->scanlength + x) * 4;
            ASSERT_EQ(dst.pixel(x, y), qRgb(px[2], px[1], px[0])) << x << "," << y;
        }
}

TEST(LoadJpegDec, ReportsFailure) {
    QImage dst(0, 0, QImage::Format_BGR888);
    EXPECT_FALSE(LoadJpegDec(fixtureName("truncated.jpg"), dst));
    EXPECT_FALSE(LoadJpegDec(fixtureName("progressive.jpg"), dst));
    EXPECT_FALSE(LoadJpegDec(fixtureName("no-such-file.jpg"), dst));
    // After three failed loads the destination is still null, so a failure leaves the bitmap as it
    // was handed over.
    EXPECT_TRUE(dst.isNull());
}

} // namespace
