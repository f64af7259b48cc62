// Every kernel set the processor runs against the scalar code: colour rows, grey rows and
// block-row spreading give the same bytes, and KESTREL_SIMD names the set in use.
#include "ksColorTransforms.h"
#include "ksKernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace kestrel;

namespace {

using Bytes = std::vector<uint8_t>;

// Collects the SSE2 and AVX2 sets, dropping any accessor that returns null; when both are null the
// loops below run zero times and the test passes on scalar code alone.
std::vector<const TksKernelSet*> VectorSets() {
    std::vector<const TksKernelSet*> Sets;
    for (const TksKernelSet* Set : {ksSse2KernelSet(), ksAvx2KernelSet()})
        if (Set != nullptr) Sets.push_back(Set);
    return Sets;
}

// The same seed always gives the same mt19937 sequence, so a failing block can be reproduced; each
// draw keeps only its low 8 bits.
Bytes RandomBytes(size_t ACount, uint32_t ASeed) {
    std::mt19937 Rng(ASeed);
    Bytes B(ACount);
    for (auto& b : B) b = static_cast<uint8_t>(Rng());
    return B;
}

} // namespace

TEST(KernelSet, ColourRowsMatchTheScalarCode) {
    TksTransformYCbCrToBGR Bgr;
    TksTransformYCbCrToBGRA Bgra;
    TksTransformGrayToBGR Grey;
    const int32_t Count = 1001; // groups of 8 and 16 and a remainder
    const Bytes Src = RandomBytes(3 * Count, 1);
    Bytes Planes[3];
    // Splits the interleaved triples into three planes, so the planar kernels see exactly the
    // samples the row kernels see.
    for (int c = 0; c < 3; ++c)
        for (int32_t i = 0; i < Count; ++i) Planes[c].push_back(Src[3 * static_cast<size_t>(i) + c]);
    const uint8_t* const PlaneRows[3] = {Planes[0].data(), Planes[1].data(), Planes[2].data()};
    // Pixel by pixel is the scalar code whatever the set in use.
    const auto Reference = [&](TksColorTransform& X, int SrcStride) {
        Bytes Out(static_cast<size_t>(Count * X.DstCellStride()));
        for (int32_t i = 0; i < Count; ++i)
            X.Transform(Src.data() + SrcStride * i, Out.data() + X.DstCellStride() * i, 1);
        return Out;
    };
    const Bytes RefBgr = Reference(Bgr, 3), RefBgra = Reference(Bgra, 3), RefGrey = Reference(Grey, 1);
    // The byte-for-byte comparisons below assume FExactArithmetic; without it the test stops here.
    ASSERT_TRUE(Bgr.FExactArithmetic);
    for (const TksKernelSet* Set : VectorSets()) {
        SCOPED_TRACE(Set->Name);
        // Pairs each destination layout's row kernel and planar kernel with its transform, its
        // scalar reference and its bytes per output pixel: 3 for BGR, 4 for BGRA.
        struct {
            int32_t (*Row)(const TksJfifFwdTransform&, const uint8_t*, uint8_t*, int32_t);
            int32_t (*Planes)(const TksJfifFwdTransform&, const uint8_t* const*, uint8_t*, int32_t);
            const TksJfifFwdTransform& T;
            const Bytes& Ref;
            int Dst;
        } const Cases[] = {{Set->YCbCrToBGR, Set->YCbCrPlanesToBGR, Bgr, RefBgr, 3},
                           {Set->YCbCrToBGRA, Set->YCbCrPlanesToBGRA, Bgra, RefBgra, 4}};
        for (const auto& C : Cases) {
            // A set may lack either kernel of a layout; that layout is then skipped.
            if (C.Row == nullptr || C.Planes == nullptr) continue;
            // Both outputs start filled with 0xA5, so a write beyond the reported count shows up
            // as a changed sentinel.
            Bytes Out(C.Ref.size(), 0xA5), FromPlanes(C.Ref.size(), 0xA5);
            // A kernel returns how many pixels it wrote and leaves the tail to the caller; the row
            // and planar forms must stop at the same count.
            const int32_t Done = C.Row(C.T, Src.data(), Out.data(), Count);
            ASSERT_EQ(C.Planes(C.T, PlaneRows, FromPlanes.data(), Count), Done);
            // The leftover must be under 8 pixels: with Count 1001, at least 994 must be done.
            ASSERT_GT(Done, Count - 8);
            const size_t Cells = static_cast<size_t>(Done * C.Dst);
            EXPECT_TRUE(std::equal(C.Ref.begin(), C.Ref.begin() + Cells, Out.begin())) << "stride " << C.Dst;
            EXPECT_TRUE(std::equal(C.Ref.begin(), C.Ref.begin() + Cells, FromPlanes.begin())) << "stride " << C.Dst;
            EXPECT_EQ(Out[Cells], 0xA5) << "wrote past the pixels it reported";
        }
        if (Set->GrayToBGR != nullptr) {
            Bytes Out(RefGrey.size(), 0xA5);
            // The grey kernel writes 3 output bytes per input byte, so the pixel count is scaled
            // to bytes here.
            const size_t Cells = 3 * static_cast<size_t>(Set->GrayToBGR(Src.data(), Out.data(), Count));
            EXPECT_TRUE(std::equal(RefGrey.begin(), RefGrey.begin() + Cells, Out.begin()));
            EXPECT_EQ(Out[Cells], 0xA5);
        }
    }
}

TEST(KernelSet, BlockRowSpreadingMatchesTheScalarCode) {
    // Five blocks spaced 64 bytes apart; only the first 8 bytes of each block are read.
    const int32_t Blocks = 5, Stride = 64;
    const Bytes Src = RandomBytes(Blocks * Stride, 2);
    for (const TksKernelSet* Set : VectorSets()) {
        if (Set->SpreadBlockRow8 == nullptr) continue;
        for (int32_t Repeat : {1, 2}) {
            SCOPED_TRACE(std::string(Set->Name) + " x" + std::to_string(Repeat));
            // One byte past Blocks*8*Repeat (40 or 80) stays 0xA5 as a sentinel.
            Bytes Ref, Out(static_cast<size_t>(Blocks * 8 * Repeat) + 1, 0xA5);
            for (int32_t b = 0; b < Blocks; ++b)
                for (int32_t x = 0; x < 8; ++x) Ref.insert(Ref.end(), static_cast<size_t>(Repeat), Src[b * Stride + x]);
            Set->SpreadBlockRow8(Src.data(), Stride, Blocks, Repeat, Out.data());
            EXPECT_TRUE(std::equal(Ref.begin(), Ref.end(), Out.begin()));
            EXPECT_EQ(Out.back(), 0xA5);
        }
    }
}

TEST(KernelSet, EnvironmentChoosesALowerSetOnly) {
    const char* Force = std::getenv("KESTREL_SIMD");
    const std::string Name = ksKernelSetName();
    // With no override, the expected set is the highest one available.
    std::string Expected = ksAvx2KernelSet() != nullptr ? "avx2" : (ksSse2KernelSet() != nullptr ? "sse2" : "scalar");
    // KESTREL_SIMD can only lower the choice: "none" forces scalar, and "sse2" only demotes avx2;
    // any other value keeps the default.
    if (Force != nullptr && std::strcmp(Force, "none") == 0)
        Expected = "scalar";
    else if (Force != nullptr && std::strcmp(Force, "sse2") == 0 && Expected == "avx2")
        Expected = "sse2";
    EXPECT_EQ(Name, Expected);
    // The IDCT path must report the same set name.
    EXPECT_STREQ(ksIDCTKernelSetName(), Name.c_str());
}

TEST(KernelSet, ForwardDctQuantisationAndRgbToYCbCrMatchTheScalarCode) {
    const Bytes Samples = RandomBytes(64 * 40, 3);
    // Each divisor's reciprocal and half are passed unchanged to both QuantizeBlock versions.
    std::array<double, 64> Reciprocal{};
    std::array<int32_t, 64> Half{};
    for (int k = 0; k < 64; ++k) {
        // The divisors vary with k: k=0 gives 8, k=1 gives 8*38=304; all are multiples of 8 from 8
        // to 792.
        const int32_t Q = 8 * (1 + (k * 37) % 99); // divisors as PerformFDCT builds them
        Reciprocal[k] = 1.0 / Q, Half[k] = Q / 2;
    }
    TksTransformBGRToYCbCr ToYCbCr;
    const int32_t Count = 1001;
    const Bytes Bgr = RandomBytes(3 * Count, 4);
    Bytes RefYCbCr(Bgr.size());
    for (int32_t i = 0; i < Count; ++i) ToYCbCr.Transform(Bgr.data() + 3 * i, RefYCbCr.data() + 3 * i, 1);
    const TksKernelSet& Scalar = ksScalarKernelSet();
    // One workspace is shared by the scalar and vector FDCT calls.
    TksIntArray64 Wrksp;
    for (const TksKernelSet* Set : VectorSets()) {
        SCOPED_TRACE(Set->Name);
        // Flat blocks of the extremes first: the largest coefficients.
        for (int b = -2; b < 40; ++b) {
            // b=-2 gives an all-zero block, b=-1 an all-255 block, and b from 0 to 39 takes the
            // random samples.
            Bytes Block(64, b == -2 ? 0 : 255);
            if (b >= 0) Block.assign(Samples.begin() + 64 * b, Samples.begin() + 64 * (b + 1));
            int16_t Ref[64], Out[64];
            Scalar.FDCTAccurate8x8(Block.data(), Ref, Wrksp);
            Set->FDCTAccurate8x8(Block.data(), Out, Wrksp);
            ASSERT_TRUE(std::equal(Ref, Ref + 64, Out)) << "block " << b;
            // Quantisation runs in place on each FDCT output, so its comparison only starts from
            // outputs already shown equal.
            Scalar.QuantizeBlock(Ref, Reciprocal.data(), Half.data());
            Set->QuantizeBlock(Out, Reciprocal.data(), Half.data());
            ASSERT_TRUE(std::equal(Ref, Ref + 64, Out)) << "quantised block " << b;
        }
        if (Set->BGRToYCbCr != nullptr) {
            Bytes Out(Bgr.size(), 0xA5);
            // The returned pixel count is turned into bytes at 3 per pixel.
            const size_t Cells = 3 * static_cast<size_t>(Set->BGRToYCbCr(ToYCbCr, Bgr.data(), Out.data(), Count));
            EXPECT_TRUE(std::equal(RefYCbCr.begin(), RefYCbCr.begin() + Cells, Out.begin()));
            EXPECT_EQ(Out[Cells], 0xA5);
        }
    }
}
