// The integer DCTs: exact samples on hand-derived blocks, the dequantisation tables, the
// forward transform and its rounding, agreement with the real-valued transforms, and the
// wrap-around of coefficients far outside the 8-bit range (run under UBSan).
#include "ksJpegDCT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

using namespace kestrel;

namespace {

struct KernelCase {
    const char* Name;
    int Width; // of the sample block: 8, 4, 2, 1
    TksJpegDCTCodingMethod Method;
};
const KernelCase kKernels[] = {
    {"fast8x8", 8, dmFast},         {"accurate8x8", 8, dmAccurate}, {"accurate4x4", 4, dmAccurate},
    {"accurate2x2", 2, dmAccurate}, {"accurate1x1", 1, dmAccurate}, {"fast4x4", 4, dmFast},
};

// A quantisation table with every entry Q (zig-zag order does not matter then).
std::unique_ptr<TksQuantizationTable> FlatTable(uint16_t Q) {
    auto T = std::make_unique<TksQuantizationTable>();
    T->FQuant.fill(Q);
    return T;
}

// A map of AHorz x AVert blocks of AWidth x AWidth values.
void MakeMap(TksJpegBlockMap& M, int AWidth, int AHorz = 1, int AVert = 1) {
    M.FBlockStride = AWidth * AWidth;
    M.FHorzBlockCount = AHorz;
    M.FVertBlockCount = AVert;
    M.CreateMap();
}

// Decodes one block given by its 8x8 natural-order coefficients (only the top-left
// Width x Width part is kept) through the driver, as the decoder does.
// Fill is what the sample buffer holds before: every sample must be written over it.
std::vector<uint8_t> DecodeBlock(const KernelCase& K, const std::array<int16_t, 64>& Coef8,
                                 const TksQuantizationTable& Table, uint8_t Fill = 0) {
    TksJpegBlockMap Map;
    MakeMap(Map, K.Width);
    Map.FSample.assign(Map.FSample.size(), Fill);
    for (int r = 0; r < K.Width; ++r)
        for (int c = 0; c < K.Width; ++c) Map.FCoef[r * K.Width + c] = Coef8[r * 8 + c];
    TksJpegIDCT Idct;
    Idct.SetMethod(K.Method);
    Idct.SetMap(&Map);
    Idct.BuildQuantTableFrom(Table);
    Idct.PerformIDCT();
    return Map.FSample;
}

std::array<int16_t, 64> Only(int AIndex, int16_t AValue) {
    std::array<int16_t, 64> C{};
    C[AIndex] = AValue;
    return C;
}

// Samples of an 8x8 block through the real-valued inverse DCT of T.81 A.3.3, with
// dequantised coefficients F (natural order).
std::array<double, 64> ExactIdct(const std::array<double, 64>& F) {
    std::array<double, 64> S{};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double Sum = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u)
                    Sum += (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) * F[v * 8 + u] *
                           std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
            S[y * 8 + x] = Sum / 4 + 128;
        }
    return S;
}

} // namespace

// A block with only a DC coefficient d and table entry q decodes to (d × q) div 8 + 128,
// clamped, with every kernel at every size; the division truncates toward zero.
TEST(Dct, DcOnlyBlocksGiveTheSameSampleWithEveryKernel) {
    struct {
        int16_t Dc;
        uint16_t Q;
        uint8_t Expected;
    } const Cases[] = {
        {10, 16, 148}, {-3, 5, 127}, {200, 16, 255}, {-200, 16, 0}, {-1, 7, 128}, {0, 99, 128},
    };
    for (const KernelCase& K : kKernels)
        for (const auto& C : Cases) {
            const std::vector<uint8_t> S = DecodeBlock(K, Only(0, C.Dc), *FlatTable(C.Q));
            ASSERT_EQ(S.size(), size_t(K.Width * K.Width));
            for (uint8_t V : S) EXPECT_EQ(V, C.Expected) << K.Name << " DC " << C.Dc << " q " << C.Q;
        }
}

// One AC coefficient, worked through the butterflies by hand. Coefficient 10 at natural
// position 1 with entry 16: the accurate row pass gets z1 = 81920 (= 160 × 512), so
// z5' = 160 × 602, p3 = 160 × 769, w1 = 160 × −461, w4 = 160 × −200 and the outputs are
// ±113600, ±96320, ±64320, ±22560, which the range limit takes to 27, 23, 15, 5 (and their
// negatives, truncated toward zero) above 128. The fast kernel gets z1 = 10 × 11362 and
// reaches the same samples; the reduced kernels give outputs 0, 2, 4, 6 and 0, 4 of it.
// Coefficient -1 at the same place with entry 1 gives outputs of magnitude below 4096, so
// every sample is 128: a floor instead of truncation would give 127 in the right half.
TEST(Dct, SingleAcCoefficientBlocksMatchHandDerivedSamples) {
    const std::array<uint8_t, 8> Row8{155, 151, 143, 133, 123, 113, 105, 101};
    for (const KernelCase& K : kKernels) {
        const std::vector<uint8_t> S = DecodeBlock(K, Only(1, 10), *FlatTable(16));
        const int Step = 8 / K.Width;
        for (int r = 0; r < K.Width; ++r)
            for (int c = 0; c < K.Width; ++c)
                EXPECT_EQ(S[r * K.Width + c], K.Width == 1 ? 128 : Row8[c * Step]) << K.Name << " " << r << "," << c;
        for (uint8_t V : DecodeBlock(K, Only(1, -1), *FlatTable(1))) EXPECT_EQ(V, 128) << K.Name;
    }
}

TEST(Dct, DequantisationTablesFollowMethodAndBlockSize) {
    TksQuantizationTable T;
    for (int i = 0; i < 64; ++i) T.FQuant[i] = static_cast<uint16_t>(i + 1);
    T.FQuant[0] = 16;
    T.FQuant[1] = 16; // zig-zag 1 is natural position 1

    TksJpegBlockMap Map;
    MakeMap(Map, 8);
    TksJpegIDCT D;
    D.SetMap(&Map);
    D.SetMethod(dmFast);
    D.BuildQuantTableFrom(T);
    EXPECT_EQ(D.FQuant[0], 8192);  // 16384 × 16 div 32
    EXPECT_EQ(D.FQuant[1], 11362); // 22725 × 16 div 32
    // Zig-zag 2 is natural 8, zig-zag 63 natural 63.
    EXPECT_EQ(D.FQuant[8], 22725 * 3 / 32);
    EXPECT_EQ(D.FQuant[63], 1247 * 64 / 32);

    D.SetMethod(dmAccurate);
    D.BuildQuantTableFrom(T);
    EXPECT_EQ(D.FQuant[8], 3 * 512);
    EXPECT_EQ(D.FQuant[63], 64 * 512);

    // The fast method has no reduced kernel: scaled maps always get the accurate table.
    TksJpegBlockMap Small;
    MakeMap(Small, 4);
    D.SetMap(&Small);
    D.SetMethod(dmFast);
    D.BuildQuantTableFrom(T);
    EXPECT_EQ(D.FQuant[1], 16 * 512);

    // The largest 16-bit entry stays within 32 bits in both forms.
    D.SetMap(&Map);
    D.BuildQuantTableFrom(*FlatTable(65535));
    EXPECT_EQ(D.FQuant[9], 31521 * 65535 / 32);
}

TEST(Dct, FastScaleTableIsTheAanFactors) {
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const auto a = [](int k) { return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16); };
            EXPECT_EQ(cIFastQuantScales[r * 8 + c], std::lround(16384 * a(r) * a(c))) << r << "," << c;
        }
}

// Every kernel against the real-valued transform on random blocks with the coefficient
// spread of real pictures; the reduced kernels against the samples of the 8x8 transform
// that they stand for (the even positions of the block holding only their coefficients).
// Each multiplication and the final descale truncate toward zero, so the kernels may be a
// level off either way; the fast kernel's coarser constants add a little more.
TEST(Dct, KernelsAgreeWithTheRealValuedTransform) {
    std::mt19937 Rng(5);
    TksQuantizationTable Table;
    for (int i = 0; i < 64; ++i) Table.FQuant[i] = static_cast<uint16_t>(2 + i / 4);
    double Worst[std::size(kKernels)] = {};
    for (int Trial = 0; Trial < 500; ++Trial) {
        std::array<int16_t, 64> Coef{};
        for (int i = 0; i < 64; ++i) {
            const int Zig = cJpegForwardZigZag8x8[i];
            const int Spread = Zig == 0 ? 120 : (Zig < 10 ? 40 : (Zig < 30 ? 8 : 2));
            Coef[i] = static_cast<int16_t>(std::uniform_int_distribution<int>(-Spread, Spread)(Rng));
        }
        for (size_t n = 0; n < std::size(kKernels); ++n) {
            const KernelCase& K = kKernels[n];
            std::array<double, 64> F{};
            for (int r = 0; r < K.Width; ++r)
                for (int c = 0; c < K.Width; ++c)
                    F[r * 8 + c] = Coef[r * 8 + c] * double(Table.FQuant[cJpegForwardZigZag8x8[r * 8 + c]]);
            const std::array<double, 64> Exact = ExactIdct(F);
            const std::vector<uint8_t> S = DecodeBlock(K, Coef, Table);
            const int Step = 8 / K.Width;
            for (int r = 0; r < K.Width; ++r)
                for (int c = 0; c < K.Width; ++c) {
                    const double E = std::clamp(Exact[r * Step * 8 + c * Step], 0.0, 255.0);
                    Worst[n] = std::max(Worst[n], std::abs(S[r * K.Width + c] - E));
                }
        }
    }
    for (size_t n = 0; n < std::size(kKernels); ++n)
        EXPECT_LT(Worst[n], kKernels[n].Method == dmFast && kKernels[n].Width == 8 ? 1.5 : 1.25) << kKernels[n].Name;
}

// Coefficients at the ends of the 16-bit range with the largest table entries overflow
// 32 bits in the dequantisation and the butterflies: the result is the defined wrap-around
// (UBSan in the test build fails on a signed overflow). The expected DC-only sample is
// computed here in 64 bits and reduced modulo 2^32.
TEST(Dct, OverflowingCoefficientsWrapAround) {
    const int64_t Product = int64_t{32767} * 65535 * 512;
    const int32_t Wrapped = static_cast<int32_t>(static_cast<uint32_t>(Product & 0xFFFFFFFF));
    const int Expected = std::clamp(Wrapped / 4096 + 128, 0, 255);
    for (const KernelCase& K : kKernels)
        for (uint8_t V : DecodeBlock(K, Only(0, 32767), *FlatTable(65535))) EXPECT_EQ(V, Expected) << K.Name;

    std::mt19937 Rng(9);
    std::uniform_int_distribution<int> Any(-32768, 32767);
    for (int Trial = 0; Trial < 200; ++Trial) {
        std::array<int16_t, 64> Coef;
        for (int16_t& C : Coef) C = static_cast<int16_t>(Any(Rng));
        const auto Table = FlatTable(static_cast<uint16_t>(Any(Rng)));
        // Wrapped or not, each sample depends on the coefficients alone.
        for (const KernelCase& K : kKernels)
            ASSERT_EQ(DecodeBlock(K, Coef, *Table, 0x00), DecodeBlock(K, Coef, *Table, 0xFF)) << K.Name;
    }
}

TEST(Dct, DriverWalksEveryBlockAndIgnoresOtherStrides) {
    TksJpegBlockMap Map;
    MakeMap(Map, 4, 3, 2); // 3 x 2 blocks of 4 x 4
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) Map.GetCoefPointer(x, y)[0] = static_cast<int16_t>(8 * (y * 3 + x));
    TksJpegIDCT D;
    D.SetMethod(dmAccurate);
    D.SetMap(&Map);
    D.BuildQuantTableFrom(*FlatTable(1));
    D.PerformIDCT();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int i = 0; i < 16; ++i) EXPECT_EQ(Map.GetSamplePointer(x, y)[i], 128 + y * 3 + x);

    TksJpegBlockMap Odd;
    MakeMap(Odd, 3); // block stride 9 has no kernel
    Odd.FCoef[0] = 80;
    Odd.FSample.assign(Odd.FSample.size(), 7);
    D.SetMap(&Odd);
    D.PerformIDCT();
    for (uint8_t V : Odd.FSample) EXPECT_EQ(V, 7);
    D.SetMap(nullptr);
    D.PerformIDCT();

    // Only the two methods select kernels, at every block size.
    for (int32_t Stride : {64, 16, 4, 1}) {
        EXPECT_NE(ksSelectIDCTMethod(Stride, dmFast), nullptr);
        EXPECT_EQ(ksSelectIDCTMethod(Stride, static_cast<TksJpegDCTCodingMethod>(2)), nullptr);
    }
}

// ---- Forward ----------------------------------------------------------------------------

namespace {

std::array<int16_t, 64> Forward(const std::array<uint8_t, 64>& S) {
    std::array<int16_t, 64> C{};
    TksIntArray64 Wrksp;
    ForwardDCTIntAccurate8x8(S.data(), C.data(), Wrksp);
    return C;
}

// Encodes one 8x8 block through the driver and returns its quantised coefficients.
std::array<int16_t, 64> Encode(const std::array<uint8_t, 64>& S, const TksQuantizationTable& Table) {
    TksJpegBlockMap Map;
    MakeMap(Map, 8);
    std::copy(S.begin(), S.end(), Map.FSample.begin());
    TksJpegFDCT F;
    F.SetMap(&Map);
    F.PerformFDCT(Table);
    std::array<int16_t, 64> C;
    std::copy(Map.FCoef.begin(), Map.FCoef.end(), C.begin());
    return C;
}

std::array<uint8_t, 64> Flat(uint8_t V) {
    std::array<uint8_t, 64> S;
    S.fill(V);
    return S;
}

} // namespace

TEST(Dct, ForwardTransformOfFlatBlocks) {
    const std::array<int16_t, 64> C = Forward(Flat(200));
    EXPECT_EQ(C[0], 4608); // 64 × 72
    for (int k = 1; k < 64; ++k) EXPECT_EQ(C[k], 0) << k;
    EXPECT_EQ(Forward(Flat(127))[0], -64);
    EXPECT_EQ(Forward(Flat(0))[0], -8192);
    EXPECT_EQ(Forward(Flat(255))[0], 8128);
}

// Quantisation rounds to the nearest multiple of entry × 8, halves away from zero. Flat
// blocks give DC = 64 × (v - 128), which lands exactly on the halves.
TEST(Dct, QuantisationRoundsHalvesAwayFromZero) {
    struct {
        uint8_t Sample;
        uint16_t Entry;
        int16_t Expected;
    } const Cases[] = {
        {200, 16, 36}, // 4608 / 128
        {127, 16, -1}, // -64: 64 + 64 = 128 is not below 128
        {129, 16, 1},  // +64 likewise
        {127, 17, 0},  // -64 with divisor 136: 64 + 68 < 136
        {0, 1, -1024}, // -8192 / 8
        {129, 0, 8},   // a zero entry (corrupt table) divides by 8, not by zero
    };
    for (const auto& C : Cases) {
        const std::array<int16_t, 64> Q = Encode(Flat(C.Sample), *FlatTable(C.Entry));
        EXPECT_EQ(Q[0], C.Expected) << int(C.Sample) << " / " << C.Entry;
        for (int k = 1; k < 64; ++k) EXPECT_EQ(Q[k], 0);
    }
}

// The forward coefficients are 8 times the real-valued DCT of T.81 A.3.3, up to the
// truncations of the two passes; a forward-inverse round trip returns the samples.
TEST(Dct, ForwardTransformAgreesWithTheRealValuedTransform) {
    std::mt19937 Rng(3);
    std::uniform_int_distribution<int> Byte(0, 255);
    int Worst = 0, WorstRoundTrip = 0;
    for (int Trial = 0; Trial < 300; ++Trial) {
        std::array<uint8_t, 64> S;
        for (uint8_t& V : S) V = static_cast<uint8_t>(Byte(Rng));
        const std::array<int16_t, 64> C = Forward(S);
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                double Sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        Sum += (S[y * 8 + x] - 128) * std::cos((2 * x + 1) * u * M_PI / 16) *
                               std::cos((2 * y + 1) * v * M_PI / 16);
                const double Exact = 8 * 0.25 * (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) * Sum;
                Worst = std::max(Worst, int(std::ceil(std::abs(C[v * 8 + u] - Exact))));
            }
        // Entry 1 keeps the coefficients (divided by 8, rounded), so the round trip loses
        // only the rounding and the truncations.
        TksJpegBlockMap Map;
        MakeMap(Map, 8);
        std::copy(S.begin(), S.end(), Map.FSample.begin());
        TksJpegFDCT F;
        F.SetMap(&Map);
        F.PerformFDCT(*FlatTable(1));
        TksJpegIDCT I;
        I.SetMethod(dmAccurate);
        I.SetMap(&Map);
        I.BuildQuantTableFrom(*FlatTable(1));
        I.PerformIDCT();
        for (int k = 0; k < 64; ++k) WorstRoundTrip = std::max(WorstRoundTrip, std::abs(Map.FSample[k] - S[k]));
    }
    EXPECT_LE(Worst, 3);
    EXPECT_LE(WorstRoundTrip, 2);
}

// ---- Kernel sets ------------------------------------------------------------------------

// The vector kernels give the scalar kernels' samples bit for bit: random blocks of real
// spread, full-range coefficients with full-range tables (wrap-around), impulses at every
// position, constant and zero blocks.
TEST(Dct, VectorKernelsMatchScalarKernelsExactly) {
    struct {
        const char* Name;
        TIDCTMethod Scalar, Vector;
    } const Pairs[] = {{"accurate", InverseDCTIntAccurate8x8, ksInverseDCTIntAccurate8x8Avx2()},
                       {"fast", InverseDCTIntFast8x8, ksInverseDCTIntFast8x8Avx2()},
                       {"accurate4x4", InverseDCTIntAccurate4x4, ksInverseDCTIntAccurate4x4Avx2()}};
    if (Pairs[0].Vector == nullptr) GTEST_SKIP() << "no AVX2 on this processor";
    std::printf("kernel set in use: %s\n", ksIDCTKernelSetName());

    std::mt19937 Rng(11);
    std::vector<std::pair<std::array<int16_t, 64>, TksIntArray64>> Cases;
    const auto Add = [&](const std::array<int16_t, 64>& C, int32_t AQuantRange) {
        TksIntArray64 Q;
        for (int32_t& V : Q) V = std::uniform_int_distribution<int32_t>(1, AQuantRange)(Rng) * 512;
        Cases.emplace_back(C, Q);
    };
    for (int Trial = 0; Trial < 2000; ++Trial) {
        std::array<int16_t, 64> C{};
        const int Spread = Trial < 1000 ? 60 : 32767;
        for (int16_t& V : C) V = static_cast<int16_t>(std::uniform_int_distribution<int>(-Spread, Spread)(Rng));
        if (Trial % 3 == 0)
            for (int k = 10; k < 64; ++k) C[k] = 0;
        Add(C, Trial < 1000 ? 50 : 65535);
    }
    for (int k = 0; k < 64; ++k)
        for (int16_t V : {int16_t(1), int16_t(-1), int16_t(300), int16_t(-32768)}) Add(Only(k, V), 99);
    Add(std::array<int16_t, 64>{}, 10);
    std::array<int16_t, 64> Full;
    Full.fill(32767);
    Add(Full, 65535);

    TksIntArray64 Wrksp;
    for (const auto& P : Pairs)
        for (size_t i = 0; i < Cases.size(); ++i) {
            std::array<uint8_t, 64> A{}, B{};
            P.Scalar(Cases[i].first.data(), A.data(), Cases[i].second, Wrksp);
            P.Vector(Cases[i].first.data(), B.data(), Cases[i].second, Wrksp);
            ASSERT_EQ(A, B) << P.Name << " case " << i;
        }
}
