// The fixed-point arithmetic of the inverse DCT kernels, for every kernel source: the scalar
// kernels and each instruction-set source include it with their own compile flags. Its helpers
// have internal linkage, so no source shares code compiled for another instruction set.
#pragma once

#include "ksJpegDCT.h"

#include <cstdint>

namespace kestrel {

// The AVX2 twins of InverseDCTIntAccurate8x8, InverseDCTIntFast8x8 and
// InverseDCTIntAccurate4x4 (ksJpegDCTAvx2.cpp): call them only when the processor has AVX2.
void InverseDCTIntAccurate8x8Avx2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant,
                                  TksIntArray64& Wrksp);
void InverseDCTIntFast8x8Avx2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp);
void InverseDCTIntAccurate4x4Avx2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant,
                                  TksIntArray64& Wrksp);

namespace {

// A 32-bit integer whose +, - and * wrap modulo 2^32, as the transforms are defined to for
// coefficients far outside the range of 8-bit data. Signed overflow would be undefined, so
// the bits live in an unsigned word; / and comparisons use the signed value.
struct TWrap32 {
    uint32_t U;
    constexpr TWrap32(int32_t V = 0) : U(static_cast<uint32_t>(V)) {}
    constexpr int32_t Value() const { return static_cast<int32_t>(U); }
    friend constexpr TWrap32 operator+(TWrap32 A, TWrap32 B) { return Bits(A.U + B.U); }
    friend constexpr TWrap32 operator-(TWrap32 A, TWrap32 B) { return Bits(A.U - B.U); }
    friend constexpr TWrap32 operator*(TWrap32 A, TWrap32 B) { return Bits(A.U * B.U); }
    constexpr TWrap32 operator-() const { return Bits(0u - U); }
    static constexpr TWrap32 Bits(uint32_t ABits) {
        TWrap32 R;
        R.U = ABits;
        return R;
    }
};
using W = TWrap32;

// (A × B) div 2^9: one truncating fixed-point multiplication. MultiplyA serves the accurate
// kernels, MultiplyF the fast one; they are the same operation.
inline W MultiplyA(W A, int32_t B) {
    return (A * B).Value() / cIAccConstScale;
}
static_assert(cIFastConstScale == cIAccConstScale);
inline W MultiplyF(W A, int32_t B) {
    return MultiplyA(A, B);
}

// Removes the 2^9 of the dequantisation and the 8 of the two passes, adds the level shift.
// RangeLimitA serves the accurate kernels, RangeLimitF the fast one; they are the same.
inline uint8_t RangeLimitA(W A) {
    const int32_t V = A.Value() / (1 << cIAccRangeBits) + cCenterSample;
    return static_cast<uint8_t>(V < 0 ? 0 : (V > cMaxSample ? cMaxSample : V));
}
static_assert(cIFastRangeBits == cIAccRangeBits);
inline uint8_t RangeLimitF(W A) {
    return RangeLimitA(A);
}

} // namespace

} // namespace kestrel
