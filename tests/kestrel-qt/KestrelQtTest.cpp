// The codec's Qt side: box reduction, bitmap description, drawing at the cheapest scale,
// the picture stream, path 7 and the "kestrel" image-format plug-in.
#include "FixtureTable.h"
#include "Kestrel.h"
#include "TestSupport.h"
#include "ksBitmapConversion.h"
#include "ksBitmapResize.h"
#include "ksJpegGraphic.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kestrel;

namespace {

std::vector<uint8_t> Fixture(std::string_view Name) {
    return testsupport::readFile(testsupport::fixturePath(Name));
}

// Rewinds to position 0 after writing so the next reader starts at the first byte; empty data
// writes nothing and only rewinds.
void Fill(TStream& S, const std::vector<uint8_t>& Data) {
    if (!Data.empty()) S.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    S.SetPosition(0);
}

// The codec's own decode at a scale, as the decoding tests see it, as a 24-bit QImage.
QImage CodecDecode(const std::vector<uint8_t>& Data, TksJpegScale Scale) {
    // The buffer is attached before the stream is loaded, and the decoded cells are read from it
    // after LoadJpeg.
    TksJpegImage Image;
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    TMemoryStream S;
    Fill(S, Data);
    Image.LoadFromStream(S);
    Image.LoadJpeg(Scale, true);
    // Rows are copied one by one because the buffer holds Width * 3 bytes per row with no padding,
    // while QImage rows are padded to four bytes.
    EXPECT_EQ(Buffer.CellStride, 3);
    QImage Result(Buffer.Width, Buffer.Height, QImage::Format_BGR888);
    for (int y = 0; y < Buffer.Height; ++y)
        std::memcpy(Result.scanLine(y), Buffer.Pixels.data() + size_t(y) * Buffer.Width * 3, size_t(Buffer.Width) * 3);
    return Result;
}

// Same size and the same colour in every pixel.
// The picture's pixels as RGB samples.
testsupport::Picture ToPicture(const QImage& AImage) {
    // Converting to RGB888 gives R, G, B samples whatever the source format, and only 3 * width
    // bytes of each row are kept, so padding never reaches the samples.
    const QImage Rgb = AImage.convertToFormat(QImage::Format_RGB888);
    testsupport::Picture P;
    P.width = Rgb.width();
    P.height = Rgb.height();
    P.channels = 3;
    for (int y = 0; y < Rgb.height(); ++y)
        P.pixels.insert(P.pixels.end(), Rgb.constScanLine(y), Rgb.constScanLine(y) + 3 * Rgb.width());
    return P;
}

void ExpectSamePixels(const QImage& A, const QImage& B) {
    ASSERT_EQ(A.size(), B.size());
    // Both images go to RGB32 so that a grey image and a BGR888 image of the same colours compare
    // equal. Differences are counted instead of stopping at the first one.
    const QImage Ra = A.convertToFormat(QImage::Format_RGB32), Rb = B.convertToFormat(QImage::Format_RGB32);
    int Different = 0;
    for (int y = 0; y < Ra.height(); ++y)
        for (int x = 0; x < Ra.width(); ++x) Different += Ra.pixel(x, y) != Rb.pixel(x, y);
    EXPECT_EQ(Different, 0);
}

struct LoadedGraphic {
    TksJpegGraphic Graphic;
    std::vector<std::string> Log; // wsInfo and wsHint messages of the graphic and its image

    // The handler is installed before LoadFromStream, so messages written during the load itself
    // are logged too.
    explicit LoadedGraphic(std::string_view Name) {
        Graphic.SetOnDebugOut([this](TObject*, TksWarnStyle, const std::string& Message) { Log.push_back(Message); });
        TMemoryStream S;
        Fill(S, Fixture(Name));
        Graphic.LoadFromStream(S);
    }
    // Only a whole message counts as a match, not a part of one.
    bool Logged(const std::string& Message) const { return std::find(Log.begin(), Log.end(), Message) != Log.end(); }
};

// One QCoreApplication is made for the whole process on the first call; argc and argv are static
// because Qt keeps using them for as long as the application exists.
QCoreApplication& App() {
    static int Argc = 1;
    static char Name[] = "kestrel_qt_tests";
    static char* Argv[] = {Name, nullptr};
    static QCoreApplication Instance(Argc, Argv);
    return Instance;
}

} // namespace

// ---- Resize and conversion --------------------------------------------------------------

TEST(BitmapResize, CreateDivisionSpreadsTheRemainderEvenly) {
    struct Case {
        int32_t Num, Den;
        std::vector<int32_t> Start, Size;
    };
    // In 10 / 4 the remainder of 2 goes to the second and fourth parts (2, 3, 2, 3), and in 7 / 3
    // the remainder of 1 goes to the last part. The 1000 / 300 case checks only the number of
    // parts and where the last one ends.
    for (const Case& C : {Case{10, 4, {0, 2, 5, 7}, {2, 3, 2, 3}}, Case{7, 3, {0, 2, 4}, {2, 2, 3}},
                          Case{8, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {1, 1, 1, 1, 1, 1, 1, 1}}, Case{1000, 300, {}, {}}}) {
        SCOPED_TRACE(C.Num);
        std::vector<int32_t> Start, Size;
        CreateDivision(C.Num, C.Den, Start, Size);
        ASSERT_EQ(Size.size(), size_t(C.Den));
        if (!C.Size.empty()) {
            EXPECT_EQ(Start, C.Start);
            EXPECT_EQ(Size, C.Size);
        }
        // The last part ends exactly at Num, so the parts cover 0 .. Num with nothing left over.
        EXPECT_EQ(Start.back() + Size.back(), C.Num);
    }
}

TEST(BitmapResize, BoxMeansTruncatedAndRefusals) {
    // A 5 x 2 BGR888 source has 15 bytes per row, and byte x of row y holds 10x + y, so every byte
    // can be traced into the means.
    QImage Source(5, 2, QImage::Format_BGR888);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 15; ++x) Source.scanLine(y)[x] = uint8_t(10 * x + y);
    QImage Dest(2, 1, QImage::Format_BGR888);
    Dest.fill(0);
    DownscaleBitmapWin(Source, Dest);
    // Columns {0,1} and {2,3,4}: byte c of column group j over both rows.
    const uint8_t* Row = Dest.constScanLine(0);
    for (int c = 0; c < 3; ++c) {
        // The means are truncated, not rounded: for c = 0 the sum is 62, so 62 / 4 = 15.5 gives
        // 15, and 543 / 6 = 90.5 gives 90.
        EXPECT_EQ(Row[c], 10 * c + 15) << c;     // (40c + 62) / 4
        EXPECT_EQ(Row[3 + c], 10 * c + 90) << c; // (60c + 543) / 6
    }
    // Refused: other format, larger destination. The destination stays as it was.
    for (QImage Other : {QImage(2, 1, QImage::Format_RGB32), QImage(6, 1, QImage::Format_BGR888)}) {
        Other.fill(7);
        const QImage Before = Other.copy();
        DownscaleBitmapWin(Source, Other);
        EXPECT_EQ(Other, Before);
    }
}

TEST(BitmapConversion, IteratorDescribesRowsAndFormatsFollowCellSize) {
    struct Case {
        QImage::Format Format;
        int32_t Cell;
    };
    for (const Case& C :
         {Case{QImage::Format_Grayscale8, 1}, Case{QImage::Format_BGR888, 3}, Case{QImage::Format_RGB32, 4}}) {
        QImage Bitmap(5, 3, C.Format);
        TksMapIterator It;
        GetBitmapIterator(Bitmap, It);
        EXPECT_EQ(It.Map(), Bitmap.bits());
        EXPECT_EQ(It.CellStride(), C.Cell);
        EXPECT_EQ(It.BitCount(), C.Cell * 8);
        // With five pixels, BGR888 needs 15 bytes but the row takes 16.
        EXPECT_EQ(It.ScanStride(), Bitmap.bytesPerLine()); // padded to four bytes
        EXPECT_EQ(SetBitmapFromIterator(It).format(), C.Format);
    }
    QImage OneRow(7, 1, QImage::Format_BGR888);
    TksMapIterator It;
    GetBitmapIterator(OneRow, It);
    // A bitmap with a single row reports a scan stride of 0.
    EXPECT_EQ(It.ScanStride(), 0);
    // No QImage format has a cell of two bytes, so SetBitmapFromIterator must throw with this
    // message.
    It.SetCellStride(2);
    try {
        SetBitmapFromIterator(It);
        ADD_FAILURE() << "two-byte cells have no format";
    } catch (const Exception& E) {
        EXPECT_STREQ(E.what(), "Invalid pixelformat");
    }
}

// ---- Drawing ----------------------------------------------------------------------------

TEST(JpegGraphic, DrawsAtTheCheapestScaleThatCoversTheRectangle) {
    const auto Data = Fixture("photo_1000x800.jpg");
    struct Case {
        int Width, Height;
        TksJpegScale Scale;
        const char* Map;
        const char* Branch;
    };
    // From a 1000 x 800 source, a 300 x 200 rectangle is covered by the half scale (500 x 400) but
    // not by a quarter (250 x 200). The half-scale map is then box-reduced. At 125 x 100 the
    // eighth scale fits exactly and is stretched one to one. At 2000 x 1600 even full size falls
    // short, so the full-size map is stretched up.
    for (const Case& C : {Case{300, 200, jsDiv2, "create TBitmap x=500 y=400 stride=3", "downsize draw"},
                          Case{125, 100, jsDiv8, "create TBitmap x=125 y=100 stride=3", "stretchdraw"},
                          Case{2000, 1600, jsFull, "create TBitmap x=1000 y=800 stride=3", "stretchdraw"}}) {
        SCOPED_TRACE(C.Width);
        LoadedGraphic G("photo_1000x800.jpg");
        QImage Canvas(C.Width, C.Height, QImage::Format_BGR888);
        Canvas.fill(Qt::black);
        {
            QPainter P(&Canvas);
            G.Graphic.Draw(P, QRect(0, 0, C.Width, C.Height));
        }
        // The log names the scale by its integer value.
        EXPECT_TRUE(G.Logged("LoadJpeg with LoadScale=" + std::to_string(int(C.Scale))));
        EXPECT_TRUE(G.Logged(C.Map));
        EXPECT_TRUE(G.Logged(C.Branch));
        const QImage Decoded = CodecDecode(Data, C.Scale);
        if (C.Scale == jsDiv8) {
            ExpectSamePixels(Canvas, Decoded); // one to one
        } else if (C.Scale == jsDiv2) {
            QImage Reduced(C.Width, C.Height, QImage::Format_BGR888);
            DownscaleBitmapWin(Decoded, Reduced);
            ExpectSamePixels(Canvas, Reduced);
        } else {
            // QImage::scaled defaults to fast, nearest-pixel scaling, so the stretched draw must
            // match that, not a smoothed enlargement.
            ExpectSamePixels(Canvas, Decoded.scaled(C.Width, C.Height));
        }
    }
}

TEST(JpegGraphic, AssignToTakesTheScaleSetBefore) {
    LoadedGraphic G("odd_101x75.jpg");
    G.Graphic.SetScale(jsDiv2);
    QImage Bitmap(0, 0, QImage::Format_Grayscale8);
    G.Graphic.AssignTo(Bitmap);
    // At half scale 101 x 75 gives 51 x 38, so odd sizes round up.
    EXPECT_EQ(Bitmap.size(), QSize(51, 38));
    EXPECT_EQ(Bitmap.format(), QImage::Format_BGR888); // grey destinations would lose the colour
    ExpectSamePixels(Bitmap, CodecDecode(Fixture("odd_101x75.jpg"), jsDiv2));
    EXPECT_FALSE(G.Graphic.GetEmpty());
}

// The first AssignTo leaves a colour bitmap of the picture's size. With grey scale switched on,
// the same size must still produce a Grayscale8 bitmap rather than reuse the colour one.
TEST(JpegGraphic, GreyAfterColourOfTheSameSizeGetsAGreyBitmap) {
    LoadedGraphic G("420.jpg");
    QImage Colour, Grey;
    G.Graphic.AssignTo(Colour);
    ASSERT_EQ(G.Graphic.Bitmap().format(), QImage::Format_BGR888);
    G.Graphic.SetGrayScale(true);
    G.Graphic.AssignTo(Grey);
    ASSERT_FALSE(Grey.isNull());
    EXPECT_EQ(G.Graphic.Bitmap().format(), QImage::Format_Grayscale8);
    // Every pixel grey: nothing of the colour picture is left between the grey cells.
    int Coloured = 0;
    for (int y = 0; y < Grey.height(); ++y)
        for (int x = 0; x < Grey.width(); ++x) {
            const QRgb P = Grey.pixel(x, y);
            // A pixel counts as coloured when its red, green and blue differ at all.
            Coloured += qRed(P) != qGreen(P) || qGreen(P) != qBlue(P);
        }
    EXPECT_EQ(Coloured, 0);
}

TEST(JpegGraphic, TiledDrawingGivesThePictureOfANormalDraw) {
    LoadedGraphic Tiled("photo_1000x800.jpg");
    Tiled.Graphic.SetUseTiledDrawing(true);
    QImage Canvas(500, 400, QImage::Format_BGR888);
    Canvas.fill(Qt::black);
    {
        QPainter P(&Canvas);
        Tiled.Graphic.Draw(P, QRect(0, 0, 500, 400));
    }
    // A 1000 x 800 picture drawn into 500 x 400 is split into 2 x 2 blocks. Equality with the
    // half-scale decode shows the blocks join without seams.
    EXPECT_TRUE(Tiled.Logged("DrawTiled 2X x 2Y blocks"));
    ExpectSamePixels(Canvas, CodecDecode(Fixture("photo_1000x800.jpg"), jsDiv2));
}

// ---- Picture stream ---------------------------------------------------------------------

TEST(JpegGraphic, ReadDataTakesCountedJpegDataAndRefusesBadCounts) {
    LoadedGraphic G("420.jpg");
    const auto Other = Fixture("odd_101x75.jpg");
    // Writes the count as four bytes, lowest first, then the data, and rewinds the stream.
    auto Counted = [](TMemoryStream& S, int32_t Count, const std::vector<uint8_t>& Data) {
        const uint32_t U = uint32_t(Count);
        const uint8_t Bytes[4] = {uint8_t(U), uint8_t(U >> 8), uint8_t(U >> 16), uint8_t(U >> 24)};
        S.WriteBuffer(Bytes, 4);
        if (!Data.empty()) S.WriteBuffer(Data.data(), int64_t(Data.size()));
        S.SetPosition(0);
    };
    // Count 0 or negative: nothing read, the picture unchanged.
    for (int32_t Count : {0, -5}) {
        TMemoryStream S;
        Counted(S, Count, Other);
        G.Graphic.ReadData(S);
        // 128 is the width of the 420.jpg picture already loaded, so an unchanged width means an
        // unchanged picture. Position 4 shows only the count was consumed.
        EXPECT_EQ(G.Graphic.GetWidth(), 128);
        EXPECT_EQ(S.Position(), 4);
    }
    // A count beyond the data is refused before the picture changes.
    TMemoryStream Short;
    Counted(Short, int32_t(Other.size()) + 1, Other);
    EXPECT_THROW(G.Graphic.ReadData(Short), EReadError);
    EXPECT_EQ(G.Graphic.GetWidth(), 128);
    // The count's bytes are the new picture.
    TMemoryStream Good;
    Counted(Good, int32_t(Other.size()), Other);
    G.Graphic.ReadData(Good);
    EXPECT_EQ(G.Graphic.GetWidth(), 101);
    QImage Bitmap;
    G.Graphic.AssignTo(Bitmap);
    ExpectSamePixels(Bitmap, CodecDecode(Other, jsFull));
}

TEST(JpegGraphic, LosslessRotationsTurnThePictureAsJpegtranDoes) {
    // 180 and then 270 degrees make a quarter turn; the drawn bitmap follows.
    LoadedGraphic G("422.jpg");
    QImage Before;
    G.Graphic.AssignTo(Before);
    // 180 and then 270 degrees add up to 450, the same as a quarter turn of 90. A quarter turn
    // swaps width and height, and the cached bitmap is dropped.
    G.Graphic.LosslessRotate180();
    G.Graphic.LosslessRotate270();
    EXPECT_TRUE(G.Graphic.Bitmap().isNull());
    EXPECT_EQ(G.Graphic.GetWidth(), 96);
    EXPECT_EQ(G.Graphic.GetHeight(), 128);
    testsupport::TempDir Dir;
    const std::string Out = (Dir.path() / "rotated.jpg").string();
    // The reference is made by the jpegtran tool, which must be on the path; std::system returns 0
    // only when the command succeeds.
    ASSERT_EQ(std::system(("jpegtran -copy none -rotate 90 -outfile '" + Out + "' '" +
                           testsupport::fixturePath("422.jpg").string() + "'")
                              .c_str()),
              0);
    QImage After;
    G.Graphic.AssignTo(After);
    ExpectSamePixels(After, CodecDecode(testsupport::readFile(Out), jsFull));
    // One more quarter turn brings the width back to 128.
    G.Graphic.LosslessRotate90();
    EXPECT_EQ(G.Graphic.GetWidth(), 128);
}

// A loaded picture is written back as loaded, in both stream formats; a bitmap assigned to
// the picture is compressed at CompressionQuality and reads back close to the bitmap.
TEST(JpegGraphic, SavesLoadedPicturesAndCompressesBitmaps) {
    LoadedGraphic G("420.jpg");
    const std::vector<uint8_t> File = Fixture("420.jpg");
    TMemoryStream S;
    G.Graphic.SaveToStream(S);
    // SaveToStream writes the loaded file's bytes unchanged, while WriteData writes the same bytes
    // after a four-byte count.
    EXPECT_EQ(std::vector<uint8_t>(S.Memory(), S.Memory() + S.Size()), File);
    TMemoryStream Counted;
    G.Graphic.WriteData(Counted);
    ASSERT_EQ(Counted.Size(), int64_t(File.size()) + 4);
    Counted.SetPosition(0);
    TksJpegGraphic Copy;
    Copy.ReadData(Counted);
    EXPECT_EQ(Copy.GetWidth(), G.Graphic.GetWidth());

    QImage Source;
    G.Graphic.AssignTo(Source);
    int64_t Sizes[2] = {};
    for (int i = 0; i < 2; ++i) {
        TksJpegGraphic Compressed;
        // Quality 30 and 95 must each decode back above their PSNR floor, 25 and 36 dB, and the
        // lower quality must give less data.
        Compressed.SetCompressionQuality(i == 0 ? 30 : 95);
        Compressed.Assign(Source);
        Sizes[i] = Compressed.DataSize();
        QImage Back;
        Compressed.AssignTo(Back);
        ASSERT_EQ(Back.size(), Source.size());
        EXPECT_GE(testsupport::psnr(ToPicture(Back), ToPicture(Source)), i == 0 ? 25 : 36);
    }
    EXPECT_LT(Sizes[0], Sizes[1]);
    // A grey bitmap becomes a one-component picture.
    TksJpegGraphic Grey;
    // A Grayscale8 bitmap gives an FFrameCount of 1.
    Grey.Assign(Source.convertToFormat(QImage::Format_Grayscale8));
    EXPECT_EQ(Grey.Image().JpegInfo().FFrameCount, 1);
    // An empty picture is written as a count of 0.
    TksJpegGraphic Empty;
    Empty.Assign(QImage());
    TMemoryStream E;
    Empty.WriteData(E);
    // Four bytes is the count alone, with no data after it.
    EXPECT_EQ(E.Size(), 4);
}

// ---- Path 7 -----------------------------------------------------------------------------

TEST(KestrelLoad, DecodesAtFullSizeAsTheCodecDoes) {
    QImage Bitmap(0, 0, QImage::Format_BGR888);
    // Path 7 must decode at full size, pixel for pixel as the codec's own jsFull decode.
    ASSERT_TRUE(KestrelLoad(QString::fromStdString(testsupport::fixturePath("420.jpg").string()), Bitmap));
    ExpectSamePixels(Bitmap, CodecDecode(Fixture("420.jpg"), jsFull));
}

TEST(KestrelLoad, FilesWithoutPixelsFail) {
    testsupport::TempDir Dir;
    const auto Whole = Fixture("420.jpg");
    // The header up to (not including) the scan: loads without an error, decodes nothing.
    const size_t Sos = testsupport::findMarker(Whole, 0xDA, 2);
    ASSERT_NE(Sos, std::string::npos);
    const std::vector<uint8_t> HeaderOnly(Whole.begin(), Whole.begin() + long(Sos));
    // A frame that claims 65535 x 65535 pixels.
    std::vector<uint8_t> Huge = Whole;
    // The four bytes overwritten are the frame's height and width, which follow the 0xC0 marker,
    // its two length bytes and the precision byte. The check before them keeps the writes inside
    // the vector.
    const size_t Sof = testsupport::findMarker(Huge, 0xC0, 2);
    ASSERT_LT(Sof + 8, Huge.size());
    Huge[Sof + 5] = Huge[Sof + 6] = Huge[Sof + 7] = Huge[Sof + 8] = 0xFF;
    testsupport::writeFile(Dir.path() / "header.jpg", HeaderOnly);
    testsupport::writeFile(Dir.path() / "huge.jpg", Huge);
    testsupport::writeFile(Dir.path() / "empty.jpg", {});
    // Not a JPEG, a header with no scan, an impossible frame size, an empty file and a missing
    // file must each make KestrelLoad return false.
    for (const std::filesystem::path& File :
         {testsupport::fixturePath(fixtures::kNotAJpeg), Dir.path() / "header.jpg", Dir.path() / "huge.jpg",
          Dir.path() / "empty.jpg", Dir.path() / "missing.jpg"}) {
        SCOPED_TRACE(File.string());
        QImage Bitmap(0, 0, QImage::Format_BGR888);
        EXPECT_FALSE(KestrelLoad(QString::fromStdString(File.string()), Bitmap));
    }
}

// ---- The image-format plug-in -----------------------------------------------------------

TEST(ImageFormatPlugin, ReadsWithItsKeyAtAnEighthAsTheCodecDecodes) {
    // The application must exist before Qt looks for plug-ins, and the library path lets Qt find
    // the built plug-in under its key.
    App();
    QCoreApplication::addLibraryPath(QStringLiteral(KESTREL_PLUGIN_FOLDER));
    ASSERT_TRUE(QImageReader::supportedImageFormats().contains(cKestrelFormatKey));
    const QString File = QString::fromStdString(testsupport::fixturePath("photo_1000x800.jpg").string());
    QImageReader Reader(File, cKestrelFormatKey);
    // The size comes before any decode; asking for 125 x 100, an exact eighth, must give the
    // codec's jsDiv8 pixels unchanged.
    EXPECT_EQ(Reader.size(), QSize(1000, 800)); // from the frame header
    Reader.setScaledSize(QSize(125, 100));
    const QImage Eighth = Reader.read();
    ASSERT_FALSE(Eighth.isNull()) << Reader.errorString().toStdString();
    ExpectSamePixels(Eighth, CodecDecode(Fixture("photo_1000x800.jpg"), jsDiv8));

    // Not a JPEG: an error, no picture.
    QImageReader Text(QString::fromStdString(testsupport::fixturePath(fixtures::kNotAJpeg).string()),
                      cKestrelFormatKey);
    EXPECT_TRUE(Text.read().isNull());
}

TEST(ImageFormatPlugin, WritesWithItsKeyAtTheQualityAsked) {
    App();
    QCoreApplication::addLibraryPath(QStringLiteral(KESTREL_PLUGIN_FOLDER));
    ASSERT_TRUE(QImageWriter::supportedImageFormats().contains(cKestrelFormatKey));
    // The source is the half-scale decode, 500 x 400. It is written at quality 40 and 90, and each
    // file is read back by an independent reference decoder.
    const QImage Source = CodecDecode(Fixture("photo_1000x800.jpg"), jsDiv2);
    testsupport::TempDir Dir;
    qint64 Sizes[2] = {};
    for (int i = 0; i < 2; ++i) {
        const QString Name = QString::fromStdString((Dir.path() / ("q" + std::to_string(i) + ".jpg")).string());
        QImageWriter Writer(Name, cKestrelFormatKey);
        EXPECT_TRUE(Writer.supportsOption(QImageIOHandler::Quality));
        Writer.setQuality(i == 0 ? 40 : 90);
        ASSERT_TRUE(Writer.write(Source)) << Writer.errorString().toStdString();
        Sizes[i] = QFileInfo(Name).size();
        // Any JPEG reader takes it.
        const testsupport::Picture Back = testsupport::referenceDecode(Name.toStdString());
        EXPECT_GE(testsupport::psnr(Back, ToPicture(Source)), 27);
    }
    EXPECT_LT(Sizes[0], Sizes[1]);
}

// The kestrel plug-in is registered, yet a JPEG opened without a format key must still be
// recognised as "jpeg", both by file name and by content.
TEST(ImageFormatPlugin, AutoDetectionKeepsQtsOwnJpegReader) {
    App();
    QCoreApplication::addLibraryPath(QStringLiteral(KESTREL_PLUGIN_FOLDER));
    ASSERT_TRUE(QImageReader::supportedImageFormats().contains(cKestrelFormatKey));
    QImageReader Reader(QString::fromStdString(testsupport::fixturePath("420.jpg").string()));
    EXPECT_EQ(Reader.format(), "jpeg");
    QFile File(QString::fromStdString(testsupport::fixturePath("420.jpg").string()));
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    EXPECT_EQ(QImageReader::imageFormat(&File), "jpeg");
    // As the bench's path 4 reads: the format decided from the content.
    QImageReader FromContent(&File);
    FromContent.setDecideFormatFromContent(true);
    EXPECT_EQ(FromContent.format(), "jpeg");
    EXPECT_FALSE(FromContent.read().isNull());
}
