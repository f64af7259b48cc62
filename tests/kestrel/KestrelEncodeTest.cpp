// Encoding with the Kestrel codec: files that libjpeg-turbo's djpeg reads without a warning
// and whose pixels the codec's own decoder gives back; the markers, tables and restart
// markers written; saving loaded pictures again.
#include "Kestrel.h"
#include "SyntheticPicture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrel;
using testsupport::Picture;

namespace {

// Collects the codec's debug output by style: wsFail messages go to Fails, wsWarn messages to
// Warns, and any other style is dropped. The handler captures this, so a Messages must outlive
// every call on the image it is attached to.
struct Messages {
    std::vector<std::string> Fails, Warns;
    void Attach(TksJpegImage& AImage) {
        AImage.SetOnDebugOut([this](TObject*, TksWarnStyle Style, const std::string& Message) {
            if (Style == wsFail) Fails.push_back(Message);
            if (Style == wsWarn) Warns.push_back(Message);
        });
    }
};

Picture Source(int W, int H, int Channels, uint32_t Seed = 7) {
    Picture P;
    P.width = W;
    P.height = H;
    P.channels = Channels;
    P.pixels = synthetic::picture(W, H, Channels, Seed);
    return P;
}

// The picture as the codec's pixel map: grey, or blue-green-red.
std::vector<uint8_t> ToCells(const Picture& P) {
    // Reverses the channel order inside each pixel, turning RGB into the codec's blue-green-red:
    // the pixel (10, 20, 30) becomes (30, 20, 10). With one channel, c = 0 maps to itself and the
    // grey bytes are copied unchanged.
    std::vector<uint8_t> Cells(P.pixels.size());
    for (size_t i = 0; i < Cells.size(); i += static_cast<size_t>(P.channels))
        for (int c = 0; c < P.channels; ++c)
            Cells[i + static_cast<size_t>(c)] = P.pixels[i + static_cast<size_t>(P.channels - 1 - c)];
    return Cells;
}

// Describes a tightly packed map with no row padding: the scan stride is W * Cell, so 101 pixels
// of 3 bytes give 303, and the bit count is 8 per cell byte, here 24.
void Describe(TksMapIterator& It, uint8_t* Map, int W, int H, int Cell) {
    It.SetWidth(W);
    It.SetHeight(H);
    It.SetCellStride(Cell);
    It.SetScanStride(W * Cell);
    It.SetBitCount(Cell * 8);
    It.SetMap(Map);
}

// Copies every byte the image writes to a fresh stream; the result is empty when the save writes
// nothing, which the failure test relies on.
std::vector<uint8_t> Saved(TksJpegImage& Image) {
    TMemoryStream S;
    Image.SaveToStream(S);
    return std::vector<uint8_t>(S.Memory(), S.Memory() + S.Size());
}

// Restart is counted in MCUs (3 is one MCU row of a 48-pixel-wide picture in the restart test);
// Strips selects the strip-by-strip path in Encode.
struct EncodeSettings {
    int Quality = 75;
    int Restart = 0;
    bool Strips = false;
};

// Encodes P whole (Compress, SaveJpeg) or strip by strip; the picture is grey for one
// channel, else stored as YCbCr 4:2:0.
std::vector<uint8_t> Encode(const Picture& P, const EncodeSettings& Settings, Messages* Log = nullptr) {
    TksJpegImage Image;
    Messages Own;
    (Log != nullptr ? *Log : Own).Attach(Image);
    // One channel is encoded as grey, any other count as RGB.
    Image.SetBitmapCS(P.channels == 1 ? jcGray : jcRGB);
    Image.SaveOptions().SetQuality(Settings.Quality);
    Image.SaveOptions().SetRestartInterval(Settings.Restart);
    std::vector<uint8_t> Cells = ToCells(P);
    if (!Settings.Strips) {
        TksMapIterator It;
        Describe(It, Cells.data(), P.width, P.height, P.channels);
        Image.Compress(&It);
        Image.SaveJpeg();
    } else {
        // The strip buffer belongs to this function; the codec gets only a pointer to it through
        // the iterator it passes to OnCreateMap.
        std::vector<uint8_t> Strip;
        Image.SetOnCreateMap([&](TksMapIterator& It) -> void* {
            // Sizes the buffer to Width * Height * CellStride of the strip the codec asks for and
            // zero-fills it before the map is pointed at it.
            Strip.assign(static_cast<size_t>(It.Width()) * It.Height() * It.CellStride(), 0);
            It.SetMap(Strip.data());
            return nullptr;
        });
        Image.SetOnProvideStrip([&](TObject*, int32_t, int32_t Top, TksMapIterator& It) {
            // Copies rows Top to Top + Height - 1 of the packed source into the strip; source rows
            // are P.width * channels bytes apart, destination rows ScanStride bytes apart, so each
            // strip row must be at least a full picture row wide.
            const size_t Row = static_cast<size_t>(P.width) * P.channels;
            for (int y = 0; y < It.Height(); ++y)
                std::copy_n(Cells.data() + (Top + y) * Row, Row,
                            It.Map() + static_cast<ptrdiff_t>(y) * It.ScanStride());
        });
        // Drives both callbacks: the map for each strip is made through OnCreateMap and then
        // filled by OnProvideStrip before it is coded.
        Image.SaveBitmapStripByStrip(P.width, P.height);
    }
    return Saved(Image);
}

// djpeg's decode (plain up-sampling, as the codec does it) and what it said on stderr.
struct DjpegResult {
    Picture Pic;
    std::string Errors;
    int Status = -1;
};

// Writes the file into a temporary directory and runs djpeg through the shell with paths in single
// quotes; stderr goes to a file that is read back whatever the status. The PNM output is read only
// when std::system returns 0.
DjpegResult Djpeg(const std::vector<uint8_t>& Jpeg) {
    testsupport::TempDir Dir;
    const auto In = Dir.path() / "in.jpg", Out = Dir.path() / "out.pnm", Err = Dir.path() / "err.txt";
    testsupport::writeFile(In, Jpeg);
    const std::string Command =
        "djpeg -nosmooth -outfile '" + Out.string() + "' '" + In.string() + "' 2>'" + Err.string() + "'";
    DjpegResult Result;
    Result.Status = std::system(Command.c_str());
    std::ifstream ErrFile(Err);
    std::stringstream Text;
    Text << ErrFile.rdbuf();
    Result.Errors = Text.str();
    if (Result.Status == 0) Result.Pic = testsupport::readPnm(Out);
    return Result;
}

// Decodes with the codec into an attached pixel buffer. The stream is rewound after the write so
// loading starts at the first byte.
Picture KestrelDecode(const std::vector<uint8_t>& Jpeg) {
    TksJpegImage Image;
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    TMemoryStream S;
    S.WriteBuffer(Jpeg.data(), static_cast<int64_t>(Jpeg.size()));
    S.SetPosition(0);
    Image.LoadFromStream(S);
    // A file with one frame component is decoded to a grey bitmap, so the buffer has one byte per
    // cell.
    if (Image.JpegInfo().FFrameCount == 1) Image.SetBitmapCS(jcGray);
    Image.LoadJpeg(jsFull, true);
    Picture P;
    P.width = Buffer.Width;
    P.height = Buffer.Height;
    P.channels = Buffer.CellStride == 1 ? 1 : 3;
    P.pixels = Buffer.Pixels;
    // Swaps bytes 0 and 2 of each pixel, undoing ToCells so the result compares with djpeg's RGB
    // output.
    if (P.channels == 3)
        for (size_t i = 0; i < P.pixels.size(); i += 3) std::swap(P.pixels[i], P.pixels[i + 2]);
    return P;
}

// Mean squared error of the last column and row against the source, and of the rest.
std::pair<double, double> EdgeAndInteriorError(const Picture& A, const Picture& B) {
    // A pixel is on the edge when it sits in the last column or last row. For 17 x 17 x 3 that is
    // (17 + 17 - 1) * 3 = 99 edge samples against 16 * 16 * 3 = 768 interior ones; the max with 1
    // keeps a 1 x 1 picture, with no interior, from dividing by zero.
    double Edge = 0, Inner = 0;
    size_t EdgeCount = 0, InnerCount = 0;
    for (int y = 0; y < A.height; ++y)
        for (int x = 0; x < A.width; ++x)
            for (int c = 0; c < A.channels; ++c) {
                const double D = double(A.at(x, y, c)) - B.at(x, y, c);
                const bool OnEdge = x == A.width - 1 || y == A.height - 1;
                (OnEdge ? Edge : Inner) += D * D;
                ++(OnEdge ? EdgeCount : InnerCount);
            }
    return {Edge / std::max<size_t>(EdgeCount, 1), Inner / std::max<size_t>(InnerCount, 1)};
}

// Names in the order the image keeps its marker list, which the marker test compares with the
// expected file order.
std::vector<std::string> MarkerNames(TksJpegImage& Image) {
    std::vector<std::string> Names;
    for (int i = 0; i < Image.Markers().Count(); ++i) Names.push_back(Image.Markers().Items(i)->MarkerName());
    return Names;
}

// The RSTn codes in the coded data that follows the scan header.
std::vector<int> RestartCodes(const std::vector<uint8_t>& Jpeg) {
    // Start ends at the last FF DA pair found, so only data after the final scan header is
    // searched; with no scan header the whole file is searched from 0.
    std::vector<int> Codes;
    size_t Start = 0;
    for (size_t i = 0; i + 1 < Jpeg.size(); ++i)
        if (Jpeg[i] == 0xFF && Jpeg[i + 1] == 0xDA) Start = i;
    // Counts every FF D0 to FF D7 pair; byte-stuffed FF 00 in the entropy data never matches.
    for (size_t i = Start; i + 1 < Jpeg.size(); ++i)
        if (Jpeg[i] == 0xFF && Jpeg[i + 1] >= 0xD0 && Jpeg[i + 1] <= 0xD7) Codes.push_back(Jpeg[i + 1]);
    return Codes;
}

} // namespace

// Every written file reads cleanly with djpeg, the codec's decode matches djpeg's, and on
// odd sizes the last column and row are no worse than the rest of the picture.
TEST(KestrelEncode, FilesDecodeWithDjpegAndMatchTheCodec) {
    struct Case {
        int W, H, Channels, Quality, Restart;
        bool Strips;
    };
    // Each row is width, height, channels, quality, restart interval in MCUs and whether strips
    // are used; the sizes include 1 x 1 and widths that are not a multiple of 8 or 16.
    const Case Cases[] = {
        {1, 1, 3, 75, 0, false},    {1, 1, 1, 75, 0, true},     {17, 17, 3, 90, 0, false},
        {17, 17, 1, 50, 2, false},  {101, 75, 3, 75, 0, false}, {101, 75, 3, 75, 7, true},
        {101, 75, 1, 95, 13, true}, {64, 48, 3, 20, 1, false},  {300, 200, 3, 100, 19, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.W << "x" << C.H << "x" << C.Channels << " q" << C.Quality << " rst "
                                        << C.Restart << (C.Strips ? " strips" : " whole"));
        const Picture Src = Source(C.W, C.H, C.Channels);
        Messages Log;
        const std::vector<uint8_t> Jpeg = Encode(Src, {C.Quality, C.Restart, C.Strips}, &Log);
        // The encode must report neither a failure nor a warning.
        EXPECT_TRUE(Log.Fails.empty() && Log.Warns.empty());
        const DjpegResult Ref = Djpeg(Jpeg);
        ASSERT_EQ(Ref.Status, 0) << Ref.Errors;
        EXPECT_EQ(Ref.Errors, "");
        ASSERT_EQ(Ref.Pic.width, C.W);
        ASSERT_EQ(Ref.Pic.height, C.H);
        ASSERT_EQ(Ref.Pic.channels, C.Channels);
        const Picture Ours = KestrelDecode(Jpeg);
        // The codec's decode of the same file may differ from djpeg's by at most 4 in any sample.
        EXPECT_LE(testsupport::maxDifference(Ours, Ref.Pic), 4);
        // Edge quality is checked only on pictures wider than 16 pixels at quality 75 or more; the
        // edge error may be up to twice the interior error plus 2.
        if (C.W > 16 && C.Quality >= 75) {
            const auto [Edge, Inner] = EdgeAndInteriorError(Ref.Pic, Src);
            EXPECT_LE(Edge, 2 * Inner + 2) << "edge " << Edge << " interior " << Inner;
        }
    }
}

// Whole and strip-by-strip encoding give the same file when both use the standard tables.
TEST(KestrelEncode, StripsMatchWholePictureWithStandardTables) {
    const Picture Src = Source(75, 41, 3);
    TksJpegImage Image;
    // The whole-picture image keeps the codec's default quality while the strip encode asks for
    // 80, so the byte equality also requires that default to be 80 and the strip path to write the
    // standard tables.
    Image.SaveOptions().SetOptimizeHuffmanTables(false);
    Image.SaveOptions().SetRestartInterval(3);
    std::vector<uint8_t> Cells = ToCells(Src);
    TksMapIterator It;
    Describe(It, Cells.data(), Src.width, Src.height, 3);
    Image.Compress(&It);
    Image.SaveJpeg();
    EXPECT_EQ(Saved(Image), Encode(Src, {80, 3, true}));
}

TEST(KestrelEncode, QuantisationTablesFollowQuality) {
    struct Case {
        int Quality;
        std::vector<int> FirstEight;
    };
    // First eight luma table entries per quality: 50 gives the base values, 25 doubles them (16
    // becomes 32), 80 scales them down (16 becomes 6, 11 becomes 4), 100 gives all 1 and 0 gives
    // all 255.
    const Case Cases[] = {{50, {16, 11, 12, 14, 12, 10, 16, 14}},
                          {80, {6, 4, 5, 6, 5, 4, 6, 6}},
                          {25, {32, 22, 24, 28, 24, 20, 32, 28}},
                          {100, {1, 1, 1, 1, 1, 1, 1, 1}},
                          {0, {255, 255, 255, 255, 255, 255, 255, 255}}};
    for (const Case& C : Cases) {
        TksJpegImage Image;
        Image.SaveOptions().SetQuality(C.Quality);
        // A flat grey 16 x 16 picture; only the tables matter here, not the content.
        std::vector<uint8_t> Cells(16 * 16 * 3, 128);
        TksMapIterator It;
        Describe(It, Cells.data(), 16, 16, 3);
        Image.Compress(&It);
        // Compress alone fills the quantisation tables, so no save is needed to read table 0.
        const auto& Table = Image.JpegInfo().FQuantizationTables.GetItems(0)->FQuant;
        EXPECT_EQ(std::vector<int>(Table.begin(), Table.begin() + 8), C.FirstEight) << C.Quality;
        // A quality of 0 is stored as 1.
        EXPECT_EQ(Image.SaveOptions().Quality(), C.Quality == 0 ? 1 : C.Quality);
        if (C.Quality == 100) {
            EXPECT_EQ(*std::max_element(Table.begin(), Table.end()), 1);
        }
    }
}

TEST(KestrelEncode, MarkersAfterCompressAndSave) {
    struct Case {
        int Cell;
        TksJpegColorSpace BitmapCS;
        std::vector<std::string> AfterCompress, AfterSave;
        int Components, QuantTables, HuffmanTables;
    };
    // Each row gives cell size, bitmap colour space, marker names after Compress and after
    // SaveJpeg, then component, quantisation table and Huffman table counts. DHT appears only
    // after the save; four-byte cells with jcAutoDetect write APP14 instead of JFIF.
    const Case Cases[] = {
        {3,
         jcRGB,
         {"SOI", "JFIF", "DQT", "SOF0", "SOS", "EOI"},
         {"SOI", "JFIF", "DQT", "DHT", "SOF0", "SOS", "EOI"},
         3,
         2,
         4},
        {1,
         jcGray,
         {"SOI", "JFIF", "DQT", "SOF0", "SOS", "EOI"},
         {"SOI", "JFIF", "DQT", "DHT", "SOF0", "SOS", "EOI"},
         1,
         1,
         2},
        {4,
         jcAutoDetect,
         {"SOI", "APP14", "DQT", "SOF0", "SOS", "EOI"},
         {"SOI", "APP14", "DQT", "DHT", "SOF0", "SOS", "EOI"},
         4,
         2,
         4},
    };
    for (const Case& C : Cases) {
        TksJpegImage Image;
        Image.SetBitmapCS(C.BitmapCS);
        std::vector<uint8_t> Cells(33 * 20 * static_cast<size_t>(C.Cell), 90);
        TksMapIterator It;
        Describe(It, Cells.data(), 33, 20, C.Cell);
        Image.Compress(&It);
        EXPECT_EQ(MarkerNames(Image), C.AfterCompress);
        // Compress leaves the coder stream empty; coded data is written only by SaveJpeg.
        EXPECT_EQ(Image.CoderStream().Size(), 0);
        Image.SaveJpeg();
        EXPECT_EQ(MarkerNames(Image), C.AfterSave);
        EXPECT_EQ(Image.JpegInfo().FFrameCount, C.Components);
        EXPECT_EQ(static_cast<int>(static_cast<TksDQTMarker*>(Image.Markers().ByTag(mkDQT))->FTableIndices.size()),
                  C.QuantTables);
        EXPECT_EQ(static_cast<int>(static_cast<TksDHTMarker*>(Image.Markers().ByTag(mkDHT))->FMarkerInfo.size()),
                  C.HuffmanTables);
        // A four-channel picture is written with Adobe transform 2, and its fourth component has
        // horizontal sampling 2.
        if (C.Cell == 4) {
            EXPECT_EQ(Image.GetAdobeAPP14Info()->Transform(), 2);
            EXPECT_EQ(Image.JpegInfo().FFrames.GetItems(3)->FHorzSampling, 2);
        }
        // A dry run counts symbols and writes nothing.
        const std::vector<uint8_t> Before = Saved(Image);
        // Calling the baseline coder's Encode with a null stream and size 0 must leave the saved
        // bytes unchanged.
        static_cast<TksJpegBaselineCoder*>(Image.Coder())->Encode(nullptr, 0);
        EXPECT_EQ(Saved(Image), Before);
    }
}

// With a restart interval of one MCU row, RST markers end every row but the last and count
// D0 to D7 round.
TEST(KestrelEncode, RestartMarkersCycleAtRowEnds) {
    // A restart interval of 3 MCUs is one MCU row; 10 rows give 9 markers, D0 to D7 and then D0
    // again.
    const Picture Src = Source(48, 160, 3); // 3 x 10 MCUs of 16 x 16
    for (const bool Strips : {false, true}) {
        const std::vector<uint8_t> Jpeg = Encode(Src, {75, 3, Strips});
        EXPECT_EQ(RestartCodes(Jpeg), (std::vector<int>{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}));
        EXPECT_EQ(Djpeg(Jpeg).Errors, "");
    }
}

TEST(KestrelEncode, FailuresAreReportedAndWriteNothing) {
    TksJpegImage Image;
    Messages Log;
    Log.Attach(Image);
    TksMapIterator Empty;
    // An empty iterator, a save with no coefficients and a strip save with no OnProvideStrip each
    // report one failure, in that order.
    Image.Compress(&Empty);
    Image.SaveJpeg();
    Image.SaveBitmapStripByStrip(10, 10);
    EXPECT_EQ(Log.Fails, (std::vector<std::string>{"Bitmap is empty; cannot save",
                                                   "No DCT coefficients available (compress first)",
                                                   "OnProvideStrip must be assigned"}));
    // None of the three failing calls wrote anything to the image.
    EXPECT_TRUE(Saved(Image).empty());
    // A 32-bit map with the default bitmap colour space (RGB) does not fit.
    std::vector<uint8_t> Cells(8 * 8 * 4);
    TksMapIterator It;
    Describe(It, Cells.data(), 8, 8, 4);
    // A four-byte cell map against the RGB default is thrown as EInvalidImage, not reported
    // through the log.
    EXPECT_THROW(Image.Compress(&It), EInvalidImage);
    // Wider than a frame header can say.
    TksMapIterator Wide;
    // 70000 does not fit the 16-bit width of a frame header; grey is set so that one-byte cells
    // are accepted and only the size is refused.
    Describe(Wide, Cells.data(), 70000, 1, 1);
    Image.SetBitmapCS(jcGray);
    Image.Compress(&Wide);
    EXPECT_EQ(Log.Fails.back(), "Bitmap is too large to save (at most 65535 x 65535 pixels)");

    // A tiled decode holds only its tile: saving it is refused, not read past the maps.
    const Picture Src = Source(200, 120, 3);
    const std::vector<unsigned char> File = synthetic::encodeRgbJpeg(Src.pixels, 200, 120, 80, false);
    TksJpegImage Tiled;
    Messages TiledLog;
    TiledLog.Attach(Tiled);
    TksPixelBuffer Buffer;
    Buffer.Attach(Tiled);
    TMemoryStream S;
    S.WriteBuffer(File.data(), static_cast<int64_t>(File.size()));
    S.SetPosition(0);
    Tiled.SetLoadOptions({loTileMode});
    Tiled.LoadFromStream(S);
    // LoadTileBlock takes the rectangle by reference; this asks for the 40 x 40 block at the top
    // left.
    int32_t L = 0, T = 0, R = 40, B = 40;
    Tiled.LoadTileBlock(L, T, R, B);
    ASSERT_TRUE(Tiled.HasSamples());
    Tiled.SaveJpeg();
    EXPECT_FALSE(TiledLog.Fails.empty());
}

// An unmodified loaded file is written back byte for byte, decoded or not; a progressive
// file saved again becomes one baseline scan with the same pixels.
TEST(KestrelEncode, SavingLoadedPictures) {
    const Picture Src = Source(120, 90, 3);
    for (const bool Progressive : {false, true}) {
        const std::vector<unsigned char> Original =
            synthetic::encodeRgbJpeg(Src.pixels, Src.width, Src.height, 85, Progressive, Progressive ? 0 : 2);
        const std::vector<uint8_t> Bytes(Original.begin(), Original.end());
        TksJpegImage Image;
        TksPixelBuffer Buffer;
        Buffer.Attach(Image);
        TMemoryStream S;
        S.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
        S.SetPosition(0);
        Image.LoadFromStream(S);
        // Before any decode, saving returns the loaded bytes exactly.
        EXPECT_EQ(Saved(Image), Bytes);
        Image.LoadJpeg(jsFull, true);
        // Decoding to pixels without changing them still saves the original bytes.
        EXPECT_EQ(Saved(Image), Bytes);
        Image.SaveJpeg();
        const std::vector<uint8_t> Again = Saved(Image);
        // After SaveJpeg the file starts FF D8 FF E0: a JFIF APP0 follows SOI straight away.
        EXPECT_EQ(Again[3], 0xE0);
        const DjpegResult Ref = Djpeg(Again);
        EXPECT_EQ(Ref.Errors, "");
        EXPECT_EQ(testsupport::maxDifference(KestrelDecode(Again), KestrelDecode(Bytes)), 0);
        // The re-encoded progressive file has no restart markers; the baseline one keeps as many
        // as the original had.
        EXPECT_EQ(RestartCodes(Again).size(), Progressive ? 0u : RestartCodes(Bytes).size());
        // The frame is baseline now.
        bool HasSof0 = false;
        for (size_t i = 0; i + 1 < Again.size() && !HasSof0; ++i) HasSof0 = Again[i] == 0xFF && Again[i + 1] == 0xC0;
        EXPECT_TRUE(HasSof0);
        // After Reload, saving gives the re-encoded bytes again.
        Image.Reload();
        EXPECT_EQ(Saved(Image), Again);
    }
}
