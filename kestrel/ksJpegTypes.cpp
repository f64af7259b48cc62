/*
 * Defines the codec's fixed tables and implements the shared types: block maps holding one
 * component's coefficients and samples, the tile search, the reset of coding parameters, the
 * marker base class with its payload stream and byte helpers, the marker list, and ICC profiles
 * split into and joined from APP2 chunks. A marker's payload comes in through StoreData, is parsed
 * by the virtual ReadMarker and goes out through SaveToStream, which writes no framing. Block maps
 * are sized by SetSize then CreateMap and reshaped by Resize or ReduceBlockSize; every path goes
 * through SizeArrays, which refuses grids past 32-bit indexing. Large arrays get fresh memory
 * advised for huge pages before first touch.
 */
#include "ksJpegTypes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/mman.h>

namespace kestrel {

// ---- Fixed tables -----------------------------------------------------------------------

const std::array<int32_t, 64> cStdLuminanceQuantTbl{
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};

const std::array<int32_t, 64> cStdChrominanceQuantTbl{17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

const std::array<uint8_t, 16> cHuffmanBitsDcLum{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const std::array<uint8_t, 12> cHuffmanValDCLum{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::array<uint8_t, 16> cHuffmanBitsDCChrom{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const std::array<uint8_t, 12> cHuffmanValDCChrom{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

const std::array<uint8_t, 16> cHuffmanBitsACLum{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const std::array<uint8_t, 162> cHuffmanValACLum{
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

const std::array<uint8_t, 16> cHuffmanBitsACChrom{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const std::array<uint8_t, 162> cHuffmanValACChrom{
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

namespace {

// Each table is one class/number byte (class in the high nibble), 16 count bytes and its symbols:
// 29 bytes for each DC table and 179 for each AC table, 416 in all, so every byte of Seg is
// written exactly once.
std::array<uint8_t, 416> MakeMjpgDHTSeg() {
    std::array<uint8_t, 416> Seg{};
    size_t Pos = 0;
    auto AddTable = [&](uint8_t TcTh, const auto& Bits, const auto& Vals) {
        Seg[Pos++] = TcTh;
        for (uint8_t B : Bits) Seg[Pos++] = B;
        for (uint8_t V : Vals) Seg[Pos++] = V;
    };
    AddTable(0x00, cHuffmanBitsDcLum, cHuffmanValDCLum);
    AddTable(0x01, cHuffmanBitsDCChrom, cHuffmanValDCChrom);
    AddTable(0x10, cHuffmanBitsACLum, cHuffmanValACLum);
    AddTable(0x11, cHuffmanBitsACChrom, cHuffmanValACChrom);
    return Seg;
}

// Limit for block counts, strides and element totals, so that the int32_t fields and pointer
// offsets computed from them cannot overflow.
constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();

} // namespace

// Built once during static initialisation from the four tables above.
const std::array<uint8_t, 416> cMjpgDHTSeg = MakeMjpgDHTSeg();

// jsFull and any value outside the named reductions give 1, i.e. no scaling.
int32_t ksGetDivisor(TksJpegScale AScale) {
    switch (AScale) {
    case jsDiv2:
        return 2;
    case jsDiv4:
        return 4;
    case jsDiv8:
        return 8;
    default:
        return 1;
    }
}

// ---- Tables and maps --------------------------------------------------------------------

void TksQuantizationTable::Transpose() {
    // FQuant is in zig-zag order, so each natural position (r, c) and its mirror (c, r) are mapped
    // through the forward zig-zag table before swapping; the 28 pairs above the diagonal are each
    // swapped once and the diagonal stays.
    for (int r = 0; r < 7; ++r)
        for (int c = r + 1; c < 8; ++c)
            std::swap(FQuant[cJpegForwardZigZag8x8[r * 8 + c]], FQuant[cJpegForwardZigZag8x8[c * 8 + r]]);
}

void TksJpegBlockMap::SetSize(int32_t AHorzMcuCount, int32_t AVertMcuCount, int32_t ABlockStride,
                              TksFrameComponent* AFrame) {
    FFrame = AFrame;
    FBlockStride = ABlockStride;
    // Multiplied in 64 bits: for example 40000 MCUs times a sampling factor of 4 gives 160000
    // blocks, checked before narrowing back to int32_t.
    const int64_t Horz = int64_t{AHorzMcuCount} * AFrame->FHorzSampling;
    const int64_t Vert = int64_t{AVertMcuCount} * AFrame->FVertSampling;
    // A negative count (negative MCU count or sampling factor) is refused here as well as an
    // oversized one.
    if (Horz < 0 || Vert < 0 || Horz > kMaxIndex || Vert > kMaxIndex) throw Exception("Block map too large");
    FHorzBlockCount = static_cast<int32_t>(Horz);
    FVertBlockCount = static_cast<int32_t>(Vert);
    CreateMap();
}

// Begin rounds the start up and End rounds the end down to 2 MiB: data at 3 MiB with 6 MiB of
// bytes gives Begin 4 MiB and End 8 MiB, so only 4 MiB is advised; a range holding no whole
// aligned huge page is skipped. The madvise result is ignored.
void ksAdviseHugePages(void* AData, size_t ABytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t Begin = (reinterpret_cast<uintptr_t>(AData) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t End = (reinterpret_cast<uintptr_t>(AData) + ABytes) & ~(kHuge - 1);
    if (End > Begin) madvise(reinterpret_cast<void*>(Begin), End - Begin, MADV_HUGEPAGE);
#else
    (void)AData;
    (void)ABytes;
#endif
}

namespace {

// A fresh array of ACount elements starts in memory advised for transparent huge pages:
// on these machines every 4 KiB page touched for the first time costs about 12 µs, so the
// maps of a large picture would otherwise spend most of an encode (or decode) faulting.
template <class T>
void ReserveHuge(std::vector<T>& AArray, size_t ACount) {
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    // Nothing is done when the vector already has room or the array is under 4 MiB (two huge
    // pages).
    if (AArray.capacity() >= ACount || ACount * sizeof(T) < 2 * kHugePage) return;
    // Swapping with an empty vector releases the old storage, so reserve must allocate new memory
    // that has not been touched yet; the old contents are discarded, which the callers allow
    // because they assign or resize right after.
    std::vector<T>().swap(AArray);
    AArray.reserve(ACount);
    ksAdviseHugePages(AArray.data(), ACount * sizeof(T));
}

} // namespace

void TksJpegBlockMap::SizeArrays(bool AClear) {
    // Header values multiply up to sizes that 32-bit block addressing cannot reach: refuse them.
    const int64_t Scan = int64_t{FHorzBlockCount} * FBlockStride;
    // Scan is the number of elements in one row of blocks: 100 blocks across at stride 64 give
    // 6400, and 80 rows give a Total of 512000 elements in each array.
    const int64_t Total = Scan * FVertBlockCount;
    if (FHorzBlockCount < 0 || FVertBlockCount < 0 || FBlockStride <= 0 || Scan > kMaxIndex || Total > kMaxIndex)
        throw Exception("Block map too large");
    // Narrowing is safe here because Scan was just checked against kMaxIndex.
    FScanStride = static_cast<int32_t>(Scan);
    if (AClear) {
        ReserveHuge(FCoef, static_cast<size_t>(Total));
        ReserveHuge(FSample, static_cast<size_t>(Total));
        // assign writes zero into every coefficient, whatever the vector held before.
        FCoef.assign(static_cast<size_t>(Total), 0);
        // Samples are always written (inverse DCT, or from a picture) before they are read:
        // clearing them would only cost time.
        FSample.resize(static_cast<size_t>(Total));
    } else {
        // Without clearing, elements keep their old values at their old indexes, even though the
        // grid dimensions may now give them another block position.
        FCoef.resize(static_cast<size_t>(Total));
        FSample.resize(static_cast<size_t>(Total));
    }
    // The backup copies the old layout, so any resize invalidates it.
    FCoefBackup.clear();
}

void TksJpegBlockMap::CreateMap() {
    SizeArrays(true);
}

void TksJpegBlockMap::Resize(int32_t AHorzBlockCount, int32_t AVertBlockCount) {
    FHorzBlockCount = AHorzBlockCount;
    FVertBlockCount = AVertBlockCount;
    SizeArrays(false);
}

void TksJpegBlockMap::ReduceBlockSize(int32_t ANewSize) {
    // Only full 8x8 blocks are packed, and a second call is refused because the stride is no
    // longer 64; sizes 1 to 8 pass, and the new stride is the square of the size.
    if (FBlockStride != 64 || ANewSize < 1 || ANewSize > 8) return;
    const size_t Blocks = static_cast<size_t>(TotalBlockCount());
    size_t Write = 0;
    for (size_t b = 0; b < Blocks; ++b)
        for (int32_t Row = 0; Row < ANewSize; ++Row) {
            // Row Row of block b starts at b * 64 + Row * 8; with ANewSize 4, block 1 is read from
            // 64 and written from 16, so each block shrinks to 16 contiguous elements.
            const size_t Read = b * 64 + static_cast<size_t>(Row) * 8;
            // Writes never overtake reads, so the packing works in place.
            std::copy_n(FCoef.begin() + Read, ANewSize, FCoef.begin() + Write);
            std::copy_n(FSample.begin() + Read, ANewSize, FSample.begin() + Write);
            Write += static_cast<size_t>(ANewSize);
        }
    // Resize then trims both arrays to TotalBlockCount * ANewSize squared, dropping the tail that
    // packing freed, and clears the backup.
    FBlockStride = ANewSize * ANewSize;
    Resize(FHorzBlockCount, FVertBlockCount);
}

int32_t TksJpegBlockMap::McuBlockCount(int32_t AScanCount) const {
    // A scan with one component is non-interleaved: each MCU is one block, whatever the sampling
    // factors.
    if (AScanCount == 1) return 1;
    return FFrame->FHorzSampling * FFrame->FVertSampling;
}

int16_t* TksJpegBlockMap::GetCoefPointerMCU(int32_t AMcuX, int32_t AMcuY, int32_t AMcuIdx) {
    // Blocks inside an MCU run row-major over H columns; with H = V = 2, AMcuIdx 3 lands on column
    // AMcuX * 2 + 1 and row AMcuY * 2 + 1. The max guards the division against a zero factor.
    const int32_t H = std::max(FFrame->FHorzSampling, 1), V = FFrame->FVertSampling;
    const int32_t Column = AMcuX * H + AMcuIdx % H;
    const int32_t Row = AMcuY * V + AMcuIdx / H;
    return FCoef.data() + Column * FBlockStride + Row * FScanStride;
}

// Binary search that requires the tiles sorted by FMcuIndex; with tiles at 0, 16 and 32, looking
// for 20 ends with Lo = 2.
int TksJpegTileList::IndexByMcuIndex(int32_t AMcuIndex) const {
    int Lo = 0, Hi = Count();
    while (Lo < Hi) {
        const int Mid = (Lo + Hi) / 2;
        switch (CompareInteger(FItems[static_cast<size_t>(Mid)]->FMcuIndex, AMcuIndex)) {
        case -1:
            Lo = Mid + 1;
            break;
        case 0:
            return Mid;
        default:
            Hi = Mid;
            break;
        }
    }
    return Lo;
}

// Huffman, quantisation, frame and scan lists are emptied together, so no stale table index can
// point into a cleared list.
void TksJpegInfo::Clear() {
    FDCHuffmanTables.Clear();
    FACHuffmanTables.Clear();
    FQuantizationTables.Clear();
    FFrames.Clear();
    FScans.Clear();
    FFrameCount = FScanCount = 0;
    FHorzSamplingMax = FVertSamplingMax = 0;
    FRestartInterval = 0;
    FWidth = FHeight = 0;
    FSamplePrecision = 0;
    FSpectralStart = FSpectralEnd = FApproxHigh = FApproxLow = 0;
    FEncodingMethod = emUnspecified;
    FWaitForDNL = false;
    // Per-table arithmetic conditioning goes back to its defaults: DC bounds L = 0 and U = 1, AC
    // limit Kx = 5.
    FArithDCLower.fill(0);
    FArithDCUpper.fill(1);
    FArithACLimit.fill(5);
}

// ---- TksJpegMarker ----------------------------------------------------------------------

TksJpegMarker::TksJpegMarker(TksJpegInfo* ACodingInfo, uint8_t ATag)
    : FMarkerTag(ATag), FStream(std::make_unique<TMemoryStream>()), FCodingInfo(ACodingInfo) {}

// Classes without their own name show the code in hex, e.g. code 0xC8 prints as "C8".
std::string TksJpegMarker::GetMarkerName() const {
    return ksFormat("%02X", FMarkerTag);
}

bool TksJpegMarker::IsSegmentOf(uint8_t AClassMarker, std::string_view ASignature, uint8_t AMarker, TStream& AStream) {
    // Wrong code: returns without touching the stream. A class without a signature accepts every
    // segment with its code, also without reading.
    if (AMarker != AClassMarker) return false;
    if (ASignature.empty()) return true;
    uint8_t LengthBytes[2];
    AStream.ReadBuffer(LengthBytes, 2);
    // The big-endian length word counts itself; it is only compared with the signature size, so a
    // segment too short to hold the signature is refused without reading further. Reading the word
    // and the signature advances AStream, so callers that must keep their place restore the
    // position.
    const size_t Length = size_t{LengthBytes[0]} << 8 | LengthBytes[1];
    if (Length < ASignature.size()) return false;
    std::string Bytes(ASignature.size(), '\0');
    AStream.ReadBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    return Bytes == ASignature;
}

void TksJpegMarker::LoadFromStream(TStream& S, int64_t Size) {
    DebugOut(wsInfo,
             ksFormat("<loading marker %s, length:%lld>", GetMarkerName().c_str(), static_cast<long long>(Size)));
    // The payload is stored and rewound before ReadMarker, so each ReadMarker parses from position
    // 0 of FStream.
    StoreData(S, Size);
    ReadMarker();
}

void TksJpegMarker::StoreData(TStream& S, int64_t Size) {
    // Cleared first, so a zero or negative Size leaves an empty payload.
    FStream->Clear();
    if (Size > 0) {
        // Checked before the payload grows: a length word cannot make us allocate past S.
        if (Size > S.Size() - S.Position()) throw EReadError();
        FStream->SetSize(Size);
        S.ReadBuffer(FStream->Memory(), Size);
    }
    FStream->SetPosition(0);
}

void TksJpegMarker::SaveToStream(TStream& S) {
    // An empty payload writes nothing at all.
    if (FStream->Size() == 0) return;
    DebugOut(wsInfo, ksFormat("saving marker %s, length:%lld", GetMarkerName().c_str(),
                              static_cast<long long>(FStream->Size())));
    S.WriteBuffer(FStream->Memory(), FStream->Size());
}

void TksJpegMarker::DebugSample(TStream& S, int64_t Size) {
    S.SetPosition(0);
    uint8_t Bytes[32];
    // At most 32 bytes are shown and S is rewound before and after. A dash follows every fourth
    // byte, so 6 bytes print as 8 hex digits, a dash, 4 digits and "...".
    const int64_t Count = S.Read(Bytes, std::min<int64_t>(Size, 32));
    std::string Text;
    for (int64_t i = 0; i < Count; ++i) {
        Text += ksFormat("%02X", Bytes[i]);
        if (i % 4 == 3) Text += '-';
    }
    DebugOut(wsInfo, Text + "...");
    S.SetPosition(0);
}

uint8_t TksJpegMarker::GetByte(TStream& S) {
    uint8_t B = 0;
    // A short read yields 0 instead of raising, so parsers reading past a truncated payload see
    // zeros.
    return S.Read(&B, 1) == 1 ? B : 0;
}

uint16_t TksJpegMarker::GetWord(TStream& S) {
    // Big-endian: bytes 0x01 0x02 give 0x0102; with only one byte 0x12 left the result is 0x1200.
    const uint16_t High = GetByte(S);
    return static_cast<uint16_t>(High << 8 | GetByte(S));
}

void TksJpegMarker::PutByte(TStream& S, uint8_t B) {
    S.WriteBuffer(&B, 1);
}

void TksJpegMarker::PutWord(TStream& S, uint16_t W) {
    // Written high byte first, matching GetWord.
    const uint8_t Bytes[2] = {static_cast<uint8_t>(W >> 8), static_cast<uint8_t>(W)};
    S.WriteBuffer(Bytes, 2);
}

// ---- TksJpegMarkerList ------------------------------------------------------------------

int TksJpegMarkerList::Add(std::unique_ptr<TksJpegMarker> AItem) {
    // The marker's debug output is routed to the list's owner before the list takes ownership.
    AItem->SetOwner(FOwner);
    return TksObjectList::Add(std::move(AItem));
}

int TksJpegMarkerList::AddObject(std::unique_ptr<TObject> AItem) {
    auto* Marker = dynamic_cast<TksJpegMarker*>(AItem.get());
    if (Marker == nullptr) throw EListError("not a TksJpegMarker");
    (void)AItem.release();
    return Add(std::unique_ptr<TksJpegMarker>(Marker));
}

TksJpegMarker* TksJpegMarkerList::ByTag(uint8_t AMarkerTag) const {
    // The first marker in file order with that code wins; empty slots are skipped.
    for (const auto& Marker : FItems)
        if (Marker && Marker->MarkerTag() == AMarkerTag) return Marker.get();
    return nullptr;
}

TksJpegMarker* TksJpegMarkerList::ByClass(TksJpegMarkerClass AClass) const {
    for (const auto& Marker : FItems)
        if (Marker && AClass->IsInstance(Marker.get())) return Marker.get();
    return nullptr;
}

bool TksJpegMarkerList::HasMarker(const TksJpegMarkerSet& ASet) const {
    return std::any_of(FItems.begin(), FItems.end(),
                       [&](const auto& Marker) { return Marker && ASet.Contains(Marker->MarkerTag()); });
}

void TksJpegMarkerList::RemoveMarkers(const TksJpegMarkerSet& ASet) {
    // Walking backwards keeps the indexes of markers not yet visited valid after each Delete.
    for (int i = Count() - 1; i >= 0; --i)
        if (FItems[static_cast<size_t>(i)] && ASet.Contains(FItems[static_cast<size_t>(i)]->MarkerTag())) Delete(i);
}

void TksJpegMarkerList::InsertAfter(const TksJpegMarkerSet& ASet, std::unique_ptr<TksJpegMarker> AMarker) {
    // Searching from the end finds the last matching marker, so AMarker lands after a whole run of
    // such segments.
    for (int i = Count() - 1; i >= 0; --i)
        if (FItems[static_cast<size_t>(i)] && ASet.Contains(FItems[static_cast<size_t>(i)]->MarkerTag())) {
            Insert(i + 1, std::move(AMarker));
            return;
        }
    Add(std::move(AMarker));
}

// ---- Application segments ---------------------------------------------------------------

std::string TksAPPnMarker::GetMarkerName() const {
    // Only the low nibble of the code is shown: 0xEE gives "APP14".
    return ksFormat("APP%d", FMarkerTag & 15);
}

void TksAPPnMarker::ReadMarker() {
    DebugOut(wsInfo,
             ksFormat("<%s marker, length:%lld>", GetMarkerName().c_str(), static_cast<long long>(FStream->Size())));
    DebugSample(*FStream, FStream->Size());
}

namespace {
constexpr int64_t kIccHeaderSize = 14; // signature (12), sequence number, chunk count
constexpr int32_t kIccChunkSize = 60000;
} // namespace

bool TksICCProfileMarker::IsValid() {
    // Once the header has been parsed it is not checked again; later payload changes are seen only
    // through the setters.
    if (FIsValid) return true;
    // A chunk needs its whole 14-byte header; a shorter one would give a negative data length.
    if (FStream->Size() < kIccHeaderSize) return false;
    const std::string_view Signature = GetSignature();
    if (std::memcmp(FStream->Memory(), Signature.data(), Signature.size()) != 0) return false;
    // Bytes 12 and 13 follow the 12-byte signature: this chunk's sequence number and the number of
    // chunks in the profile.
    FCurrentMarker = FStream->Memory()[12];
    FMarkerCount = FStream->Memory()[13];
    FIsValid = true;
    return true;
}

uint8_t TksICCProfileMarker::CurrentMarker() {
    IsValid();
    return FCurrentMarker;
}

uint8_t TksICCProfileMarker::MarkerCount() {
    IsValid();
    return FMarkerCount;
}

void TksICCProfileMarker::SetCurrentMarker(uint8_t Value) {
    // Writes straight into the payload header, so the payload must already be at least 14 bytes,
    // as SetDataLength makes it.
    FStream->SetPosition(12);
    PutByte(*FStream, Value);
    FCurrentMarker = Value;
}

void TksICCProfileMarker::SetMarkerCount(uint8_t Value) {
    FStream->SetPosition(13);
    PutByte(*FStream, Value);
    FMarkerCount = Value;
}

// Points just past the 14-byte header; null when the payload is not a valid chunk.
uint8_t* TksICCProfileMarker::Data() {
    return IsValid() ? FStream->Memory() + kIccHeaderSize : nullptr;
}

int32_t TksICCProfileMarker::DataLength() {
    return IsValid() ? static_cast<int32_t>(FStream->Size() - kIccHeaderSize) : 0;
}

void TksICCProfileMarker::SetDataLength(int32_t Value) {
    // A negative length is treated as 0. Writing the signature makes the chunk valid, so Data can
    // be used to fill it in.
    FStream->SetSize(int64_t{std::max(Value, 0)} + kIccHeaderSize);
    const std::string_view Signature = GetSignature();
    std::memcpy(FStream->Memory(), Signature.data(), Signature.size());
}

void TksJpegICCProfile::ReadFromMarkerList(TksJpegMarkerList& AList) {
    std::vector<TksICCProfileMarker*> Chunks;
    int64_t Sum = 0;
    // Only valid APP2 chunks count; every other marker is passed over, and Sum is their total data
    // length.
    for (const auto& Marker : AList) {
        auto* Chunk = dynamic_cast<TksICCProfileMarker*>(Marker.get());
        if (Chunk != nullptr && Chunk->IsValid()) {
            Chunks.push_back(Chunk);
            Sum += Chunk->DataLength();
        }
    }
    // With no chunk data the current profile is left as it is.
    if (Sum <= 0) return;
    // Exchange sort by sequence number, so the list order of the chunks does not matter.
    for (size_t i = 0; i + 1 < Chunks.size(); ++i)
        for (size_t j = i + 1; j < Chunks.size(); ++j)
            if (Chunks[i]->CurrentMarker() > Chunks[j]->CurrentMarker()) std::swap(Chunks[i], Chunks[j]);
    // Chunks must be numbered 1..n without gaps or repeats, each announcing n: a profile put
    // together from an incomplete set is not the profile, so the old one is kept.
    for (size_t i = 0; i < Chunks.size(); ++i)
        if (Chunks[i]->CurrentMarker() != i + 1 || Chunks[i]->MarkerCount() != Chunks.size()) {
            if (AList.Owner() != nullptr)
                AList.Owner()->DoDebugOut(this, wsWarn, "ICC profile chunks incomplete or out of sequence");
            return;
        }
    // Sum was taken from the same chunks, so the buffer fits them all; the min below only bounds
    // each copy.
    FData.resize(static_cast<size_t>(Sum));
    size_t Pos = 0;
    for (TksICCProfileMarker* Chunk : Chunks) {
        const size_t Length = std::min(static_cast<size_t>(Chunk->DataLength()), FData.size() - Pos);
        std::memcpy(FData.data() + Pos, Chunk->Data(), Length);
        Pos += Length;
    }
}

void TksJpegICCProfile::WriteToMarkerList(TksJpegMarkerList& AList) {
    // Rounded-up chunk count: 130000 bytes give 3 chunks of 60000, 60000 and 10000; an empty
    // profile gives 0 and inserts nothing.
    const int64_t Count = (int64_t{DataLength()} + kIccChunkSize - 1) / kIccChunkSize;
    // The sequence number and chunk count are single bytes.
    if (Count > 255) throw Exception("ICC profile too large");
    // Chunks go in at index 2, or at the end of a shorter list; any chunks already in AList are
    // left as they are.
    const int InsertAt = std::min(AList.Count(), 2);
    size_t Pos = 0;
    for (int i = 0; i < Count; ++i) {
        // The chunks carry no coding parameters; they only hold payload.
        auto Chunk = std::make_unique<TksICCProfileMarker>(nullptr, mkAPP2);
        const int32_t Length = static_cast<int32_t>(std::min<size_t>(FData.size() - Pos, kIccChunkSize));
        Chunk->SetDataLength(Length);
        std::memcpy(Chunk->Data(), FData.data() + Pos, static_cast<size_t>(Length));
        Pos += static_cast<size_t>(Length);
        Chunk->SetCurrentMarker(static_cast<uint8_t>(i + 1));
        Chunk->SetMarkerCount(static_cast<uint8_t>(Count));
        // Consecutive indexes keep the chunks in sequence order.
        AList.Insert(InsertAt + i, std::move(Chunk));
    }
}

void TksJpegICCProfile::LoadFromStream(TStream& S) {
    S.SetPosition(0);
    // The whole of S from its start becomes the profile, replacing the previous data; an empty
    // stream leaves it empty.
    FData.resize(static_cast<size_t>(std::max<int64_t>(S.Size(), 0)));
    if (!FData.empty()) S.ReadBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TksJpegICCProfile::SaveToStream(TStream& S) {
    // Written at S's current position; an empty profile writes nothing.
    if (!FData.empty()) S.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TksJpegICCProfile::LoadFromFile(const std::string& AName) {
    TFileStream File(AName, TFileMode::fmOpenReadShared);
    LoadFromStream(File);
}

void TksJpegICCProfile::SaveToFile(const std::string& AName) {
    TFileStream File(AName, TFileMode::fmCreate);
    SaveToStream(File);
}

} // namespace kestrel
