// jpegdec's MCU loop: the entropy decoder, the inverse DCT and the colour conversion of one
// restart interval, MCU by MCU, straight into the output; and the end of the picture.
#include "JpegDecEntropy.h"

#include <algorithm>
#include <cstring>

namespace jpegdec {
namespace {

// What each block of the MCU needs, looked up once per interval.
struct TBlockPlan {
    TComponent* c;
    const THufTable* dc;
    const THufTable* ac;
    TIdctKernel kernel;
    const float* quant;
    const float* rowTables;
    uint32_t floats;
};

// The plan of every block of the MCU, in the order of the data; returns the block count.
int planBlocks(TDecoder& d, TBlockPlan* plan) {
    const TIdctTables& tables = d.idctSet->tables();
    const int nf = static_cast<int>(d.rec.ComponentsCount);
    int blocksPerMcu = 0;
    for (int ci = 0; ci < nf; ++ci) {
        TComponent& c = d.comp[ci];
        for (int b = 0; b < c.blocks; ++b)
            plan[blocksPerMcu++] = {&c,
                                    &d.huf[2 * c.dcTable],
                                    &d.huf[2 * c.acTable + 1],
                                    d.idctSet->idct[c.shape],
                                    d.scanQuant[c.quantTable],
                                    tables.shape[c.shape],
                                    c.blockFloats};
    }
    return blocksPerMcu;
}

// Clears a block's coefficients for the next MCU: only the rows up to the last that received
// coefficients (row 0 always holds the DC value).
inline void clearUsedRows(int32_t* rows, uint32_t rowMask) {
    switch (31 - __builtin_clz(rowMask)) {
    case 7:
        std::memset(rows + 56, 0, 32);
        [[fallthrough]];
    case 6:
        std::memset(rows + 48, 0, 32);
        [[fallthrough]];
    case 5:
        std::memset(rows + 40, 0, 32);
        [[fallthrough]];
    case 4:
        std::memset(rows + 32, 0, 32);
        [[fallthrough]];
    case 3:
        std::memset(rows + 24, 0, 32);
        [[fallthrough]];
    case 2:
        std::memset(rows + 16, 0, 32);
        [[fallthrough]];
    case 1:
        std::memset(rows + 8, 0, 32);
        [[fallthrough]];
    default:
        std::memset(rows, 0, 32);
    }
}

// Clears the MCUs that the scan never reached (a restart interval cut short skips the rest of
// the scan): they always form the tail of the MCU sequence.
void clearUndecoded(TDecoder& d) {
    if (d.mcusLeft == 0) return;
    const size_t rowBytes = size_t{4} * d.rec.scanlength;
    const size_t mcuBytes = size_t{4} * d.mcuWidth;
    const size_t total = d.pixelBytes / (rowBytes * d.mcuHeight) * d.mcusPerRow;
    const size_t decoded = total - d.mcusLeft;
    size_t mcuRow = decoded / d.mcusPerRow;
    const size_t column = decoded % d.mcusPerRow;
    if (column) {
        for (int y = 0; y < d.mcuHeight; ++y)
            std::memset(d.rec.pRGB + (mcuRow * d.mcuHeight + y) * rowBytes + column * mcuBytes, 0,
                        (d.mcusPerRow - column) * mcuBytes);
        ++mcuRow;
    }
    const size_t done = mcuRow * d.mcuHeight * rowBytes;
    std::memset(d.rec.pRGB + done, 0, d.pixelBytes - done);
}

} // namespace

bool jpg::ECS(TDecoder& d) {
    uint32_t count = d.restartInterval ? d.restartInterval : d.mcusLeft;
    count = std::min(count, d.mcusLeft);
    if (count == 0) return true;
    d.mcusLeft -= count;

    TBlockPlan plan[kMaxBlocks];
    const int blocksPerMcu = planBlocks(d, plan);
    TBlockDecoder blocks{{0, 0, d.pos, d.end}, cleanLastLoad(d.pos, d.end)};
    uint64_t bits = 0;
    int n = 0;
    const uint8_t* pos = d.pos;
    // All blocks of an MCU are decoded before the kernels run: a vector load right after the
    // scalar stores of the same coefficients would stall on store forwarding.
    auto& coef = d.coef;
    uint32_t rowMask[kMaxBlocks];
    for (uint32_t m = 0; m < count; ++m) {
        for (int block = 0; block < blocksPerMcu; ++block) {
            const TBlockPlan& p = plan[block];
            const TJpegDecodeError e = blocks.decode(bits, n, pos, *p.c, *p.dc, *p.ac, coef[block], rowMask[block]);
            if (e != JPEG_SUCCESS) {
                d.result = e;
                return false;
            }
        }
        float* plane = d.planes;
        for (int block = 0; block < blocksPerMcu; ++block) {
            const TBlockPlan& p = plan[block];
            p.kernel(coef[block], p.quant, p.rowTables, plane, rowMask[block]);
            plane += p.floats;
            clearUsedRows(coef[block], rowMask[block]);
        }
        d.outPos = d.conv(d.planes, d.ptrTable, d.runs, d.outPos, d.levelShift);
        if (--d.mcusLeftInRow == 0) {
            d.outPos += d.rowSkip;
            d.mcusLeftInRow = d.mcusPerRow;
        }
    }
    blocks.br.bits = bits;
    blocks.br.n = n;
    blocks.br.pos = pos;
    d.pos = blocks.br.bytePosition();
    return true;
}

bool jpg::EOI(TDecoder& d) {
    clearUndecoded(d);
    d.result = JPEG_SUCCESS;
    return false;
}

} // namespace jpegdec
