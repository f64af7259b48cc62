// The AVX2 kernel set: eight lanes. The row pass computes the even and odd halves of a row in
// one vector, the column pass takes eight columns at once, and the converters handle a whole
// run of eight pixels per step. Same operations in the same order as the SSE2 set.
#include <immintrin.h>

#include <cstdint>

namespace jpegdec {
namespace {
// The column passes of KernelsImpl.h find these for eight-lane vectors.
inline __m256 vadd(__m256 a, __m256 b) {
    return _mm256_add_ps(a, b);
}
inline __m256 vsub(__m256 a, __m256 b) {
    return _mm256_sub_ps(a, b);
}
inline __m256 vmul(__m256 a, __m256 b) {
    return _mm256_mul_ps(a, b);
}
inline __m256 vsplat(__m256*, float f) {
    return _mm256_set1_ps(f);
}
} // namespace
} // namespace jpegdec

#include "KernelsImpl.h"

namespace jpegdec {
namespace {

__m256i lanes(int a, int b, int c, int d, int e, int f, int g, int h) {
    return _mm256_setr_epi32(a, b, c, d, e, f, g, h);
}

// Row pass of one coefficient row, giving its W / 8 vectors of eight samples. With the table
// vectors paired as [k | k + 1] for k = 0, 2, 4, 6, one product chain yields E(n) in the low and
// O(n) in the high half; then [E | E] + [O | -O] gives E + O and E - O (x - y is x + (-y)
// exactly), and the high half is reversed into place.
template <int W>
inline void rowPassAvx2(const int32_t* coef, const float* quant, const float* R, __m256* out) {
    const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(coef))),
                                   _mm256_load_ps(quant));
    const __m256 p0 = _mm256_permutevar8x32_ps(x, lanes(0, 0, 0, 0, 1, 1, 1, 1));
    const __m256 p1 = _mm256_permutevar8x32_ps(x, lanes(2, 2, 2, 2, 3, 3, 3, 3));
    const __m256 p2 = _mm256_permutevar8x32_ps(x, lanes(4, 4, 4, 4, 5, 5, 5, 5));
    const __m256 p3 = _mm256_permutevar8x32_ps(x, lanes(6, 6, 6, 6, 7, 7, 7, 7));
    const __m256 upperSign = _mm256_castsi256_ps(lanes(0, 0, 0, 0, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN));
    const __m256i reverseUpper = lanes(0, 1, 2, 3, 7, 6, 5, 4);
    __m256 r[W / 8];
    for (int g = 0; g < W / 8; ++g, R += 32) {
        // Table order per group (pairedTables): [k | k + 1] for k = 0, 2, 4, 6, four lanes each.
        const __m256 t0 = _mm256_load_ps(R), t1 = _mm256_load_ps(R + 8);
        const __m256 t2 = _mm256_load_ps(R + 16), t3 = _mm256_load_ps(R + 24);
        const __m256 eo = vadd(vadd(vmul(p0, t0), vmul(p1, t1)), vadd(vmul(p2, t2), vmul(p3, t3)));
        const __m256 ee = _mm256_permute2f128_ps(eo, eo, 0x00);
        const __m256 oo = _mm256_xor_ps(_mm256_permute2f128_ps(eo, eo, 0x11), upperSign);
        r[g] = _mm256_permutevar8x32_ps(vadd(ee, oo), reverseUpper); // [E+O | reversed E-O]
    }
    if constexpr (W == 8) {
        out[0] = r[0];
    } else { // outputs 0-3 and 12-15 come from group 0, 4-7 and 8-11 from group 1
        out[0] = _mm256_permute2f128_ps(r[0], r[1], 0x20);
        out[1] = _mm256_permute2f128_ps(r[1], r[0], 0x31);
    }
}

// The row pass keeps its results in registers (row v of column group c in x[c][v]); the
// column pass then works on eight columns at once.
template <int W, int H>
void idctAvx2(const int32_t* coef, const float* quant, const float* rowTables, float* out, uint32_t rowMask) {
    constexpr int groups = W / 8;
    if (rowMask <= 1) {
        // Columns constant along y. When the DC term is the only coefficient, every row-table
        // entry it meets is the same value, so the whole block is one product.
        __m256 first[groups];
        const __m256i row0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(coef));
        if (rowMask == 1 && _mm256_testz_si256(row0, lanes(0, -1, -1, -1, -1, -1, -1, -1))) {
            const float dc = static_cast<float>(coef[0]) * quant[0];
            for (__m256& f : first) f = _mm256_set1_ps(dc * rowTables[0]);
        } else if (rowMask == 1) {
            rowPassAvx2<W>(coef, quant, rowTables, first);
        } else {
            for (__m256& f : first) f = _mm256_setzero_ps();
        }
        for (int y = 0; y < H; ++y)
            for (int c = 0; c < groups; ++c) _mm256_store_ps(out + y * W + 8 * c, first[c]);
        return;
    }
    __m256 x[8][groups];
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) {
        if (rowMask >> v & 1)
            rowPassAvx2<W>(coef + 8 * v, quant + 8 * v, rowTables + v * groups * 32, x[v]);
        else
            for (int c = 0; c < groups; ++c) x[v][c] = _mm256_setzero_ps();
    }
    for (int c = 0; c < groups; ++c) {
        __m256 in[8], y[H];
        for (int i = 0; i < 8; ++i) in[i] = x[i][c];
        columnPass<H>(in, y, rowMask);
        for (int i = 0; i < H; ++i) _mm256_store_ps(out + i * W + 8 * c, y[i]);
    }
}

// Rounded, saturated bytes of eight pixels: within each 128-bit lane the packs leave
// b0..b3 r0..r3 g0..g3 y0..y3, which one byte shuffle turns into b g r y per pixel.
// The streaming form sends the pixels to memory with non-temporal stores (no read of the line
// before it is written).
template <bool Stream>
uint8_t* ycbcrConvAvx2(const float* planes, const int32_t* table, uint32_t runs, uint8_t* out, float levelShift) {
    using K = TColourConst;
    const __m256 shift = _mm256_set1_ps(levelShift);
    const __m256 cbB = _mm256_set1_ps(K::cbBlue), cbG = _mm256_set1_ps(K::cbGreen);
    const __m256 crG = _mm256_set1_ps(K::crGreen), crR = _mm256_set1_ps(K::crRed);
    const __m256i order = _mm256_setr_epi8(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15, 0, 8, 4, 12, 1, 9, 5,
                                           13, 2, 10, 6, 14, 3, 11, 7, 15);
    for (uint32_t r = 0; r < runs; ++r, table += 4) {
        const __m256 y = vadd(_mm256_load_ps(planes + table[0]), shift);
        const __m256 cb = _mm256_load_ps(planes + table[1]), cr = _mm256_load_ps(planes + table[2]);
        const __m256 b = vadd(y, vmul(cb, cbB));
        const __m256 g = vadd(vadd(y, vmul(cb, cbG)), vmul(cr, crG));
        const __m256 rd = vadd(y, vmul(cr, crR));
        const __m256i br = _mm256_packs_epi32(_mm256_cvtps_epi32(b), _mm256_cvtps_epi32(rd));
        const __m256i gy = _mm256_packs_epi32(_mm256_cvtps_epi32(g), _mm256_cvtps_epi32(y));
        const __m256i px = _mm256_shuffle_epi8(_mm256_packus_epi16(br, gy), order);
        if constexpr (Stream)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(out), px);
        else
            _mm256_store_si256(reinterpret_cast<__m256i*>(out), px);
        out += table[3];
    }
    return out;
}

uint8_t* greyConvAvx2(const float* planes, const int32_t* table, uint32_t runs, uint8_t* out, float levelShift) {
    const __m256 shift = _mm256_set1_ps(levelShift);
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 0, 0, 0, 0, 1, 1, 1, 1, 2,
                                            2, 2, 2, 3, 3, 3, 3);
    for (uint32_t r = 0; r < runs; ++r, table += 2) {
        const __m256i v = _mm256_cvtps_epi32(vadd(_mm256_load_ps(planes + table[0]), shift));
        const __m256i w = _mm256_packs_epi32(v, v);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(_mm256_packus_epi16(w, w), spread));
        out += table[1];
    }
    return out;
}

// The row tables with each group's vectors paired as the row pass loads them: vector j of a
// group holds the four lanes of k-order entry j (k = 0, 2, 4, 6) and then those of entry j + 4
// (k = 1, 3, 5, 7).
const TIdctTables& pairedTables() {
    static const TIdctTables paired = [] {
        const TIdctTables& plain = IdctTables();
        TIdctTables t;
        for (int sh = 0; sh < 4; ++sh)
            for (int group = 0; group < 16; ++group)
                for (int j = 0; j < 4; ++j)
                    for (int lane = 0; lane < 4; ++lane) {
                        const float* from = plain.shape[sh] + 32 * group;
                        float* to = t.shape[sh] + 32 * group + 8 * j;
                        to[lane] = from[4 * j + lane];
                        to[4 + lane] = from[16 + 4 * j + lane];
                    }
        return t;
    }();
    return paired;
}

} // namespace

const TKernelSet& KernelSetAVX2() {
    static const TKernelSet set{"AVX2",
                                {idctAvx2<8, 16>, idctAvx2<16, 8>, idctAvx2<16, 16>, idctAvx2<8, 8>},
                                {greyConvAvx2, nullptr, ycbcrConvAvx2<false>},
                                {nullptr, nullptr, ycbcrConvAvx2<true>},
                                pairedTables};
    return set;
}

} // namespace jpegdec
