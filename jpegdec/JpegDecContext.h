// jpegdec's inside: the decoder context that every stage works on, and the stages' entry
// points. One source per stage:
//   JpegDecContext.cpp   memory, the context, the processor level and the public entry points
//   JpegDecMarkers.cpp   the header reader, the marker search and the segment handlers
//   JpegDecFrame.cpp     the frame header: parsing, then the geometry and the buffers it needs
//   JpegDecEntropy.cpp   Huffman tables and the checked entropy decoder (JpegDecEntropy.h: the
//                        bit reader and the block decoder that the MCU loop inlines)
//   JpegDecMcu.cpp       the MCU loop of one interval and the output
//
// Safety model: every length and offset taken from the file is checked where it enters (the
// marker level and the bit readers); the MCU loop then trusts its data. The bit readers never
// read outside [Buffer, Buffer + BufferLen), and Huffman tables are validated when built.
#pragma once

#include "JpegDecKernels.h"
#include "JpegDecode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jpegdec {

constexpr uint32_t kSignature = 0xABCDDCBA;
constexpr int kLookupBits = 11;    // codes up to this length decode with one table lookup
constexpr int kMaxBlocks = 3 * 16; // per MCU: three components of up to 4 x 4 blocks

// Blocks for the context and the image buffer: 64-byte aligned, not cleared (see
// JpegDecContext.cpp for the policy). ReleaseMem takes the size that AllocMem was given.
void* AllocMem(size_t size);
void ReleaseMem(void* p, size_t size);

enum TParserState : uint8_t { PS_WAIT_SOI = 0, PS_HEADER = 1, PS_SCAN = 2 };

// An entry of THufTable::fast, indexed by the next kLookupBits bits of the stream:
//   bits 0-5    the bits to consume (a shift count as it stands: the hot loop uses it unmasked)
//   bits 6-7    the kind: HUF_VALUE (code and magnitude bits together; the coefficient, or the DC
//               difference, in bits 16-31), HUF_CODE (the code alone; its magnitude bits follow),
//               HUF_END (an AC end of block) or HUF_LONG (no code of kLookupBits or fewer matches)
//   bits 8-15   the symbol
//   bits 16-31  the value of HUF_VALUE entries
// A zero-run symbol (ZRL) is a HUF_VALUE of 0 with run 15; DC symbols above 15 are HUF_CODE
// entries that the decoder refuses.
enum : int32_t { HUF_VALUE = 0x00, HUF_CODE = 0x40, HUF_END = 0x80, HUF_LONG = 0xC0, HUF_KIND = 0xC0 };

struct THufTable {
    int32_t fast[1 << kLookupBits];
    int32_t firstCode[17];      // smallest code of each length
    int32_t lastCode[17];       // largest code of each length, -1 when none
    const uint8_t* symbols[17]; // first symbol of each length, inside the DHT segment
    bool defined;
};

struct TComponent {
    int H, V, blocks;
    int dcTable, acTable, quantTable;
    int32_t dcPred;
    int shape;            // TIdctShape
    uint32_t blockFloats; // samples of one kernel output
};

struct TDecoder {
    TJpegDecode rec; // first: the record handed to the caller is the context
    uint32_t signature;
    TJpegDecodeError result;
    TParserState state;
    uint8_t marker;    // folded (see GetMarker)
    uint8_t rawMarker; // as read
    int level;

    // Header reader: a byte cursor over the input.
    const uint8_t* pos;
    const uint8_t* end;

    TComponent comp[3];
    uint8_t componentIds[3];
    // What the application segments say about the colour space of three components.
    bool sawJfif, sawAdobe;
    uint8_t adobeTransform;
    bool frameSeen;
    int precision;
    int hmax, vmax, mcuWidth, mcuHeight;
    uint32_t mcusLeft;        // MCUs still to decode in the scan
    uint32_t restartInterval; // MCUs, 0 = none
    uint32_t mcusPerRow, mcusLeftInRow;
    size_t rowSkip; // bytes from the end of an MCU row's top pixel row to the next MCU row
    uint32_t runs;  // rows of the sample pointer table
    float levelShift;
    uint8_t* outPos;
    float* planes;
    int32_t* ptrTable;
    void* imageBuffer;
    size_t imageBytes;
    size_t pixelBytes;
    const TKernelSet* idctSet; // inverse DCT kernels, chosen once per call
    const TKernelSet* rgbSet;  // colour converters, chosen once per call
    TColourConv conv;

    alignas(32) float quant[4][64];     // as the DQT segments define them, natural order
    alignas(32) float scanQuant[4][64]; // what the kernels use (12-bit input scaled to 8 bits)
    THufTable huf[8];                   // index 2 * destination + class
    // The coefficients of one MCU, all zero between MCUs (the MCU loop clears what it used).
    // Kept here rather than on the stack, which would need realigning at the cost of a register.
    alignas(32) int32_t coef[kMaxBlocks][64];
};

// Releases the image buffer; a later failure does not release it again.
void releaseImage(TDecoder& d);

// The kernel set of a processor level (5 AVX2, 3 and 4 SSE2, 2 SSE), null below 2.
const TKernelSet* kernelSetFor(int level);

// The first 0xFF in [pos, end), or null.
inline const uint8_t* findFF(const uint8_t* pos, const uint8_t* end) {
    return pos < end ? static_cast<const uint8_t*>(std::memchr(pos, 0xFF, static_cast<size_t>(end - pos))) : nullptr;
}

// The header reader. Reads past the end yield zero and do not move; the segment handlers check
// their content against the segment length first, so only a segment cut by the end of the
// input can read past it.
namespace bs {
inline uint32_t GetByte(TDecoder& d) {
    return d.pos < d.end ? *d.pos++ : 0;
}
inline uint32_t GetWord(TDecoder& d) {
    const uint32_t hi = GetByte(d);
    return hi << 8 | GetByte(d);
}
// Moves by n bytes from the current position (n may be -1 or -2 for lengths below 2: the
// marker search then resumes inside the length field, which lies inside the buffer).
inline void SkipBytes(TDecoder& d, int32_t n) {
    d.pos += n;
}
} // namespace bs

// Segment level: true to go on, false to stop with the result code set.
namespace jpg {
bool InitDecoder(TDecoder& d, int maxLevel);
bool GetMarker(TDecoder& d);     // finds the next marker; sets d.marker
bool ProcessMarker(TDecoder& d); // runs the handler of d.marker in the parser state
// The segment length; false (JPEG_EOF) when the length field or the segment runs past the end.
// A length below 2 passes, with a negative payload length.
bool TestLength(TDecoder& d, int32_t& payload);
// Stops with JPEG_BADFILE when a segment's content needs more than its length gives.
bool Fits(TDecoder& d, int32_t payload, int32_t needed);
bool UNSUPP(TDecoder& d);
bool SOF(TDecoder& d); // frame header (SOF0, SOF1)
bool ECS(TDecoder& d); // one restart interval, or the whole scan without restarts
bool EOI(TDecoder& d);
} // namespace jpg

// Builds the Huffman tables of one DHT segment [p, p + len), which lies inside the input.
namespace huf {
bool GenTable(TDecoder& d, const uint8_t* p, int32_t len);
}

} // namespace jpegdec
