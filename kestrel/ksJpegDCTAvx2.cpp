// The AVX2 twins of the 8x8 and 4x4 inverse kernels, compiled with AVX2 enabled; ksJpegDCT
// hands them out only when the processor has it.
//
// One vector holds a row of 8 int32 values, so the column pass runs on all 8 columns at
// once; a transpose then makes the lanes the rows for the row pass, and a second one brings
// the samples back into row order. Lane arithmetic wraps like TWrap32 and each
// multiplication truncates the same way, so the results are the scalar kernels' bit for
// bit. No column or row shortcut is needed: the butterfly gives the same values without it.
// Only a block whose AC coefficients are all zero (most chroma blocks) skips the passes.

#if defined(__x86_64__) || defined(__i386__)

#include "ksJpegDCTImpl.h"

#include <immintrin.h>

namespace kestrel {

namespace {

using V8 = __m256i;

// (A × B) div 2^9 in every lane, truncating toward zero: negatives get 2^9 - 1 added
// before the arithmetic shift.
inline V8 MulDiv512(V8 A, int32_t B) {
    const V8 P = _mm256_mullo_epi32(A, _mm256_set1_epi32(B));
    // _mm256_mullo_epi32 keeps the low 32 bits of each product, so the multiplication wraps modulo
    // 2^32 exactly like TWrap32's *, which the bit-for-bit match with the scalar kernels needs.
    const V8 Bias = _mm256_srli_epi32(_mm256_srai_epi32(P, 31), 32 - cIAccConstBits);
    return _mm256_srai_epi32(_mm256_add_epi32(P, Bias), cIAccConstBits);
}
// Lane addition and subtraction wrap modulo 2^32, as TWrap32's + and - do.
inline V8 Add(V8 A, V8 B) {
    return _mm256_add_epi32(A, B);
}
inline V8 Sub(V8 A, V8 B) {
    return _mm256_sub_epi32(A, B);
}

// One 8-point accurate inverse pass: z[i] holds input index i for eight independent lanes. The
// even part comes from z[0], z[2], z[4] and z[6], the odd part from z[1], z[3], z[5] and z[7].
// y[i] and y[7 - i] are the sum and the difference of the same even and odd terms.
inline void ButterflyAccurate8Avx2(const V8* z, V8* y) {
    const V8 e1 = MulDiv512(Add(z[2], z[6]), FIX_0_541196100AI);
    const V8 t3 = Add(e1, MulDiv512(z[2], FIX_0_765366865AI));
    const V8 t2 = Add(e1, MulDiv512(z[6], -FIX_1_847759065AI));
    const V8 t0 = Add(z[0], z[4]), t1 = Sub(z[0], z[4]);
    const V8 s10 = Add(t0, t3), s13 = Sub(t0, t3), s11 = Add(t1, t2), s12 = Sub(t1, t2);
    // The odd inputs are taken in reverse order (7, 5, 3, 1), so p0..p3 and o0..o3 pair up with
    // outputs 3..0.
    const V8 q0 = z[7], q1 = z[5], q2 = z[3], q3 = z[1];
    // z5 is the rotation term shared by all four odd outputs; each of them adds it once.
    const V8 z5 = MulDiv512(Add(Add(q0, q1), Add(q2, q3)), FIX_1_175875602AI);
    const V8 p0 = MulDiv512(q0, FIX_0_298631336AI), p1 = MulDiv512(q1, FIX_2_053119869AI);
    const V8 p2 = MulDiv512(q2, FIX_3_072711026AI), p3 = MulDiv512(q3, FIX_1_501321110AI);
    const V8 w1 = MulDiv512(Add(q0, q3), -FIX_0_899976223AI), w2 = MulDiv512(Add(q1, q2), -FIX_2_562915447AI);
    const V8 w3 = MulDiv512(Add(q0, q2), -FIX_1_961570560AI), w4 = MulDiv512(Add(q1, q3), -FIX_0_390180644AI);
    // Each odd output sums its own product p, two of the cross products w and z5.
    const V8 o0 = Add(Add(p3, w1), Add(w4, z5)), o1 = Add(Add(p2, w2), Add(w3, z5));
    const V8 o2 = Add(Add(p1, w2), Add(w4, z5)), o3 = Add(Add(p0, w1), Add(w3, z5));
    y[0] = Add(s10, o0), y[1] = Add(s11, o1), y[2] = Add(s12, o2), y[3] = Add(s13, o3);
    y[4] = Sub(s13, o3), y[5] = Sub(s12, o2), y[6] = Sub(s11, o1), y[7] = Sub(s10, o0);
}

// The fast pass: fewer multiplications and a different rounding from the accurate one, so the two
// kernels do not give equal samples.
inline void ButterflyFast8Avx2(const V8* z, V8* y) {
    const V8 t10 = Add(z[0], z[4]), t11 = Sub(z[0], z[4]);
    const V8 t13 = Add(z[2], z[6]);
    // t12 = (z[2] - z[6]) × √2 - t13: the √2 product is taken on the difference before t13 is
    // subtracted.
    const V8 t12 = Sub(MulDiv512(Sub(z[2], z[6]), FIX_1_414213562F), t13);
    const V8 e0 = Add(t10, t13), e3 = Sub(t10, t13), e1 = Add(t11, t12), e2 = Sub(t11, t12);
    const V8 z13 = Add(z[5], z[3]), z10 = Sub(z[5], z[3]), z11 = Add(z[1], z[7]), z12 = Sub(z[1], z[7]);
    const V8 o7 = Add(z11, z13);
    const V8 o11 = MulDiv512(Sub(z11, z13), FIX_1_414213562F);
    const V8 f5 = MulDiv512(Add(z10, z12), FIX_1_847759065F);
    const V8 o10 = Sub(MulDiv512(z12, FIX_1_082392200F), f5);
    const V8 o12 = Add(MulDiv512(z10, -FIX_2_613125930F), f5);
    // Each of these three needs the one before it (o6 from o7, o5 from o6, o4 from o5), so they
    // have to stay in this order.
    const V8 o6 = Sub(o12, o7), o5 = Sub(o11, o6), o4 = Add(o10, o5);
    // The middle pair is reversed: y[3] takes e3 - o4 and y[4] takes e3 + o4, while every other
    // pair puts the sum first.
    y[0] = Add(e0, o7), y[1] = Add(e1, o6), y[2] = Add(e2, o5), y[3] = Sub(e3, o4);
    y[4] = Add(e3, o4), y[5] = Sub(e2, o5), y[6] = Sub(e1, o6), y[7] = Sub(e0, o7);
}

// In-place transpose: afterwards lane j of r[i] is what lane i of r[j] held. The 32-bit and 64-bit
// unpacks work inside each 128-bit half, giving 4x4 blocks; the 128-bit permutes then put those
// blocks together.
inline void Transpose8x8(V8* r) {
    const V8 t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const V8 t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const V8 t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const V8 t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const V8 u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const V8 u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const V8 u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const V8 u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the low 128-bit halves of both sources (columns 0-3 of rows 0-3, then of rows
    // 4-7); 0x31 joins the high halves (columns 4-7).
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20), r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20), r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31), r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31), r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// (A div 2^12) + 128 in every lane, truncating toward zero.
inline V8 RangeShift(V8 A) {
    // This uses the same negative bias as MulDiv512, with cIAccRangeBits. No clamp is applied
    // here: StoreRows saturates later.
    const V8 Bias = _mm256_srli_epi32(_mm256_srai_epi32(A, 31), 32 - cIAccRangeBits);
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(A, Bias), cIAccRangeBits),
                            _mm256_set1_epi32(cCenterSample));
}

// Packs 8 rows of 8 int32 into 64 bytes, saturating to 0..255 (the clamp of the range limit:
// the int16 step saturates monotonically too).
inline void StoreRows(const V8* r, uint8_t* Sample) {
    // Both packs work inside each 128-bit half. After them the eight dwords hold the first four
    // and the last four bytes of rows 0-3 interleaved as r0 lo, r1 lo, r2 lo, r3 lo, r0 hi, r1 hi,
    // r2 hi, r3 hi. This order puts each row's two halves next to each other.
    const V8 Order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Each iteration packs four rows into 32 bytes: rows 0-3 go to Sample[0..31] and rows 4-7 to
    // Sample[32..63].
    for (int h = 0; h < 2; ++h) {
        const V8 p01 = _mm256_packs_epi32(r[4 * h + 0], r[4 * h + 1]);
        const V8 p23 = _mm256_packs_epi32(r[4 * h + 2], r[4 * h + 3]);
        const V8 b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p01, p23), Order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Sample + 32 * h), b);
    }
}

// The same Butterfly serves both passes, so the accurate and fast 8x8 kernels differ only in this
// argument.
template <void (*Butterfly)(const V8*, V8*)>
inline void Inverse8x8Avx2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant) {
    const __m256i* C = reinterpret_cast<const __m256i*>(Coef);
    const V8 c0 = _mm256_loadu_si256(C), c1 = _mm256_loadu_si256(C + 1);
    const V8 c2 = _mm256_loadu_si256(C + 2), c3 = _mm256_loadu_si256(C + 3);
    // The mask clears only the first int16 (the DC coefficient), so Ac is zero exactly when all 63
    // AC coefficients are zero.
    const V8 NoDc = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const V8 Ac = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(c0, NoDc), c1), _mm256_or_si256(c2, c3));
    // With no AC terms, both butterflies give z[0] in every output: every t, s and o term is 0 or
    // z[0]. All 64 samples are therefore RangeLimitA of DC × Quant[0], which fills the block
    // directly.
    if (_mm256_testz_si256(Ac, Ac)) {
        const V8 Fill = _mm256_set1_epi8(static_cast<char>(RangeLimitA(W(Coef[0]) * Quant[0])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Sample), Fill);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Sample + 32), Fill);
        return;
    }
    V8 z[8], y[8];
    // Row r's eight int16 coefficients are sign-extended to int32 and multiplied lane by lane with
    // row r of Quant. The product wraps like W(Coef) * Quant in the scalar code.
    for (int r = 0; r < 8; ++r)
        z[r] =
            _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Coef + 8 * r))),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Quant.data() + 8 * r)));
    // Column pass: the butterfly combines rows, so each lane is one column and y[i] is output row
    // i of every column. After the transpose, y[j] holds column j of every row, so the second
    // butterfly works along the rows.
    Butterfly(z, y);
    Transpose8x8(y);
    Butterfly(y, z);
    // RangeShift works lane by lane, so it can run before the transpose that restores row order.
    for (V8& v : z) v = RangeShift(v);
    Transpose8x8(z);
    StoreRows(z, Sample);
}

// The 4x4 kernel on 128-bit vectors: a row of 4 columns per vector.
using V4 = __m128i;

// These V4 overloads reuse the names of the 256-bit helpers, so the 4x4 butterfly reads like the
// 8x8 one. Rounding is the same: bias for negatives, then shift.
inline V4 MulDiv512(V4 A, int32_t B) {
    const V4 P = _mm_mullo_epi32(A, _mm_set1_epi32(B));
    const V4 Bias = _mm_srli_epi32(_mm_srai_epi32(P, 31), 32 - cIAccConstBits);
    return _mm_srai_epi32(_mm_add_epi32(P, Bias), cIAccConstBits);
}
inline V4 Add(V4 A, V4 B) {
    return _mm_add_epi32(A, B);
}
inline V4 Sub(V4 A, V4 B) {
    return _mm_sub_epi32(A, B);
}

// This gives outputs 0, 2, 4 and 6 of ButterflyAccurate8Avx2 when its inputs 4..7 are zero. For
// example y[1] = (z[0] - b) + (o + f + r) is s12 + o2 there, and every product of a zero input
// drops out as 0.
inline void ButterflyAccurate4Sse(const V4* z, V4* y) {
    const V4 b = MulDiv512(z[2], FIX_0_541196100AI), a = MulDiv512(z[2], FIX_0_765366865AI);
    const V4 r = MulDiv512(Add(z[3], z[1]), FIX_1_175875602AI);
    const V4 h = MulDiv512(z[3], FIX_3_072711026AI), l = MulDiv512(z[1], FIX_1_501321110AI);
    const V4 m = MulDiv512(z[1], -FIX_0_899976223AI), o = MulDiv512(z[3], -FIX_2_562915447AI);
    const V4 e = MulDiv512(z[3], -FIX_1_961570560AI), f = MulDiv512(z[1], -FIX_0_390180644AI);
    y[0] = Add(Add(z[0], Add(b, a)), Add(Add(l, m), Add(f, r)));
    y[1] = Add(Sub(z[0], b), Add(o, Add(f, r)));
    y[2] = Sub(Sub(z[0], Add(b, a)), Add(m, Add(e, r)));
    y[3] = Sub(Add(z[0], b), Add(Add(h, o), Add(e, r)));
}

// This is the 4x4 version of Transpose8x8; no cross-half permute is needed because each vector is
// one 128-bit register.
inline void Transpose4x4(V4* r) {
    const V4 t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
    const V4 t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2), r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3), r[3] = _mm_unpackhi_epi64(t1, t3);
}

} // namespace

void InverseDCTIntAccurate4x4Avx2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64&) {
    // The 16 coefficients are packed four per row (Coef + 4 × r below), so two 128-bit loads cover
    // the whole block.
    const V4 c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Coef));
    const V4 c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Coef + 8));
    const V4 NoDc = _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1);
    const V4 Ac = _mm_or_si128(_mm_and_si128(c0, NoDc), c1);
    // DC-only block: all 16 samples take the one value, as in the 8x8 kernel.
    if (_mm_testz_si128(Ac, Ac)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Sample),
                         _mm_set1_epi8(static_cast<char>(RangeLimitA(W(Coef[0]) * Quant[0]))));
        return;
    }
    V4 z[4], y[4];
    // Rows of 4 coefficients are paired with the first four entries of each 8-wide Quant row,
    // which is the top-left 4x4 of the table.
    for (int r = 0; r < 4; ++r)
        z[r] = _mm_mullo_epi32(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Coef + 4 * r))),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(Quant.data() + 8 * r)));
    ButterflyAccurate4Sse(z, y);
    Transpose4x4(y);
    ButterflyAccurate4Sse(y, z);
    const V4 Center = _mm_set1_epi32(cCenterSample);
    for (V4& v : z) {
        // This is RangeShift inlined for 128-bit lanes: bias negatives by 2^cIAccRangeBits - 1,
        // shift, then add cCenterSample.
        const V4 Bias = _mm_srli_epi32(_mm_srai_epi32(v, 31), 32 - cIAccRangeBits);
        v = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(v, Bias), cIAccRangeBits), Center);
    }
    Transpose4x4(z);
    // No lane reordering is needed here: within one 128-bit register the two packs already leave
    // rows 0-3 in order, 4 bytes each. They also saturate to 0..255.
    const V4 Bytes = _mm_packus_epi16(_mm_packs_epi32(z[0], z[1]), _mm_packs_epi32(z[2], z[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Sample), Bytes);
}

void InverseDCTIntAccurate8x8Avx2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64&) {
    // The accurate and fast 8x8 entry points differ only in the butterfly they instantiate.
    Inverse8x8Avx2<ButterflyAccurate8Avx2>(Coef, Sample, Quant);
}

void InverseDCTIntFast8x8Avx2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64&) {
    Inverse8x8Avx2<ButterflyFast8Avx2>(Coef, Sample, Quant);
}

} // namespace kestrel

#endif
