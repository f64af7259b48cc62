// Kestrel's vector kernels: one set per instruction set (scalar, SSE2, AVX2), each in a source
// of its own compiled with its own flags. One processor check picks the set once per process;
// every set gives the same bytes as the scalar code.
#pragma once

#include "ksJpegDCT.h"

#include <cstdint>

namespace kestrel {

class TksJfifFwdTransform;
class TksJfifInvTransform;

struct TksKernelSet {
    const char* Name;
    // Inverse DCT kernels of the 8x8 (accurate and fast) and 4x4 shapes.
    TIDCTMethod IDCTAccurate8x8, IDCTFast8x8, IDCTAccurate4x4;
    // Colour rows: convert a leading part of Count pixels and return how many were done (the
    // caller does the rest). nullptr: the set has none. Called only with exact arithmetic.
    int32_t (*YCbCrToBGR)(const TksJfifFwdTransform& T, const uint8_t* s, uint8_t* d, int32_t Count);
    int32_t (*YCbCrToBGRA)(const TksJfifFwdTransform& T, const uint8_t* s, uint8_t* d, int32_t Count);
    int32_t (*YCbCrPlanesToBGR)(const TksJfifFwdTransform& T, const uint8_t* const* APlanes, uint8_t* d, int32_t Count);
    int32_t (*YCbCrPlanesToBGRA)(const TksJfifFwdTransform& T, const uint8_t* const* APlanes, uint8_t* d,
                                 int32_t Count);
    int32_t (*GrayToBGR)(const uint8_t* s, uint8_t* d, int32_t Count);
    // ABlocks 8-sample block rows (ABlockStride apart) into one row, every sample XRepeat
    // (1 or 2) times. nullptr: the set has none.
    void (*SpreadBlockRow8)(const uint8_t* ASource, int32_t ABlockStride, int32_t ABlocks, int32_t XRepeat,
                            uint8_t* ADest);
    // The accurate 8x8 forward DCT, and the quantisation of its 64 coefficients in place.
    TFDCTMethod FDCTAccurate8x8;
    TQuantizeMethod QuantizeBlock;
    // Blue-green-red cells to YCbCr cells, a leading part as the colour rows above.
    int32_t (*BGRToYCbCr)(const TksJfifInvTransform& T, const uint8_t* s, uint8_t* d, int32_t Count);
};

// The set in use: the best the processor runs, or a lower one named by the environment
// variable KESTREL_SIMD (none, sse2 or avx2); a higher level than the processor has is ignored.
const TksKernelSet& ksKernelSet();
const char* ksKernelSetName();

// Each set, for tests that compare them; nullptr when the processor lacks its instruction set.
const TksKernelSet& ksScalarKernelSet();
const TksKernelSet* ksSse2KernelSet();
const TksKernelSet* ksAvx2KernelSet();

} // namespace kestrel
