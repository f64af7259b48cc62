// The vocabulary of the codec: enumerations, marker codes, fixed tables, the records shared
// by coders and markers, quantisation tables, frame and scan components, block maps, tiles,
// the coding parameters of one picture (TksJpegInfo), the marker base class and list, and the
// application-segment base classes (APPn, ICC profile chunks and the joined profile).
#pragma once

#include "ksClasses.h"
#include "ksDebug.h"
#include "ksSortedLists.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>
#include <vector>

namespace kestrel {

// ---- Enumerations -----------------------------------------------------------------------

// The arithmetic-coded methods (SOF9, SOF10) decode only: pictures are written baseline.
enum TksJpegEncodingMethod : uint8_t {
    emUnspecified,
    emBaselineDCT,
    emExtendedDCT,
    emProgressiveDCT,
    emArithmeticDCT,
    emArithmeticProgressiveDCT
};
enum TksJpegScale : uint8_t { jsFull, jsDiv2, jsDiv4, jsDiv8 };
enum TksJpegColorSpace : uint8_t {
    jcAutoDetect,
    jcGray,
    jcGrayA,
    jcRGB,
    jcRGBA,
    jcYCbCr,
    jcYCbCrA,
    jcCMYK,
    jcYCbCrK,
    jcYCCK,
    jcPhotoYCC,
    jcPhotoYCCA,
    jcITUCieLAB
};
// Stored as read: values other than the two named ones survive a DQT round trip.
enum TksQuantizationPrecision : uint8_t { qp8bit = 0, qp16bit = 1 };
enum TksJpegDCTCodingMethod : uint8_t { dmFast, dmAccurate };

inline constexpr std::array<std::string_view, 13> cColorSpaceNames{
    "AutoDetect", "Gray",           "GrayA", "RGB",      "RGBA",      "YCbCr",     "YCbCrA",
    "CMYK",       "CMYK as YCbCrK", "YCCK",  "PhotoYCC", "PhotoYCCA", "ITU CieLAB"};

using TksJpegQuality = uint8_t; // 1..100
inline constexpr TksJpegQuality cDefaultJpgCompressionQuality = 80;

// ---- Marker codes -----------------------------------------------------------------------

inline constexpr uint8_t mkNone = 0x00, mkTEM = 0x01;
inline constexpr uint8_t mkSOF0 = 0xC0, mkSOF1 = 0xC1, mkSOF2 = 0xC2, mkSOF3 = 0xC3, mkDHT = 0xC4, mkSOF5 = 0xC5,
                         mkSOF6 = 0xC6, mkSOF7 = 0xC7, mkJPG = 0xC8, mkSOF9 = 0xC9, mkSOF10 = 0xCA, mkSOF11 = 0xCB,
                         mkDAC = 0xCC, mkSOF13 = 0xCD, mkSOF14 = 0xCE, mkSOF15 = 0xCF;
inline constexpr uint8_t mkRST0 = 0xD0, mkRST1 = 0xD1, mkRST2 = 0xD2, mkRST3 = 0xD3, mkRST4 = 0xD4, mkRST5 = 0xD5,
                         mkRST6 = 0xD6, mkRST7 = 0xD7;
inline constexpr uint8_t mkSOI = 0xD8, mkEOI = 0xD9, mkSOS = 0xDA, mkDQT = 0xDB, mkDNL = 0xDC, mkDRI = 0xDD,
                         mkDHP = 0xDE, mkEXP = 0xDF;
inline constexpr uint8_t mkAPP0 = 0xE0, mkAPP1 = 0xE1, mkAPP2 = 0xE2, mkAPP3 = 0xE3, mkAPP4 = 0xE4, mkAPP5 = 0xE5,
                         mkAPP6 = 0xE6, mkAPP7 = 0xE7, mkAPP8 = 0xE8, mkAPP9 = 0xE9, mkAPP10 = 0xEA, mkAPP11 = 0xEB,
                         mkAPP12 = 0xEC, mkAPP13 = 0xED, mkAPP14 = 0xEE, mkAPP15 = 0xEF;
inline constexpr uint8_t mkJPG0 = 0xF0, mkJPG13 = 0xFD, mkCOM = 0xFE;

// A set of marker codes (256 bits indexed by the code byte).
class TksJpegMarkerSet {
  public:
    constexpr TksJpegMarkerSet() = default;
    constexpr TksJpegMarkerSet(std::initializer_list<uint8_t> ACodes) {
        for (uint8_t Code : ACodes) Include(Code);
    }
    static constexpr TksJpegMarkerSet Range(uint8_t AFirst, uint8_t ALast) {
        TksJpegMarkerSet Result;
        for (int Code = AFirst; Code <= ALast; ++Code) Result.Include(static_cast<uint8_t>(Code));
        return Result;
    }
    constexpr TksJpegMarkerSet& Include(uint8_t ACode) {
        FBits[ACode >> 6] |= uint64_t{1} << (ACode & 63);
        return *this;
    }
    constexpr bool Contains(uint8_t ACode) const { return (FBits[ACode >> 6] >> (ACode & 63)) & 1; }

  private:
    std::array<uint64_t, 4> FBits{};
};

// ---- Block arrays and fixed tables ------------------------------------------------------

using TksCoefBlock = std::array<int16_t, 64>;
using TksSampleBlock = std::array<uint8_t, 64>;
using TksIntArray64 = std::array<int32_t, 64>;
// Zig-zag position to block index, plus 16 zero guards so that a run of up to 15 past
// position 63 lands on a harmless "discard" entry.
using TksZigZagArray = std::array<uint8_t, 80>;
using Tks8bitHuffmanHistogram = std::array<int32_t, 256>;

namespace detail {
inline constexpr std::array<uint8_t, 64> kNaturalOrder{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Zig-zag position to index in a reduced Width x Width block; 0 drops the coefficient.
constexpr TksZigZagArray ReducedZigZag(int Width) {
    TksZigZagArray Result{};
    for (int k = 0; k < 64; ++k) {
        const int Row = kNaturalOrder[k] / 8, Col = kNaturalOrder[k] % 8;
        if (Row < Width && Col < Width) Result[k] = static_cast<uint8_t>(Row * Width + Col);
    }
    return Result;
}
constexpr TksZigZagArray ForwardZigZag() {
    TksZigZagArray Result{};
    for (int k = 0; k < 64; ++k) Result[kNaturalOrder[k]] = static_cast<uint8_t>(k);
    return Result;
}
} // namespace detail

inline constexpr TksZigZagArray cJpegInverseZigZag8x8 = detail::ReducedZigZag(8);
inline constexpr TksZigZagArray cJpegForwardZigZag8x8 = detail::ForwardZigZag();
inline constexpr TksZigZagArray cJpegInverseZigZag4x4 = detail::ReducedZigZag(4);
inline constexpr TksZigZagArray cJpegInverseZigZag2x2 = detail::ReducedZigZag(2);
inline constexpr TksZigZagArray cJpegInverseZigZag1x1 = detail::ReducedZigZag(1);

// EXTEND of T.81 F.2.2.1: a raw n-bit value v is negative when v < cExtendTest[n]; its value
// is then v + cExtendOffset[n].
inline constexpr std::array<int32_t, 16> cExtendTest{0,   1,   2,   4,    8,    16,   32,   64,
                                                     128, 256, 512, 1024, 2048, 4096, 8192, 16384};
inline constexpr std::array<int32_t, 16> cExtendOffset{0,    -1,   -3,    -7,    -15,   -31,   -63,    -127,
                                                       -255, -511, -1023, -2047, -4095, -8191, -16383, -32767};

extern const std::array<int32_t, 64> cStdLuminanceQuantTbl;   // T.81 K.1, natural order
extern const std::array<int32_t, 64> cStdChrominanceQuantTbl; // T.81 K.2, natural order
extern const std::array<uint8_t, 16> cHuffmanBitsDcLum, cHuffmanBitsDCChrom, cHuffmanBitsACLum, cHuffmanBitsACChrom;
extern const std::array<uint8_t, 12> cHuffmanValDCLum, cHuffmanValDCChrom;
extern const std::array<uint8_t, 162> cHuffmanValACLum, cHuffmanValACChrom;
// The payload of a DHT segment with the four typical tables (DC 0 and 1, AC 0 and 1), used
// for motion-JPEG frames that carry no tables.
extern const std::array<uint8_t, 416> cMjpgDHTSeg;

// ---- Records ----------------------------------------------------------------------------

struct TksHuffmanCode {
    int32_t L = 0;    // code length in bits, 0 = no code
    int32_t Code = 0; // code bits, right-aligned
    int32_t V = 0;    // symbol
};

struct TksDHTMarkerInfo {
    std::array<uint8_t, 16> BitLengths{}; // entry i: number of codes of length i + 1
    std::vector<uint8_t> BitValues;       // symbols in code order
    uint8_t Tc = 0;                       // 0 = DC, 1 = AC
    uint8_t Th = 0;                       // table number
};

// One 768-byte unit of the two-level decoding lookup (see ksJpegHuffman).
struct TksHuffmanLookupTable {
    std::array<uint8_t, 256> Len;
    std::array<int16_t, 256> Value;
};

struct TksMCUBlock {
    int16_t* Values = nullptr; // first coefficient of the block in its map
    int16_t* PPred = nullptr;  // DC predictor of the block's scan component
    int32_t DCTable = 0;
    int32_t ACTable = 0;
    int32_t BlockIdx = 0; // 0 .. H*V - 1 inside the MCU
    int32_t MapIdx = 0;   // frame component, and so block map
};

// ---- Helpers ----------------------------------------------------------------------------

// A value in 16-bit two's complement, as coefficients and predictors are kept.
inline int16_t Wrap16(int32_t Value) {
    return static_cast<int16_t>(static_cast<uint16_t>(Value));
}
inline bool IsRestartMarker(uint8_t ACode) {
    return ACode >= mkRST0 && ACode <= mkRST7;
}

inline int32_t IntMin(int32_t A, int32_t B) {
    return A < B ? A : B;
}

// Asks the kernel to back the 2 MB-aligned part of [AData, AData + ABytes) with huge pages:
// on these machines fresh memory costs far more per 4 KiB page than per huge page. A hint
// only; nothing happens for small ranges or where the system does not support it.
void ksAdviseHugePages(void* AData, size_t ABytes);
// Gives AVector room for ACount elements, advised as above before anything touches the new
// memory; the contents stay.
template <class T>
void ksReserveLarge(std::vector<T>& AVector, size_t ACount) {
    if (ACount <= AVector.capacity()) return;
    AVector.reserve(ACount);
    ksAdviseHugePages(AVector.data(), AVector.capacity() * sizeof(T));
}
// CompareInteger (-1, 0, 1) comes with ksSortedLists.
int32_t ksGetDivisor(TksJpegScale AScale);

// ---- Tables and components --------------------------------------------------------------

class TksQuantizationTable : public TksDebugPersistent {
  public:
    std::array<uint16_t, 64> FQuant{}; // zig-zag order, as in the DQT segment
    TksQuantizationPrecision FPrecision = qp8bit;

    // Mirrors the table about its main diagonal (natural order).
    void Transpose();
};
using TksQuantizationTableList = TksGrowList<TksQuantizationTable>;

// A Huffman table as a DHT segment gives it: one record per code, by increasing length.
class TksHuffmanTable : public TPersistent {
  public:
    int Count() const { return static_cast<int>(FItems.size()); }
    void SetCount(int Value) { FItems.resize(static_cast<size_t>(Value < 0 ? 0 : Value)); }
    TksHuffmanCode* Items(int Index) { return &FItems[static_cast<size_t>(Index)]; }
    const TksHuffmanCode* Items(int Index) const { return &FItems[static_cast<size_t>(Index)]; }

    std::vector<TksHuffmanCode> FItems;
};
using TksHuffmanTableList = TksGrowList<TksHuffmanTable>;

class TksFrameComponent : public TPersistent {
  public:
    int32_t FHorzSampling = 0;
    int32_t FVertSampling = 0;
    int32_t FComponentID = 0;
    int32_t FQTable = 0;
};
using TksFrameComponentList = TksGrowList<TksFrameComponent>;

class TksScanComponent : public TPersistent {
  public:
    int32_t FComponent = 0; // frame component index, -1 when the scan names an unknown ID
    int32_t FDCTable = 0;
    int32_t FACTable = 0;
    int16_t FPredictor = 0;
};
using TksScanComponentList = TksGrowList<TksScanComponent>;

// ---- Block maps -------------------------------------------------------------------------

// Coefficients (natural order, not dequantised) and samples of one component as a grid of
// blocks. Block (bx, by) starts at bx * FBlockStride + by * FScanStride in both arrays.
class TksJpegBlockMap : public TksDebugPersistent {
  public:
    void SetSize(int32_t AHorzMcuCount, int32_t AVertMcuCount, int32_t ABlockStride, TksFrameComponent* AFrame);
    // Sizes both arrays for the block counts and clears every coefficient (samples keep
    // whatever they held: they are written before use). Raises Exception
    // when the grid would not be addressable with 32-bit indexes.
    virtual void CreateMap();
    void Resize(int32_t AHorzBlockCount, int32_t AVertBlockCount);
    // Packs every 8x8 block into its top-left ANewSize x ANewSize part (ANewSize 1, 2, 4).
    void ReduceBlockSize(int32_t ANewSize);
    int32_t McuBlockCount(int32_t AScanCount) const;
    int32_t TotalBlockCount() const { return FHorzBlockCount * FVertBlockCount; }

    int16_t* GetCoefPointerMCU(int32_t AMcuX, int32_t AMcuY, int32_t AMcuIdx);
    int16_t* GetCoefPointer(int32_t BlockX, int32_t BlockY) {
        return FCoef.data() + BlockX * FBlockStride + BlockY * FScanStride;
    }
    uint8_t* GetSamplePointer(int32_t BlockX, int32_t BlockY) {
        return FSample.data() + BlockX * FBlockStride + BlockY * FScanStride;
    }
    int16_t* FirstCoef() { return FCoef.data(); }
    int16_t* FirstCoefBackup() { return FCoefBackup.data(); }
    bool HasCoefBackup() const { return !FCoefBackup.empty(); }
    void MakeCoefBackup() {
        if (!FCoef.empty()) FCoefBackup = FCoef;
    }
    void ClearCoefBackup() { FCoefBackup.clear(); }

    int32_t HorzBlockCount() const { return FHorzBlockCount; }
    int32_t VertBlockCount() const { return FVertBlockCount; }
    int32_t BlockStride() const { return FBlockStride; }
    int32_t ScanStride() const { return FScanStride; }
    TksFrameComponent* Frame() const { return FFrame; }

    std::vector<int16_t> FCoef;
    std::vector<int16_t> FCoefBackup;
    std::vector<uint8_t> FSample;
    TksFrameComponent* FFrame = nullptr;
    int32_t FHorzBlockCount = 0;
    int32_t FVertBlockCount = 0;
    int32_t FBlockStride = 64;
    int32_t FScanStride = 0;

  private:
    void SizeArrays(bool AClear);
};
using TksBlockMapList = TksGrowList<TksJpegBlockMap>;

// ---- Saved decoder states ---------------------------------------------------------------

class TksJpegTile : public TObject {
  public:
    int32_t FMcuIndex = 0;
    int64_t FStreamPos = 0;
    uint64_t FBits = 0;
    int32_t FBitsLeft = 0;
    std::vector<int16_t> FPredictors;
    // Whatever else a coder needs to resume there (the arithmetic decoder's registers and
    // statistics); empty for Huffman data.
    std::vector<uint8_t> FCoderState;
};

class TksJpegTileList : public TksObjectList<TksJpegTile> {
  public:
    TksJpegTile* GetItems(int Index) const { return Items(Index); }
    // Index of the tile with that MCU number, or where one would be inserted.
    int IndexByMcuIndex(int32_t AMcuIndex) const;
};

// ---- Coding parameters ------------------------------------------------------------------

class TksJpegInfo : public TPersistent {
  public:
    // Empties the lists and resets the frame and scan parameters; the MCU and tile fields,
    // which the coder recomputes before use, keep their values.
    void Clear();

    TksHuffmanTableList FDCHuffmanTables;
    TksHuffmanTableList FACHuffmanTables;
    TksQuantizationTableList FQuantizationTables;
    TksFrameComponentList FFrames;
    TksScanComponentList FScans;
    int32_t FFrameCount = 0;
    int32_t FScanCount = 0;
    int32_t FHorzSamplingMax = 0;
    int32_t FVertSamplingMax = 0;
    int32_t FRestartInterval = 0;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    TksJpegEncodingMethod FEncodingMethod = emUnspecified;
    int32_t FSamplePrecision = 0;
    int32_t FSpectralStart = 0;
    int32_t FSpectralEnd = 0;
    int32_t FApproxHigh = 0;
    int32_t FApproxLow = 0;
    int32_t FMcuWidth = 0;
    int32_t FMcuHeight = 0;
    int32_t FHorzMcuCount = 0;
    int32_t FVertMcuCount = 0;
    bool FWaitForDNL = false;
    int32_t FTileWidth = 0;
    int32_t FTileHeight = 0;
    // Arithmetic-coding conditioning per table number (DAC), reset to the defaults: the DC
    // bounds L and U, and the AC limit Kx.
    std::array<uint8_t, 4> FArithDCLower{0, 0, 0, 0};
    std::array<uint8_t, 4> FArithDCUpper{1, 1, 1, 1};
    std::array<uint8_t, 4> FArithACLimit{5, 5, 5, 5};
};

// ---- Markers ----------------------------------------------------------------------------

class TksJpegMarker;
class TksJpegMarkerList;

// A class reference to TksJpegMarker or a descendant: the class-level operations and a
// constructor that can be called without knowing the class.
struct TksJpegMarkerClassInfo {
    std::string_view Name;
    std::unique_ptr<TksJpegMarker> (*Create)(TksJpegInfo* ACodingInfo, uint8_t ATag);
    std::string_view (*GetSignature)();
    uint8_t (*GetMarker)();
    bool (*IsSegment)(uint8_t AMarker, TStream& AStream);
    bool (*IsInstance)(const TksJpegMarker* AMarker);
};
using TksJpegMarkerClass = const TksJpegMarkerClassInfo*;

// One marker segment of a file: its code and its payload (the bytes after the length word).
// Reading parses the payload into the coding parameters; writing rebuilds it from them.
class TksJpegMarker : public TksDebugPersistent {
  public:
    TksJpegMarker(TksJpegInfo* ACodingInfo, uint8_t ATag);

    virtual std::string GetMarkerName() const;
    static std::string_view GetSignature() { return {}; }
    static uint8_t GetMarker() { return 0; }
    // AStream stands in front of the length word. True when AMarker is the class's code and the
    // payload starts with the class's signature (or the class has none). Raises EReadError
    // when the stream ends inside the length word or the signature.
    static bool IsSegmentOf(uint8_t AClassMarker, std::string_view ASignature, uint8_t AMarker, TStream& AStream);
    static bool IsSegment(uint8_t AMarker, TStream& AStream) {
        return IsSegmentOf(GetMarker(), GetSignature(), AMarker, AStream);
    }
    virtual void ReadMarker() {}
    virtual void WriteMarker() {}

    // Stores Size bytes of S as the payload and parses them.
    void LoadFromStream(TStream& S, int64_t Size);
    // Makes the payload exactly Size bytes of S from its position (raises EReadError when S
    // holds fewer) and rewinds the payload.
    void StoreData(TStream& S, int64_t Size);
    // Writes the payload (not the framing) when it is not empty.
    void SaveToStream(TStream& S);
    void DebugSample(TStream& S, int64_t Size);

    // Byte helpers for payloads. Past the end of S, GetByte/GetWord give 0 and read nothing.
    static uint8_t GetByte(TStream& S);
    static uint16_t GetWord(TStream& S);
    static void PutByte(TStream& S, uint8_t B);
    static void PutWord(TStream& S, uint16_t W);

    uint8_t MarkerTag() const { return FMarkerTag; }
    std::string MarkerName() const { return GetMarkerName(); }
    TMemoryStream& Stream() { return *FStream; }
    TksJpegInfo* CodingInfo() const { return FCodingInfo; }

  protected:
    uint8_t FMarkerTag;
    std::unique_ptr<TMemoryStream> FStream;
    TksJpegInfo* FCodingInfo;
};

namespace detail {
template <class T>
std::unique_ptr<TksJpegMarker> CreateMarker(TksJpegInfo* ACodingInfo, uint8_t ATag) {
    return std::make_unique<T>(ACodingInfo, ATag);
}
template <class T>
bool IsMarkerInstance(const TksJpegMarker* AMarker) {
    return dynamic_cast<const T*>(AMarker) != nullptr;
}
template <class T>
bool IsSegmentOfClass(uint8_t AMarker, TStream& AStream) {
    return TksJpegMarker::IsSegmentOf(T::GetMarker(), T::GetSignature(), AMarker, AStream);
}
} // namespace detail

// The class reference of marker class T.
template <class T>
TksJpegMarkerClass ksMarkerClass() {
    static const TksJpegMarkerClassInfo Info{
        typeid(T).name(), &detail::CreateMarker<T>,     &T::GetSignature,
        &T::GetMarker,    &detail::IsSegmentOfClass<T>, &detail::IsMarkerInstance<T>};
    return &Info;
}

// The markers of one picture in file order; owns them.
class TksJpegMarkerList : public TksObjectList<TksJpegMarker> {
  public:
    explicit TksJpegMarkerList(TksDebugComponent* AOwner = nullptr) : FOwner(AOwner) {}

    // Appends AItem and makes the list's owner its debug owner.
    int Add(std::unique_ptr<TksJpegMarker> AItem);
    // As Add for any object: raises EListError "not a TksJpegMarker" for other classes.
    int AddObject(std::unique_ptr<TObject> AItem);
    TksJpegMarker* ByTag(uint8_t AMarkerTag) const;
    TksJpegMarker* ByClass(TksJpegMarkerClass AClass) const;
    template <class T>
    T* ByClass() const {
        return static_cast<T*>(ByClass(ksMarkerClass<T>()));
    }
    bool HasMarker(const TksJpegMarkerSet& ASet) const;
    void RemoveMarkers(const TksJpegMarkerSet& ASet);
    // Inserts AMarker behind the last marker whose code is in ASet, or appends it.
    void InsertAfter(const TksJpegMarkerSet& ASet, std::unique_ptr<TksJpegMarker> AMarker);

    TksDebugComponent* Owner() const { return FOwner; }
    void SetOwner(TksDebugComponent* AOwner) { FOwner = AOwner; }

  private:
    TksDebugComponent* FOwner;
};

// ---- Application segments: the general class and ICC profiles -----------------------------

class TksAPPnMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override;
    void ReadMarker() override;
};

// One APP2 chunk of an ICC profile: "ICC_PROFILE\0", sequence number, chunk count, data.
class TksICCProfileMarker : public TksAPPnMarker {
  public:
    using TksAPPnMarker::TksAPPnMarker;
    std::string GetMarkerName() const override { return "ICCProfile"; }
    static uint8_t GetMarker() { return mkAPP2; }
    static std::string_view GetSignature() { return {"ICC_PROFILE\0", 12}; }

    bool IsValid();
    uint8_t CurrentMarker();
    uint8_t MarkerCount();
    void SetCurrentMarker(uint8_t Value);
    void SetMarkerCount(uint8_t Value);
    uint8_t* Data();
    int32_t DataLength();
    void SetDataLength(int32_t Value);

  private:
    bool FIsValid = false;
    uint8_t FCurrentMarker = 0;
    uint8_t FMarkerCount = 0;
};

// A whole ICC profile, split into APP2 chunks of at most 60000 bytes and joined again.
class TksJpegICCProfile : public TPersistent {
  public:
    void ReadFromMarkerList(TksJpegMarkerList& AList);
    void WriteToMarkerList(TksJpegMarkerList& AList);
    void LoadFromStream(TStream& S);
    void SaveToStream(TStream& S);
    void LoadFromFile(const std::string& AName);
    void SaveToFile(const std::string& AName);

    uint8_t* Data() { return FData.empty() ? nullptr : FData.data(); }
    int32_t DataLength() const { return static_cast<int32_t>(FData.size()); }

    std::vector<uint8_t> FData;
};

} // namespace kestrel
