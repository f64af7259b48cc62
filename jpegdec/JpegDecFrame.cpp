// jpegdec's frame header (SOF0, SOF1): parsing the segment, then the geometry that follows from
// it (MCU grid, buffer sizes) and the buffers: planes, sample pointer table and pixels in one block.
#include "JpegDecContext.h"

#include <algorithm>

namespace jpegdec {
namespace {

constexpr uint64_t kStreamFrom = uint64_t{16} << 20; // pixel bytes from which stores bypass the cache
constexpr int32_t kMaxBufferBytes = INT32_MAX;

// Where the parts of the image block lie, in bytes from its start.
struct TFrameLayout {
    uint64_t planeFloats; // samples of one component's plane: one MCU
    uint64_t planeBytes;  // the planes of every component
    uint64_t pixelOffset; // after the planes and the sample pointer table, 64-byte aligned
    uint64_t pixelBytes;  // padded-height rows of scanlength pixels
    uint64_t total;
};

namespace rgb {

// GenPointer, component form: the column `column` of the sample pointer table, for a component
// whose H x V blocks of BW x BH samples start at `planeOffset` (in samples).
void GenPointer(TDecoder& d, uint32_t planeOffset, const TComponent& c, int BW, int BH, int column) {
    const int stride = static_cast<int>(d.rec.ComponentsCount) + 1;
    int32_t* row = d.ptrTable + column;
    for (int j = 0; j < c.V; ++j)
        for (int a = 0; a < BH; ++a)
            for (int i = 0; i < c.H; ++i)
                for (int cc = 0; cc < BW / 8; ++cc, row += stride)
                    *row = static_cast<int32_t>(planeOffset + (j * c.H + i) * BW * BH + a * BW + 8 * cc);
}

// GenPointer, final form: the output advance after each run.
void GenPointerFinal(TDecoder& d) {
    const int stride = static_cast<int>(d.rec.ComponentsCount) + 1;
    const int32_t runsPerRow = d.mcuWidth / 8;
    const int32_t rowBytes = static_cast<int32_t>(4 * d.rec.scanlength);
    int32_t* adv = d.ptrTable + stride - 1;
    for (uint32_t r = 0; r < d.runs; ++r)
        adv[r * stride] = (r + 1) % runsPerRow == 0 ? rowBytes - 32 * (runsPerRow - 1) : 32;
    adv[(d.runs - 1) * stride] = 32 - rowBytes * (d.mcuHeight - 1);
}

} // namespace rgb

namespace sof {

// The segment's content: precision, size and components with their sampling factors, and the
// inverse DCT shape that folds each component's up-sampling.
bool Parse(TDecoder& d, int32_t len) {
    if (!jpg::Fits(d, len, 6)) return false;
    const int P = static_cast<int>(bs::GetByte(d));
    const int Y = static_cast<int>(bs::GetWord(d));
    const int X = static_cast<int>(bs::GetWord(d));
    const int nf = static_cast<int>(bs::GetByte(d));
    if (Y == 0 || X == 0 || (P != 8 && P != 12) || (nf != 1 && nf != 3)) return jpg::UNSUPP(d);
    if (!jpg::Fits(d, len, 6 + 3 * nf)) return false;
    d.precision = P;
    // 12-bit samples are brought to 8 bits by scaling the dequantisation by 1/16 (exact in
    // float), so the output keeps the 8-bit level shift.
    d.levelShift = 128.0f;
    d.rec.height = Y;
    d.rec.width = X;
    d.rec.ComponentsCount = static_cast<uint32_t>(nf);
    d.hmax = d.vmax = 0;
    for (int i = 0; i < nf; ++i) {
        TComponent& c = d.comp[i];
        d.componentIds[i] = static_cast<uint8_t>(bs::GetByte(d)); // scans match components by position
        const uint32_t hv = bs::GetByte(d);
        c.H = static_cast<int>(hv >> 4);
        c.V = static_cast<int>(hv & 15);
        c.quantTable = static_cast<int>(bs::GetByte(d) & 3);
        if (c.H == 0 || c.V == 0) return jpg::UNSUPP(d);
        d.hmax = std::max(d.hmax, c.H);
        d.vmax = std::max(d.vmax, c.V);
    }
    bs::SkipBytes(d, len - (6 + 3 * nf));
    if (d.hmax > 4 || d.vmax > 4) return jpg::UNSUPP(d);
    if (nf == 1) d.comp[0].H = d.comp[0].V = d.hmax = d.vmax = 1;
    // Chroma sampled more densely than luma would have the inverse DCT up-sample luma, whose
    // ringing at edges leaves the picture tens of levels from other decoders': refused instead.
    for (int i = 1; i < nf; ++i)
        if (d.comp[i].H > d.comp[0].H || d.comp[i].V > d.comp[0].V) return jpg::UNSUPP(d);
    for (int i = 0; i < nf; ++i) {
        TComponent& c = d.comp[i];
        const int hf = d.hmax / c.H, vf = d.vmax / c.V;
        if (hf * c.H != d.hmax || vf * c.V != d.vmax || hf > 2 || vf > 2) return jpg::UNSUPP(d);
        static constexpr int kShape[2][2] = {{IDCT_8x8, IDCT_8x16}, {IDCT_16x8, IDCT_16x16}};
        c.shape = kShape[hf - 1][vf - 1];
        c.blocks = c.H * c.V; // at most 16: the MCU's blocks fit kMaxBlocks
        c.blockFloats = static_cast<uint32_t>(64 * hf * vf);
    }
    return true;
}

// The MCU grid and the sizes of the image block; refuses pictures whose buffer would exceed
// kMaxBufferBytes.
bool Geometry(TDecoder& d, TFrameLayout& layout) {
    const int nf = static_cast<int>(d.rec.ComponentsCount);
    d.mcuWidth = 8 * d.hmax;
    d.mcuHeight = 8 * d.vmax;
    d.mcusPerRow = static_cast<uint32_t>((d.rec.width + d.mcuWidth - 1) / d.mcuWidth);
    d.mcusLeftInRow = d.mcusPerRow;
    const uint64_t scanlength = uint64_t{d.mcusPerRow} * d.mcuWidth;
    const uint64_t paddedHeight = uint64_t(d.rec.height + d.mcuHeight - 1) / d.mcuHeight * d.mcuHeight;
    layout.pixelBytes = 4 * scanlength * paddedHeight;
    layout.planeFloats = uint64_t(d.mcuWidth) * d.mcuHeight;
    d.runs = static_cast<uint32_t>(layout.planeFloats / 8);
    layout.planeBytes = 4 * layout.planeFloats * nf;
    const uint64_t tableBytes = uint64_t(nf + 1) * 4 * d.runs;
    layout.pixelOffset = (layout.planeBytes + tableBytes + 63) & ~uint64_t{63};
    layout.total = layout.pixelOffset + layout.pixelBytes;
    if (scanlength * paddedHeight > uint64_t{kMaxBufferBytes} || layout.total > uint64_t{kMaxBufferBytes})
        return jpg::UNSUPP(d);
    d.rec.scanlength = static_cast<uint32_t>(scanlength);
    d.rowSkip = 4 * scanlength * (d.mcuHeight - 1);
    d.mcusLeft = static_cast<uint32_t>(scanlength * paddedHeight / layout.planeFloats);
    return true;
}

// Allocates the image block, picks the colour converter and fills the sample pointer table.
bool Buffers(TDecoder& d, const TFrameLayout& layout) {
    const int nf = static_cast<int>(d.rec.ComponentsCount);
    d.imageBuffer = AllocMem(layout.total);
    if (!d.imageBuffer) {
        d.result = JPEG_OUTOFMEM;
        return false;
    }
    d.imageBytes = layout.total;
    d.pixelBytes = layout.pixelBytes;
    uint8_t* base = static_cast<uint8_t*>(d.imageBuffer);
    d.planes = reinterpret_cast<float*>(base);
    d.ptrTable = reinterpret_cast<int32_t*>(base + layout.planeBytes);
    d.rec.pRGB = d.outPos = base + layout.pixelOffset;
    // Outputs beyond a few megapixels no longer stay in the cache: there non-temporal stores
    // save reading each line before writing it (measured here: faster from about 4 MP,
    // slower below, where the caller finds the pixels still cached).
    const TColourConv stream = d.rgbSet->colourStream[nf - 1];
    d.conv = stream && layout.pixelBytes >= kStreamFrom && d.mcuWidth >= 16 ? stream : d.rgbSet->colour[nf - 1];

    for (int i = 0; i < nf; ++i) {
        const TComponent& c = d.comp[i];
        const int hf = d.hmax / c.H, vf = d.vmax / c.V;
        rgb::GenPointer(d, static_cast<uint32_t>(i * layout.planeFloats), c, 8 * hf, 8 * vf, i);
    }
    rgb::GenPointerFinal(d);
    return true;
}

} // namespace sof
} // namespace

// A later frame header replaces an earlier one and its buffer.
bool jpg::SOF(TDecoder& d) {
    int32_t len;
    if (!TestLength(d, len)) return false;
    releaseImage(d);
    d.frameSeen = false;
    d.rec.bitsPixel = 32;
    TFrameLayout layout;
    if (!sof::Parse(d, len) || !sof::Geometry(d, layout) || !sof::Buffers(d, layout)) return false;
    d.frameSeen = true;
    return true;
}

} // namespace jpegdec
