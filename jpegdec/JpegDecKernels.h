// The vector kernels of jpegdec: inverse DCT with folded up-sampling and colour conversion,
// one set per instruction set (SSE, SSE2, AVX2), each set in its own source file compiled
// with its own flags. All sets give bit-identical results: they perform the same float32
// operations in the same association order (the build forbids contraction into FMA).
#pragma once

#include <cstdint>

namespace jpegdec {

// Inverse DCT kernel of one shape W x H (8x8, 16x8, 8x16 or 16x16; W samples wide, H tall).
//   coef:      64 quantised coefficients, natural (row-major) order, 16-byte aligned.
//   quant:     64 float32 quantisation values, natural order, 16-byte aligned.
//   rowTables: the shape's row tables (TIdctTables), 32-byte aligned.
//   out:       W * H float32 samples, rows top to bottom, centred on 0, 32-byte aligned.
//   rowMask:   bit v clear means coefficient row v is all zero (a hint; 0xFF is always right).
// Stateless; writes only out.
using TIdctKernel = void (*)(const int32_t* coef, const float* quant, const float* rowTables, float* out,
                             uint32_t rowMask);

// Colour converter for one MCU. The sample pointer table has `runs` rows, one per run of 8
// horizontally adjacent output pixels in raster order; a row holds, per component, the offset
// in float32 samples from `planes` of the run's 8 samples, then the signed byte advance added to
// the output position after the run. Samples are centred on 0; levelShift is added to luma.
// Pixels are written as bytes blue, green, red, luma (grey: four equal bytes), rounded to
// nearest-even and saturated. Returns the output position after the MCU's last run.
using TColourConv = uint8_t* (*)(const float* planes, const int32_t* table, uint32_t runs, uint8_t* out,
                                 float levelShift);

// Shape index, as the frame header handler derives it from the up-sampling factors.
enum TIdctShape : int { IDCT_8x16 = 0, IDCT_16x8 = 1, IDCT_16x16 = 2, IDCT_8x8 = 3 };

struct TIdctTables;

struct TKernelSet {
    const char* name;
    TIdctKernel idct[4];   // indexed by TIdctShape
    TColourConv colour[3]; // indexed by component count - 1; entry 1 is null
    // Same results with non-temporal stores, for pixel buffers too large to stay in the cache
    // and MCUs at least 16 pixels wide (so that consecutive runs fill whole cache lines); the
    // caller fences before handing the pixels on. Null where a set has none.
    TColourConv colourStream[3];
    // The row tables in the layout that this set's kernels read (same values as IdctTables).
    const TIdctTables& (*tables)();
};

const TKernelSet& KernelSetSSE();
const TKernelSet& KernelSetSSE2();
const TKernelSet& KernelSetAVX2();

// Row tables of the four shapes. For coefficient row v the table holds, for each group of four
// outputs n (W / 8 groups), eight vectors in the coefficient order 0, 2, 4, 6, 1, 3, 5, 7:
//   R(v)[k][n] = g_H(v) * C(k) / 2 * cos((2n + 1) k pi / (2W)),
// where g_H is the scale that the column pass of height H expects (cos(pi/4)/2 for v = 0,
// cos(v pi/(2H))/2 otherwise, with the 8-point pass's symmetric values for H = 8).
struct alignas(32) TIdctTables {
    float shape[4][8 * 64]; // [TIdctShape][v * (W / 8) * 32 + group * 32 + k-order * 4 + lane]
};
const TIdctTables& IdctTables();

// Zig-zag index to natural position, padded with 63 so a run past the end stays inside.
inline constexpr uint8_t TBL_jpeg_natural_order[80] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// Column-pass constants, each the float32 nearest to its value.
struct TIdctConst {
    static constexpr float t1 = 0.198912367f;  // tan(pi/16)
    static constexpr float t2 = 0.414213568f;  // tan(pi/8)
    static constexpr float t3 = 0.668178618f;  // tan(3pi/16)
    static constexpr float u1 = 0.0984914005f; // tan(pi/32)
    static constexpr float u3 = 0.303346694f;  // tan(3pi/32)
    static constexpr float u5 = 0.534511149f;  // tan(5pi/32)
    static constexpr float u7 = 0.820678771f;  // tan(7pi/32)
    static constexpr float c8 = 0.923879504f;  // cos(pi/8)
    static constexpr float c4 = 0.707106769f;  // cos(pi/4)
};

// Colour coefficients, blue = y + 1.772 Cb, green = (y - 0.34414 Cb) - 0.71414 Cr, red = y + 1.402 Cr.
struct TColourConst {
    static constexpr float cbBlue = 1.772f;
    static constexpr float cbGreen = -0.34414f;
    static constexpr float crGreen = -0.71414f;
    static constexpr float crRed = 1.402f;
};

} // namespace jpegdec
