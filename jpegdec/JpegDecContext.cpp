// jpegdec's memory and decoder context, the processor level and kernel choice, and the public
// entry points, which run the marker loop over the whole input.
#include "JpegDecContext.h"

#include <algorithm>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <xmmintrin.h>

namespace jpegdec {
namespace {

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

size_t mapSize(size_t size) {
    return (size + kHugePage - 1) & ~(kHugePage - 1);
}

// Heap blocks are over-allocated by their alignment and aligned by hand, with the malloc'd
// pointer kept just below the aligned one (aligned_alloc leaves fragments that make the heap grow).
void* heapAlloc(size_t size, size_t align = 64) {
    void* raw = std::malloc(size + align);
    if (!raw) return nullptr;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + align) & ~uintptr_t{align - 1};
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof raw), &raw, sizeof raw);
    return reinterpret_cast<void*>(aligned);
}

void heapFree(void* p) {
    void* raw;
    std::memcpy(&raw, static_cast<uint8_t*>(p) - sizeof raw, sizeof raw);
    std::free(raw);
}

} // namespace

void* AllocMem(size_t size) {
#ifndef JPEGDEC_ASAN
    // A picture buffer from the heap, where a program decoding one picture after another finds
    // it already faulted in; aligned to huge pages, so a fresh one costs one fault per 2 MB
    // instead of one per 4 KB, which on these machines is most of the decode time.
    if (size >= kHugePage && size < kMapFrom) {
        void* p = heapAlloc(size, kHugePage);
        if (p) madvise(p, size & ~(kHugePage - 1), MADV_HUGEPAGE);
        return p;
    }
#endif
    if (size < kMapFrom) return heapAlloc(size);
    size = mapSize(size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Faulted in lazily, 2 MB at a time: a small hostile file that declares a huge frame
    // commits only what its data reaches.
    madvise(p, size, MADV_HUGEPAGE);
    return p;
}

void ReleaseMem(void* p, size_t size) {
    if (!p) return;
    if (size < kMapFrom)
        heapFree(p);
    else
        munmap(p, mapSize(size));
}

// ---------------------------------------------------------------------------------------------
// Decoder context.

namespace {

TDecoder* contextOf(TJpegDecode* rec) {
    return reinterpret_cast<TDecoder*>(rec);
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
    if (!__get_cpuid(1, &a, &b, &c, &dx)) return 0;
    int level = (c & 1) ? 4 : (dx & (1u << 26)) ? 3 : (dx & (1u << 25)) ? 2 : 0;
    // AVX2 needs the OS to save the YMM state (OSXSAVE, then XCR0 bits 1 and 2).
    if (level == 4 && (c & (1u << 27)) && (c & (1u << 28))) {
        unsigned xlo = 0, xhi = 0;
        __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
        unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        if ((xlo & 6) == 6 && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & (1u << 5))) level = 5;
    }
    return level;
}

namespace idct {
void Init(TDecoder& d, int level) {
    d.idctSet = kernelSetFor(level);
}
} // namespace idct
namespace rgb {
void Init(TDecoder& d, int level) {
    d.rgbSet = kernelSetFor(level);
}
} // namespace rgb

} // namespace

const TKernelSet* kernelSetFor(int level) {
    if (level >= 5) return &KernelSetAVX2();
    if (level >= 3) return &KernelSetSSE2();
    if (level == 2) return &KernelSetSSE();
    return nullptr;
}

void releaseImage(TDecoder& d) {
    ReleaseMem(d.imageBuffer, d.imageBytes);
    d.imageBuffer = nullptr; // a later failure must not release it again
    d.imageBytes = 0;
    d.rec.pRGB = nullptr;
}

bool jpg::InitDecoder(TDecoder& d, int maxLevel) {
    d.level = std::min(processorLevel(), maxLevel);
    if (d.level < 2) {
        d.result = JPEG_CPUNOTSUPPORTED;
        return false;
    }
    idct::Init(d, d.level);
    rgb::Init(d, d.level);
    return true;
}

} // namespace jpegdec

using namespace jpegdec;

TJpegDecodeError JpegDecodeAtLevel(const uint8_t* Buffer, uint32_t BufferLen, PJpegDecode& pImg, int MaxLevel) {
    pImg = nullptr;
    void* mem = AllocMem(sizeof(TDecoder));
    if (!mem) return JPEG_OUTOFMEM;
    TDecoder* d = new (mem) TDecoder(); // zero-filled: the initial state of every field
    d->signature = kSignature;
    if (jpg::InitDecoder(*d, MaxLevel)) {
        d->pos = Buffer;
        d->end = Buffer ? Buffer + BufferLen : Buffer;
        while (jpg::GetMarker(*d) && jpg::ProcessMarker(*d)) {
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
    if (!pImg) return;
    BMI.bmiHeader.biSize = sizeof(TBitmapInfoHeader);
    BMI.bmiHeader.biWidth = static_cast<int32_t>(pImg->scanlength);
    BMI.bmiHeader.biHeight = -pImg->height;
    BMI.bmiHeader.biPlanes = 1;
    BMI.bmiHeader.biBitCount = static_cast<uint16_t>(pImg->bitsPixel);
    BMI.bmiHeader.biCompression = BI_RGB;
}

void JpegFree(TJpegDecode* pImg) {
    if (!pImg) return;
    TDecoder* d = contextOf(pImg);
    if (d->signature != kSignature) return;
    releaseContext(d);
}

void TJpegDecode::ToBMI(TBitmapInfo& BMI) const {
    JpegToBMI(this, BMI);
}
void TJpegDecode::Free() {
    JpegFree(this);
}

int JpegProcessorLevel() {
    return processorLevel();
}

const char* JpegKernelSetName(int Level) {
    const TKernelSet* set = kernelSetFor(Level);
    return set ? set->name : "none";
}
