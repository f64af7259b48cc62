// jpegdec: a compact, speed-oriented decoder for baseline and extended sequential JPEG
// (Huffman coding, one interleaved scan, one or three components, 8 or 12 bits). It decodes
// a whole file image held in memory into a 32-bit top-down pixel buffer: per pixel the bytes
// blue, green, red and the pixel's luma. Chroma up-sampling is folded into the inverse DCT.
//
// The decoder keeps no state between calls and no process-wide mutable state, so several
// threads may decode at once.
#pragma once

#include <cstdint>
#include <memory>

// Result of JpegDecode, one byte.
enum TJpegDecodeError : uint8_t {
    JPEG_EOF = 0,                // the input ended before the picture was complete
    JPEG_OUTOFMEM = 1,           // the context or the image buffer could not be allocated
    JPEG_SUCCESS = 2,            // EOI reached after the scan; the record belongs to the caller
    JPEG_CPUNOTSUPPORTED = 3,    // the processor lacks SSE
    JPEG_BADFILE = 4,            // corrupt Huffman tables or entropy-coded data
    JPEG_FORMATNOTSUPPORTED = 5, // a feature outside the supported subset, or a misplaced marker
};

// The 40-byte bitmap header and the first palette entry of a device-independent bitmap, as
// ToBMI fills them for callers that hand the pixels to a DIB-style API.
struct TBitmapInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight; // negative: rows run top-down
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
struct TRgbQuad {
    uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct TBitmapInfo {
    TBitmapInfoHeader bmiHeader;
    TRgbQuad bmiColors[1];
};
static_assert(sizeof(TBitmapInfoHeader) == 40 && sizeof(TBitmapInfo) == 44);
inline constexpr uint32_t BI_RGB = 0;

// The decoded picture. It heads the decoder's context; release it with Free (or JpegFree).
struct TJpegDecode {
    int32_t width;            // 1 to 65535
    int32_t height;           // 1 to 65535
    uint32_t scanlength;      // pixels per buffer row: width rounded up to whole MCUs (multiple of 8)
    uint8_t* pRGB;            // top row, 16-byte aligned; padded-height rows of 4 * scanlength bytes
    uint32_t bitsPixel;       // always 32
    uint32_t ComponentsCount; // 1 grey, 3 colour

    // Describes the pixel buffer as a top-down 32-bit BI_RGB bitmap of scanlength x height.
    void ToBMI(TBitmapInfo& BMI) const;
    // Releases the record, its pixel buffer and every work area; the record is gone afterwards.
    void Free();
};
using PJpegDecode = TJpegDecode*;

// Decodes Buffer[0 .. BufferLen). pImg is set to nullptr on entry and receives the record only
// with JPEG_SUCCESS; with any other result nothing stays allocated. Buffer is only read and
// only during the call.
[[nodiscard]] TJpegDecodeError JpegDecode(const uint8_t* Buffer, uint32_t BufferLen, PJpegDecode& pImg);

// As JpegDecode, with the processor level capped at MaxLevel (2 SSE, 3 and 4 SSE2, 5 AVX2):
// for tests and benchmarks that compare the kernel sets.
[[nodiscard]] TJpegDecodeError JpegDecodeAtLevel(const uint8_t* Buffer, uint32_t BufferLen, PJpegDecode& pImg,
                                                 int MaxLevel);

// Nil-safe forms of the record's operations: JpegToBMI clears BMI and fills it only for a
// record; JpegFree ignores nil and blocks that are not a decoder context.
void JpegToBMI(const TJpegDecode* pImg, TBitmapInfo& BMI);
void JpegFree(TJpegDecode* pImg);

// The processor level found from CPUID: 5 AVX2, 4 SSE3, 3 SSE2, 2 SSE, below 2 unsupported.
int JpegProcessorLevel();
// Name of the kernel set that a processor level selects ("SSE", "SSE2", "AVX2").
const char* JpegKernelSetName(int Level);

// Owning handle for callers that prefer RAII over Free.
struct TJpegDecodeDeleter {
    void operator()(TJpegDecode* p) const { JpegFree(p); }
};
using JpegDecodePtr = std::unique_ptr<TJpegDecode, TJpegDecodeDeleter>;
