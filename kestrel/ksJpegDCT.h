// Transforms between sample blocks and DCT coefficient blocks, in integer arithmetic only.
//
// The accurate kernels follow the Loeffler-Ligtenberg-Moschytz factorisation (12 multiplies
// per 8 points), the fast inverse kernel the Arai-Agui-Nakajima one (5 multiplies, the AAN
// scale factors folded into the dequantisation table). Each multiplication by a constant is
// a separate truncating division by 2^9, and no rounding constant is added anywhere: the
// results are fixed bit for bit, including the wrap-around of 32-bit intermediates for
// coefficients far outside the range that 8-bit samples produce.
//
// Reduced inverse kernels (4x4, 2x2, 1x1) compute only the samples of a scaled decode from
// only the low-frequency coefficients, which is how pictures decode at 1/2, 1/4 and 1/8.
#pragma once

#include "ksDebug.h"
#include "ksJpegTypes.h"

#include <array>
#include <cstdint>

namespace kestrel {

class TksJpegDCT : public TksDebugPersistent {
  public:
    using TksDebugPersistent::TksDebugPersistent;

    // Fills FQuant (natural order) from ATable (zig-zag order) as multipliers for the
    // inverse kernel that Method and the map's block stride select: entry × 2^9 for the
    // accurate and reduced kernels, entry × AAN scale (2^14 fixed point) / 32 for the fast
    // 8x8 one.
    void BuildQuantTableFrom(const TksQuantizationTable& ATable);

    TksJpegBlockMap* Map() const { return FMap; }
    void SetMap(TksJpegBlockMap* Value) { FMap = Value; }
    TksJpegDCTCodingMethod Method() const { return FMethod; }
    void SetMethod(TksJpegDCTCodingMethod Value) { FMethod = Value; }

    TksIntArray64 FQuant{};                  // inverse: multipliers; forward: divisors
    TksJpegBlockMap* FMap = nullptr;         // not owned
    TksJpegDCTCodingMethod FMethod = dmFast; // the coders always set it
};

// Inverse transform with dequantisation, one component map at a time.
class TksJpegIDCT : public TksJpegDCT {
  public:
    using TksJpegDCT::TksJpegDCT;
    // Runs the kernel for the map's block stride (64, 16, 4 or 1) and Method on every block,
    // block rows top to bottom, left to right. Any other stride, or no map, does nothing.
    // Call BuildQuantTableFrom first.
    void PerformIDCT();
};

// Forward transform with quantisation (encoding); always the accurate kernel on 8x8 blocks.
class TksJpegFDCT : public TksJpegDCT {
  public:
    using TksJpegDCT::TksJpegDCT;
    // Builds the divisors from ATable, transforms every block's samples into its
    // coefficients and quantises them (nearest multiple, halves away from zero).
    void PerformFDCT(const TksQuantizationTable& ATable);
};

// ---- Kernels ----------------------------------------------------------------------------
//
// Contract common to all kernels: blocks are row-major with the block's own width (8, 4, 2
// or 1), coefficients in natural order and not dequantised. Quant is the 8x8 natural-order
// table from BuildQuantTableFrom; a reduced kernel reads coefficient (r, c) with
// Quant[r * 8 + c]. Wrksp is 64 integers of scratch that the kernel may overwrite. Samples
// are clamped to 0..255. The kernels keep no state and do not allocate.

// Sample: 64 bytes read; Coef: 64 coefficients written (8 times the T.81 A.3.3 DCT).
using TFDCTMethod = void (*)(const uint8_t* Sample, int16_t* Coef, TksIntArray64& Wrksp);
// Coef: 64, 16, 4 or 1 coefficients read; Sample: as many samples written.
using TIDCTMethod = void (*)(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp);

void ForwardDCTIntAccurate8x8(const uint8_t* Sample, int16_t* Coef, TksIntArray64& Wrksp);
// Quantisation of 64 coefficients in place (natural order): rounds to the nearest multiple of
// the divisor, halves away from zero. Reciprocal[k] is 1 / divisor, Half[k] divisor div 2.
using TQuantizeMethod = void (*)(int16_t* Coef, const double* Reciprocal, const int32_t* Half);
void QuantizeBlock(int16_t* Coef, const double* Reciprocal, const int32_t* Half);
void InverseDCTIntFast8x8(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp);
void InverseDCTIntAccurate8x8(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp);
void InverseDCTIntAccurate4x4(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp);
void InverseDCTIntAccurate2x2(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp);
void InverseDCTIntAccurate1x1(const int16_t* Coef, uint8_t* Sample, const TksIntArray64& Quant, TksIntArray64& Wrksp);

// The inverse kernel that PerformIDCT uses for a block stride and method; nullptr when none.
// The 8x8 and 4x4 kernels come from the kernel set in use (ksKernels.h); every set gives the
// same samples bit for bit. ksIDCTKernelSetName is that set's name.
TIDCTMethod ksSelectIDCTMethod(int32_t ABlockStride, TksJpegDCTCodingMethod AMethod);
const char* ksIDCTKernelSetName();

// The AVX2 twins of InverseDCTIntAccurate8x8, InverseDCTIntFast8x8 and
// InverseDCTIntAccurate4x4 (all columns, then all rows, per vector operation), or nullptr
// when the processor lacks AVX2.
TIDCTMethod ksInverseDCTIntAccurate8x8Avx2();
TIDCTMethod ksInverseDCTIntFast8x8Avx2();
TIDCTMethod ksInverseDCTIntAccurate4x4Avx2();

// ---- Constants --------------------------------------------------------------------------

// Forward, accurate: 13 fractional bits.
inline constexpr int32_t cConstBits = 13, cConstScaleA = 8192, cPass1Bits = 2;
inline constexpr int32_t FIX_0_298631336AF = 2446, FIX_0_390180644AF = 3196, FIX_0_541196100AF = 4433,
                         FIX_0_765366865AF = 6270, FIX_0_899976223AF = 7373, FIX_1_175875602AF = 9633,
                         FIX_1_501321110AF = 12299, FIX_1_847759065AF = 15137, FIX_1_961570560AF = 16069,
                         FIX_2_053119869AF = 16819, FIX_2_562915447AF = 20995, FIX_3_072711026AF = 25172;
// Inverse, accurate: 9 fractional bits.
inline constexpr int32_t cIAccConstBits = 9, cIAccConstScale = 512, cIAccRangeBits = 12;
inline constexpr int32_t FIX_0_298631336AI = 153, FIX_0_390180644AI = 200, FIX_0_541196100AI = 277,
                         FIX_0_765366865AI = 392, FIX_0_899976223AI = 461, FIX_1_175875602AI = 602,
                         FIX_1_501321110AI = 769, FIX_1_847759065AI = 946, FIX_1_961570560AI = 1004,
                         FIX_2_053119869AI = 1051, FIX_2_562915447AI = 1312, FIX_3_072711026AI = 1573;
// Inverse, fast: 9 fractional bits.
inline constexpr int32_t cIFastConstBits = 9, cIFastConstScale = 512, cIFastRangeBits = 12;
inline constexpr int32_t FIX_1_082392200F = 554, FIX_1_414213562F = 724, FIX_1_847759065F = 946,
                         FIX_2_613125930F = 1338;
inline constexpr int32_t cCenterSample = 128, cMaxSample = 255;

// 16384 × a(r) × a(c), rounded, with a(0) = 1 and a(k) = √2 cos(kπ/16): the AAN scale
// factors in natural order.
extern const TksIntArray64 cIFastQuantScales;

} // namespace kestrel
