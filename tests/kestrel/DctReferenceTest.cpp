// The inverse DCTs and the colour transforms on real coefficients against libjpeg-turbo:
// the fixtures' coefficients and tables are read with libjpeg, transformed by our kernels at
// every scale, and compared with libjpeg's own decode of the same file. Greyscale and
// non-subsampled files need neither up-sampling nor a coder, so the comparison sees our
// kernels alone. libjpeg rounds where we truncate, so the pictures differ by about a level.
#include "ksColorTransforms.h"
#include "ksJpegDCT.h"

#include "FixtureTable.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <jpeglib.h>

using namespace kestrel;
using testsupport::Picture;

namespace {

// One component's coefficients and quantisation table as the file holds them.
struct Component {
    std::unique_ptr<TksJpegBlockMap> Map = std::make_unique<TksJpegBlockMap>();
    std::unique_ptr<TksQuantizationTable> Table = std::make_unique<TksQuantizationTable>();
};

struct Coefficients {
    int Width = 0, Height = 0;
    std::vector<Component> Components;
};

// Reads the coefficients with libjpeg (the fixtures are valid, so its default error
// handling, which exits, never runs).
Coefficients ReadCoefficients(const std::filesystem::path& APath) {
    const std::vector<uint8_t> Data = testsupport::readFile(APath);
    jpeg_decompress_struct Info;
    jpeg_error_mgr Err;
    Info.err = jpeg_std_error(&Err);
    jpeg_create_decompress(&Info);
    jpeg_mem_src(&Info, Data.data(), static_cast<unsigned long>(Data.size()));
    jpeg_read_header(&Info, TRUE);
    jvirt_barray_ptr* Arrays = jpeg_read_coefficients(&Info);
    Coefficients Result;
    Result.Width = static_cast<int>(Info.image_width);
    Result.Height = static_cast<int>(Info.image_height);
    for (int c = 0; c < Info.num_components; ++c) {
        const jpeg_component_info& Comp = Info.comp_info[c];
        Component Out;
        TksJpegBlockMap& M = *Out.Map;
        M.FBlockStride = 64;
        M.FHorzBlockCount = static_cast<int32_t>(Comp.width_in_blocks);
        M.FVertBlockCount = static_cast<int32_t>(Comp.height_in_blocks);
        M.CreateMap();
        for (JDIMENSION y = 0; y < Comp.height_in_blocks; ++y) {
            JBLOCKARRAY Row =
                (*Info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&Info), Arrays[c], y, 1, FALSE);
            for (JDIMENSION x = 0; x < Comp.width_in_blocks; ++x)
                std::copy(Row[0][x], Row[0][x] + 64,
                          M.GetCoefPointer(static_cast<int32_t>(x), static_cast<int32_t>(y)));
        }
        // libjpeg keeps the table in natural order, the codec in zig-zag order.
        for (int i = 0; i < 64; ++i) Out.Table->FQuant[i] = Comp.quant_table->quantval[cJpegInverseZigZag8x8[i]];
        Result.Components.push_back(std::move(Out));
    }
    jpeg_finish_decompress(&Info);
    jpeg_destroy_decompress(&Info);
    return Result;
}

// Runs our inverse DCT over every component at 1/AScale and returns the samples as a
// picture of the scaled size (one channel per component, as stored).
Picture Transform(Coefficients& C, int AScale, TksJpegDCTCodingMethod AMethod) {
    const int n = 8 / AScale;
    Picture P;
    P.width = (C.Width + AScale - 1) / AScale;
    P.height = (C.Height + AScale - 1) / AScale;
    P.channels = static_cast<int>(C.Components.size());
    P.pixels.resize(static_cast<size_t>(P.width) * P.height * P.channels);
    for (int ch = 0; ch < P.channels; ++ch) {
        TksJpegBlockMap& M = *C.Components[static_cast<size_t>(ch)].Map;
        M.ReduceBlockSize(n);
        TksJpegIDCT Idct;
        Idct.SetMethod(AMethod);
        Idct.SetMap(&M);
        Idct.BuildQuantTableFrom(*C.Components[static_cast<size_t>(ch)].Table);
        Idct.PerformIDCT();
        for (int y = 0; y < P.height; ++y)
            for (int x = 0; x < P.width; ++x)
                P.pixels[(static_cast<size_t>(y) * P.width + x) * P.channels + ch] =
                    M.GetSamplePointer(x / n, y / n)[(y % n) * n + x % n];
    }
    return P;
}

} // namespace

// Greyscale files at every scale with the accurate kernels, and at full scale with the
// fast one against libjpeg's fast kernel. At full and 1/8 scale the two differ only by
// rounding (about 51 dB on the fixtures). Our 4x4 and 2x2 kernels take samples 0, 2, 4, 6
// and 0, 4 of the 8-point transform of the low coefficients, where libjpeg runs a 4- or
// 2-point transform whose samples sit half a full-size pixel further on; on the fixtures'
// sharp edges that shift costs up to about 60 levels (26 to 31 dB), by design.
TEST(DctReference, GreyFixturesMatchLibjpegAtEveryScale) {
    struct {
        int Scale;
        TksJpegDCTCodingMethod Method;
        int MaxDiff; // -1: not bounded
        double MinPsnr;
    } const Cases[] = {
        {1, dmAccurate, 1, 50}, {2, dmAccurate, -1, 29}, {4, dmAccurate, -1, 25},
        {8, dmAccurate, 1, 50}, {1, dmFast, 4, 47},
    };
    for (const fixtures::Fixture& F : fixtures::kFixtures) {
        if (F.kind != fixtures::Kind::Grey) continue;
        for (const auto& C : Cases) {
            SCOPED_TRACE(std::string(F.name) + " 1/" + std::to_string(C.Scale) +
                         (C.Method == dmFast ? " fast" : " accurate"));
            Coefficients Coef = ReadCoefficients(testsupport::fixturePath(F.name));
            const Picture Ours = Transform(Coef, C.Scale, C.Method);
            testsupport::ReferenceOptions Options;
            Options.scaleDenom = C.Scale;
            Options.accurateIdct = C.Method == dmAccurate;
            Options.keepComponents = true;
            const Picture Ref = testsupport::referenceDecode(testsupport::fixturePath(F.name), Options);
            ASSERT_EQ(Ours.width, Ref.width);
            ASSERT_EQ(Ours.height, Ref.height);
            if (C.MaxDiff >= 0) {
                EXPECT_LE(testsupport::maxDifference(Ours, Ref), C.MaxDiff);
            }
            EXPECT_GE(testsupport::psnr(Ours, Ref), C.MinPsnr);
        }
    }
}

// A 4:4:4 file through the inverse DCT and the YCbCr transform against libjpeg's RGB
// decode (no up-sampling involved); a CMYK file's four channels as stored.
TEST(DctReference, ColourFixturesMatchLibjpeg) {
    {
        Coefficients Coef = ReadCoefficients(testsupport::fixturePath("444.jpg"));
        Picture Ours = Transform(Coef, 1, dmAccurate);
        TksTransformYCbCrToBGR ToBgr;
        const int32_t Count = Ours.width * Ours.height;
        std::vector<uint8_t> Bgr(static_cast<size_t>(Count) * 3);
        ToBgr.Transform(Ours.pixels.data(), Bgr.data(), Count);
        for (int32_t i = 0; i < Count; ++i) // to RGB, as libjpeg delivers it
            for (int c = 0; c < 3; ++c)
                Ours.pixels[static_cast<size_t>(i) * 3 + c] = Bgr[static_cast<size_t>(i) * 3 + 2 - c];
        const Picture Ref = testsupport::referenceDecode(testsupport::fixturePath("444.jpg"));
        ASSERT_EQ(Ours.width, Ref.width);
        // Both stages truncate, so a sample may sit up to 4 levels from libjpeg's (45.8 dB).
        EXPECT_LE(testsupport::maxDifference(Ours, Ref), 4);
        EXPECT_GE(testsupport::psnr(Ours, Ref), 45);
    }
    {
        Coefficients Coef = ReadCoefficients(testsupport::fixturePath("cmyk.jpg"));
        const Picture Ours = Transform(Coef, 1, dmAccurate);
        testsupport::ReferenceOptions Options;
        Options.keepComponents = true;
        const Picture Ref = testsupport::referenceDecode(testsupport::fixturePath("cmyk.jpg"), Options);
        ASSERT_EQ(Ref.channels, 4);
        EXPECT_LE(testsupport::maxDifference(Ours, Ref), 1);
        EXPECT_GE(testsupport::psnr(Ours, Ref), 50);
    }
}
