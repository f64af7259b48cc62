// Decoding with the Kestrel codec against libjpeg-turbo's accurate decode of the same files,
// at every scale, plus the damaged, unusual and hostile inputs the decoder must survive.
#include "FixtureTable.h"
#include "Kestrel.h"
#include "SyntheticPicture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace kestrel;
using testsupport::Picture;

namespace {

struct Decoded {
    Picture Pic;                    // grey or RGB (converted from the map's BGR)
    std::vector<std::string> Fails; // wsFail messages
    std::vector<std::string> Warns; // wsWarn messages
    bool HasSamples = false;
};

Picture FromBuffer(const TksPixelBuffer& B) {
    Picture P;
    P.width = B.Width;
    P.height = B.Height;
    P.channels = B.CellStride == 1 ? 1 : 3;
    P.pixels.resize(static_cast<size_t>(P.width) * P.height * P.channels);
    for (size_t i = 0, n = static_cast<size_t>(P.width) * P.height; i < n; ++i) {
        const uint8_t* Cell = B.Pixels.data() + i * B.CellStride;
        if (P.channels == 1)
            P.pixels[i] = Cell[0];
        else
            for (int c = 0; c < 3; ++c) P.pixels[i * 3 + c] = Cell[2 - c];
    }
    return P;
}

// Decodes Data with the codec; tile mode decodes the rectangle instead of the whole picture.
Decoded Decode(const std::vector<uint8_t>& Data, TksJpegScale Scale, const int32_t* Tile = nullptr,
               int32_t* Aligned = nullptr) {
    Decoded Result;
    TksJpegImage Image;
    Image.SetOnDebugOut([&](TObject*, TksWarnStyle Style, const std::string& Message) {
        if (Style == wsFail) Result.Fails.push_back(Message);
        if (Style == wsWarn) Result.Warns.push_back(Message);
    });
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    TMemoryStream S;
    if (!Data.empty()) S.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    S.SetPosition(0);
    Image.LoadFromStream(S);
    Image.SetLoadScale(Scale);
    if (Tile != nullptr) {
        Image.SetLoadOptions({loTileMode});
        int32_t L = Tile[0], T = Tile[1], R = Tile[2], B = Tile[3];
        Image.LoadTileBlock(L, T, R, B);
        if (Aligned != nullptr) Aligned[0] = L, Aligned[1] = T, Aligned[2] = R, Aligned[3] = B;
    } else {
        Image.LoadJpeg(Scale, true);
    }
    Result.HasSamples = Image.HasSamples();
    if (!Buffer.Pixels.empty()) Result.Pic = FromBuffer(Buffer);
    return Result;
}

std::vector<uint8_t> Fixture(std::string_view Name) {
    return testsupport::readFile(testsupport::fixturePath(Name));
}

TksJpegScale ScaleOf(int Denom) {
    return Denom == 2 ? jsDiv2 : Denom == 4 ? jsDiv4 : Denom == 8 ? jsDiv8 : jsFull;
}

// libjpeg-turbo's decode, with block replication for chroma as the codec does; files with
// four components come as CMYK and are turned into RGB by the codec's own CMYK transform.
Picture Reference(const std::filesystem::path& Path, int Denom, bool FourComponents) {
    testsupport::ReferenceOptions Options;
    Options.fancyUpsampling = false;
    Options.scaleDenom = Denom;
    Options.keepComponents = FourComponents;
    Picture P = testsupport::referenceDecode(Path, Options);
    if (P.channels != 4) return P;
    Picture Rgb{P.width, P.height, 3, std::vector<uint8_t>(static_cast<size_t>(P.width) * P.height * 3)};
    TksTransformCMYKToBGR_Adobe Transform;
    std::vector<uint8_t> Bgr(Rgb.pixels.size());
    Transform.Transform(P.pixels.data(), Bgr.data(), P.width * P.height);
    for (size_t i = 0; i < Bgr.size(); i += 3)
        for (int c = 0; c < 3; ++c) Rgb.pixels[i + c] = Bgr[i + 2 - c];
    return Rgb;
}

Picture Crop(const Picture& P, int L, int T, int R, int B) {
    R = std::min(R, P.width), B = std::min(B, P.height);
    Picture C{R - L, B - T, P.channels, {}};
    for (int y = T; y < B; ++y)
        for (int x = L; x < R; ++x)
            for (int c = 0; c < P.channels; ++c) C.pixels.push_back(P.at(x, y, c));
    return C;
}

// ---- Reference decodes -------------------------------------------------------------------

// Lowest PSNR (dB) accepted per fixture and scale (1, 2, 4, 8), one dB under what the codec
// reaches. At full size the codec's integer transforms truncate where libjpeg-turbo rounds,
// about one level per sample (45 dB and more). At 1/2 and 1/4 the codec's reduced transforms
// give the samples at even positions of the 8x8 block while libjpeg-turbo's average the
// area (26 to 33 dB on these sharp-edged pictures); at 1/8 both take the DC value. Chroma
// sub-sampled in both directions is decoded at a larger block size on both sides instead of
// being replicated: 8x8 at 1/2, 4x4 at 1/4 and 2x2 at 1/8, each sample the mean of the area
// it covers, as libjpeg-turbo computes it (exact up to rounding at 1/2 and 1/8).
const std::map<std::string_view, std::array<double, 4>> kPsnrBounds = {
    {"gray.jpg", {50, 30, 26, 51}},
    {"420.jpg", {44, 34, 29, 44}},
    {"422.jpg", {44, 30, 25, 45}},
    {"444.jpg", {44, 31, 26, 44}},
    {"440.jpg", {44, 30, 26, 44}},
    {"progressive.jpg", {44, 34, 29, 44}},
    {"progressive_gray.jpg", {50, 29, 25, 50}},
    {"restart_rows.jpg", {44, 34, 29, 44}},
    {"restart_mcus.jpg", {45, 30, 26, 45}},
    {"odd_1x1.jpg", {47, 47, 47, 47}},
    {"odd_17x17.jpg", {45, 27, 28, 45}},
    {"odd_101x75.jpg", {45, 34, 29, 45}},
    {"odd_gray_101x75.jpg", {50, 30, 26, 50}},
    {"cmyk.jpg", {51, 31, 27, 52}},
    {"ycck.jpg", {46, 32, 28, 47}},
    {"markers.jpg", {44, 34, 29, 44}},
    {"photo_1000x800.jpg", {45, 38, 33, 45}},
};

TEST(KestrelReference, EveryFixtureAtEveryScale) {
    for (const fixtures::Fixture& F : fixtures::kFixtures) {
        const auto Bounds = kPsnrBounds.at(F.name);
        const bool Four = F.kind == fixtures::Kind::Cmyk || F.kind == fixtures::Kind::Ycck;
        const std::vector<uint8_t> Data = Fixture(F.name);
        for (int i = 0; i < 4; ++i) {
            const int Denom = 1 << i;
            SCOPED_TRACE(std::string(F.name) + " at 1/" + std::to_string(Denom));
            const Decoded Ours = Decode(Data, ScaleOf(Denom));
            const Picture Ref = Reference(testsupport::fixturePath(F.name), Denom, Four);
            ASSERT_TRUE(Ours.HasSamples);
            EXPECT_TRUE(Ours.Fails.empty()) << Ours.Fails.front();
            ASSERT_EQ(Ours.Pic.width, Ref.width);
            ASSERT_EQ(Ours.Pic.height, Ref.height);
            ASSERT_EQ(Ours.Pic.channels, Ref.channels);
            const double Psnr = testsupport::psnr(Ours.Pic, Ref);
            EXPECT_GE(Psnr, Bounds[static_cast<size_t>(i)]);
            std::printf("%-22s 1/%d  %6.2f dB  max diff %d\n", std::string(F.name).c_str(), Denom, Psnr,
                        testsupport::maxDifference(Ours.Pic, Ref));
        }
    }
}

// ---- Byte surgery on fixtures -------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// Offset of the n-th (from 0) segment with code ACode, walking the segments from SOI and
// skipping entropy-coded data; npos when there is none.
size_t FindSegment(const Bytes& D, uint8_t ACode, int n = 0) {
    for (size_t i = 2; i + 3 < D.size();) {
        if (D[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t Code = D[i + 1];
        if (Code == 0x00 || Code == 0xFF || (Code >= 0xD0 && Code <= 0xD7)) {
            ++i;
            continue;
        }
        if (Code == ACode && n-- == 0) return i;
        if (Code == 0xD8 || Code == 0xD9) {
            i += 2;
            continue;
        }
        i += 2 + (size_t{D[i + 2]} << 8 | D[i + 3]);
    }
    return std::string::npos;
}

Bytes Patched(Bytes D, size_t At, std::initializer_list<uint8_t> Values) {
    for (uint8_t V : Values) D.at(At++) = V;
    return D;
}

Bytes Inserted(Bytes D, size_t At, const Bytes& Values) {
    D.insert(D.begin() + static_cast<std::ptrdiff_t>(At), Values.begin(), Values.end());
    return D;
}

// libjpeg-turbo writes Source (RGB) as a progressive 4:2:0 file with a restart marker after
// every MCU row: every scan ends exactly on a restart interval.
Bytes EncodeProgressiveWithRestarts(const Picture& Source) {
    return synthetic::encodeRgbJpeg(Source.pixels, Source.width, Source.height, 90, true, 1);
}

bool Contains(const std::vector<std::string>& AList, std::string_view AText) {
    for (const std::string& S : AList)
        if (S.find(AText) != std::string::npos) return true;
    return false;
}

} // namespace

// Files that carry the same coefficients in another arrangement decode to the same pixels.
TEST(KestrelDecode, SameCoefficientsSamePixelsAtEveryScale) {
    const Bytes Baseline = Fixture("420.jpg");
    Bytes WithTrailer = Fixture("progressive.jpg");
    for (char C : std::string("trailing bytes")) WithTrailer.push_back(static_cast<uint8_t>(C));
    // Restart markers numbered wrongly still decode every MCU, with a warning each.
    Bytes Renumbered = Fixture("restart_rows.jpg");
    for (size_t i = FindSegment(Renumbered, 0xDA); i + 1 < Renumbered.size(); ++i)
        if (Renumbered[i] == 0xFF && Renumbered[i + 1] >= 0xD1 && Renumbered[i + 1] <= 0xD7) Renumbered[i + 1] = 0xD0;
    // Height 0 in the frame header and a DNL segment after the scan.
    Bytes Dnl = Fixture("420.jpg");
    const size_t Sof = FindSegment(Dnl, 0xC0);
    const uint8_t HeightHigh = Dnl[Sof + 5], HeightLow = Dnl[Sof + 6];
    Dnl = Patched(Dnl, Sof + 5, {0, 0});
    const Bytes Dnl0 = Dnl;
    Dnl = Inserted(Dnl, Dnl.size() - 2, {0xFF, 0xDC, 0x00, 0x04, HeightHigh, HeightLow});
    // A DNL segment sizes the picture no larger than the rows decoded, and none changes a
    // height the frame header gave.
    const Bytes DnlTooHigh = Inserted(Dnl0, Dnl0.size() - 2, {0xFF, 0xDC, 0x00, 0x04, 0xFF, 0xFF});
    const Bytes KnownHeightDnl = Inserted(Baseline, Baseline.size() - 2, {0xFF, 0xDC, 0x00, 0x04, 0xFF, 0xFF});
    const struct {
        const char* Name;
        Bytes Data;
        bool Warns;
    } Cases[] = {
        {"progressive", Fixture("progressive.jpg"), false},        {"progressive, bytes after EOI", WithTrailer, false},
        {"restart every row", Fixture("restart_rows.jpg"), false}, {"restart markers all RST0", Renumbered, true},
        {"metadata segments", Fixture("markers.jpg"), false},      {"height from DNL", Dnl, false},
        {"DNL past the rows decoded", DnlTooHigh, false},          {"DNL after a known height", KnownHeightDnl, false}};
    for (int Denom : {1, 2, 4, 8}) {
        const Decoded Expected = Decode(Baseline, ScaleOf(Denom));
        for (const auto& Case : Cases) {
            SCOPED_TRACE(std::string(Case.Name) + " at 1/" + std::to_string(Denom));
            const Decoded Got = Decode(Case.Data, ScaleOf(Denom));
            EXPECT_TRUE(Got.Fails.empty()) << Got.Fails.front();
            EXPECT_EQ(Case.Warns, Contains(Got.Warns, "Restart interval error (expected: 1, found: 0)"));
            ASSERT_EQ(Got.Pic.width, Expected.Pic.width);
            ASSERT_EQ(Got.Pic.height, Expected.Pic.height);
            EXPECT_EQ(testsupport::maxDifference(Got.Pic, Expected.Pic), 0);
        }
    }
}

// Every scan of a progressive file ends on a restart interval: the marker after each scan
// must stay for the next scan.
TEST(KestrelDecode, ProgressiveWithRestartEveryRow) {
    const Picture Source = testsupport::readPnm(testsupport::fixturePath("420.ppm"));
    testsupport::TempDir Dir;
    const auto Path = Dir.path() / "progressive_restarts.jpg";
    testsupport::writeFile(Path, EncodeProgressiveWithRestarts(Source));
    for (int Denom : {1, 8}) {
        const Decoded Got = Decode(testsupport::readFile(Path), ScaleOf(Denom));
        EXPECT_TRUE(Got.Fails.empty()) << Got.Fails.front();
        for (const std::string& W : Got.Warns) EXPECT_NE(W.find("DHT"), std::string::npos) << W;
        const Picture Ref = Reference(Path, Denom, false);
        ASSERT_EQ(Got.Pic.width, Ref.width);
        EXPECT_GE(testsupport::psnr(Got.Pic, Ref), 44);
    }
}

TEST(KestrelDecode, TruncatedFileDecodesWhatItHas) {
    const Decoded Full = Decode(Fixture("420.jpg"), jsFull);
    const Decoded Cut = Decode(Fixture(fixtures::kTruncated), jsFull);
    ASSERT_TRUE(Cut.HasSamples);
    EXPECT_TRUE(Contains(Cut.Fails, "Error: Premature stream end at position"));
    ASSERT_EQ(Cut.Pic.width, 128);
    ASSERT_EQ(Cut.Pic.height, 96);
    // The file holds about half the data: the first MCU rows are whole.
    EXPECT_EQ(testsupport::maxDifference(Crop(Cut.Pic, 0, 0, 128, 32), Crop(Full.Pic, 0, 0, 128, 32)), 0);
    // The blocks past the end are flat.
    const Picture Last = Crop(Cut.Pic, 112, 80, 128, 96);
    for (size_t i = 0; i < Last.pixels.size(); ++i) EXPECT_EQ(Last.pixels[i], Last.pixels[i % 3]);
}

TEST(KestrelDecode, NotAJpegIsRefused) {
    TksJpegImage Image;
    EXPECT_THROW(Image.LoadFromFile(testsupport::fixturePath(fixtures::kNotAJpeg).string()), EInvalidImage);
}

// The MCU-aligned block around a rectangle, and exactly the pixels of a full decode there.
// The tile around ARect at 1/ADenom equals the same rectangle of the whole picture; the
// MCU-aligned rectangle goes to AAligned.
void ExpectTileMatchesFullDecode(const Bytes& AData, int ADenom, const int32_t* ARect, int32_t* AAligned) {
    const Decoded Full = Decode(AData, ScaleOf(ADenom));
    const Decoded Tile = Decode(AData, ScaleOf(ADenom), ARect, AAligned);
    EXPECT_TRUE(Tile.Fails.empty()) << Tile.Fails.front();
    ASSERT_EQ(Tile.Pic.width, AAligned[2] - AAligned[0]);
    ASSERT_EQ(Tile.Pic.height, AAligned[3] - AAligned[1]);
    const int R = std::min(AAligned[2], Full.Pic.width), B = std::min(AAligned[3], Full.Pic.height);
    EXPECT_EQ(testsupport::maxDifference(Crop(Tile.Pic, 0, 0, R - AAligned[0], B - AAligned[1]),
                                         Crop(Full.Pic, AAligned[0], AAligned[1], R, B)),
              0);
}

TEST(KestrelTiles, TileEqualsTheSameRectangleOfAFullDecode) {
    const struct {
        const char* Name;
        int Denom;
        int32_t Rect[4];
        int32_t Aligned[4];
    } Cases[] = {
        {"photo_1000x800.jpg", 1, {37, 45, 337, 245}, {32, 32, 352, 256}},
        {"photo_1000x800.jpg", 2, {37, 45, 337, 245}, {32, 40, 344, 248}},
        {"photo_1000x800.jpg", 8, {0, 0, 1000, 1000}, {0, 0, 126, 100}},
        {"restart_mcus.jpg", 1, {20, 10, 60, 40}, {16, 8, 64, 40}},
        {"restart_mcus.jpg", 1, {90, 70, 200, 200}, {88, 64, 104, 80}},
        {"restart_rows.jpg", 4, {-5, 9, 30, 30}, {0, 8, 32, 24}},
        {"gray.jpg", 1, {8, 8, 9, 9}, {8, 8, 16, 16}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Name) + " at 1/" + std::to_string(Case.Denom));
        int32_t Aligned[4];
        ExpectTileMatchesFullDecode(Fixture(Case.Name), Case.Denom, Case.Rect, Aligned);
        EXPECT_EQ(std::vector<int32_t>(Aligned, Aligned + 4), std::vector<int32_t>(Case.Aligned, Case.Aligned + 4));
    }
}

TEST(KestrelTiles, ProgressiveFilesHaveNoTiles) {
    const Bytes Data = Fixture("progressive.jpg");
    const int32_t Rect[4] = {0, 0, 16, 16};
    EXPECT_THROW(Decode(Data, jsFull, Rect), Exception); // tile mode: "Cannot use tilemode ..."
    TksJpegImage Image;
    std::vector<std::string> Warns;
    Image.SetOnDebugOut([&](TObject*, TksWarnStyle Style, const std::string& M) {
        if (Style == wsWarn) Warns.push_back(M);
    });
    TMemoryStream S;
    S.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    S.SetPosition(0);
    Image.LoadFromStream(S);
    int32_t L = 0, T = 0, R = 16, B = 16;
    Image.LoadTileBlock(L, T, R, B);
    EXPECT_TRUE(Contains(Warns, "tiled loading only possible with baseline jpeg"));
    EXPECT_FALSE(Image.HasSamples());
}

// Headers and scans that would index outside the maps or tables, divide by zero or ask for
// absurd memory: each is refused with a message, and the rest of the file still decodes.
TEST(KestrelDecode, HostileHeadersAreRefused) {
    const Bytes B420 = Fixture("420.jpg"), Prog = Fixture("progressive.jpg");
    const size_t Sof = FindSegment(B420, 0xC0), Sos = FindSegment(B420, 0xDA);
    const size_t ProgSos2 = FindSegment(Prog, 0xDA, 1), ProgSof = FindSegment(Prog, 0xC2);
    const struct {
        const char* Name;
        Bytes Data;
        const char* Message;
        bool Pixels;
    } Cases[] = {
        {"zero sampling factor", Patched(B420, Sof + 11, {0x00}), "Invalid frame header", false},
        {"width 0", Patched(B420, Sof + 7, {0, 0}), "Scan without MCUs", false},
        {"height 0 and no DNL segment", Patched(B420, Sof + 5, {0, 0}), "DNL marker expected", false},
        {"65535 x 65535", Patched(B420, Sof + 5, {0xFF, 0xFF, 0xFF, 0xFF}), "Frame too large", false},
        // The first scan settles the height; the AC scans after it find no rows.
        {"progressive, height 0 and no DNL segment", Patched(Prog, ProgSof + 5, {0, 0}), "DNL marker expected", false},
        {"scan names an unknown component", Patched(B420, Sos + 5, {0x77}), "unknown component", true},
        {"scan names an undefined table", Patched(B420, Sos + 6, {0x33}), "undefined Huffman table", true},
        {"progressive band past 63", Patched(Prog, ProgSos2 + 5 + 2 * Prog[ProgSos2 + 4], {1, 200}),
         "Invalid progressive scan", true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        for (int Denom : {1, 8}) {
            const Decoded Got = Decode(Case.Data, ScaleOf(Denom));
            EXPECT_TRUE(Contains(Got.Fails, Case.Message) || Contains(Got.Warns, Case.Message));
            EXPECT_EQ(Got.HasSamples && !Got.Pic.pixels.empty(), Case.Pixels);
        }
    }
}

TEST(KestrelColor, StoredColourSpaceDetection) {
    const Bytes B444 = Fixture("444.jpg");
    const size_t Sof = FindSegment(B444, 0xC0), App0 = FindSegment(B444, 0xE0);
    const Bytes NoJfif = Patched(B444, App0 + 1, {0xEF}); // the JFIF segment becomes an unknown APP15
    const Bytes Adobe2 = Inserted(NoJfif, 2, {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2});
    auto Ids = [&](const Bytes& D, uint8_t A, uint8_t B, uint8_t C) {
        return Patched(Patched(Patched(D, Sof + 10, {A}), Sof + 13, {B}), Sof + 16, {C});
    };
    const struct {
        const char* Name;
        Bytes Data;
        TksJpegColorSpace Expected;
    } Cases[] = {
        {"JFIF", B444, jcYCbCr},
        {"JFIF wins over identifiers RGB", Ids(B444, 'R', 'G', 'B'), jcYCbCr},
        {"identifiers 1 2 3", NoJfif, jcYCbCr},
        {"identifiers RGB", Ids(NoJfif, 'R', 'G', 'B'), jcRGB},
        {"other identifiers, not subsampled", Ids(NoJfif, 7, 8, 9), jcRGB},
        {"Adobe transform 2 on three components", Adobe2, jcYCCK},
        {"Adobe CMYK", Fixture("cmyk.jpg"), jcCMYK},
        {"Adobe YCCK", Fixture("ycck.jpg"), jcYCCK},
        {"grey", Fixture("gray.jpg"), jcGray},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TksJpegImage Image;
        TMemoryStream S;
        S.WriteBuffer(Case.Data.data(), static_cast<int64_t>(Case.Data.size()));
        S.SetPosition(0);
        Image.LoadFromStream(S);
        EXPECT_EQ(Image.DetectInternalColorSpace(), Case.Expected);
    }
    // A YCCK transform would read four bytes per cell from three-byte cells: the stored
    // samples are delivered instead, with the warning.
    const Decoded Got = Decode(Adobe2, jsFull);
    EXPECT_TRUE(Contains(Got.Warns, "no color transform could be found"));
    ASSERT_EQ(Got.Pic.width, 128);
    const Decoded Raw = [&] {
        Decoded R;
        TksJpegImage Image;
        Image.SetBitmapCS(jcAutoDetect);
        TksPixelBuffer Buffer;
        Buffer.Attach(Image);
        TMemoryStream S;
        S.WriteBuffer(B444.data(), static_cast<int64_t>(B444.size()));
        S.SetPosition(0);
        Image.LoadFromStream(S);
        Image.LoadJpeg(jsFull, true);
        R.Pic = FromBuffer(Buffer);
        return R;
    }();
    EXPECT_EQ(testsupport::maxDifference(Got.Pic, Raw.Pic), 0);
}

TEST(KestrelMetadata, SegmentsAreReadAndReplaced) {
    const Bytes Data = Fixture("markers.jpg");
    TksJpegImage Image;
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    TMemoryStream S;
    S.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    S.SetPosition(0);
    Image.LoadFromStream(S);
    EXPECT_EQ(Image.GetComment(), "jpegbench fixture: EXIF, ICC in three chunks, comment");
    ASSERT_NE(Image.GetJfifInfo(), nullptr);
    ASSERT_TRUE(Image.HasICCProfile());
    const TksJpegICCProfile* Profile = Image.GetICCProfile();
    ASSERT_NE(Profile, nullptr);
    ASSERT_EQ(Profile->FData.size(), 150000u);
    for (size_t i = 0; i < Profile->FData.size(); i += 997) EXPECT_EQ(Profile->FData[i], (i * 7 + i / 251) & 0xFF);
    // Replacing the profile and the comment keeps the picture decodable.
    TksJpegICCProfile Small;
    Small.FData.assign(70000, 0x5A);
    Image.SetICCProfile(&Small);
    Image.SetComment("replaced");
    Image.LoadJpeg(jsFull, true);
    EXPECT_TRUE(Image.HasSamples());
    EXPECT_EQ(Image.GetComment(), "replaced");
    EXPECT_EQ(Image.GetICCProfile()->FData.size(), 70000u);
    const Decoded Plain = Decode(Fixture("420.jpg"), jsFull);
    EXPECT_EQ(testsupport::maxDifference(FromBuffer(Buffer), Plain.Pic), 0);

    TksJpegImage Empty;
    EXPECT_THROW(Empty.SetComment("x"), EInvalidImage);
}

// ---- Arithmetic coding ----------------------------------------------------------------------

namespace {

std::string Quote(const std::filesystem::path& APath) {
    return "'" + APath.string() + "'";
}

// Writes the fixture source picture ASource as an arithmetic-coded file with libjpeg-turbo's
// cjpeg and the options AOptions.
std::filesystem::path CjpegArithmetic(const testsupport::TempDir& ADir, const std::string& ASource,
                                      const std::string& AOptions, const std::string& AName) {
    const std::filesystem::path Out = ADir.path() / AName;
    const std::string Command =
        "cjpeg -arithmetic " + AOptions + " " + Quote(testsupport::fixturePath(ASource)) + " > " + Quote(Out);
    EXPECT_EQ(std::system(Command.c_str()), 0) << Command;
    return Out;
}

// The codec's decode of the file at full size and at 1/8 against libjpeg-turbo's
// (replicated chroma, as djpeg -nosmooth): 40 dB at least.
void ExpectMatchesReference(const std::filesystem::path& APath) {
    const Bytes Data = testsupport::readFile(APath);
    for (const int Denom : {1, 8}) {
        SCOPED_TRACE("1/" + std::to_string(Denom));
        const Decoded Ours = Decode(Data, ScaleOf(Denom));
        EXPECT_TRUE(Ours.Fails.empty()) << Ours.Fails.front();
        const Picture Ref = Reference(APath, Denom, false);
        ASSERT_EQ(Ours.Pic.width, Ref.width);
        ASSERT_EQ(Ours.Pic.height, Ref.height);
        ASSERT_EQ(Ours.Pic.channels, Ref.channels);
        const double Psnr = testsupport::psnr(Ours.Pic, Ref);
        EXPECT_GE(Psnr, 40.0);
        std::printf("%-28s 1/%d  %6.2f dB\n", APath.filename().c_str(), Denom, Psnr);
    }
}

// The quantised coefficients of every component, blocks in rows, natural order.
using ComponentCoefficients = std::vector<std::vector<int16_t>>;

// libjpeg-turbo's coefficients of the file (its warnings are accepted, errors fail).
ComponentCoefficients ReferenceCoefficients(const Bytes& AData) {
    struct Error {
        jpeg_error_mgr Manager{};
        std::jmp_buf Jump{};
    } Err;
    jpeg_decompress_struct D{};
    D.err = jpeg_std_error(&Err.Manager);
    Err.Manager.error_exit = [](j_common_ptr C) { std::longjmp(reinterpret_cast<Error*>(C->err)->Jump, 1); };
    Err.Manager.output_message = [](j_common_ptr) {};
    ComponentCoefficients Result;
    jpeg_create_decompress(&D);
    if (setjmp(Err.Jump) == 0) {
        jpeg_mem_src(&D, AData.data(), static_cast<unsigned long>(AData.size()));
        jpeg_read_header(&D, TRUE);
        jvirt_barray_ptr* Arrays = jpeg_read_coefficients(&D);
        for (int c = 0; c < D.num_components; ++c) {
            const jpeg_component_info& Comp = D.comp_info[c];
            std::vector<int16_t>& Out = Result.emplace_back();
            for (JDIMENSION y = 0; y < Comp.height_in_blocks; ++y) {
                JBLOCKARRAY Row = D.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&D), Arrays[c], y, 1, FALSE);
                for (JDIMENSION x = 0; x < Comp.width_in_blocks; ++x)
                    Out.insert(Out.end(), Row[0][x], Row[0][x] + DCTSIZE2);
            }
        }
    } else {
        char Message[JMSG_LENGTH_MAX];
        Err.Manager.format_message(reinterpret_cast<j_common_ptr>(&D), Message);
        ADD_FAILURE() << "libjpeg-turbo refused the file: " << Message;
    }
    jpeg_destroy_decompress(&D);
    return Result;
}

// The codec's coefficients of the file over the same blocks as libjpeg-turbo's (the maps
// hold whole MCUs), or none when it has no block coder.
ComponentCoefficients OurCoefficients(const Bytes& AData, const ComponentCoefficients& AShape) {
    TksJpegImage Image;
    TMemoryStream S;
    S.WriteBuffer(AData.data(), static_cast<int64_t>(AData.size()));
    S.SetPosition(0);
    Image.LoadFromStream(S);
    Image.LoadJpeg(jsFull, false);
    ComponentCoefficients Result;
    auto* Coder = dynamic_cast<TksJpegBlockCoder*>(Image.Coder());
    if (Coder == nullptr) return Result;
    TksJpegInfo& Info = Image.JpegInfo();
    for (int32_t c = 0; c < Info.FFrameCount && c < static_cast<int32_t>(AShape.size()); ++c) {
        TksJpegBlockMap& Map = *Coder->Maps()[c];
        const TksFrameComponent& Frame = *Info.FFrames.GetItems(c);
        const int32_t Columns =
            (Info.FWidth * Frame.FHorzSampling + 8 * Info.FHorzSamplingMax - 1) / (8 * Info.FHorzSamplingMax);
        const int32_t Rows = static_cast<int32_t>(AShape[static_cast<size_t>(c)].size() / 64 / Columns);
        std::vector<int16_t>& Out = Result.emplace_back();
        for (int32_t y = 0; y < Rows && y < Map.VertBlockCount(); ++y)
            for (int32_t x = 0; x < Columns && x < Map.HorzBlockCount(); ++x) {
                const int16_t* Block = Map.GetCoefPointer(x, y);
                Out.insert(Out.end(), Block, Block + 64);
            }
    }
    return Result;
}

} // namespace

// Sequential and progressive arithmetic-coded files across sampling, sizes, restart
// intervals and quantisation precision decode as libjpeg-turbo decodes them.
TEST(KestrelArithmetic, MatchesReference) {
    const struct {
        const char* Name;
        const char* Source;
        const char* Options;
    } Cases[] = {
        {"420", "photo_1000x800.ppm", "-sample 2x2 -quality 85"},
        {"422", "422.ppm", "-sample 2x1"},
        {"444", "444.ppm", "-sample 1x1"},
        {"411", "420.ppm", "-sample 4x1"},
        {"grey", "gray.pgm", ""},
        {"odd_101x75", "odd_101x75.ppm", ""},
        {"odd_17x17", "odd_17x17.ppm", "-sample 1x1"},
        {"odd_1x1", "odd_1x1.ppm", ""},
        {"restart_1", "restart_mcus.ppm", "-restart 1B"},
        {"restart_7", "odd_101x75.ppm", "-sample 1x1 -restart 7B"},
        {"q100", "420.ppm", "-quality 100"},
        {"q1_16bit", "420.ppm", "-quality 1"},
    };
    testsupport::TempDir Dir;
    for (const auto& Case : Cases)
        for (const bool Progressive : {false, true}) {
            const std::string Name = std::string(Case.Name) + (Progressive ? "_prog" : "_seq") + ".jpg";
            SCOPED_TRACE(Name);
            const auto Path = CjpegArithmetic(Dir, Case.Source,
                                              std::string(Case.Options) + (Progressive ? " -progressive" : ""), Name);
            ExpectMatchesReference(Path);
        }
}

// libjpeg-turbo's own arithmetic test picture, and its progressive counterpart, when the
// test run has fetched them (scripts/fetch-test-images.sh).
TEST(KestrelArithmetic, LibraryTestImages) {
    const std::filesystem::path Dir = KESTREL_TEST_IMAGES;
    if (!std::filesystem::exists(Dir / "testimgari.jpg")) GTEST_SKIP() << "no test images in " << Dir;
    ExpectMatchesReference(Dir / "testimgari.jpg");
    testsupport::TempDir Temp;
    const std::filesystem::path Progressive = Temp.path() / "testimgpa.jpg";
    const std::string Command =
        "jpegtran -arithmetic -progressive " + Quote(Dir / "testimgari.jpg") + " > " + Quote(Progressive);
    ASSERT_EQ(std::system(Command.c_str()), 0);
    ExpectMatchesReference(Progressive);
}

// A tile of a sequential arithmetic-coded file, with restarts and without, equals the same
// rectangle of the whole picture.
TEST(KestrelArithmetic, TileEqualsTheSameRectangleOfAFullDecode) {
    testsupport::TempDir Dir;
    for (const char* Options : {"-quality 85", "-restart 7B"}) {
        SCOPED_TRACE(Options);
        const Bytes Data = testsupport::readFile(CjpegArithmetic(Dir, "photo_1000x800.ppm", Options, "tile.jpg"));
        for (const int Denom : {1, 4}) {
            const int32_t Rect[4] = {37, 45, 337, 245};
            int32_t Aligned[4];
            ExpectTileMatchesFullDecode(Data, Denom, Rect, Aligned);
        }
    }
}

// Damaged arithmetic-coded data decode on from zero bytes, as libjpeg-turbo does: a cut file
// (with restarts and without) and coded data overwritten with junk give libjpeg-turbo's
// coefficients exactly. (Pixels can differ where junk makes coefficients overflow the
// inverse DCT, which the two decoders limit differently.)
TEST(KestrelArithmetic, DamagedDataGiveTheReferenceCoefficients) {
    testsupport::TempDir Dir;
    for (const char* Options : {"", "-progressive", "-restart 1", "-restart 5B -sample 1x1"}) {
        SCOPED_TRACE(Options);
        const Bytes Whole = testsupport::readFile(CjpegArithmetic(Dir, "photo_1000x800.ppm", Options, "whole.jpg"));
        Bytes Cut = Whole;
        Cut.resize(Whole.size() * 2 / 3);
        Bytes Junk = Whole;
        // (No byte next to an $FF changes: markers stay as they are.)
        for (size_t i = FindSegment(Junk, 0xDA) + 20; i + 2 < Junk.size(); i += 97)
            if (Junk[i - 1] != 0xFF && Junk[i] != 0xFF) Junk[i] = 0xA5;
        for (const Bytes* Data : std::initializer_list<const Bytes*>{&Whole, &Cut, &Junk}) {
            const ComponentCoefficients Want = ReferenceCoefficients(*Data);
            ASSERT_EQ(Want.size(), 3u);
            EXPECT_TRUE(OurCoefficients(*Data, Want) == Want);
        }
    }
}
