/*
 * Changes a decoded picture without re-quantising, by editing the DCT coefficients held in the
 * owning image's baseline coder. Supported changes are mirroring, rotating and transposing,
 * cropping to whole MCUs, and shifting brightness and contrast. Every public operation follows one
 * order: the before-hook, a check that full-scale coefficients for the whole picture are present,
 * removal of the Huffman tables, changes to the block maps and frame info, and the after-hook.
 * With the tables gone, a later SaveJpeg builds fresh optimised tables for the changed data.
 * FBuffer is scratch space shared by the geometric steps.
 */
#include "ksJpegLossless.h"

#include "ksJpegCoder.h"
#include "ksJpegImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kestrel {

namespace {

// An 8x8 block holds 64 coefficients, stored row-major, so entry 8 * row + column is frequency
// (column, row).
constexpr int32_t cBlockSize = 64;

// Nearest integer, ties to the even one, kept within [-ALimit - 1, ALimit]: beyond that a
// baseline file cannot code the value (and int16 could not hold it).
int16_t NearestClamped(double AValue, int32_t ALimit) {
    // std::nearbyint follows the current rounding mode, which by default rounds ties to even. With
    // a limit of 1023 the result lies in [-1024, 1023].
    const double Rounded = std::nearbyint(AValue);
    return static_cast<int16_t>(std::clamp(Rounded, -static_cast<double>(ALimit) - 1.0, static_cast<double>(ALimit)));
}

// Each map of the coder that holds blocks, with its index.
template <class F>
void ForEachMap(TksJpegBlockCoder& ACoder, int32_t ACount, F AAction) {
    // Only maps up to ACount are visited, so callers can restrict the work to frame components or
    // to intensity components. Null and empty maps are skipped.
    TksBlockMapList& Maps = ACoder.Maps();
    for (int32_t i = 0; i < ACount && i < Maps.Count(); ++i) {
        TksJpegBlockMap* Map = Maps[i];
        if (Map != nullptr && Map->TotalBlockCount() > 0) AAction(*Map, i);
    }
}

} // namespace

// ---- Coefficients of one block ----------------------------------------------------------

void TksLosslessOperation::CoefFlipHorz(int16_t* ACoef) {
    // Odd horizontal frequencies change sign.
    for (int32_t i = 1; i < cBlockSize; i += 2) ACoef[i] = static_cast<int16_t>(-ACoef[i]);
}

void TksLosslessOperation::CoefFlipVert(int16_t* ACoef) {
    // Odd vertical frequencies (rows 1, 3, 5, 7) change sign.
    for (int32_t Row = 1; Row < 8; Row += 2)
        for (int32_t i = Row * 8; i < Row * 8 + 8; ++i) ACoef[i] = static_cast<int16_t>(-ACoef[i]);
}

// Swaps each entry above the diagonal with its mirror, which exchanges horizontal and vertical
// frequencies.
void TksLosslessOperation::CoefTranspose(int16_t* ACoef) {
    for (int32_t i = 0; i < 8; ++i)
        for (int32_t j = i + 1; j < 8; ++j) std::swap(ACoef[8 * i + j], ACoef[8 * j + i]);
}

// ---- Owner and coder --------------------------------------------------------------------

TksJpegImage* TksLosslessOperation::Image() const {
    // Returns null when the owner is not a TksJpegImage. Every caller then does nothing.
    return dynamic_cast<TksJpegImage*>(FOwner);
}

void TksLosslessOperation::DoBeforeLossless() {
    if (FOnBeforeLossless) FOnBeforeLossless(this);
}

void TksLosslessOperation::DoAfterLossless() {
    if (FOnAfterLossless) FOnAfterLossless(this);
}

// Accepts the coder only when it holds coefficients at full scale, in 64-value blocks, covering
// the whole picture with 8-bit samples. Any failure is logged and returns null before anything
// changes.
TksJpegBlockCoder* TksLosslessOperation::GetBlockCoder() {
    TksJpegImage* Owner = Image();
    if (Owner == nullptr) return nullptr;
    // The sequential coder (and the progressive one derived from it) can also write.
    auto* Coder = dynamic_cast<TksJpegBaselineCoder*>(Owner->Coder());
    if (Coder == nullptr || !Coder->HasCoefficients()) {
        Log(wsFail, "No DCT coefficients available (compress first)");
        return nullptr;
    }
    if (Coder->Scale() != jsFull || Coder->BlockStride() != cBlockSize) {
        Log(wsFail, "Operation can only be performed with LoadScale = jsFull");
        return nullptr;
    }
    // Tile decoding leaves maps of one tile (or none): they are not the picture.
    TksJpegInfo& Info = Owner->JpegInfo();
    // Each frame component needs its own map, sized as MCU count times sampling. For example, 2x2
    // luma over 40x30 MCUs needs 80x60 blocks.
    bool Whole = !Coder->TileMode() && Info.FFrameCount >= 1 && Coder->Maps().Count() >= Info.FFrameCount;
    for (int32_t i = 0; Whole && i < Info.FFrameCount; ++i) {
        const TksJpegBlockMap* Map = Coder->Maps()[i];
        const TksFrameComponent* Frame = Info.FFrames.GetItems(i);
        Whole = Map != nullptr && Map->Frame() == Frame && Map->BlockStride() == cBlockSize &&
                Map->HorzBlockCount() == Info.FHorzMcuCount * Frame->FHorzSampling &&
                Map->VertBlockCount() == Info.FVertMcuCount * Frame->FVertSampling;
    }
    if (!Whole) {
        Log(wsFail, "No DCT coefficients available (compress first)");
        return nullptr;
    }
    // The result is written as 8-bit baseline: other precisions would be lost on the way.
    if (Info.FSamplePrecision != 8) {
        Log(wsFail, "Only pictures of 8-bit samples can be transformed");
        return nullptr;
    }
    return Coder;
}

// Samples decoded earlier no longer match the coefficients about to change, so they are marked
// stale.
TksJpegBlockCoder* TksLosslessOperation::PrepareCoder() {
    TksJpegBlockCoder* Coder = GetBlockCoder();
    if (Coder != nullptr) Coder->SetHasSamples(false);
    return Coder;
}

// In RGB, RGBA and CMYK each of the first three components carries intensity. For other spaces
// only component 0 is adjusted.
int32_t TksLosslessOperation::GetIntensityMapCount() {
    TksJpegImage* Owner = Image();
    if (Owner == nullptr) return 1;
    switch (Owner->DetectInternalColorSpace()) {
    case jcRGB:
    case jcRGBA:
    case jcCMYK:
        return 3;
    default:
        return 1;
    }
}

// Both the DHT markers and the tables held in the info are dropped, so the next save cannot reuse
// tables fitted to the old coefficients.
void TksLosslessOperation::RemoveDHTMarkers() {
    TksJpegImage* Owner = Image();
    if (Owner == nullptr) return;
    Owner->RemoveMarkers(TksJpegMarkerSet{mkDHT});
    Owner->JpegInfo().FDCHuffmanTables.Clear();
    Owner->JpegInfo().FACHuffmanTables.Clear();
}

// ---- Geometry ---------------------------------------------------------------------------

void TksLosslessOperation::InfoTranspose() {
    // The picture's info is swapped axis by axis to match transposed maps. Each quantisation table
    // is transposed too, because coefficient (u, v) moves to (v, u).
    TksJpegImage* Owner = Image();
    if (Owner == nullptr) return;
    TksJpegInfo& Info = Owner->JpegInfo();
    std::swap(Info.FWidth, Info.FHeight);
    std::swap(Info.FHorzSamplingMax, Info.FVertSamplingMax);
    std::swap(Info.FMcuWidth, Info.FMcuHeight);
    // One restart interval per MCU row stays one per MCU row.
    if (Info.FRestartInterval == Info.FHorzMcuCount) Info.FRestartInterval = Info.FVertMcuCount;
    std::swap(Info.FHorzMcuCount, Info.FVertMcuCount);
    for (int32_t i = 0; i < Info.FQuantizationTables.Count(); ++i)
        if (TksQuantizationTable* Table = Info.FQuantizationTables[i]) Table->Transpose();
}

// Each block is mirrored internally and written into FBuffer at the opposite column, then the row
// is copied back. Any brightness backup is dropped, because it describes the old layout.
void TksLosslessOperation::MapFlipHorz(TksJpegBlockCoder& ACoder) {
    ACoder.SetHasSamples(false);
    ForEachMap(ACoder, ACoder.Info()->FFrameCount, [this](TksJpegBlockMap& Map, int32_t) {
        Map.ClearCoefBackup();
        const int32_t Columns = Map.HorzBlockCount(), Stride = Map.ScanStride();
        FBuffer.resize(static_cast<size_t>(Stride));
        for (int32_t y = 0; y < Map.VertBlockCount(); ++y) {
            int16_t* Row = Map.GetCoefPointer(0, y);
            for (int32_t x = 0; x < Columns; ++x) {
                int16_t* Block = Row + x * cBlockSize;
                CoefFlipHorz(Block);
                std::memcpy(FBuffer.data() + (Columns - 1 - x) * cBlockSize, Block, cBlockSize * sizeof(int16_t));
            }
            std::memcpy(Row, FBuffer.data(), static_cast<size_t>(Stride) * sizeof(int16_t));
        }
    });
}

// Every block is flipped internally, then block rows y and Rows - 1 - y are swapped. With an odd
// row count, the middle row stays in place.
void TksLosslessOperation::MapFlipVert(TksJpegBlockCoder& ACoder) {
    ACoder.SetHasSamples(false);
    ForEachMap(ACoder, ACoder.Info()->FFrameCount, [this](TksJpegBlockMap& Map, int32_t) {
        Map.ClearCoefBackup();
        const int32_t Rows = Map.VertBlockCount(), Stride = Map.ScanStride();
        const size_t Bytes = static_cast<size_t>(Stride) * sizeof(int16_t);
        int16_t* Coef = Map.FirstCoef();
        for (int64_t b = 0, n = Map.TotalBlockCount(); b < n; ++b) CoefFlipVert(Coef + b * cBlockSize);
        FBuffer.resize(static_cast<size_t>(Stride));
        for (int32_t y = 0; y < Rows / 2; ++y) {
            int16_t* Top = Map.GetCoefPointer(0, y);
            int16_t* Bottom = Map.GetCoefPointer(0, Rows - 1 - y);
            std::memcpy(FBuffer.data(), Top, Bytes);
            std::memcpy(Top, Bottom, Bytes);
            std::memcpy(Bottom, FBuffer.data(), Bytes);
        }
    });
}

// New row y is old column y and new column x is old row x, so the map's column and row counts
// trade places. The component's sampling factors are swapped to match.
void TksLosslessOperation::MapTranspose(TksJpegBlockCoder& ACoder) {
    ACoder.SetHasSamples(false);
    ForEachMap(ACoder, ACoder.Info()->FFrameCount, [this](TksJpegBlockMap& Map, int32_t) {
        Map.ClearCoefBackup();
        const int32_t OldColumns = Map.HorzBlockCount(), OldRows = Map.VertBlockCount();
        const size_t Count = static_cast<size_t>(Map.ScanStride()) * static_cast<size_t>(OldRows);
        // New block (x, y) is old block (y, x), transposed itself. The new layout is built in
        // the buffer in one pass and then becomes the map's array (the old one the buffer).
        ksReserveLarge(FBuffer, Count);
        FBuffer.resize(Count);
        int16_t* Target = FBuffer.data();
        for (int32_t y = 0; y < OldColumns; ++y)
            for (int32_t x = 0; x < OldRows; ++x, Target += cBlockSize) {
                std::memcpy(Target, Map.GetCoefPointer(y, x), cBlockSize * sizeof(int16_t));
                CoefTranspose(Target);
            }
        Map.FCoef.swap(FBuffer);
        Map.Resize(OldRows, OldColumns);
        if (TksFrameComponent* Frame = Map.Frame()) std::swap(Frame->FHorzSampling, Frame->FVertSampling);
    });
}

// Transposing runs before the flips, so a rotation can be built from a transpose followed by a
// mirror.
void TksLosslessOperation::RunGeometric(const char* ALogText, bool ATranspose, bool AFlipHorz, bool AFlipVert) {
    DoBeforeLossless();
    Log(wsInfo, ALogText);
    // Checked before anything changes: without coefficients the image stays as it was.
    TksJpegBlockCoder* Coder = PrepareCoder();
    if (Coder == nullptr) return;
    RemoveDHTMarkers();
    if (ATranspose) {
        InfoTranspose();
        MapTranspose(*Coder);
    }
    if (AFlipHorz) MapFlipHorz(*Coder);
    if (AFlipVert) MapFlipVert(*Coder);
    DoAfterLossless();
}

void TksLosslessOperation::FlipHorizontal() {
    RunGeometric("flip horizontal", false, true, false);
}
void TksLosslessOperation::FlipVertical() {
    RunGeometric("flip vertical", false, false, true);
}
void TksLosslessOperation::Rotate90() {
    // Transposing then mirroring left to right turns the picture 90 degrees clockwise.
    RunGeometric("lossless rotate 90deg", true, true, false);
}
void TksLosslessOperation::Rotate180() {
    // Mirroring on both axes turns the picture half a turn.
    RunGeometric("lossless rotate 180deg", false, true, true);
}
void TksLosslessOperation::Rotate270() {
    // Transposing then mirroring top to bottom turns the picture 270 degrees clockwise.
    RunGeometric("lossless rotate 270deg", true, false, true);
}
void TksLosslessOperation::Transpose() {
    RunGeometric("lossless transpose", true, false, false);
}
// Moves no data, but still needs coefficients and drops the Huffman tables, so the next save
// writes freshly optimised tables.
void TksLosslessOperation::Touch() {
    RunGeometric("lossless touch", false, false, false);
}

// ---- Crop -------------------------------------------------------------------------------

void TksLosslessOperation::MapCropMcuBlocks(TksJpegBlockMap& AMap, int32_t ALeft, int32_t ATop, int32_t AWidth,
                                            int32_t AHeight) {
    // The MCU rectangle is converted to blocks with the component's sampling. A 2x2 component
    // cropped to 6x4 MCUs keeps 12x8 blocks, starting at block column L * 2.
    const TksFrameComponent* Frame = AMap.Frame();
    if (Frame == nullptr) return;
    const int32_t h = Frame->FHorzSampling, v = Frame->FVertSampling;
    const int32_t Columns = AWidth * h, Rows = AHeight * v;
    const size_t RowValues = static_cast<size_t>(Columns) * cBlockSize;
    // Rows move up and left only, so packing them in place never overwrites a row still to come.
    int16_t* Target = AMap.FirstCoef();
    for (int32_t r = 0; r < Rows; ++r, Target += RowValues)
        std::memmove(Target, AMap.GetCoefPointer(ALeft * h, ATop * v + r), RowValues * sizeof(int16_t));
    AMap.Resize(Columns, Rows);
}

// The rectangle is clamped to the picture. Left and top are moved down to the MCU grid, and right
// and bottom are clamped to the picture edges. The reference parameters report these values back.
// Example: with 16-pixel MCUs, left 20 becomes 16, and right 100 spans ceil(84 / 16) = 6 MCUs with
// a width of 84.
void TksLosslessOperation::Crop(int32_t& ALeft, int32_t& ATop, int32_t& ARight, int32_t& ABottom) {
    DoBeforeLossless();
    Log(wsInfo, "\"lossless\" crop");
    TksJpegBlockCoder* Coder = PrepareCoder();
    if (Coder == nullptr) return;
    TksJpegInfo& Info = *Coder->Info();
    Log(wsInfo, ksFormat("orig image WxH = [%d,%d]", Info.FWidth, Info.FHeight));
    Log(wsInfo, ksFormat("crop to LTRB = [%d,%d,%d,%d]", ALeft, ATop, ARight, ABottom));
    ALeft = std::max(ALeft, 0);
    ATop = std::max(ATop, 0);
    ARight = std::min(ARight, Info.FWidth);
    ABottom = std::min(ABottom, Info.FHeight);
    const int32_t L = ALeft / Info.FMcuWidth, T = ATop / Info.FMcuHeight;
    ALeft = L * Info.FMcuWidth;
    ATop = T * Info.FMcuHeight;
    // The span is computed in 64 bits and rounded up, so a partial MCU at the right or bottom edge
    // is kept.
    const auto McuSpan = [](int64_t AFrom, int64_t ATo, int64_t AMcu) {
        return ATo <= AFrom ? 0 : static_cast<int32_t>((ATo - AFrom + AMcu - 1) / AMcu);
    };
    const int32_t W = McuSpan(ALeft, ARight, Info.FMcuWidth), H = McuSpan(ATop, ABottom, Info.FMcuHeight);
    // An empty rectangle changes nothing (the tables are still in place).
    if (W <= 0 || H <= 0) return;
    RemoveDHTMarkers();
    Log(wsInfo, ksFormat("MCU blocks WxH=[%d,%d]", W, H));
    Info.FHorzMcuCount = W;
    Info.FVertMcuCount = H;
    Info.FWidth = ARight - ALeft;
    Info.FHeight = ABottom - ATop;
    Log(wsInfo, ksFormat("updated image WxH = [%d,%d]", Info.FWidth, Info.FHeight));
    ForEachMap(*Coder, Info.FFrameCount, [&](TksJpegBlockMap& Map, int32_t) { MapCropMcuBlocks(Map, L, T, W, H); });
    DoAfterLossless();
}

// ---- Brightness and contrast ------------------------------------------------------------

int32_t TksLosslessOperation::DCQuantiser(const TksJpegBlockMap& AMap) const {
    // Returns 0 when the component has no usable table. AdjustMap then leaves that component
    // unchanged.
    TksJpegImage* Owner = Image();
    if (Owner == nullptr || AMap.Frame() == nullptr) return 0;
    const TksQuantizationTableList& Tables = Owner->JpegInfo().FQuantizationTables;
    const int32_t Index = AMap.Frame()->FQTable;
    if (Index < 0 || Index >= Tables.Count() || Tables[Index] == nullptr) return 0;
    return Tables[Index]->FQuant[0];
}

int32_t TksLosslessOperation::CoefLimit() const {
    TksJpegImage* Owner = Image();
    const int32_t Precision = Owner != nullptr ? Owner->JpegInfo().FSamplePrecision : 8;
    // T.81: DC differences of at most 11 bits (8-bit samples) or 15 bits (12-bit samples).
    return Precision > 8 ? 16383 : 1023;
}

// New values are always computed from the backup made on the first call, so repeated calls replace
// earlier adjustments instead of stacking on them. The DC step works in dequantised units: with q
// = 16, an old DC of 10, contrast 1 and brightness 40, it gives (160 + 40) / 16 = 12.5, which
// rounds to 12.
void TksLosslessOperation::AdjustMap(TksJpegBlockMap& AMap, double ABrightness, double AContrast, bool AScaleAC) {
    const int32_t q = DCQuantiser(AMap);
    if (q == 0) {
        Log(wsWarn, "Quantisation table missing or DC quantiser 0: component left unchanged");
        return;
    }
    if (!AMap.HasCoefBackup()) AMap.MakeCoefBackup();
    const int32_t Limit = CoefLimit();
    const int16_t* Backup = AMap.FirstCoefBackup();
    int16_t* Coef = AMap.FirstCoef();
    for (int64_t b = 0, n = AMap.TotalBlockCount() * int64_t{cBlockSize}; b < n; b += cBlockSize) {
        Coef[b] = NearestClamped((double(q) * Backup[b] * AContrast + ABrightness) / q, Limit);
        if (!AScaleAC) continue;
        // Zero coefficients stay zero: contrast scales only what is there.
        for (int32_t k = 1; k < cBlockSize; ++k)
            if (Backup[b + k] != 0) Coef[b + k] = NearestClamped(Backup[b + k] * AContrast, Limit);
    }
}

void TksLosslessOperation::MapAdjustDCCoef(TksJpegBlockMap& AMap, double ABrightness) {
    AdjustMap(AMap, ABrightness, 1.0, false);
}

void TksLosslessOperation::MapAdjustDCandACCoef(TksJpegBlockMap& AMap, double ABrightness, double AContrast) {
    AdjustMap(AMap, ABrightness, AContrast, true);
}

// When a contrast was applied earlier, it is reapplied together with the new brightness. A
// brightness-only pass would rebuild the coefficients from the backup and lose the contrast.
void TksLosslessOperation::AdjustBrightness(double ABrightness) {
    if (FHasContrastChange) {
        AdjustBrightnessContrast(ABrightness, FContrast);
        return;
    }
    DoBeforeLossless();
    if (!std::isfinite(ABrightness)) {
        Log(wsFail, "Brightness must be a finite number");
        return;
    }
    TksJpegBlockCoder* Coder = PrepareCoder();
    if (Coder == nullptr) return;
    RemoveDHTMarkers();
    ForEachMap(*Coder, GetIntensityMapCount(),
               [&](TksJpegBlockMap& Map, int32_t) { MapAdjustDCCoef(Map, ABrightness * 8); });
    DoAfterLossless();
}

// The contrast is stored, so a later AdjustBrightness call keeps it. Only the intensity components
// are changed.
void TksLosslessOperation::AdjustBrightnessContrast(double ABrightness, double AContrast) {
    DoBeforeLossless();
    if (!std::isfinite(ABrightness) || !std::isfinite(AContrast)) {
        Log(wsFail, "Brightness and contrast must be finite numbers");
        return;
    }
    TksJpegBlockCoder* Coder = PrepareCoder();
    if (Coder == nullptr) return;
    RemoveDHTMarkers();
    FHasContrastChange = true;
    FContrast = AContrast;
    ForEachMap(*Coder, GetIntensityMapCount(),
               [&](TksJpegBlockMap& Map, int32_t) { MapAdjustDCandACCoef(Map, ABrightness * 8, AContrast); });
    DoAfterLossless();
}

} // namespace kestrel
