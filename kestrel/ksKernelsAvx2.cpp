// The AVX2 kernel set: the inverse DCT of ksJpegDCTAvx2.cpp and the colour rows YCbCr to
// BGR(A) and grey to BGR. The rows use the same table arithmetic as the scalar code, so the
// same bytes; they read and write exactly the cells of the pixels they convert.
#include "ksColorTransforms.h"
#include "ksJpegDCTImpl.h"
#include "ksKernelsImpl.h"

#include <immintrin.h>

namespace kestrel {

namespace {

// (V × Mul + Add) >> Shift in every int32 lane.
template <int32_t Mul, int32_t Add, int Shift>
inline __m256i MulShiftAvx2(__m256i V) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(V, _mm256_set1_epi32(Mul)), _mm256_set1_epi32(Add)),
                             Shift);
}

// Blue, green and red of 8 pixels (int32 lanes) from the multiply-and-shift forms.
inline void ChannelsAvx2(__m256i Y, __m256i Cb, __m256i Cr, __m256i ToG, __m256i& R, __m256i& G, __m256i& B) {
    R = _mm256_add_epi32(Y, MulShiftAvx2<kCrToRMul, kCrToRAdd, kCrToRShift>(Cr));
    B = _mm256_add_epi32(Y, MulShiftAvx2<kCbToBMul, kCbToBAdd, kCbToBShift>(Cb));
    const __m256i GSum = _mm256_add_epi32(_mm256_add_epi32(MulShiftAvx2<kCbToGMul, kCbToGAdd, kCbToGShift>(Cb),
                                                           MulShiftAvx2<kCrToGMul, kCrToGAdd, kCrToGShift>(Cr)),
                                          ToG);
    G = _mm256_add_epi32(Y, _mm256_srai_epi32(GSum, 10));
}

// 8 bytes from p as int32 lanes.
inline __m256i Load8Avx2(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Stores 8 pixels of R, G, B (int32 lanes, clamped here) as BGR or BGRA cells.
template <int DstStride>
inline void StoreBGRAvx2(__m256i R, __m256i G, __m256i B, uint8_t* d) {
    // After packing, each 128-bit half holds B0-3 G0-3 R0-3 A0-3 of its 4 pixels.
    const __m256i Interleave = DstStride == 4 ? _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                                                 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15)
                                              : _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,
                                                                 0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
    // The two saturating packs clamp every lane to 0..255.
    const __m256i BG = _mm256_packs_epi32(B, G);
    const __m256i RA = _mm256_packs_epi32(R, _mm256_set1_epi32(255));
    const __m256i Px = _mm256_shuffle_epi8(_mm256_packus_epi16(BG, RA), Interleave);
    if constexpr (DstStride == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), Px);
    } else {
        const __m256i Packed = _mm256_permutevar8x32_epi32(Px, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(Packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(Packed, 1));
    }
}

// The 8 bytes that the shuffles ALo and AHi select from the group's Lo and Hi parts, as int32.
inline __m256i Pick(__m128i Lo, __m128i Hi, __m128i ALo, __m128i AHi) {
    return _mm256_cvtepu8_epi32(_mm_or_si128(_mm_shuffle_epi8(Lo, ALo), _mm_shuffle_epi8(Hi, AHi)));
}

// Converts Count / 8 groups of 8 interleaved YCbCr cells; returns the number of pixels
// converted.
template <int DstStride>
int32_t YCbCrToBGRAvx2(const TksJfifFwdTransform& T, const uint8_t* s, uint8_t* d, int32_t Count) {
    // Bytes of the 24-byte group (16 in Lo, 8 in Hi) that hold Y, Cb and Cr of pixels 0..7.
    const __m128i YLo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i YHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i CbLo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i CbHi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i CrLo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i CrHi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i ToG = _mm256_set1_epi32(T.F__toG);
    const int32_t Groups = Count / 8;
    for (int32_t g = 0; g < Groups; ++g, s += 24, d += 8 * DstStride) {
        const __m128i Lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i Hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 16));
        __m256i R, G, B;
        ChannelsAvx2(Pick(Lo, Hi, YLo, YHi), Pick(Lo, Hi, CbLo, CbHi), Pick(Lo, Hi, CrLo, CrHi), ToG, R, G, B);
        StoreBGRAvx2<DstStride>(R, G, B, d);
    }
    return Groups * 8;
}

// The same from three rows; returns the number of pixels converted.
template <int DstStride>
int32_t YCbCrPlanesToBGRAvx2(const TksJfifFwdTransform& T, const uint8_t* const* APlanes, uint8_t* d, int32_t Count) {
    const __m256i ToG = _mm256_set1_epi32(T.F__toG);
    const int32_t Groups = Count / 8;
    for (int32_t g = 0; g < Groups; ++g, d += 8 * DstStride) {
        __m256i R, G, B;
        ChannelsAvx2(Load8Avx2(APlanes[0] + 8 * g), Load8Avx2(APlanes[1] + 8 * g), Load8Avx2(APlanes[2] + 8 * g), ToG,
                     R, G, B);
        StoreBGRAvx2<DstStride>(R, G, B, d);
    }
    return Groups * 8;
}

// Blue-green-red cells to YCbCr cells, 8 per step, by the scalar code's table lookups
// (gathers) and sums; returns the number of pixels converted.
int32_t BGRToYCbCrAvx2(const TksJfifInvTransform& T, const uint8_t* s, uint8_t* d, int32_t Count) {
    const __m128i C0Lo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i C0Hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i C1Lo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i C1Hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i C2Lo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i C2Hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    const int32_t Groups = Count / 8;
    for (int32_t g = 0; g < Groups; ++g, s += 24, d += 24) {
        const __m128i Lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i Hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 16));
        const __m256i B = Pick(Lo, Hi, C0Lo, C0Hi), G = Pick(Lo, Hi, C1Lo, C1Hi), R = Pick(Lo, Hi, C2Lo, C2Hi);
        const auto Sum = [&](const std::array<int32_t, 256>& TR, const std::array<int32_t, 256>& TG,
                             const std::array<int32_t, 256>& TB, int32_t Add) {
            const __m256i S = _mm256_add_epi32(
                _mm256_add_epi32(_mm256_i32gather_epi32(TG.data(), G, 4), _mm256_i32gather_epi32(TR.data(), R, 4)),
                _mm256_add_epi32(_mm256_i32gather_epi32(TB.data(), B, 4), _mm256_set1_epi32(Add)));
            return _mm256_srai_epi32(S, 10);
        };
        const __m256i Y = Sum(T.FRtoY_, T.FGtoY_, T.FBtoY_, TksJfifInvTransform::cRoundHalf);
        const __m256i Cb = Sum(T.FRtoCb, T.FGtoCb, T.FBtoCb, T.F__toCb + TksJfifInvTransform::cRoundHalf);
        const __m256i Cr = Sum(T.FRtoCr, T.FGtoCr, T.FBtoCr, T.F__toCr + TksJfifInvTransform::cRoundHalf);
        StoreBGRAvx2<3>(Cr, Cb, Y, d); // the packing saturates to 0..255 as the scalar clamp does
    }
    return Groups * 8;
}

// Grey to BGR, 16 pixels (48 bytes out) per step; returns the number of pixels converted.
int32_t GrayToBGRAvx2(const uint8_t* s, uint8_t* d, int32_t Count) {
    const __m128i Spread0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m128i Spread1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m128i Spread2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    const int32_t Groups = Count / 16;
    for (int32_t g = 0; g < Groups; ++g, s += 16, d += 48) {
        const __m128i Grey = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(Grey, Spread0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_shuffle_epi8(Grey, Spread1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_shuffle_epi8(Grey, Spread2));
    }
    return Groups * 16;
}

// ---- Forward DCT and quantisation ---------------------------------------------------------
//
// The accurate forward DCT of ksJpegDCT.cpp, eight rows or columns per vector operation, with
// the same integer operations in the same order, so the same coefficients.

struct V8 {
    __m256i v;
    friend V8 operator+(V8 a, V8 b) { return {_mm256_add_epi32(a.v, b.v)}; }
    friend V8 operator-(V8 a, V8 b) { return {_mm256_sub_epi32(a.v, b.v)}; }
    friend V8 operator*(V8 a, int32_t b) { return {_mm256_mullo_epi32(a.v, _mm256_set1_epi32(b))}; }
    V8 operator-() const { return {_mm256_sub_epi32(_mm256_setzero_si256(), v)}; }
};

template <int Bits>
inline V8 Round(V8 X) {
    return {_mm256_srai_epi32(_mm256_add_epi32(X.v, _mm256_set1_epi32(1 << (Bits - 1))), Bits)};
}

struct TRotated8 {
    V8 Y1, Y2, Y3, Y5, Y6, Y7;
};
template <int Bits>
inline TRotated8 ForwardRotations8(V8 t12, V8 t13, V8 d4, V8 d5, V8 d6, V8 d7) {
    const V8 z1 = (t12 + t13) * FIX_0_541196100AF;
    const V8 z5 = (d4 + d6 + d5 + d7) * FIX_1_175875602AF;
    const V8 y1 = -(d4 + d7) * FIX_0_899976223AF;
    const V8 y2 = -(d5 + d6) * FIX_2_562915447AF;
    const V8 y3 = z5 - (d4 + d6) * FIX_1_961570560AF;
    const V8 y4 = z5 - (d5 + d7) * FIX_0_390180644AF;
    return {Round<Bits>(d7 * FIX_1_501321110AF + y1 + y4), Round<Bits>(z1 + t13 * FIX_0_765366865AF),
            Round<Bits>(d6 * FIX_3_072711026AF + y2 + y3), Round<Bits>(d5 * FIX_2_053119869AF + y2 + y4),
            Round<Bits>(z1 - t12 * FIX_1_847759065AF),     Round<Bits>(d4 * FIX_0_298631336AF + y1 + y3)};
}

inline void Transpose8(V8* m) {
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(m[i].v, m[i + 1].v);
        t[i + 1] = _mm256_unpackhi_epi32(m[i].v, m[i + 1].v);
    }
    for (int i = 0; i < 8; i += 4)
        for (int j = 0; j < 2; ++j) {
            u[i + j] = _mm256_unpacklo_epi64(t[i + j], t[i + j + 2]);
            u[i + j + 2] = _mm256_unpackhi_epi64(t[i + j], t[i + j + 2]);
        }
    // u[0]: 0 1 of rows 0-3 per half, u[2]: 2 3 ... (columns 0, 2, 1, 3 of the 4x4 quarters)
    const int Order[4] = {0, 2, 1, 3};
    for (int k = 0; k < 4; ++k) {
        m[k].v = _mm256_permute2x128_si256(u[Order[k]], u[4 + Order[k]], 0x20);
        m[k + 4].v = _mm256_permute2x128_si256(u[Order[k]], u[4 + Order[k]], 0x31);
    }
}

// Rows (lanes) of eight 8-point inputs x[0..7] to the outputs of one pass; Sums holds the
// level shift, Pass the descaling of the even outputs 0 and 4.
template <int RotBits, bool First>
inline void ForwardPass(const V8* x, V8* y) {
    const V8 t0 = x[0] + x[7], t1 = x[1] + x[6], t2 = x[2] + x[5], t3 = x[3] + x[4];
    const V8 d7 = x[0] - x[7], d6 = x[1] - x[6], d5 = x[2] - x[5], d4 = x[3] - x[4];
    const V8 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    const TRotated8 o = ForwardRotations8<RotBits>(t12, t13, d4, d5, d6, d7);
    if constexpr (First) {
        y[0] = (t10 + t11) * (1 << cPass1Bits), y[4] = (t10 - t11) * (1 << cPass1Bits);
    } else {
        y[0] = Round<cPass1Bits>(t10 + t11), y[4] = Round<cPass1Bits>(t10 - t11);
    }
    y[1] = o.Y1, y[2] = o.Y2, y[3] = o.Y3, y[5] = o.Y5, y[6] = o.Y6, y[7] = o.Y7;
}

void ForwardDCTIntAccurate8x8Avx2(const uint8_t* Sample, int16_t* Coef, TksIntArray64&) {
    V8 m[8], y[8];
    // The level shift of 128 per sample; sums of two samples carry 256 as in the scalar code.
    const __m256i Shift = _mm256_set1_epi32(128);
    for (int r = 0; r < 8; ++r)
        m[r].v = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Sample + 8 * r))), Shift);
    Transpose8(m); // m[k]: column k of every row
    ForwardPass<cConstBits - cPass1Bits, true>(m, y);
    Transpose8(y); // y[k]: row k of the work space
    ForwardPass<cConstBits + cPass1Bits, false>(y, m);
    for (int k = 0; k < 8; k += 2) {
        const __m256i P = _mm256_permute4x64_epi64(_mm256_packs_epi32(m[k].v, m[k + 1].v), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Coef + 8 * k), P);
    }
}

// sign × ((|c| + half) × (1 / q) + 2^-20), truncated: the scalar quantisation, four lanes of
// doubles at a time with a separate multiply and add, so the same quotients.
void QuantizeBlockAvx2(int16_t* Coef, const double* Reciprocal, const int32_t* Half) {
    const __m256d Nudge = _mm256_set1_pd(0x1p-20);
    for (int k = 0; k < 64; k += 4) {
        const __m128i C = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Coef + k)));
        const __m128i N = _mm_add_epi32(_mm_abs_epi32(C), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Half + k)));
        const __m256d P = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(N), _mm256_loadu_pd(Reciprocal + k)), Nudge);
        const __m128i Q = _mm_sign_epi32(_mm256_cvttpd_epi32(P), C);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(Coef + k), _mm_packs_epi32(Q, Q));
    }
}

int32_t YCbCrToBGR3(const TksJfifFwdTransform& T, const uint8_t* s, uint8_t* d, int32_t Count) {
    return YCbCrToBGRAvx2<3>(T, s, d, Count);
}
int32_t YCbCrToBGR4(const TksJfifFwdTransform& T, const uint8_t* s, uint8_t* d, int32_t Count) {
    return YCbCrToBGRAvx2<4>(T, s, d, Count);
}
int32_t YCbCrPlanesToBGR3(const TksJfifFwdTransform& T, const uint8_t* const* APlanes, uint8_t* d, int32_t Count) {
    return YCbCrPlanesToBGRAvx2<3>(T, APlanes, d, Count);
}
int32_t YCbCrPlanesToBGR4(const TksJfifFwdTransform& T, const uint8_t* const* APlanes, uint8_t* d, int32_t Count) {
    return YCbCrPlanesToBGRAvx2<4>(T, APlanes, d, Count);
}

} // namespace

const TksKernelSet& ksAvx2KernelsUnchecked() {
    static const TksKernelSet Set = {"avx2",
                                     InverseDCTIntAccurate8x8Avx2,
                                     InverseDCTIntFast8x8Avx2,
                                     InverseDCTIntAccurate4x4Avx2,
                                     YCbCrToBGR3,
                                     YCbCrToBGR4,
                                     YCbCrPlanesToBGR3,
                                     YCbCrPlanesToBGR4,
                                     GrayToBGRAvx2,
                                     SpreadBlockRow8Sse2,
                                     ForwardDCTIntAccurate8x8Avx2,
                                     QuantizeBlockAvx2,
                                     BGRToYCbCrAvx2};
    return Set;
}

} // namespace kestrel
