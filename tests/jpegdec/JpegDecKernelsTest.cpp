// The kernel sets against each other (bit for bit) and against the defining formulas.
#include "JpegDecKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace jpegdec;

// A kernel-table index with the output size it produces: 8 or 16 samples each way, all from the
// same 8 x 8 coefficients.
struct Shape {
    TIdctShape index;
    int W, H;
};
constexpr Shape kShapes[] = {{IDCT_8x8, 8, 8}, {IDCT_16x8, 16, 8}, {IDCT_8x16, 8, 16}, {IDCT_16x16, 16, 16}};

// The SSE set, the first entry, serves as the reference in the bit-for-bit comparisons.
const TKernelSet* kSets[] = {&KernelSetSSE(), &KernelSetSSE2(), &KernelSetAVX2()};

// Coefficients and quantisation values are stored row by row: index v * 8 + u, as the formula
// reads them.
struct alignas(32) Block {
    int32_t coef[64] = {};
    float quant[64] = {};
};

// 256 floats hold the largest shape, 16 x 16; smaller shapes use only the first W * H.
struct alignas(32) Output {
    float s[256];
};

// Bit r is set when row r (coefficients 8r..8r+7) holds a non-zero value, and bit 0 is always set.
// Non-zero coef[9] and coef[40] give 1 | 2 | 32 = 0x23.
uint32_t rowMaskOf(const Block& b) {
    uint32_t m = 1;
    for (int i = 8; i < 64; ++i)
        if (b.coef[i]) m |= 1u << (i / 8);
    return m;
}

Output run(const TKernelSet& set, const Shape& sh, const Block& b, uint32_t mask) {
    Output o;
    // Both runs start from the same byte pattern, so a sample the kernel leaves unwritten cannot
    // differ because of stale stack contents; it still fails the formula test.
    std::memset(o.s, 0xCD, sizeof o.s);
    // Each set's table for the shape is passed along with the kernel for that shape.
    set.idct[sh.index](b.coef, b.quant, set.tables().shape[sh.index], o.s, mask);
    return o;
}

// The defining sum, in double.
double formula(const Shape& sh, const Block& b, int x, int y) {
    // Wider outputs sample the same cosines at 2W points, so a 16-wide result is the 8-wide one
    // interpolated by the DCT. For a DC of 8 with quantisation 1, the sum is 8 / 2 / 4 = 1 in
    // every shape.
    const double pi = std::numbers::pi;
    double sum = 0;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const double cu = u ? 1 : 1 / std::numbers::sqrt2, cv = v ? 1 : 1 / std::numbers::sqrt2;
            sum += cu * cv * double(b.coef[v * 8 + u]) * b.quant[v * 8 + u] *
                   std::cos((2 * x + 1) * u * pi / (2 * sh.W)) * std::cos((2 * y + 1) * v * pi / (2 * sh.H));
        }
    return sum / 4;
}

std::vector<Block> testBlocks() {
    std::vector<Block> blocks;
    std::mt19937 rng(1234);
    // The seed is fixed, so the blocks are the same on every run. Every fourth block is dense,
    // since rng() % 64 < 64 always holds; the others have about 12 of 64 coefficients set, in
    // -1023..1023.
    for (int i = 0; i < 40; ++i) { // random: sparse like real data, dense, and at the extremes
        Block b;
        const int density = i % 4 == 0 ? 64 : 12;
        for (int k = 0; k < 64; ++k) {
            b.quant[k] = float(1 + rng() % 255);
            if (int(rng() % 64) < density) b.coef[k] = int(rng() % 2047) - 1023;
        }
        // Block 39 is overwritten with alternating 32767 and -32768 at quantisation 65535, the
        // largest products the kernels are given.
        if (i == 39)
            for (int k = 0; k < 64; ++k) {
                b.coef[k] = (k & 1) ? 32767 : -32768;
                b.quant[k] = 65535;
            }
        blocks.push_back(b);
    }
    Block constant; // DC only
    constant.coef[0] = 8;
    for (float& q : constant.quant) q = 1;
    blocks.push_back(constant);
    // Impulses at k = 1, 10, 19, 28, 37, 46 and 55 add seven blocks, for 49 in all with the
    // DC-only and all-zero blocks.
    for (int k = 1; k < 64; k += 9) { // impulses
        Block b;
        b.coef[k] = 100;
        for (float& q : b.quant) q = 3;
        blocks.push_back(b);
    }
    blocks.push_back(Block{}); // all zero
    return blocks;
}

TEST(IdctKernels, SetsAgreeBitForBit) {
    for (const Shape& sh : kShapes)
        for (const Block& b : testBlocks())
            for (uint32_t mask : {0xFFu, rowMaskOf(b)}) {
                // Each set is run with both the full mask and the exact row mask, and compared
                // with the SSE output for that same mask.
                const Output ref = run(*kSets[0], sh, b, mask);
                for (const TKernelSet* set : kSets)
                    ASSERT_EQ(std::memcmp(run(*set, sh, b, mask).s, ref.s, sizeof(float) * sh.W * sh.H), 0)
                        << set->name << " shape " << sh.W << "x" << sh.H;
            }
}

// The row-mask shortcuts (zero rows, first row only) change nothing but the sign of a zero.
TEST(IdctKernels, RowMaskShortcutsAreExact) {
    // ASSERT_EQ on floats treats -0.0 and +0.0 as equal, which is why a shortcut that changes only
    // a zero's sign still passes.
    for (const Shape& sh : kShapes)
        for (const Block& b : testBlocks()) {
            const Output full = run(KernelSetSSE2(), sh, b, 0xFF);
            const Output fast = run(KernelSetSSE2(), sh, b, rowMaskOf(b));
            for (int i = 0; i < sh.W * sh.H; ++i)
                ASSERT_EQ(full.s[i], fast.s[i]) << sh.W << "x" << sh.H << " sample " << i;
        }
}

TEST(IdctKernels, MatchTheFormula) {
    for (const Shape& sh : kShapes)
        for (const Block& b : testBlocks()) {
            const Output o = run(KernelSetSSE2(), sh, b, 0xFF);
            // The tolerance grows with the largest coefficient-quantisation product. For block 39
            // that is 32768 * 65535, about 2.1e9, giving a tolerance near 2147.
            double scale = 0;
            for (int k = 0; k < 64; ++k) scale = std::max(scale, std::abs(double(b.coef[k]) * b.quant[k]));
            for (int y = 0; y < sh.H; ++y)
                for (int x = 0; x < sh.W; ++x)
                    ASSERT_NEAR(o.s[y * sh.W + x], formula(sh, b, x, y), 1e-6 * scale + 1e-5)
                        << sh.W << "x" << sh.H << " at " << x << "," << y;
        }
}

TEST(IdctKernels, EdgeBlocks) {
    for (const Shape& sh : kShapes) {
        Block dc;
        dc.coef[0] = 8;
        for (float& q : dc.quant) q = 1;
        const Output o = run(KernelSetSSE2(), sh, dc, 0xFF);
        // DC 8 at quantisation 1 must give exactly 1.0, with no rounding, in every shape.
        for (int i = 0; i < sh.W * sh.H; ++i) ASSERT_EQ(o.s[i], 1.0f);

        // Coefficient 8 is u = 0, v = 1, so samples vary only with y; quantisation 1 is kept from
        // the copy.
        Block vertical = dc; // only F[1][0]: rows constant along x
        vertical.coef[0] = 0;
        vertical.coef[8] = 64;
        const Output v = run(KernelSetSSE2(), sh, vertical, 0xFF);
        for (int y = 0; y < sh.H; ++y)
            for (int x = 1; x < sh.W; ++x) ASSERT_NEAR(v.s[y * sh.W + x], v.s[y * sh.W], 1e-4);
        if (sh.H == 16) {
            // At y = 0, with cu = 1 / sqrt 2 and cv = 1, the formula gives 64 / sqrt 2 * cos(pi /
            // 32) / 4.
            EXPECT_NEAR(v.s[0], 64 / 4.0 / std::numbers::sqrt2 * std::cos(std::numbers::pi / 32), 1e-4);
        }
    }
}

// Each constant must be the float nearest the exact tangent or cosine, compared with ==.
TEST(IdctKernels, ConstantsAreTheNearestFloats) {
    const double pi = std::numbers::pi;
    EXPECT_EQ(TIdctConst::t1, float(std::tan(pi / 16)));
    EXPECT_EQ(TIdctConst::t2, float(std::tan(pi / 8)));
    EXPECT_EQ(TIdctConst::t3, float(std::tan(3 * pi / 16)));
    EXPECT_EQ(TIdctConst::u1, float(std::tan(pi / 32)));
    EXPECT_EQ(TIdctConst::u3, float(std::tan(3 * pi / 32)));
    EXPECT_EQ(TIdctConst::u5, float(std::tan(5 * pi / 32)));
    EXPECT_EQ(TIdctConst::u7, float(std::tan(7 * pi / 32)));
    EXPECT_EQ(TIdctConst::c8, float(std::cos(pi / 8)));
    EXPECT_EQ(TIdctConst::c4, float(std::cos(pi / 4)));
}

// ---------------------------------------------------------------------------------------------
// Colour converters: one MCU of a single run of 8 pixels.

struct alignas(32) Planes {
    // Three planes of 8 samples: luma in 0..7 and chroma from 8. Grey conversion reads only the
    // first plane.
    float s[24];
};

std::vector<uint8_t> convert(const TKernelSet& set, int components, const Planes& p, bool stream = false) {
    alignas(32) uint8_t out[32];
    const int32_t grey[2] = {0, 32};
    const int32_t colour[4] = {0, 8, 16, 32};
    const TColourConv conv = stream ? set.colourStream[components - 1] : set.colour[components - 1];
    // The level shift of 128 is added before rounding, so a luma of 0 becomes byte 128.
    uint8_t* end = conv(p.s, components == 1 ? grey : colour, 1, out, 128.0f);
    // The converter must return a pointer just past the 32 bytes it wrote: 8 pixels of 4 bytes.
    EXPECT_EQ(end, out + 32);
    return {out, out + 32};
}

TEST(ColourConverters, SetsAgreeBitForBit) {
    std::mt19937 rng(99);
    // Every third trial uses multiples of 0.5 within ±500, to hit rounding ties and saturation.
    // The rest use sevenths within about ±43.
    for (int trial = 0; trial < 200; ++trial) {
        Planes p;
        for (float& s : p.s)
            s = trial % 3 == 0 ? float(int(rng() % 2001) - 1000) * 0.5f : float(int(rng() % 601) - 300) / 7.0f;
        for (int components : {1, 3}) {
            const auto ref = convert(*kSets[0], components, p);
            for (const TKernelSet* set : kSets) {
                ASSERT_EQ(convert(*set, components, p), ref) << set->name;
                // The streaming converter is compared only where a set provides one.
                if (set->colourStream[components - 1]) {
                    ASSERT_EQ(convert(*set, components, p, true), ref) << set->name << " streaming";
                }
            }
        }
    }
}

TEST(ColourConverters, RoundingAndSaturation) {
    for (const TKernelSet* set : kSets) {
        Planes p{};
        // After the shift of 128, ties round to even: 128.5 gives 128, 129.5 gives 130 and 127.5
        // gives 128. A sample of -128.5 becomes -0.5 and saturates to 0; 255 is exact; 328
        // saturates to 255.
        const float ys[8] = {0.5f, 1.5f, 200, -200, -0.5f, 127, -128.5f, 0};
        std::memcpy(p.s, ys, sizeof ys);
        const auto grey = convert(*set, 1, p);
        // Each grey pixel fills all four of its bytes, as the loop below checks.
        const uint8_t expect[8] = {128, 130, 255, 0, 128, 255, 0, 128};
        for (int i = 0; i < 8; ++i)
            for (int k = 0; k < 4; ++k) ASSERT_EQ(grey[4 * i + k], expect[i]) << set->name << " pixel " << i;

        Planes c{};
        c.s[8] = 100; // first pixel: Y = 0, Cb = 100, Cr = 0
        const auto colour = convert(*set, 3, c);
        EXPECT_EQ(colour[0], 255); // blue: 128 + 177.2 saturated
        EXPECT_EQ(colour[1], 94);  // green: 128 - 34.414
        EXPECT_EQ(colour[2], 128); // red
        EXPECT_EQ(colour[3], 128); // luma
        // Pixels 2..8 have zero samples in every plane, so all their bytes are the level shift
        // alone.
        for (int i = 4; i < 32; ++i) EXPECT_EQ(colour[i], 128);
    }
}

} // namespace
