// The row tables of the inverse DCT, shared by every kernel set: computed once, in double
// precision, and then only read.
#include "JpegDecKernels.h"

#include <cmath>
#include <numbers>

namespace jpegdec {

namespace {

constexpr double kPi = std::numbers::pi;

// The scale that the column pass of height H expects on coefficient row v. The 8-point pass
// rotates the pairs (1, 7), (2, 6) and (3, 5) by tangents, so each pair shares one cosine.
double rowScale(int H, int v) {
    if (v == 0) return std::cos(kPi / 4) / 2;
    if (H == 16) return std::cos(v * kPi / 32) / 2;
    static constexpr int kPair[8] = {0, 1, 2, 3, 4, 3, 2, 1};
    return std::cos(kPair[v] * kPi / 16) / 2;
}

void fillShape(float* table, int W, int H) {
    static constexpr int kOrder[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    const int groups = W / 8;
    for (int v = 0; v < 8; ++v)
        for (int g = 0; g < groups; ++g)
            for (int i = 0; i < 8; ++i)
                for (int lane = 0; lane < 4; ++lane) {
                    const int k = kOrder[i];
                    const int n = 4 * g + lane;
                    const double ck = k == 0 ? 1 / std::numbers::sqrt2 : 1.0;
                    const double value = rowScale(H, v) * ck / 2 * std::cos((2 * n + 1) * k * kPi / (2 * W));
                    table[((v * groups + g) * 8 + i) * 4 + lane] = static_cast<float>(value);
                }
}

TIdctTables makeTables() {
    TIdctTables t{};
    fillShape(t.shape[IDCT_8x16], 8, 16);
    fillShape(t.shape[IDCT_16x8], 16, 8);
    fillShape(t.shape[IDCT_16x16], 16, 16);
    fillShape(t.shape[IDCT_8x8], 8, 8);
    return t;
}

} // namespace

const TIdctTables& IdctTables() {
    static const TIdctTables tables = makeTables();
    return tables;
}

} // namespace jpegdec
