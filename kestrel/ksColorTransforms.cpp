#include "ksColorTransforms.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrel {

namespace {

// Table entries: the product in extended precision, rounded to nearest with ties to even
// (the default rounding mode).
int32_t RoundEntry(long double AValue) { return static_cast<int32_t>(std::nearbyintl(AValue)); }

uint8_t Clamp255(int32_t V) { return static_cast<uint8_t>(V < 0 ? 0 : (V > 255 ? 255 : V)); }

// Runs PerPixel(s, d) over Count cells of the given sizes.
template <int SrcStride, int DstStride, class F>
inline void ForEachCell(const void* Source, void* Dest, int32_t Count, F PerPixel) {
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* d = static_cast<uint8_t*>(Dest);
    for (int32_t i = 0; i < Count; ++i, s += SrcStride, d += DstStride) PerPixel(s, d);
}

void CopyCells(const void* Source, void* Dest, int32_t Count, int32_t ACellSize) {
    if (Count > 0) std::memmove(Dest, Source, static_cast<size_t>(Count) * static_cast<size_t>(ACellSize));
}

} // namespace

// ---- Base -------------------------------------------------------------------------------

void TksColorTransform::Transform(const void*, void*, int32_t) { throw EAbstractError(); }
bool TksColorTransform::TransformPlanes(const uint8_t* const*, void*, int32_t) { return false; }
int32_t TksColorTransform::SrcCellStride() const { throw EAbstractError(); }
int32_t TksColorTransform::DstCellStride() const { throw EAbstractError(); }

// ---- Copies -----------------------------------------------------------------------------

void TksNullTransform8bit::Transform(const void* Source, void* Dest, int32_t Count) {
    CopyCells(Source, Dest, Count, 1);
}
void TksNullTransform16bit::Transform(const void* Source, void* Dest, int32_t Count) {
    CopyCells(Source, Dest, Count, 2);
}
void TksNullTransform24bit::Transform(const void* Source, void* Dest, int32_t Count) {
    CopyCells(Source, Dest, Count, 3);
}

bool TksNullTransform8bit::TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) {
    CopyCells(APlanes[0], Dest, Count, 1);
    return true;
}

bool TksNullTransform24bit::TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) {
    uint8_t* d = static_cast<uint8_t*>(Dest);
    for (int32_t x = 0; x < Count; ++x, d += 3) d[0] = APlanes[0][x], d[1] = APlanes[1][x], d[2] = APlanes[2][x];
    return true;
}
void TksNullTransform32bit::Transform(const void* Source, void* Dest, int32_t Count) {
    CopyCells(Source, Dest, Count, 4);
}

void TksTransformInvertTriplet24bit::Transform(const void* Source, void* Dest, int32_t Count) {
    // Reads the whole cell before writing, so Source may be Dest.
    ForEachCell<3, 3>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) {
        const uint8_t s0 = s[0], s1 = s[1], s2 = s[2];
        d[0] = s2, d[1] = s1, d[2] = s0;
    });
}

// ---- YCbCr ------------------------------------------------------------------------------

TksJfifFwdTransform::TksJfifFwdTransform() { InitYCbCrTables(); }

void TksJfifFwdTransform::InitYCbCrTables() {
    const long double s = FColorConvScale;
    F__toR = RoundEntry(s * -179.456L);
    F__toG = RoundEntry(s * 135.45984L);
    F__toB = RoundEntry(s * -226.816L);
    for (int i = 0; i < 256; ++i) {
        FY_toRT[i] = FColorConvScale * i;
        FCrtoRT[i] = RoundEntry(s * 1.402L * i);
        FCbtoGT[i] = RoundEntry(i * (s * -0.34414L));
        FCrtoGT[i] = RoundEntry(i * (s * -0.71414L));
        FCbtoBT[i] = RoundEntry(i * (s * 1.772L));
    }
    CheckExactArithmetic();
}

namespace {

// Multiply-and-shift forms of the YCbCr tables, found by search over every 8-bit input and
// checked against the tables whenever they are built: red and blue offsets from Cr and Cb
// ((CrtoR[c] + toR) >> 10 and (CbtoB[c] + toB) >> 10), and the two green table entries.
constexpr int32_t kCrToRMul = 11485, kCrToRAdd = -1470074, kCrToRShift = 13;
constexpr int32_t kCbToBMul = 3629, kCbToBAdd = -464510, kCbToBShift = 11;
constexpr int32_t kCbToGMul = -360857, kCbToGAdd = 520, kCbToGShift = 10;
constexpr int32_t kCrToGMul = -5990641, kCrToGAdd = 4163, kCrToGShift = 13;

int32_t MulShift(int32_t AValue, int32_t AMul, int32_t AAdd, int32_t AShift) { return (AValue * AMul + AAdd) >> AShift; }

} // namespace

void TksJfifFwdTransform::CheckExactArithmetic() {
    bool Exact = true;
    for (int32_t i = 0; i < 256 && Exact; ++i) {
        const size_t k = static_cast<size_t>(i);
        Exact = FY_toRT[k] == i << 10 &&
                MulShift(i, kCrToRMul, kCrToRAdd, kCrToRShift) == (FCrtoRT[k] + F__toR) >> 10 &&
                MulShift(i, kCbToBMul, kCbToBAdd, kCbToBShift) == (FCbtoBT[k] + F__toB) >> 10 &&
                MulShift(i, kCbToGMul, kCbToGAdd, kCbToGShift) == FCbtoGT[k] &&
                MulShift(i, kCrToGMul, kCrToGAdd, kCrToGShift) == FCrtoGT[k];
    }
    FExactArithmetic = Exact;
}

TksJfifInvTransform::TksJfifInvTransform() { InitRGBToYCbCrTables(); }

void TksJfifInvTransform::InitRGBToYCbCrTables() {
    const long double s = FColorConvScale;
    F__toCb = F__toCr = FColorConvScale * 128;
    for (int i = 0; i < 256; ++i) {
        FRtoY_[i] = RoundEntry(s * 0.299L * i);
        FGtoY_[i] = RoundEntry(s * 0.587L * i);
        FBtoY_[i] = RoundEntry(s * 0.114L * i);
        FRtoCb[i] = RoundEntry(s * -0.1687L * i);
        FGtoCb[i] = RoundEntry(s * -0.3313L * i);
        FBtoCb[i] = RoundEntry(s * 0.5L * i);
        FRtoCr[i] = RoundEntry(s * 0.5L * i);
        FGtoCr[i] = RoundEntry(s * -0.4187L * i);
        FBtoCr[i] = RoundEntry(s * -0.0813L * i);
    }
}

// ---- AVX2 rows: YCbCr to BGR(A) and grey to BGR ------------------------------------------
//
// The same table lookups (gathers) and sums as the scalar code, so the same bytes. They
// read and write exactly the cells of the pixels they convert; the caller does the rest.

#if defined(__x86_64__) || defined(__i386__)
#define KS_AVX2 __attribute__((target("avx2")))

namespace {

bool CpuHasAvx2() {
    static const bool Has = [] {
        const char* Force = std::getenv("KESTREL_SIMD");
        return !(Force != nullptr && std::strcmp(Force, "none") == 0) && __builtin_cpu_supports("avx2");
    }();
    return Has;
}

// (V × Mul + Add) >> Shift in every int32 lane.
template <int32_t Mul, int32_t Add, int Shift>
KS_AVX2 inline __m256i MulShiftAvx2(__m256i V) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(V, _mm256_set1_epi32(Mul)), _mm256_set1_epi32(Add)),
                             Shift);
}

// Blue, green and red of 8 pixels (int32 lanes) from the multiply-and-shift forms.
KS_AVX2 inline void ChannelsAvx2(__m256i Y, __m256i Cb, __m256i Cr, __m256i ToG, __m256i& R, __m256i& G, __m256i& B) {
    R = _mm256_add_epi32(Y, MulShiftAvx2<kCrToRMul, kCrToRAdd, kCrToRShift>(Cr));
    B = _mm256_add_epi32(Y, MulShiftAvx2<kCbToBMul, kCbToBAdd, kCbToBShift>(Cb));
    const __m256i GSum = _mm256_add_epi32(_mm256_add_epi32(MulShiftAvx2<kCbToGMul, kCbToGAdd, kCbToGShift>(Cb),
                                                           MulShiftAvx2<kCrToGMul, kCrToGAdd, kCrToGShift>(Cr)),
                                          ToG);
    G = _mm256_add_epi32(Y, _mm256_srai_epi32(GSum, 10));
}

// 8 bytes from p as int32 lanes.
KS_AVX2 inline __m256i Load8Avx2(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Stores 8 pixels of R, G, B (int32 lanes, clamped here) as BGR or BGRA cells.
template <int DstStride>
KS_AVX2 inline void StoreBGRAvx2(__m256i R, __m256i G, __m256i B, uint8_t* d) {
    // After packing, each 128-bit half holds B0-3 G0-3 R0-3 A0-3 of its 4 pixels.
    const __m256i Interleave = DstStride == 4
        ? _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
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
KS_AVX2 inline __m256i Pick(__m128i Lo, __m128i Hi, __m128i ALo, __m128i AHi) {
    return _mm256_cvtepu8_epi32(_mm_or_si128(_mm_shuffle_epi8(Lo, ALo), _mm_shuffle_epi8(Hi, AHi)));
}

// Converts Count / 8 groups of 8 interleaved YCbCr cells; returns the number of pixels
// converted.
template <int DstStride>
KS_AVX2 int32_t YCbCrToBGRAvx2(const TksJfifFwdTransform& T, const uint8_t* s, uint8_t* d, int32_t Count) {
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
KS_AVX2 int32_t YCbCrPlanesToBGRAvx2(const TksJfifFwdTransform& T, const uint8_t* const* APlanes, uint8_t* d,
                                     int32_t Count) {
    const __m256i ToG = _mm256_set1_epi32(T.F__toG);
    const int32_t Groups = Count / 8;
    for (int32_t g = 0; g < Groups; ++g, d += 8 * DstStride) {
        __m256i R, G, B;
        ChannelsAvx2(Load8Avx2(APlanes[0] + 8 * g), Load8Avx2(APlanes[1] + 8 * g), Load8Avx2(APlanes[2] + 8 * g), ToG, R,
                     G, B);
        StoreBGRAvx2<DstStride>(R, G, B, d);
    }
    return Groups * 8;
}

// Grey to BGR, 16 pixels (48 bytes out) per step; returns the number of pixels converted.
KS_AVX2 int32_t GrayToBGRAvx2(const uint8_t* s, uint8_t* d, int32_t Count) {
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

} // namespace

#endif

template <int DstStride>
void TksJfifFwdTransform::YCbCrRow(const uint8_t* s, uint8_t* d, int32_t Count) const {
#ifdef KS_AVX2
    if (Count >= 8 && FExactArithmetic && CpuHasAvx2()) {
        const int32_t Done = YCbCrToBGRAvx2<DstStride>(*this, s, d, Count);
        s += 3 * Done, d += DstStride * Done, Count -= Done;
    }
#endif
    ForEachCell<3, DstStride>(s, d, Count, [this](const uint8_t* s, uint8_t* d) {
        ToBGR(s, d);
        if constexpr (DstStride == 4) d[3] = 255;
    });
}

template <int DstStride>
void TksJfifFwdTransform::YCbCrPlanes(const uint8_t* const* APlanes, uint8_t* d, int32_t Count) const {
    int32_t x = 0;
#ifdef KS_AVX2
    if (Count >= 8 && FExactArithmetic && CpuHasAvx2()) {
        x = YCbCrPlanesToBGRAvx2<DstStride>(*this, APlanes, d, Count);
        d += DstStride * x;
    }
#endif
    for (; x < Count; ++x, d += DstStride) {
        const uint8_t Cell[3] = {APlanes[0][x], APlanes[1][x], APlanes[2][x]};
        ToBGR(Cell, d);
        if constexpr (DstStride == 4) d[3] = 255;
    }
}

void TksTransformYCbCrToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    YCbCrRow<3>(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), Count);
}

void TksTransformYCbCrToBGRA::Transform(const void* Source, void* Dest, int32_t Count) {
    YCbCrRow<4>(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), Count);
}

bool TksTransformYCbCrToBGR::TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) {
    YCbCrPlanes<3>(APlanes, static_cast<uint8_t*>(Dest), Count);
    return true;
}

bool TksTransformYCbCrToBGRA::TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) {
    YCbCrPlanes<4>(APlanes, static_cast<uint8_t*>(Dest), Count);
    return true;
}

void TksTransformYCbCrToGray::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<3, 1>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) { d[0] = s[0]; });
}

void TksTransformYCbCrAToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) { ToBGR(s, d); });
}

void TksTransformYCbCrAToBGRA::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 4>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        ToBGR(s, d);
        d[3] = s[3];
    });
}

void TksTransformYCbCrKToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        int32_t R, G, B;
        Sums(s, R, G, B);
        const int32_t K = cColorConvScale * s[3];
        d[0] = RangeLimitDescale(K - B);
        d[1] = RangeLimitDescale(K - G);
        d[2] = RangeLimitDescale(K - R);
    });
}

void TksTransformYCCKToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        int32_t R, G, B;
        Sums(s, R, G, B);
        const int32_t K = s[3];
        const int32_t Full = cColorConvScale * 255, Black = cColorConvScale * (255 - K);
        // |sum| stays below 2^20, so sum × K fits 32 bits.
        d[0] = RangeLimitDescale(Full - B * K / 255 - Black);
        d[1] = RangeLimitDescale(Full - G * K / 255 - Black);
        d[2] = RangeLimitDescale(Full - R * K / 255 - Black);
    });
}

void TksTransformBGRToYCbCr::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<3, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) { ToYCbCr(s, d); });
}

void TksTransformBGRToGray::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<3, 1>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        d[0] = RangeLimitDescale(FGtoY_[s[1]] + FRtoY_[s[2]] + FBtoY_[s[0]] + kRoundHalf);
    });
}

void TksTransformBGRAToYCbCr::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) { ToYCbCr(s, d); });
}

void TksTransformBGRAToYCbCrA::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 4>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        ToYCbCr(s, d);
        d[3] = s[3];
    });
}

// ---- Other colour spaces ----------------------------------------------------------------

void TksTransformCMYKToBGR_Adobe::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) {
        const int32_t K = s[3];
        const auto Channel = [K](int32_t Ink) { return Clamp255(255 - (K * (255 - Ink) / 255 + (255 - K))); };
        d[0] = Channel(s[2]);
        d[1] = Channel(s[1]);
        d[2] = Channel(s[0]);
    });
}

void TksTransformGrayToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* d = static_cast<uint8_t*>(Dest);
#ifdef KS_AVX2
    if (Count >= 16 && CpuHasAvx2()) {
        const int32_t Done = GrayToBGRAvx2(s, d, Count);
        s += Done, d += 3 * Done, Count -= Done;
    }
#endif
    ForEachCell<1, 3>(s, d, Count, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0]; });
}

void TksTransformGrayAToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<2, 3>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0]; });
}

void TksTransformGrayAToBGRA::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<2, 4>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = s[1];
    });
}

void TksTransformRGBToBGRA::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<3, 4>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) {
        d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
    });
}

void TksTransformRGBAToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) {
        d[0] = s[2], d[1] = s[1], d[2] = s[0];
    });
}

TksTransformCIELabToBGR::TksTransformCIELabToBGR()
    : FXw(0.9505), FYw(1.0), FZw(1.089), FAmin(-100), FAmax(100), FBmin(-100), FBmax(100), FAofs(128),
      FBofs(128) {}

TksTransformITUCIELabToBGR::TksTransformITUCIELabToBGR() { FBofs = 96; }

void TksTransformCIELabToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    // Inverse of the L*a*b* companding: cube above 6/29, the linear segment below.
    const auto g = [](double t) {
        return t >= 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) * 0.12841854934601665;
    };
    // sRGB companding, then to a byte.
    const auto ToByte = [](double v) {
        const double c = v < 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        const double r = std::nearbyint(c * 255);
        return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
    };
    ForEachCell<3, 3>(Source, Dest, Count, [&](const uint8_t* s, uint8_t* d) {
        const double L = s[0] * 0.39215686274509803;
        const double a = s[1] - FAofs, b = s[2] - FBofs;
        const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
        const double X = g(fx) * FXw, Y = g(fy) * FYw, Z = g(fz) * FZw;
        const double R = 3.24071 * X - 1.53726 * Y - 0.498571 * Z;
        const double G = -0.969258 * X + 1.87599 * Y + 0.0415557 * Z;
        const double B = 0.0556352 * X - 0.203996 * Y + 1.05707 * Z;
        d[0] = ToByte(B);
        d[1] = ToByte(G);
        d[2] = ToByte(R);
    });
}

} // namespace kestrel
