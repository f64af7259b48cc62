// jpegdec's core: decoder context and memory, marker parsing, Huffman tables and the entropy
// decoder. The vector kernels (inverse DCT, colour conversion) live in the kernel-set sources.
//
// Safety model: every length and offset taken from the file is checked where it enters (the
// marker level and the bit readers); the MCU loop then trusts its data. The bit readers never
// read outside [Buffer, Buffer + BufferLen), and Huffman tables are validated when built.
#include "JpegDecode.h"

#include "JpegDecKernels.h"

#include <algorithm>
#include <cpuid.h>
#include <xmmintrin.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>


namespace jpegdec {
namespace {

constexpr uint32_t kSignature = 0xABCDDCBA;
constexpr int kLookupBits = 11; // codes up to this length decode with one table lookup
constexpr int kMaxBlocks = 3 * 16; // per MCU: three components of up to 4 x 4 blocks
constexpr uint64_t kStreamFrom = uint64_t{16} << 20; // pixel bytes from which stores bypass the cache
constexpr int32_t kMaxBufferBytes = INT32_MAX;

// ---------------------------------------------------------------------------------------------
// Memory. A page touched for the first time costs tens of microseconds on virtual machines,
// more than decoding the 4 KiB it maps, so the allocation policy decides much of the speed:
// - blocks up to kMapFrom come from the C heap, which hands a program that decodes picture
//   after picture the pages it has already touched;
// - larger blocks, which the heap would map and unmap anew each time anyway, are mapped here
//   with transparent huge pages (one fault per 2 MB instead of one per 4 KiB).
// Blocks are 64-byte aligned and not cleared: the context is cleared by its constructor, and
// the decoder writes every byte of the image buffer before it is read (MCUs that the data
// never reached are cleared at EOI).

#if defined(__SANITIZE_ADDRESS__)
#define JPEGDEC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JPEGDEC_ASAN 1
#endif
#endif

constexpr size_t kHugePage = size_t{2} << 20;
#ifdef JPEGDEC_ASAN
constexpr size_t kMapFrom = SIZE_MAX; // everything through the instrumented heap
#else
constexpr size_t kMapFrom = size_t{32} << 20; // glibc's largest dynamic mmap threshold
#endif

size_t mapSize(size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

// Heap blocks are over-allocated by their alignment and aligned by hand, with the malloc'd
// pointer kept just below the aligned one (aligned_alloc leaves fragments that make the heap grow).
void* heapAlloc(size_t size, size_t align = 64) {
    void* raw = std::malloc(size + align);
    if (!raw)
        return nullptr;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + align) & ~uintptr_t{align - 1};
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof raw), &raw, sizeof raw);
    return reinterpret_cast<void*>(aligned);
}

void heapFree(void* p) {
    void* raw;
    std::memcpy(&raw, static_cast<uint8_t*>(p) - sizeof raw, sizeof raw);
    std::free(raw);
}

void* AllocMem(size_t size) {
#ifndef JPEGDEC_ASAN
    // A picture buffer from the heap, where a program decoding one picture after another finds
    // it already faulted in; aligned to huge pages, so a fresh one costs one fault per 2 MB
    // instead of one per 4 KB, which on these machines is most of the decode time.
    if (size >= kHugePage && size < kMapFrom) {
        void* p = heapAlloc(size, kHugePage);
        if (p)
            madvise(p, size & ~(kHugePage - 1), MADV_HUGEPAGE);
        return p;
    }
#endif
    if (size < kMapFrom)
        return heapAlloc(size);
    size = mapSize(size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // Faulted in lazily, 2 MB at a time: a small hostile file that declares a huge frame
    // commits only what its data reaches.
    madvise(p, size, MADV_HUGEPAGE);
    return p;
}

void ReleaseMem(void* p, size_t size) {
    if (!p)
        return;
    if (size < kMapFrom)
        heapFree(p);
    else
        munmap(p, mapSize(size));
}

// ---------------------------------------------------------------------------------------------
// Decoder context.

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
    int shape;           // TIdctShape
    uint32_t blockFloats; // samples of one kernel output
};

struct TDecoder {
    TJpegDecode rec; // first: the record handed to the caller is the context
    uint32_t signature;
    TJpegDecodeError result;
    TParserState state;
    uint8_t marker;
    int level;

    // Header reader: a byte cursor over the input.
    const uint8_t* pos;
    const uint8_t* end;

    TComponent comp[3];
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

TDecoder* contextOf(TJpegDecode* rec) { return reinterpret_cast<TDecoder*>(rec); }

void releaseImage(TDecoder& d) {
    ReleaseMem(d.imageBuffer, d.imageBytes);
    d.imageBuffer = nullptr; // a later failure must not release it again
    d.imageBytes = 0;
    d.rec.pRGB = nullptr;
}

void releaseContext(TDecoder* d) {
    releaseImage(*d);
    d->signature = 0;
    ReleaseMem(d, sizeof(TDecoder));
}

// ---------------------------------------------------------------------------------------------
// Processor level and kernel choice.

int processorLevel() {
    unsigned a = 0, b = 0, c = 0, dx = 0;
    if (!__get_cpuid(1, &a, &b, &c, &dx))
        return 0;
    int level = (c & 1) ? 4 : (dx & (1u << 26)) ? 3 : (dx & (1u << 25)) ? 2 : 0;
    // AVX2 needs the OS to save the YMM state (OSXSAVE, then XCR0 bits 1 and 2).
    if (level == 4 && (c & (1u << 27)) && (c & (1u << 28))) {
        unsigned xlo = 0, xhi = 0;
        __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
        unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        if ((xlo & 6) == 6 && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & (1u << 5)))
            level = 5;
    }
    return level;
}

const TKernelSet* kernelSetFor(int level) {
    if (level >= 5)
        return &KernelSetAVX2();
    if (level >= 3)
        return &KernelSetSSE2();
    if (level == 2)
        return &KernelSetSSE();
    return nullptr;
}

void _IDCT_Init(TDecoder& d, int level) { d.idctSet = kernelSetFor(level); }
void _RGB_Init(TDecoder& d, int level) { d.rgbSet = kernelSetFor(level); }

// ---------------------------------------------------------------------------------------------
// Header reader. Reads past the end yield zero and do not move; the next marker search then
// reports JPEG_EOF.

uint32_t _BS_GetByte(TDecoder& d) { return d.pos < d.end ? *d.pos++ : 0; }
uint32_t _BS_GetWord(TDecoder& d) {
    const uint32_t hi = _BS_GetByte(d);
    return hi << 8 | _BS_GetByte(d);
}

// The segment length L; false (JPEG_EOF) when the length field or the segment runs past the
// end. A length below 2 passes, with a negative payload length.
bool _JPG_TestLength(TDecoder& d, int32_t& payload) {
    if (d.end - d.pos < 2) {
        d.result = JPEG_EOF;
        return false;
    }
    payload = static_cast<int32_t>(_BS_GetWord(d)) - 2;
    if (payload > d.end - d.pos) {
        d.result = JPEG_EOF;
        return false;
    }
    return true;
}

// Moves by n bytes from the current position (n may be -1 or -2 for lengths below 2: the
// marker search then resumes inside the length field, which lies inside the buffer).
void _BS_SkipBytes(TDecoder& d, int32_t n) { d.pos += n; }

// The first 0xFF in [pos, end), or null.
const uint8_t* findFF(const uint8_t* pos, const uint8_t* end) {
    return pos < end ? static_cast<const uint8_t*>(std::memchr(pos, 0xFF, static_cast<size_t>(end - pos))) : nullptr;
}

// Finds the next marker: skips to a 0xFF, over fill bytes, and past 0xFF followed by a code
// of 0xBF or less (stuffing, TEM, reserved). APPn, JPGn and COM fold to 0xE0, RSTn to 0xD0.
bool _JPG_GetMarker(TDecoder& d) {
    for (;;) {
        const uint8_t* ff = findFF(d.pos, d.end);
        if (!ff) {
            d.pos = d.end;
            d.result = JPEG_EOF;
            return false;
        }
        d.pos = ff + 1;
        while (d.pos < d.end && *d.pos == 0xFF)
            ++d.pos;
        if (d.pos == d.end) {
            d.result = JPEG_EOF;
            return false;
        }
        uint8_t code = *d.pos++;
        if (code <= 0xBF)
            continue;
        if (code >= 0xE0 && code <= 0xFE)
            code = 0xE0;
        else if (code >= 0xD0 && code <= 0xD7)
            code = 0xD0;
        d.marker = code;
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Huffman tables.

int32_t extend(uint32_t v, int s) {
    return v < (1u << (s - 1)) ? static_cast<int32_t>(v) - (1 << s) + 1 : static_cast<int32_t>(v);
}

// The fast-table entry of a code of length l for `symbol`, at a lookup index whose bits after
// the code are the start of the magnitude bits.
int32_t fastEntry(int cls, int symbol, int l, uint32_t index) {
    const int s = symbol & 15;
    if (cls == 1 && s == 0) // end of block, or a run of sixteen zeros
        return (symbol >> 4) == 15 ? symbol << 8 | l : HUF_END | symbol << 8 | l;
    if ((cls == 0 && symbol > 15) || l + s > kLookupBits)
        return HUF_CODE | symbol << 8 | l;
    const uint32_t v = (index >> (kLookupBits - l - s)) & ((1u << s) - 1);
    const int32_t value = s ? extend(v, s) : 0;
    return static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | symbol << 8 | (l + s);
}

// Builds the tables of one DHT segment [p, p + len), which lies inside the input buffer.
// Refuses counts that over-fill a code length and symbols past the segment.
bool _HUF_GenTable(TDecoder& d, const uint8_t* p, int32_t len) {
    while (len > 0) {
        if (len < 17)
            return false;
        const int cls = (p[0] >> 4) & 1;
        const int dest = p[0] & 3;
        int total = 0;
        for (int l = 1; l <= 16; ++l)
            total += p[l];
        if (total > len - 17)
            return false;
        THufTable& t = d.huf[2 * dest + cls];
        std::memset(&t, 0, sizeof t);
        std::fill(std::begin(t.fast), std::end(t.fast), HUF_LONG);
        const uint8_t* sym = p + 17;
        int32_t code = 0;
        for (int l = 1; l <= 16; ++l) {
            const int count = p[l];
            t.firstCode[l] = code;
            t.symbols[l] = sym;
            if (code + count > (1 << l))
                return false;
            if (l <= kLookupBits)
                for (int i = 0; i < count; ++i) {
                    const int shift = kLookupBits - l;
                    for (int k = 0; k < (1 << shift); ++k) {
                        const int index = ((code + i) << shift) + k;
                        t.fast[index] = fastEntry(cls, sym[i], l, static_cast<uint32_t>(index));
                    }
                }
            code += count;
            sym += count;
            t.lastCode[l] = count ? code - 1 : -1;
            code <<= 1;
        }
        t.defined = true;
        p += 17 + total;
        len -= 17 + total;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Entropy decoding.

enum : int { SYM_EOF = -1, SYM_BAD = -2 };

// Per zig-zag index (padded like the order table): the natural position and the bit of its
// coefficient row. One table, so that the AC loop needs one register for both.
struct TZigzag {
    uint8_t natural[80];
    uint8_t rowBit[80];
};
constexpr TZigzag kZigzag = [] {
    TZigzag z{};
    for (int k = 0; k < 80; ++k) {
        z.natural[k] = TBL_jpeg_natural_order[k];
        z.rowBit[k] = static_cast<uint8_t>(1u << (TBL_jpeg_natural_order[k] >> 3));
    }
    return z;
}();

// Takes 8 bytes at pos, which hold no 0xFF, into the window, topping it up to at least 56
// bits. The bytes beyond the whole ones taken stay in the window below the valid bits: they are
// the stream's next bytes at their own positions (no stuffing among them), so the next refill
// ORs the same bits over them.
inline void take8(uint64_t& bits, int& n, const uint8_t*& pos, uint64_t w) {
    const uint32_t bytes = (63u - static_cast<uint32_t>(n)) >> 3; // n is 0 to 63
    bits |= __builtin_bswap64(w) >> n;
    pos += bytes;
    n += bytes * 8;
}

// The fast refill: loads 8 bytes at once when all 8 are inside the buffer and none is 0xFF.
// False when the slow path must run instead.
inline bool refillFast(uint64_t& bits, int& n, const uint8_t*& pos, const uint8_t* end) {
    if (end - pos < 8)
        return false;
    uint64_t w;
    std::memcpy(&w, pos, 8);
    const uint64_t x = ~w;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0)
        return false;
    take8(bits, n, pos, w);
    return true;
}

// The same inside a stretch known to hold no 0xFF, where pos may go up to lastLoad (a loaded
// 8 bytes then end inside the stretch): no byte test at all.
inline bool refillClean(uint64_t& bits, int& n, const uint8_t*& pos, uintptr_t lastLoad) {
    if (reinterpret_cast<uintptr_t>(pos) > lastLoad)
        return false;
    uint64_t w;
    std::memcpy(&w, pos, 8);
    take8(bits, n, pos, w);
    return true;
}

// The last position from which 8 bytes load without meeting a 0xFF or the end, for the
// stretch that starts at pos (0 when there is none).
inline uintptr_t cleanLastLoad(const uint8_t* pos, const uint8_t* end) {
    const uint8_t* ff = findFF(pos, end);
    const uint8_t* clean = ff ? ff : end;
    return clean - pos >= 8 ? reinterpret_cast<uintptr_t>(clean - 8) : 0;
}

// MSB-first 64-bit window over the entropy-coded data. Stuffed 0xFF 0x00 pairs yield 0xFF; the
// reader never moves past a marker or the end, so after an interval the marker search finds
// the RSTn or EOI that follows.
struct TEntropyReader {
    uint64_t bits = 0; // valid bits left-aligned; below them zeros or the stream's next bits
    int n = 0;         // valid bits, 0 to 63
    const uint8_t* pos;
    const uint8_t* end;

    __attribute__((noinline)) void refillSlow() {
        while (n < 56 && pos < end) { // at most 63 bits: the fast refill shifts by the count
            const uint8_t b = *pos;
            if (b == 0xFF) {
                if (end - pos < 2 || pos[1] != 0x00)
                    break; // a marker (or a lone last byte): stay on it
                pos += 2;
            } else {
                pos += 1;
            }
            bits |= static_cast<uint64_t>(b) << (56 - n);
            n += 8;
        }
    }
    // Tops the window up to at least 56 bits unless a marker or the end is near. The fast path
    // loads 8 bytes at once when all 8 are inside the buffer and none is 0xFF.
    void refill() {
        if (!refillFast(bits, n, pos, end))
            refillSlow();
    }
    void consume(int k) {
        bits <<= k;
        n -= k;
    }
    // The logical byte position: unused whole bytes go back to the input (a stuffed pair among
    // them leaves the position inside this interval's data, where the marker search skips it).
    const uint8_t* bytePosition() const { return pos - n / 8; }

    // Searches the code lengths from `from` on (the lookup has ruled out the shorter ones).
    __attribute__((noinline)) int decodeSlow(const THufTable& t, int from = 1) {
        for (int l = from; l <= 16; ++l) {
            if (l > n) {
                refill();
                if (l > n)
                    return SYM_EOF;
            }
            const int32_t code = static_cast<int32_t>(bits >> (64 - l));
            if (code <= t.lastCode[l]) {
                consume(l);
                return t.symbols[l][code - t.firstCode[l]];
            }
        }
        return SYM_BAD;
    }
    int decode(const THufTable& t) {
        if (n < 16)
            refill();
        const int32_t e = t.fast[bits >> (64 - kLookupBits)];
        if ((e & HUF_KIND) == HUF_LONG)
            return decodeSlow(t, n >= kLookupBits ? kLookupBits + 1 : 1);
        const int symbol = (e >> 8) & 0xFF;
        // A HUF_VALUE entry counts the magnitude bits too (AC: the symbol's low nibble; DC: the
        // symbol itself, 15 or less).
        const int l = (e & 63) - ((e & HUF_KIND) == HUF_VALUE ? symbol & 15 : 0);
        if (l <= n) {
            consume(l);
            return symbol;
        }
        return decodeSlow(t);
    }
    // The next s bits (1 to 16) as an unsigned number; false at the end of the data.
    bool getBits(int s, uint32_t& v) {
        if (s > n) {
            refill();
            if (s > n)
                return false;
        }
        v = static_cast<uint32_t>(bits >> (64 - s));
        consume(s);
        return true;
    }
};

// The AC coefficients from index k on, checking every read against the bits left: the path
// for the last bytes before a marker or the end of the input.
TJpegDecodeError decodeAcChecked(TEntropyReader& br, const THufTable& ac, int32_t* coef, int k, uint32_t& mask) {
    while (k < 64) {
        const int rs = br.decode(ac);
        if (rs < 0)
            return rs == SYM_EOF ? JPEG_EOF : JPEG_BADFILE;
        const int r = rs >> 4, sz = rs & 15;
        if (sz == 0) {
            if (r < 15)
                break; // end of block
            k += 16;   // sixteen zeros
            continue;
        }
        k += r; // at most 63 + 15: the padded order table keeps the index inside the block
        uint32_t v;
        if (!br.getBits(sz, v))
            return JPEG_EOF;
        const int nat = TBL_jpeg_natural_order[k];
        coef[nat] = extend(v, sz);
        mask |= 1u << (nat >> 3);
        ++k;
    }
    return JPEG_SUCCESS;
}

// The predictor wraps rather than overflowing on hostile input.
inline void addDc(TComponent& c, int32_t diff, int32_t* coef) {
    c.dcPred = static_cast<int32_t>(static_cast<uint32_t>(c.dcPred) + static_cast<uint32_t>(diff));
    coef[0] = c.dcPred;
}

// A whole block with every read checked (see decodeAcChecked).
__attribute__((noinline)) TJpegDecodeError decodeBlockChecked(TEntropyReader& br, TComponent& c, const THufTable& dc,
                                                              const THufTable& ac, int32_t* coef, uint32_t& rowMask) {
    const int s = br.decode(dc);
    if (s < 0)
        return s == SYM_EOF ? JPEG_EOF : JPEG_BADFILE;
    if (s > 15)
        return JPEG_BADFILE;
    uint32_t v = 0;
    if (s && !br.getBits(s, v))
        return JPEG_EOF;
    addDc(c, s ? extend(v, s) : 0, coef);
    rowMask = 1;
    return decodeAcChecked(br, ac, coef, 1, rowMask);
}

// The entropy-coded data of one interval, read through a 64-bit window that lives in registers
// for the whole interval: kept in memory, every symbol would wait for a store to forward. The
// window goes to the reader's memory only around the rare calls that need it.
struct TBlockDecoder {
    TEntropyReader br;
    uintptr_t lastLoad; // see refillClean; stays right while pos moves forward

    // Decodes one block into coef (cleared by the caller); rowMask gets a bit per coefficient
    // row that holds a non-zero AC value, plus row 0.
    //
    // A code and its magnitude bits take at most 16 + 15 bits, so while the window holds 32
    // bits one symbol needs no further checks: the loop tops the window up before each symbol
    // and hands over to the checked path only when a marker or the end keeps it below 32 bits.
    __attribute__((always_inline)) TJpegDecodeError decode(uint64_t& bits, int& n, const uint8_t*& pos,
                                                           TComponent& c, const THufTable& dc, const THufTable& ac,
                                                           int32_t* coef, uint32_t& rowMask) {
        const uint8_t* const end = br.end;
        const auto toReader = [&] {
            br.bits = bits;
            br.n = n;
            br.pos = pos;
        };
        const auto fromReader = [&] {
            bits = br.bits;
            n = br.n;
            pos = br.pos;
        };
        // True when the window holds 32 bits or more. The slow refill takes the bytes up to and
        // past a stuffed 0xFF (or up to a marker), after which the next clean stretch begins.
        const auto topUp = [&] {
            if (n >= 32)
                return true;
            toReader();
            br.refillSlow();
            fromReader();
            lastLoad = cleanLastLoad(pos, end);
            return n >= 32;
        };
        // A code longer than kLookupBits; with 32 bits in the window it cannot run out.
        const auto longCode = [&](const THufTable& t) {
            toReader();
            const int symbol = br.decodeSlow(t, kLookupBits + 1);
            fromReader();
            return symbol;
        };
        const auto consume = [&](int k) {
            bits <<= k;
            n -= k;
        };
        const auto blockChecked = [&] {
            toReader();
            const TJpegDecodeError e = decodeBlockChecked(br, c, dc, ac, coef, rowMask);
            fromReader();
            return e;
        };
        // DC difference: the lookup and the refill as in the AC loop below.
        {
            if (n < kLookupBits && !topUp())
                return blockChecked();
            const int32_t e = dc.fast[bits >> (64 - kLookupBits)];
            if (!refillClean(bits, n, pos, lastLoad) && !topUp())
                return blockChecked();
            int32_t diff;
            if ((e & HUF_KIND) == HUF_VALUE) {
                consume(e & 63);
                diff = e >> 16;
            } else {
                int s;
                if ((e & HUF_KIND) == HUF_CODE) {
                    consume(e & 63);
                    s = (e >> 8) & 0xFF;
                } else if ((s = longCode(dc)) < 0) {
                    return JPEG_BADFILE;
                }
                if (s > 15)
                    return JPEG_BADFILE;
                diff = 0;
                if (s) {
                    diff = extend(static_cast<uint32_t>(bits >> (64 - s)), s);
                    consume(s);
                }
            }
            addDc(c, diff, coef);
        }
        // AC coefficients; k is the zig-zag index of the last one placed.
        uint32_t mask = 1;
        const int32_t* const fast = ac.fast;
        // The rest of the block with every read checked, from the index after k.
        const auto checked = [&](size_t k) {
            // A copy of the mask: its address must not escape, or it would live in memory.
            uint32_t checkedMask = mask;
            toReader();
            const TJpegDecodeError e = decodeAcChecked(br, ac, coef, static_cast<int>(k) + 1, checkedMask);
            fromReader();
            rowMask = checkedMask;
            return e;
        };
        for (size_t k = 0; k < 63;) { // 64 bits wide: it indexes tables
            // The lookup reads the window as it stands, which holds at least kLookupBits valid
            // bits, so that it need not wait for the refill. The fast refill runs before every
            // symbol, whatever the window holds: one that takes no byte costs less than a branch
            // on the bit count, which the processor cannot predict. It only fills bits below the
            // valid ones, so the entry stays right.
            if (n < kLookupBits && !topUp())
                return checked(k);
            const int32_t e = fast[bits >> (64 - kLookupBits)];
            if (!refillClean(bits, n, pos, lastLoad) && !topUp())
                return checked(k);
            int32_t value;
            if ((e & HUF_KIND) == HUF_VALUE) { // code and magnitude in one lookup
                consume(e & 63);
                k += ((e >> 12) & 15) + 1; // at most 62 + 16: inside the padded order table
                value = e >> 16;
            } else {
                int rs;
                if ((e & HUF_KIND) != HUF_LONG) {
                    consume(e & 63);
                    if ((e & HUF_KIND) == HUF_END)
                        break;
                    rs = (e >> 8) & 0xFF;
                } else if ((rs = longCode(ac)) < 0) {
                    return JPEG_BADFILE;
                }
                const int r = rs >> 4, sz = rs & 15;
                if (sz == 0) {
                    if (r < 15)
                        break;
                    k += 16;
                    continue;
                }
                k += r + 1;
                value = extend(static_cast<uint32_t>(bits >> (64 - sz)), sz);
                consume(sz);
            }
            coef[kZigzag.natural[k]] = value;
            mask |= kZigzag.rowBit[k];
        }
        rowMask = mask;
        return JPEG_SUCCESS;
    }
};

// One restart interval, or the whole scan without restarts.
bool _JPG_ECS(TDecoder& d) {
    uint32_t count = d.restartInterval ? d.restartInterval : d.mcusLeft;
    count = std::min(count, d.mcusLeft);
    if (count == 0)
        return true;
    d.mcusLeft -= count;

    const TIdctTables& tables = d.idctSet->tables();
    const int nf = static_cast<int>(d.rec.ComponentsCount);
    TBlockDecoder blocks{{0, 0, d.pos, d.end}, cleanLastLoad(d.pos, d.end)};
    uint64_t bits = 0;
    int n = 0;
    const uint8_t* pos = d.pos;
    // All blocks of an MCU are decoded before the kernels run: a vector load right after the
    // scalar stores of the same coefficients would stall on store forwarding.
    auto& coef = d.coef;
    uint32_t rowMask[kMaxBlocks];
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
    TBlockPlan plan[kMaxBlocks];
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
            // Only the rows up to the last that received coefficients need clearing for the
            // next MCU (row 0 always holds the DC value).
            int32_t* const rows = coef[block];
            switch (31 - __builtin_clz(rowMask[block])) {
            case 7: std::memset(rows + 56, 0, 32); [[fallthrough]];
            case 6: std::memset(rows + 48, 0, 32); [[fallthrough]];
            case 5: std::memset(rows + 40, 0, 32); [[fallthrough]];
            case 4: std::memset(rows + 32, 0, 32); [[fallthrough]];
            case 3: std::memset(rows + 24, 0, 32); [[fallthrough]];
            case 2: std::memset(rows + 16, 0, 32); [[fallthrough]];
            case 1: std::memset(rows + 8, 0, 32); [[fallthrough]];
            default: std::memset(rows, 0, 32);
            }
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

// ---------------------------------------------------------------------------------------------
// Marker handlers: true to go on, false to stop with the result code set.

bool _JPG_SOI(TDecoder&) { return true; }

bool _JPG_UNSUPP(TDecoder& d) {
    d.result = JPEG_FORMATNOTSUPPORTED;
    return false;
}

bool _JPG_SKIP(TDecoder& d) {
    int32_t len;
    if (!_JPG_TestLength(d, len))
        return false;
    _BS_SkipBytes(d, len);
    return true;
}

bool _JPG_DRI(TDecoder& d) {
    int32_t len;
    if (!_JPG_TestLength(d, len))
        return false;
    d.restartInterval = _BS_GetWord(d);
    return true;
}

bool _JPG_DQT(TDecoder& d) {
    int32_t left;
    if (!_JPG_TestLength(d, left))
        return false;
    do {
        const uint32_t pq = _BS_GetByte(d);
        const bool wide = (pq >> 4) & 1;
        float* table = d.quant[pq & 3];
        for (int k = 0; k < 64; ++k)
            table[TBL_jpeg_natural_order[k]] = static_cast<float>(wide ? _BS_GetWord(d) : _BS_GetByte(d));
        left -= wide ? 129 : 65;
    } while (left > 0);
    return true;
}

bool _JPG_DHT(TDecoder& d) {
    int32_t len;
    if (!_JPG_TestLength(d, len))
        return false;
    if (len < 0)
        return _JPG_UNSUPP(d);
    const uint8_t* segment = d.pos;
    _BS_SkipBytes(d, len);
    if (!_HUF_GenTable(d, segment, len)) {
        d.result = JPEG_BADFILE;
        return false;
    }
    return true;
}

// _RGB_GenPointer, component form: the column `column` of the sample pointer table, for a
// component whose H x V blocks of BW x BH samples start at `planeOffset` (in samples).
void _RGB_GenPointer(TDecoder& d, uint32_t planeOffset, const TComponent& c, int BW, int BH, int column) {
    const int stride = static_cast<int>(d.rec.ComponentsCount) + 1;
    int32_t* row = d.ptrTable + column;
    for (int j = 0; j < c.V; ++j)
        for (int a = 0; a < BH; ++a)
            for (int i = 0; i < c.H; ++i)
                for (int cc = 0; cc < BW / 8; ++cc, row += stride)
                    *row = static_cast<int32_t>(planeOffset + (j * c.H + i) * BW * BH + a * BW + 8 * cc);
}

// _RGB_GenPointer, final form: the output advance after each run.
void _RGB_GenPointerFinal(TDecoder& d) {
    const int stride = static_cast<int>(d.rec.ComponentsCount) + 1;
    const int32_t runsPerRow = d.mcuWidth / 8;
    const int32_t rowBytes = static_cast<int32_t>(4 * d.rec.scanlength);
    int32_t* adv = d.ptrTable + stride - 1;
    for (uint32_t r = 0; r < d.runs; ++r)
        adv[r * stride] = (r + 1) % runsPerRow == 0 ? rowBytes - 32 * (runsPerRow - 1) : 32;
    adv[(d.runs - 1) * stride] = 32 - rowBytes * (d.mcuHeight - 1);
}

bool _JPG_SOF(TDecoder& d) {
    int32_t len;
    if (!_JPG_TestLength(d, len))
        return false;
    releaseImage(d);
    d.frameSeen = false;
    d.rec.bitsPixel = 32;
    const int P = static_cast<int>(_BS_GetByte(d));
    const int Y = static_cast<int>(_BS_GetWord(d));
    const int X = static_cast<int>(_BS_GetWord(d));
    const int nf = static_cast<int>(_BS_GetByte(d));
    if (Y == 0 || X == 0 || (P != 8 && P != 12) || (nf != 1 && nf != 3))
        return _JPG_UNSUPP(d);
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
        _BS_GetByte(d); // the identifier: scans match components by position
        const uint32_t hv = _BS_GetByte(d);
        c.H = static_cast<int>(hv >> 4);
        c.V = static_cast<int>(hv & 15);
        c.quantTable = static_cast<int>(_BS_GetByte(d) & 3);
        if (c.H == 0 || c.V == 0)
            return _JPG_UNSUPP(d);
        d.hmax = std::max(d.hmax, c.H);
        d.vmax = std::max(d.vmax, c.V);
    }
    if (d.hmax > 4 || d.vmax > 4)
        return _JPG_UNSUPP(d);
    if (nf == 1)
        d.comp[0].H = d.comp[0].V = d.hmax = d.vmax = 1;
    for (int i = 0; i < nf; ++i) {
        TComponent& c = d.comp[i];
        const int hf = d.hmax / c.H, vf = d.vmax / c.V;
        if (hf * c.H != d.hmax || vf * c.V != d.vmax || hf > 2 || vf > 2)
            return _JPG_UNSUPP(d);
        static constexpr int kShape[2][2] = {{IDCT_8x8, IDCT_8x16}, {IDCT_16x8, IDCT_16x16}};
        c.shape = kShape[hf - 1][vf - 1];
        c.blocks = c.H * c.V; // at most 16: the MCU's blocks fit kMaxBlocks
        c.blockFloats = static_cast<uint32_t>(64 * hf * vf);
    }

    d.mcuWidth = 8 * d.hmax;
    d.mcuHeight = 8 * d.vmax;
    d.mcusPerRow = static_cast<uint32_t>((X + d.mcuWidth - 1) / d.mcuWidth);
    d.mcusLeftInRow = d.mcusPerRow;
    const uint64_t scanlength = uint64_t{d.mcusPerRow} * d.mcuWidth;
    const uint64_t paddedHeight = uint64_t(Y + d.mcuHeight - 1) / d.mcuHeight * d.mcuHeight;
    const uint64_t pixelBytes = 4 * scanlength * paddedHeight;
    const uint64_t planeFloats = uint64_t(d.mcuWidth) * d.mcuHeight;
    d.runs = static_cast<uint32_t>(planeFloats / 8);
    const uint64_t planeBytes = 4 * planeFloats * nf;
    const uint64_t tableBytes = uint64_t(nf + 1) * 4 * d.runs;
    const uint64_t pixelOffset = (planeBytes + tableBytes + 63) & ~uint64_t{63};
    const uint64_t total = pixelOffset + pixelBytes;
    if (scanlength * paddedHeight > uint64_t{kMaxBufferBytes} || total > uint64_t{kMaxBufferBytes})
        return _JPG_UNSUPP(d);
    d.rec.scanlength = static_cast<uint32_t>(scanlength);
    d.rowSkip = 4 * scanlength * (d.mcuHeight - 1);
    d.mcusLeft = static_cast<uint32_t>(scanlength * paddedHeight / planeFloats);

    d.imageBuffer = AllocMem(total);
    if (!d.imageBuffer) {
        d.result = JPEG_OUTOFMEM;
        return false;
    }
    d.imageBytes = total;
    d.pixelBytes = pixelBytes;
    uint8_t* base = static_cast<uint8_t*>(d.imageBuffer);
    d.planes = reinterpret_cast<float*>(base);
    d.ptrTable = reinterpret_cast<int32_t*>(base + planeBytes);
    d.rec.pRGB = d.outPos = base + pixelOffset;
    // Outputs beyond a few megapixels no longer stay in the cache: there non-temporal stores
    // save reading each line before writing it (measured here: faster from about 4 MP,
    // slower below, where the caller finds the pixels still cached).
    const TColourConv stream = d.rgbSet->colourStream[nf - 1];
    d.conv = stream && pixelBytes >= kStreamFrom && d.mcuWidth >= 16 ? stream : d.rgbSet->colour[nf - 1];

    for (int i = 0; i < nf; ++i) {
        const TComponent& c = d.comp[i];
        const int hf = d.hmax / c.H, vf = d.vmax / c.V;
        _RGB_GenPointer(d, static_cast<uint32_t>(i * planeFloats), c, 8 * hf, 8 * vf, i);
    }
    _RGB_GenPointerFinal(d);
    d.frameSeen = true;
    return true;
}

bool _JPG_SOS(TDecoder& d) {
    int32_t len;
    if (!_JPG_TestLength(d, len))
        return false;
    const uint32_t ns = _BS_GetByte(d);
    if (!d.frameSeen || ns != d.rec.ComponentsCount)
        return _JPG_UNSUPP(d);
    bool tablesDefined = true;
    for (uint32_t i = 0; i < ns; ++i) {
        TComponent& c = d.comp[i];
        _BS_GetByte(d); // the selector: components are taken in frame order
        const uint32_t t = _BS_GetByte(d);
        c.dcTable = static_cast<int>((t >> 4) & 3);
        c.acTable = static_cast<int>(t & 3);
        tablesDefined &= d.huf[2 * c.dcTable].defined && d.huf[2 * c.acTable + 1].defined;
    }
    _BS_GetByte(d); // Ss, Se, Ah/Al: one sequential scan is all this decoder reads
    _BS_GetByte(d);
    _BS_GetByte(d);
    if (!tablesDefined) {
        d.result = JPEG_BADFILE;
        return false;
    }
    const float scale = d.precision == 12 ? 1.0f / 16 : 1.0f;
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 64; ++k)
            d.scanQuant[t][k] = d.quant[t][k] * scale;
    return _JPG_ECS(d);
}

bool _JPG_RST(TDecoder& d) {
    for (TComponent& c : d.comp)
        c.dcPred = 0;
    return _JPG_ECS(d);
}

// Clears the MCUs that the scan never reached (a restart interval cut short skips the rest of
// the scan): they always form the tail of the MCU sequence.
void clearUndecoded(TDecoder& d) {
    if (d.mcusLeft == 0)
        return;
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

bool _JPG_EOI(TDecoder& d) {
    clearUndecoded(d);
    d.result = JPEG_SUCCESS;
    return false;
}

// Marker dispatch: per parser state the accepted codes, then a catch-all (code 0).
struct TDispatch {
    TParserState state;
    uint8_t code;
    TParserState next;
    bool (*handler)(TDecoder&);
};
constexpr TDispatch kDispatch[] = {
    {PS_WAIT_SOI, 0xD8, PS_HEADER, _JPG_SOI},   {PS_WAIT_SOI, 0x00, PS_WAIT_SOI, _JPG_UNSUPP},
    {PS_HEADER, 0xDA, PS_SCAN, _JPG_SOS},       {PS_HEADER, 0xC0, PS_HEADER, _JPG_SOF},
    {PS_HEADER, 0xC1, PS_HEADER, _JPG_SOF},     {PS_HEADER, 0xDB, PS_HEADER, _JPG_DQT},
    {PS_HEADER, 0xC4, PS_HEADER, _JPG_DHT},     {PS_HEADER, 0xDD, PS_HEADER, _JPG_DRI},
    {PS_HEADER, 0xE0, PS_HEADER, _JPG_SKIP},    {PS_HEADER, 0x00, PS_WAIT_SOI, _JPG_UNSUPP},
    {PS_SCAN, 0xD9, PS_WAIT_SOI, _JPG_EOI},     {PS_SCAN, 0xD0, PS_SCAN, _JPG_RST},
    {PS_SCAN, 0x00, PS_WAIT_SOI, _JPG_UNSUPP},
};

bool _JPG_ProcessMarker(TDecoder& d) {
    for (const TDispatch& e : kDispatch)
        if (e.state == d.state && (e.code == d.marker || e.code == 0x00)) {
            d.state = e.next;
            return e.handler(d);
        }
    return _JPG_UNSUPP(d);
}

bool _JPG_InitDecoder(TDecoder& d, int maxLevel) {
    d.level = std::min(processorLevel(), maxLevel);
    if (d.level < 2) {
        d.result = JPEG_CPUNOTSUPPORTED;
        return false;
    }
    _IDCT_Init(d, d.level);
    _RGB_Init(d, d.level);
    return true;
}

} // namespace
} // namespace jpegdec

using namespace jpegdec;

TJpegDecodeError JpegDecodeAtLevel(const uint8_t* Buffer, uint32_t BufferLen, PJpegDecode& pImg, int MaxLevel) {
    pImg = nullptr;
    void* mem = AllocMem(sizeof(TDecoder));
    if (!mem)
        return JPEG_OUTOFMEM;
    TDecoder* d = new (mem) TDecoder(); // zero-filled: the initial state of every field
    d->signature = kSignature;
    if (_JPG_InitDecoder(*d, MaxLevel)) {
        d->pos = Buffer;
        d->end = Buffer ? Buffer + BufferLen : Buffer;
        while (_JPG_GetMarker(*d) && _JPG_ProcessMarker(*d)) {
        }
    }
    _mm_sfence(); // the converters' non-temporal stores are visible to every thread from here
    const TJpegDecodeError result = d->result;
    if (result == JPEG_SUCCESS)
        pImg = &d->rec;
    else
        releaseContext(d);
    return result;
}

TJpegDecodeError JpegDecode(const uint8_t* Buffer, uint32_t BufferLen, PJpegDecode& pImg) {
    return JpegDecodeAtLevel(Buffer, BufferLen, pImg, 5);
}

void JpegToBMI(const TJpegDecode* pImg, TBitmapInfo& BMI) {
    std::memset(&BMI, 0, sizeof BMI);
    if (!pImg)
        return;
    BMI.bmiHeader.biSize = sizeof(TBitmapInfoHeader);
    BMI.bmiHeader.biWidth = static_cast<int32_t>(pImg->scanlength);
    BMI.bmiHeader.biHeight = -pImg->height;
    BMI.bmiHeader.biPlanes = 1;
    BMI.bmiHeader.biBitCount = static_cast<uint16_t>(pImg->bitsPixel);
    BMI.bmiHeader.biCompression = BI_RGB;
}

void JpegFree(TJpegDecode* pImg) {
    if (!pImg)
        return;
    TDecoder* d = contextOf(pImg);
    if (d->signature != kSignature)
        return;
    releaseContext(d);
}

void TJpegDecode::ToBMI(TBitmapInfo& BMI) const { JpegToBMI(this, BMI); }
void TJpegDecode::Free() { JpegFree(this); }

int JpegProcessorLevel() { return processorLevel(); }

const char* JpegKernelSetName(int Level) {
    const TKernelSet* set = kernelSetFor(Level);
    return set ? set->name : "none";
}
