#include "ksJpegDCT.h"

#include "ksJpegDCTImpl.h"
#include "ksKernels.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace kestrel {

const TksIntArray64 cIFastQuantScales{16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520, //
                                      22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270, //
                                      21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906, //
                                      19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315, //
                                      16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520, //
                                      12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552, //
                                      8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446, //
                                      4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247};

namespace {

// Forward descales: out of the 13 fractional bits (keeping 2 for the second pass), out of
// the 13 bits and the pass bits, and out of the pass bits alone. They round to nearest
// (halves up), where truncation would bias every coefficient toward zero and cost the
// encoder about a tenth of a decibel.
inline W DescaleMin(W X) {
    return (X.Value() + (1 << (cConstBits - cPass1Bits - 1))) >> (cConstBits - cPass1Bits);
}
inline W DescalePlus(W X) {
    return (X.Value() + (1 << (cConstBits + cPass1Bits - 1))) >> (cConstBits + cPass1Bits);
}
inline W DescalePass(W X) {
    return (X.Value() + (1 << (cPass1Bits - 1))) >> cPass1Bits;
}

// ---- 8-point inverse butterflies (z: inputs in order, y: outputs in order) ---------------

inline void ButterflyAccurate8(const W* z, W* y) {
    // Even part: rotation of z2, z6 by the sqrt(2) c6 factorisation.
    const W e1 = MultiplyA(z[2] + z[6], FIX_0_541196100AI);
    const W t3 = e1 + MultiplyA(z[2], FIX_0_765366865AI);
    const W t2 = e1 + MultiplyA(z[6], -FIX_1_847759065AI);
    const W t0 = z[0] + z[4], t1 = z[0] - z[4];
    const W s10 = t0 + t3, s13 = t0 - t3, s11 = t1 + t2, s12 = t1 - t2;
    // Odd part.
    const W q0 = z[7], q1 = z[5], q2 = z[3], q3 = z[1];
    const W z5 = MultiplyA(q0 + q1 + q2 + q3, FIX_1_175875602AI);
    const W p0 = MultiplyA(q0, FIX_0_298631336AI), p1 = MultiplyA(q1, FIX_2_053119869AI);
    const W p2 = MultiplyA(q2, FIX_3_072711026AI), p3 = MultiplyA(q3, FIX_1_501321110AI);
    const W w1 = MultiplyA(q0 + q3, -FIX_0_899976223AI), w2 = MultiplyA(q1 + q2, -FIX_2_562915447AI);
    const W w3 = MultiplyA(q0 + q2, -FIX_1_961570560AI), w4 = MultiplyA(q1 + q3, -FIX_0_390180644AI);
    const W o0 = p3 + w1 + w4 + z5, o1 = p2 + w2 + w3 + z5, o2 = p1 + w2 + w4 + z5, o3 = p0 + w1 + w3 + z5;
    y[0] = s10 + o0, y[1] = s11 + o1, y[2] = s12 + o2, y[3] = s13 + o3;
    y[4] = s13 - o3, y[5] = s12 - o2, y[6] = s11 - o1, y[7] = s10 - o0;
}

inline void ButterflyFast8(const W* z, W* y) {
    const W t10 = z[0] + z[4], t11 = z[0] - z[4];
    const W t13 = z[2] + z[6];
    const W t12 = MultiplyF(z[2] - z[6], FIX_1_414213562F) - t13;
    const W e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;
    const W z13 = z[5] + z[3], z10 = z[5] - z[3], z11 = z[1] + z[7], z12 = z[1] - z[7];
    const W o7 = z11 + z13;
    const W o11 = MultiplyF(z11 - z13, FIX_1_414213562F);
    const W f5 = MultiplyF(z10 + z12, FIX_1_847759065F);
    const W o10 = MultiplyF(z12, FIX_1_082392200F) - f5;
    const W o12 = MultiplyF(z10, -FIX_2_613125930F) + f5;
    const W o6 = o12 - o7, o5 = o11 - o6, o4 = o10 + o5;
    y[0] = e0 + o7, y[1] = e1 + o6, y[2] = e2 + o5, y[3] = e3 - o4;
    y[4] = e3 + o4, y[5] = e2 - o5, y[6] = e1 - o6, y[7] = e0 - o7;
}

// The accurate 8-point butterfly with z4..z7 = 0, outputs 0, 2, 4, 6.
inline void ButterflyAccurate4(const W* z, W* y) {
    const W b = MultiplyA(z[2], FIX_0_541196100AI), a = MultiplyA(z[2], FIX_0_765366865AI);
    const W r = MultiplyA(z[3] + z[1], FIX_1_175875602AI);
    const W h = MultiplyA(z[3], FIX_3_072711026AI), l = MultiplyA(z[1], FIX_1_501321110AI);
    const W m = MultiplyA(z[1], -FIX_0_899976223AI), o = MultiplyA(z[3], -FIX_2_562915447AI);
    const W e = MultiplyA(z[3], -FIX_1_961570560AI), f = MultiplyA(z[1], -FIX_0_390180644AI);
    y[0] = z[0] + b + a + (l + m + f + r);
    y[1] = z[0] - b + (o + f + r);
    y[2] = z[0] - b - a - (m + e + r);
    y[3] = z[0] + b - (h + o + e + r);
}

// The accurate 8-point butterfly with z2..z7 = 0, outputs 0 and 4.
inline void ButterflyAccurate2(const W* z, W* y) {
    const W r = MultiplyA(z[1], FIX_1_175875602AI), l = MultiplyA(z[1], FIX_1_501321110AI);
    const W m = MultiplyA(z[1], -FIX_0_899976223AI), f = MultiplyA(z[1], -FIX_0_390180644AI);
    y[0] = z[0] + r + m + f + l;
    y[1] = z[0] - r - m;
}

// Columns (dequantised on the way in) into the work space, then rows through the range
// limit. An N x N block reads Quant at the top-left N x N of the 8 x 8 table. A column or
// row whose AC inputs are zero skips the butterfly: it would give its DC in every output.
template <int N, void (*Butterfly)(const W*, W*), uint8_t (*RangeLimit)(W)>
inline void Inverse2D(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp) {
    W z[N], y[N];
    for (int c = 0; c < N; ++c) {
        bool AcZero = true;
        for (int r = 1; r < N; ++r) AcZero = AcZero && Coef[r * N + c] == 0;
        if (AcZero) {
            const W Dc = W(Coef[c]) * Quant[c];
            for (int r = 0; r < N; ++r) Wrksp[r * N + c] = Dc.Value();
            continue;
        }
        for (int r = 0; r < N; ++r) z[r] = W(Coef[r * N + c]) * Quant[r * 8 + c];
        Butterfly(z, y);
        for (int r = 0; r < N; ++r) Wrksp[r * N + c] = y[r].Value();
    }
    for (int r = 0; r < N; ++r) {
        const int32_t* Row = Wrksp.data() + r * N;
        uint8_t* Out = Sample + r * N;
        bool AcZero = true;
        for (int k = 1; k < N; ++k) AcZero = AcZero && Row[k] == 0;
        if (AcZero) {
            const uint8_t V = RangeLimit(Row[0]);
            for (int k = 0; k < N; ++k) Out[k] = V;
            continue;
        }
        for (int k = 0; k < N; ++k) z[k] = Row[k];
        Butterfly(z, y);
        for (int k = 0; k < N; ++k) Out[k] = RangeLimit(y[k]);
    }
}

// ---- Forward ----------------------------------------------------------------------------

// The outputs of one forward pass that need rotations: even 2 and 6 from the sums t12,
// t13, odd 1, 3, 5, 7 from the differences d4..d7, each through Descale.
struct TRotated {
    W Y1, Y2, Y3, Y5, Y6, Y7;
};
template <W (*Descale)(W)>
inline TRotated ForwardRotations(W t12, W t13, W d4, W d5, W d6, W d7) {
    const W z1 = (t12 + t13) * FIX_0_541196100AF;
    const W z5 = (d4 + d6 + d5 + d7) * FIX_1_175875602AF;
    const W y1 = -(d4 + d7) * FIX_0_899976223AF;
    const W y2 = -(d5 + d6) * FIX_2_562915447AF;
    const W y3 = z5 - (d4 + d6) * FIX_1_961570560AF;
    const W y4 = z5 - (d5 + d7) * FIX_0_390180644AF;
    return {Descale(d7 * FIX_1_501321110AF + y1 + y4), Descale(z1 + t13 * FIX_0_765366865AF),
            Descale(d6 * FIX_3_072711026AF + y2 + y3), Descale(d5 * FIX_2_053119869AF + y2 + y4),
            Descale(z1 - t12 * FIX_1_847759065AF),     Descale(d4 * FIX_0_298631336AF + y1 + y3)};
}

} // namespace

void ForwardDCTIntAccurate8x8(const uint8_t* Sample, int16_t* Coef, TksIntArray64& Wrksp) {
    for (int r = 0; r < 8; ++r) {
        const uint8_t* s = Sample + r * 8;
        // Each sum carries the level shift of both its samples.
        const W t0 = s[0] + s[7] - 256, t1 = s[1] + s[6] - 256, t2 = s[2] + s[5] - 256, t3 = s[3] + s[4] - 256;
        const W d7 = s[0] - s[7], d6 = s[1] - s[6], d5 = s[2] - s[5], d4 = s[3] - s[4];
        const W t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
        const TRotated o = ForwardRotations<DescaleMin>(t12, t13, d4, d5, d6, d7);
        int32_t* Row = Wrksp.data() + r * 8;
        Row[0] = ((t10 + t11) * (1 << cPass1Bits)).Value();
        Row[4] = ((t10 - t11) * (1 << cPass1Bits)).Value();
        Row[1] = o.Y1.Value(), Row[2] = o.Y2.Value(), Row[3] = o.Y3.Value();
        Row[5] = o.Y5.Value(), Row[6] = o.Y6.Value(), Row[7] = o.Y7.Value();
    }
    for (int c = 0; c < 8; ++c) {
        const auto w = [&](int k) { return W(Wrksp[k * 8 + c]); };
        const W t0 = w(0) + w(7), t7 = w(0) - w(7), t1 = w(1) + w(6), t6 = w(1) - w(6);
        const W t2 = w(2) + w(5), t5 = w(2) - w(5), t3 = w(3) + w(4), t4 = w(3) - w(4);
        const W t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
        const TRotated o = ForwardRotations<DescalePlus>(t12, t13, t4, t5, t6, t7);
        // Coefficients are 16-bit; the conversion keeps the low bits.
        const auto Store = [&](int k, W V) { Coef[k * 8 + c] = static_cast<int16_t>(V.Value()); };
        Store(0, DescalePass(t10 + t11)), Store(4, DescalePass(t10 - t11));
        Store(1, o.Y1), Store(2, o.Y2), Store(3, o.Y3), Store(5, o.Y5), Store(6, o.Y6), Store(7, o.Y7);
    }
}

void InverseDCTIntFast8x8(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp) {
    Inverse2D<8, ButterflyFast8, RangeLimitF>(Coef, Sample, Quant, Wrksp);
}

void InverseDCTIntAccurate8x8(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp) {
    Inverse2D<8, ButterflyAccurate8, RangeLimitA>(Coef, Sample, Quant, Wrksp);
}

void InverseDCTIntAccurate4x4(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp) {
    Inverse2D<4, ButterflyAccurate4, RangeLimitA>(Coef, Sample, Quant, Wrksp);
}

void InverseDCTIntAccurate2x2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp) {
    Inverse2D<2, ButterflyAccurate2, RangeLimitA>(Coef, Sample, Quant, Wrksp);
}

void InverseDCTIntAccurate1x1(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64&) {
    Sample[0] = RangeLimitA(W(Coef[0]) * Quant[0]);
}

TIDCTMethod ksInverseDCTIntAccurate8x8Avx2() {
    return ksAvx2KernelSet() ? ksAvx2KernelSet()->IDCTAccurate8x8 : nullptr;
}
TIDCTMethod ksInverseDCTIntFast8x8Avx2() {
    return ksAvx2KernelSet() ? ksAvx2KernelSet()->IDCTFast8x8 : nullptr;
}
TIDCTMethod ksInverseDCTIntAccurate4x4Avx2() {
    return ksAvx2KernelSet() ? ksAvx2KernelSet()->IDCTAccurate4x4 : nullptr;
}

const char* ksIDCTKernelSetName() {
    return ksKernelSetName();
}

TIDCTMethod ksSelectIDCTMethod(int32_t ABlockStride, TksJpegDCTCodingMethod AMethod) {
    if (AMethod != dmAccurate && AMethod != dmFast) return nullptr;
    switch (ABlockStride) {
    case 64:
        return AMethod == dmAccurate ? ksKernelSet().IDCTAccurate8x8 : ksKernelSet().IDCTFast8x8;
    case 16:
        return ksKernelSet().IDCTAccurate4x4;
    case 4:
        return InverseDCTIntAccurate2x2;
    case 1:
        return InverseDCTIntAccurate1x1;
    default:
        return nullptr;
    }
}

void TksJpegDCT::BuildQuantTableFrom(const TksQuantizationTable& ATable) {
    for (int i = 0; i < 64; ++i) FQuant[cJpegInverseZigZag8x8[i]] = ATable.FQuant[i];
    const bool Fast8x8 = FMethod == dmFast && (FMap == nullptr || FMap->FBlockStride >= 64);
    // Entries are at most 65535, so neither product leaves 32 bits.
    for (int k = 0; k < 64; ++k)
        FQuant[k] = Fast8x8 ? cIFastQuantScales[k] * FQuant[k] / 32 : FQuant[k] * cIAccConstScale;
}

namespace {

// True when the map's arrays hold every block its counts and strides address, so that the
// per-block loops need no checks.
bool MapCoversBlocks(const TksJpegBlockMap& M) {
    if (M.FHorzBlockCount <= 0 || M.FVertBlockCount <= 0) return false;
    const int64_t Need = int64_t{M.FVertBlockCount - 1} * M.FScanStride + int64_t{M.FHorzBlockCount} * M.FBlockStride;
    return M.FScanStride >= int64_t{M.FHorzBlockCount} * M.FBlockStride &&
           Need <= static_cast<int64_t>(M.FCoef.size()) && Need <= static_cast<int64_t>(M.FSample.size());
}

} // namespace

void TksJpegIDCT::PerformIDCT() {
    if (FMap == nullptr) return;
    const TIDCTMethod Kernel = ksSelectIDCTMethod(FMap->FBlockStride, FMethod);
    if (Kernel == nullptr || !MapCoversBlocks(*FMap)) return;
    TksIntArray64 Wrksp;
    for (int32_t y = 0; y < FMap->FVertBlockCount; ++y)
        for (int32_t x = 0; x < FMap->FHorzBlockCount; ++x)
            Kernel(FMap->GetCoefPointer(x, y), FMap->GetSamplePointer(x, y), FQuant, Wrksp);
}

void TksJpegFDCT::PerformFDCT(const TksQuantizationTable& ATable) {
    // The factor 8 undoes the transform's scaling. A zero entry (only a corrupt table has
    // one) would divide by zero: it quantises as entry 1. Divisors are 16-bit values.
    for (int i = 0; i < 64; ++i)
        FQuant[cJpegInverseZigZag8x8[i]] = static_cast<int16_t>((ATable.FQuant[i] == 0 ? 1 : ATable.FQuant[i]) * 8);
    if (FMap == nullptr || FMap->FBlockStride != 64 || !MapCoversBlocks(*FMap)) return;
    // Quantisation rounds to the nearest multiple, halves away from zero: sign × ((|c| +
    // q / 2) div q). The division is a multiplication in double precision: for the
    // numerators that occur (below 2^17) the product is within 2^-35 of the quotient, whose
    // fraction is either 0 or at least 1 / q (q <= 32767), so adding 2^-20 before the
    // truncation gives the exact integer quotient.
    std::array<double, 64> Reciprocal{};
    std::array<int32_t, 64> Half{};
    for (int k = 0; k < 64; ++k) {
        const int32_t Q = FQuant[k] > 0 ? FQuant[k] : 1; // a negative 16-bit divisor: corrupt table
        Reciprocal[k] = 1.0 / Q;
        Half[k] = Q / 2;
    }
    TksIntArray64 Wrksp;
    const TksKernelSet& Kernels = ksKernelSet();
    for (int32_t y = 0; y < FMap->FVertBlockCount; ++y)
        for (int32_t x = 0; x < FMap->FHorzBlockCount; ++x) {
            int16_t* Coef = FMap->GetCoefPointer(x, y);
            Kernels.FDCTAccurate8x8(FMap->GetSamplePointer(x, y), Coef, Wrksp);
            Kernels.QuantizeBlock(Coef, Reciprocal.data(), Half.data());
        }
}

void QuantizeBlock(int16_t* Coef, const double* Reciprocal, const int32_t* Half) {
    for (int k = 0; k < 64; ++k) {
        const int32_t C = Coef[k];
        const int32_t N = (C < 0 ? -C : C) + Half[k];
        const int32_t Q = static_cast<int32_t>(N * Reciprocal[k] + 0x1p-20);
        Coef[k] = static_cast<int16_t>(C < 0 ? -Q : Q);
    }
}

} // namespace kestrel
