// The inverse DCT and colour conversion, written once for every kernel set. A kernel-set
// source includes this header after <immintrin.h> with its own compile flags and supplies an
// Isa traits type for the few operations that differ between instruction sets (integer to
// float conversion, broadcasts, rounding and packing). The float operations and their
// association order are the same in every set, so the sets agree bit for bit.
//
// Inverse DCT: a separable float32 transform. The row pass is a matrix product with pre-scaled
// cosine tables, split into even and odd halves; the column pass is a tangent-rotation
// factorisation (8 points, or 16 points for vertical up-sampling) whose cosine factors the row
// tables already carry. Evaluating the 8 coefficients on a 16-point grid interpolates the block
// to twice its size, which is how chroma up-sampling happens.
#pragma once

#include "JpegDecKernels.h"

#include <immintrin.h>

namespace jpegdec {
namespace {

inline __m128 vadd(__m128 a, __m128 b) {
    return _mm_add_ps(a, b);
}
inline __m128 vsub(__m128 a, __m128 b) {
    return _mm_sub_ps(a, b);
}
inline __m128 vmul(__m128 a, __m128 b) {
    return _mm_mul_ps(a, b);
}
inline __m128 vsplat(__m128*, float f) {
    return _mm_set1_ps(f);
}

// 8-point column pass on the row-pass values x[0..7] of one group of columns. The short form
// (Low) is for rows 4 to 7 all zero, which it does not read: it leaves out the terms that add
// or subtract those zeros, which changes at most the sign of a zero result. Every set picks it
// under the same condition, so the sets stay identical.
template <bool Low, class V>
inline void columnPass8(const V* x, V* y) {
    using K = TIdctConst;
    const V t1 = vsplat((V*)nullptr, K::t1), t2 = vsplat((V*)nullptr, K::t2);
    const V t3 = vsplat((V*)nullptr, K::t3), c4 = vsplat((V*)nullptr, K::c4);
    V b0, b3, p, q, a0, a1, a2, a3;
    if constexpr (Low) {
        const V tm17 = vmul(x[1], t1), x3t3 = vmul(x[3], t3);
        b0 = vadd(x[1], x[3]), b3 = vsub(tm17, x3t3);
        p = vsub(x[1], x[3]), q = vadd(tm17, x3t3);
        const V tm26 = vmul(x[2], t2);
        a0 = vadd(x[0], x[2]), a3 = vsub(x[0], x[2]);
        a1 = vadd(x[0], tm26), a2 = vsub(x[0], tm26);
    } else {
        const V tp17 = vadd(x[1], vmul(x[7], t1)), tm17 = vsub(vmul(x[1], t1), x[7]);
        const V tp35 = vadd(x[3], vmul(x[5], t3)), tm35 = vsub(x[5], vmul(x[3], t3));
        b0 = vadd(tp17, tp35), b3 = vadd(tm17, tm35);
        p = vsub(tp17, tp35), q = vsub(tm17, tm35);
        const V tp04 = vadd(x[0], x[4]), tm04 = vsub(x[0], x[4]);
        const V tp26 = vadd(x[2], vmul(x[6], t2)), tm26 = vsub(vmul(x[2], t2), x[6]);
        a0 = vadd(tp04, tp26), a3 = vsub(tp04, tp26);
        a1 = vadd(tm04, tm26), a2 = vsub(tm04, tm26);
    }
    const V b1 = vmul(vadd(q, p), c4), b2 = vmul(vsub(p, q), c4);
    y[0] = vadd(a0, b0), y[7] = vsub(a0, b0);
    y[1] = vadd(a1, b1), y[6] = vsub(a1, b1);
    y[2] = vadd(a2, b2), y[5] = vsub(a2, b2);
    y[3] = vadd(a3, b3), y[4] = vsub(a3, b3);
}

// 16-point column pass: the 8 coefficient rows evaluated at 16 output rows (the 8 higher
// frequencies are zero). Low as for the 8-point pass.
template <bool Low, class V>
inline void columnPass16(const V* x, V* y) {
    using K = TIdctConst;
    const V t1 = vsplat((V*)nullptr, K::t1), t2 = vsplat((V*)nullptr, K::t2);
    const V t3 = vsplat((V*)nullptr, K::t3), c4 = vsplat((V*)nullptr, K::c4);
    const V c8 = vsplat((V*)nullptr, K::c8);
    const V u1 = vsplat((V*)nullptr, K::u1), u3 = vsplat((V*)nullptr, K::u3);
    const V u5 = vsplat((V*)nullptr, K::u5), u7 = vsplat((V*)nullptr, K::u7);
    V e0, e8, e14, e9, e13, e10, e12, e11, A, E, B, D, P, Rd, S, Sd;
    if constexpr (Low) {
        const V pt = vmul(x[2], t1);
        const V w1 = vmul(vadd(x[2], pt), c4), w2 = vmul(vsub(x[2], pt), c4);
        e0 = vadd(x[0], x[2]), e8 = vsub(x[0], x[2]);
        e14 = vadd(x[0], w1), e9 = vsub(x[0], w1);
        e13 = vadd(x[0], w2), e10 = vsub(x[0], w2);
        e12 = vadd(x[0], pt), e11 = vsub(x[0], pt);
        const V pu17 = vmul(x[1], u1), pu35 = vmul(x[3], u3);
        A = vadd(x[1], pu35), E = vsub(x[1], pu35);
        B = vadd(x[3], pu17), D = vsub(x[3], pu17);
        P = vadd(pu17, pu35), Rd = vsub(pu17, pu35);
        S = vadd(x[3], x[1]), Sd = vsub(x[3], x[1]);
    } else {
        const V p04 = vadd(x[0], x[4]), m04 = vsub(x[0], x[4]);
        const V p04t = vadd(x[0], vmul(x[4], t2)), m04t = vsub(x[0], vmul(x[4], t2));
        const V p26 = vadd(x[2], x[6]), m26 = vsub(x[2], x[6]);
        const V pt = vadd(vmul(x[2], t1), vmul(x[6], t3)), mt = vsub(vmul(x[2], t1), vmul(x[6], t3));
        const V w1 = vmul(vadd(m26, pt), c4), w2 = vmul(vsub(m26, pt), c4);
        e0 = vadd(p04, p26), e8 = vsub(p04, p26);
        e14 = vadd(p04t, w1), e9 = vsub(p04t, w1);
        e13 = vadd(m04t, w2), e10 = vsub(m04t, w2);
        e12 = vadd(m04, mt), e11 = vsub(m04, mt);
        const V p17 = vadd(x[1], x[7]), m17 = vsub(x[1], x[7]);
        const V pu17 = vadd(vmul(x[1], u1), vmul(x[7], u7)), mu17 = vsub(vmul(x[1], u1), vmul(x[7], u7));
        const V p35 = vadd(x[3], x[5]), m35 = vsub(x[3], x[5]);
        const V pu35 = vadd(vmul(x[3], u3), vmul(x[5], u5)), mu35 = vsub(vmul(x[3], u3), vmul(x[5], u5));
        A = vadd(m17, pu35), E = vsub(m17, pu35);
        B = vadd(m35, pu17), D = vsub(m35, pu17);
        P = vadd(mu17, mu35), Rd = vsub(mu17, mu35);
        S = vadd(p35, p17), Sd = vsub(p35, p17);
    }
    const V q1 = vmul(vadd(P, Sd), c4), q2 = vmul(vsub(P, Sd), c4);
    const V o1 = vmul(vadd(A, vmul(B, t2)), c8), o4 = vmul(vsub(vmul(A, t2), B), c8);
    const V o2 = vmul(vadd(E, vmul(D, t2)), c8), o3 = vmul(vsub(vmul(E, t2), D), c8);
    y[0] = vadd(e0, S), y[15] = vsub(e0, S);
    y[1] = vadd(e14, o1), y[14] = vsub(e14, o1);
    y[2] = vadd(e13, o2), y[13] = vsub(e13, o2);
    y[3] = vadd(e12, q2), y[12] = vsub(e12, q2);
    y[4] = vsub(e11, q1), y[11] = vadd(e11, q1);
    y[5] = vadd(e10, o3), y[10] = vsub(e10, o3);
    y[6] = vadd(e9, o4), y[9] = vsub(e9, o4);
    y[7] = vadd(e8, Rd), y[8] = vsub(e8, Rd);
}

// The column pass of height H; the short form when rows 4 to 7 are zero (rowMask below 16).
template <int H, class V>
inline void columnPass(const V* x, V* y, uint32_t rowMask) {
    if (rowMask < 16) {
        if constexpr (H == 8)
            columnPass8<true>(x, y);
        else
            columnPass16<true>(x, y);
    } else {
        if constexpr (H == 8)
            columnPass8<false>(x, y);
        else
            columnPass16<false>(x, y);
    }
}

// Row pass of coefficient row v: dequantise, then E(n) and O(n) for each group of four outputs;
// row[n] = E + O and row[W - 1 - n] = E - O.
template <class Isa, int W>
inline void rowPass(const int32_t* coef, const float* quant, const float* R, float* row) {
    const __m128 lo = _mm_mul_ps(Isa::toFloat(coef), _mm_load_ps(quant));
    const __m128 hi = _mm_mul_ps(Isa::toFloat(coef + 4), _mm_load_ps(quant + 4));
    const __m128 x0 = Isa::template splat<0>(lo), x1 = Isa::template splat<1>(lo);
    const __m128 x2 = Isa::template splat<2>(lo), x3 = Isa::template splat<3>(lo);
    const __m128 x4 = Isa::template splat<0>(hi), x5 = Isa::template splat<1>(hi);
    const __m128 x6 = Isa::template splat<2>(hi), x7 = Isa::template splat<3>(hi);
    for (int g = 0; g < W / 8; ++g, R += 32) {
        const __m128 e = vadd(vadd(vmul(x0, _mm_load_ps(R)), vmul(x2, _mm_load_ps(R + 4))),
                              vadd(vmul(x4, _mm_load_ps(R + 8)), vmul(x6, _mm_load_ps(R + 12))));
        const __m128 o = vadd(vadd(vmul(x1, _mm_load_ps(R + 16)), vmul(x3, _mm_load_ps(R + 20))),
                              vadd(vmul(x5, _mm_load_ps(R + 24)), vmul(x7, _mm_load_ps(R + 28))));
        _mm_store_ps(row + 4 * g, vadd(e, o));
        _mm_store_ps(row + W - 4 - 4 * g, Isa::reverse(vsub(e, o)));
    }
}

// The kernel of shape W x H. Zero coefficient rows skip their row pass; a block whose only
// non-zero row is row 0 has columns that are constant along y, so the column pass becomes a
// copy (the pass would add only zeros to x0).
template <class Isa, int W, int H>
void idct(const int32_t* coef, const float* quant, const float* rowTables, float* out, uint32_t rowMask) {
    constexpr int groups = W / 8;
    for (int v = 0; v < 8; ++v) {
        float* row = out + v * W;
        if (rowMask >> v & 1)
            rowPass<Isa, W>(coef + 8 * v, quant + 8 * v, rowTables + v * groups * 32, row);
        else if (rowMask > 1)
            for (int i = 0; i < W; i += 4) _mm_store_ps(row + i, _mm_setzero_ps());
    }
    if (rowMask <= 1) {
        if (rowMask == 0)
            for (int i = 0; i < W; i += 4) _mm_store_ps(out + i, _mm_setzero_ps());
        for (int y = 1; y < H; ++y)
            for (int i = 0; i < W; i += 4) _mm_store_ps(out + y * W + i, _mm_load_ps(out + i));
        return;
    }
    const int rows = rowMask < 16 ? 4 : 8; // the short column pass reads rows 0 to 3
    for (int c = 0; c < W; c += 4) {
        __m128 x[8], y[H];
        for (int i = 0; i < rows; ++i) x[i] = _mm_load_ps(out + i * W + c);
        columnPass<H>(x, y, rowMask);
        for (int i = 0; i < H; ++i) _mm_store_ps(out + i * W + c, y[i]);
    }
}

// Grey: 8 samples per run, each pixel four equal bytes.
template <class Isa>
uint8_t* greyConv(const float* planes, const int32_t* table, uint32_t runs, uint8_t* out, float levelShift) {
    const __m128 shift = _mm_set1_ps(levelShift);
    for (uint32_t r = 0; r < runs; ++r, table += 2) {
        const float* s = planes + table[0];
        Isa::storeGrey8(vadd(_mm_load_ps(s), shift), vadd(_mm_load_ps(s + 4), shift), out);
        out += table[1];
    }
    return out;
}

// YCbCr: blue = y + Cb 1.772, green = (y + Cb (-0.34414)) + Cr (-0.71414), red = y + Cr 1.402 and
// the fourth byte y, with y = Y + level shift. (The terms with a zero coefficient add an exact
// zero and are left out.)
template <class Isa>
uint8_t* ycbcrConv(const float* planes, const int32_t* table, uint32_t runs, uint8_t* out, float levelShift) {
    using K = TColourConst;
    const __m128 shift = _mm_set1_ps(levelShift);
    const __m128 cbB = _mm_set1_ps(K::cbBlue), cbG = _mm_set1_ps(K::cbGreen);
    const __m128 crG = _mm_set1_ps(K::crGreen), crR = _mm_set1_ps(K::crRed);
    for (uint32_t r = 0; r < runs; ++r, table += 4) {
        const float* ys = planes + table[0];
        const float* cbs = planes + table[1];
        const float* crs = planes + table[2];
        for (int i = 0; i < 8; i += 4) {
            const __m128 y = vadd(_mm_load_ps(ys + i), shift);
            const __m128 cb = _mm_load_ps(cbs + i), cr = _mm_load_ps(crs + i);
            const __m128 b = vadd(y, vmul(cb, cbB));
            const __m128 g = vadd(vadd(y, vmul(cb, cbG)), vmul(cr, crG));
            const __m128 rd = vadd(y, vmul(cr, crR));
            Isa::storeColour4(b, g, rd, y, out + 4 * i);
        }
        out += table[3];
    }
    return out;
}

#if defined(__SSE2__)
// SSE2 operations, shared by the SSE2 and AVX2 sets: four conversions at once and 128-bit
// saturating packs.
struct IsaSse2 {
    static __m128 toFloat(const int32_t* p) {
        return _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
    }
    template <int i>
    static __m128 splat(__m128 v) {
        return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), i * 0x55));
    }
    static __m128 reverse(__m128 v) { return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), 0x1B)); }

    // Round to nearest-even, saturate to 16 then 8 bits, and spread each value over 4 bytes.
    static void storeGrey8(__m128 a, __m128 b, uint8_t* out) {
        const __m128i w = _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
        const __m128i v = _mm_packus_epi16(w, w);
        const __m128i v2 = _mm_unpacklo_epi8(v, v);
        _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(v2, v2));
        _mm_store_si128(reinterpret_cast<__m128i*>(out) + 1, _mm_unpackhi_epi16(v2, v2));
    }
    // Four pixels: the bytes b0..b3 r0..r3 g0..g3 y0..y3 interleaved into b g r y per pixel.
    static void storeColour4(__m128 b, __m128 g, __m128 r, __m128 y, uint8_t* out) {
        const __m128i br = _mm_packs_epi32(_mm_cvtps_epi32(b), _mm_cvtps_epi32(r));
        const __m128i gy = _mm_packs_epi32(_mm_cvtps_epi32(g), _mm_cvtps_epi32(y));
        const __m128i p = _mm_packus_epi16(br, gy);
        const __m128i u = _mm_unpacklo_epi8(p, _mm_srli_si128(p, 8));
        _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(u, _mm_srli_si128(u, 8)));
    }
};

#endif

template <class Isa>
TKernelSet makeKernelSet(const char* name) {
    return TKernelSet{name,
                      {idct<Isa, 8, 16>, idct<Isa, 16, 8>, idct<Isa, 16, 16>, idct<Isa, 8, 8>},
                      {greyConv<Isa>, nullptr, ycbcrConv<Isa>},
                      {nullptr, nullptr, nullptr},
                      IdctTables};
}

} // namespace
} // namespace jpegdec
