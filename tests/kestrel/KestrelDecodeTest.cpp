// Decoding with the Kestrel codec against libjpeg-turbo's accurate decode of the same files,
// at every scale, plus the damaged, unusual and hostile inputs the decoder must survive.
#include "FixtureTable.h"
#include "Kestrel.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace kestrel;
using testsupport::Picture;

namespace {

struct Decoded {
    Picture Pic;                     // grey or RGB (converted from the map's BGR)
    std::vector<std::string> Fails;  // wsFail messages
    std::vector<std::string> Warns;  // wsWarn messages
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
        if (P.channels == 1) P.pixels[i] = Cell[0];
        else for (int c = 0; c < 3; ++c) P.pixels[i * 3 + c] = Cell[2 - c];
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

std::vector<uint8_t> Fixture(std::string_view Name) { return testsupport::readFile(testsupport::fixturePath(Name)); }

TksJpegScale ScaleOf(int Denom) { return Denom == 2 ? jsDiv2 : Denom == 4 ? jsDiv4 : Denom == 8 ? jsDiv8 : jsFull; }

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
// area (24 to 33 dB on these sharp-edged pictures); at 1/8 both take the DC value, except
// that libjpeg-turbo decodes subsampled chroma at twice the size instead of replicating it.
const std::map<std::string_view, std::array<double, 4>> kPsnrBounds = {
    {"gray.jpg", {50, 30, 26, 51}},
    {"420.jpg", {44, 25, 22, 23}},
    {"422.jpg", {44, 30, 25, 45}},
    {"444.jpg", {44, 31, 26, 44}},
    {"440.jpg", {44, 30, 26, 44}},
    {"progressive.jpg", {44, 25, 22, 23}},
    {"progressive_gray.jpg", {50, 29, 25, 50}},
    {"restart_rows.jpg", {44, 25, 22, 23}},
    {"restart_mcus.jpg", {45, 30, 26, 45}},
    {"odd_1x1.jpg", {47, 47, 47, 47}},
    {"odd_17x17.jpg", {45, 21, 19, 23}},
    {"odd_101x75.jpg", {45, 24, 22, 23}},
    {"odd_gray_101x75.jpg", {50, 30, 26, 50}},
    {"cmyk.jpg", {51, 31, 27, 52}},
    {"ycck.jpg", {46, 28, 25, 31}},
    {"markers.jpg", {44, 25, 22, 23}},
    {"photo_1000x800.jpg", {45, 31, 27, 28}},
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

} // namespace
