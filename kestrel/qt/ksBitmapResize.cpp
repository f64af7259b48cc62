/*
 * Reduces a bitmap by averaging rectangular groups of source cells. CreateDivision splits the
 * source width and height into as many near-equal runs as the destination has columns and rows.
 * DownscaleBitmapWin then adds each destination cell's group into one 64-bit sum per byte, row by
 * row, and divides by the group's area.
 */
#include "ksBitmapResize.h"

#include "ksBitmapConversion.h"

#include <algorithm>

namespace kestrel {

void CreateDivision(int32_t ANum, int32_t ADen, std::vector<int32_t>& AStart, std::vector<int32_t>& ASize) {
    AStart.assign(ADen > 0 ? ADen : 0, 0);
    ASize.assign(ADen > 0 ? ADen : 0, 0);
    if (ADen <= 0) return;
    // Example, 10 into 4: A is 2 and R is 2. E runs 2, 4 (a carry, so 3, and E returns to 0), 2, 4
    // (carry). That gives sizes 2, 3, 2, 3 and starts 0, 2, 5, 7. E ends at 0 after exactly R
    // carries, so the groups cover ANum exactly.
    const int32_t A = ANum / ADen;
    const int32_t R = ANum - A * ADen;
    int32_t E = 0;
    int32_t Position = 0;
    for (int32_t i = 0; i < ADen; ++i) {
        AStart[i] = Position;
        ASize[i] = A;
        E += R;
        if (E >= ADen) {
            ++ASize[i];
            E -= ADen;
        }
        Position += ASize[i];
    }
}

void DownscaleBitmapWin(const QImage& ASource, QImage& ADest) {
    if (ASource.isNull() || ADest.isNull() || ASource.format() != ADest.format()) return;
    const int32_t Cell = QtPixelFormatToByteCount(ASource.format());
    if (Cell != 1 && Cell != 3 && Cell != 4) return;
    const int32_t SrcW = ASource.width(), SrcH = ASource.height();
    const int32_t DstW = ADest.width(), DstH = ADest.height();
    // Requiring DstW <= SrcW and DstH <= SrcH makes every group at least one cell, so Count below
    // is never zero.
    if (SrcW == 0 || SrcH == 0 || DstW == 0 || DstH == 0 || DstW > SrcW || DstH > SrcH) return;

    std::vector<int32_t> ColStart, ColSize, RowStart, RowSize;
    CreateDivision(SrcW, DstW, ColStart, ColSize);
    CreateDivision(SrcH, DstH, RowStart, RowSize);
    // 64-bit sums: a group of more than 16.8 million source cells would overflow 32 bits.
    std::vector<uint64_t> Sum(static_cast<size_t>(DstW) * Cell);
    for (int32_t i = 0; i < DstH; ++i) {
        std::fill(Sum.begin(), Sum.end(), 0);
        for (int32_t y = RowStart[i]; y < RowStart[i] + RowSize[i]; ++y) {
            const uint8_t* Src = ASource.constScanLine(y);
            uint64_t* Acc = Sum.data();
            // The groups are consecutive and cover the whole row, so Src just walks forward and
            // ColStart is never read.
            for (int32_t j = 0; j < DstW; ++j, Acc += Cell)
                for (int32_t n = 0; n < ColSize[j]; ++n, Src += Cell)
                    for (int32_t c = 0; c < Cell; ++c) Acc[c] += Src[c];
        }
        uint8_t* Dst = ADest.scanLine(i);
        for (int32_t j = 0; j < DstW; ++j) {
            const uint64_t Count = uint64_t(RowSize[i]) * uint64_t(ColSize[j]);
            // The integer division truncates: the sum 5 over a count of 2 gives 2.
            for (int32_t c = 0; c < Cell; ++c, ++Dst) *Dst = static_cast<uint8_t>(Sum[size_t(j) * Cell + c] / Count);
        }
    }
}

} // namespace kestrel
