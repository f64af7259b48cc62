// Shared between the colour code and the kernel sources: the multiply-and-shift forms of the
// YCbCr tables and the entry points each instruction-set source defines.
#pragma once

#include "ksKernels.h"

namespace kestrel {

// Multiply-and-shift forms of the YCbCr tables, found by search over every 8-bit input and
// checked against the tables whenever they are built: red and blue offsets from Cr and Cb
// ((CrtoR[c] + toR) >> 10 and (CbtoB[c] + toB) >> 10), and the two green table entries.
inline constexpr int32_t kCrToRMul = 11485, kCrToRAdd = -1470074, kCrToRShift = 13;
inline constexpr int32_t kCbToBMul = 3629, kCbToBAdd = -464510, kCbToBShift = 11;
inline constexpr int32_t kCbToGMul = -360857, kCbToGAdd = 520, kCbToGShift = 10;
inline constexpr int32_t kCrToGMul = -5990641, kCrToGAdd = 4163, kCrToGShift = 13;

// Defined in ksKernelsSse2.cpp and ksKernelsAvx2.cpp; use them only through the processor check.
const TksKernelSet& ksSse2KernelsUnchecked();
const TksKernelSet& ksAvx2KernelsUnchecked();
void SpreadBlockRow8Sse2(const uint8_t* ASource, int32_t ABlockStride, int32_t ABlocks, int32_t XRepeat,
                         uint8_t* ADest);

} // namespace kestrel
