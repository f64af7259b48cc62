// The coder tree: block geometry and sample transfer, the sequential MCU loop, the
// progressive coder.
#include "ksJpegCoder.h"

#include "ksColorTransforms.h"
#include "ksJpegDCT.h"
#include "ksKernels.h"
#include "ksJpegMarkers.h"
#include "ksStreams.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrel {

namespace {

int32_t CeilDiv(int64_t A, int64_t B) {
    return static_cast<int32_t>((A + B - 1) / B);
}

// Width of the blocks that hold AStride coefficients (0 for unknown strides).
int32_t WidthForStride(int32_t AStride) {
    switch (AStride) {
    case 64:
        return 8;
    case 16:
        return 4;
    case 4:
        return 2;
    case 1:
        return 1;
    default:
        return 0;
    }
}

// Where each zig-zag position lands in a block of AStride coefficients.
const TksZigZagArray& ZigZagForStride(int32_t AStride) {
    switch (AStride) {
    case 1:
        return cJpegInverseZigZag1x1;
    case 4:
        return cJpegInverseZigZag2x2;
    case 16:
        return cJpegInverseZigZag4x4;
    default:
        return cJpegInverseZigZag8x8;
    }
}

// A Huffman table with at least one code at that number.
bool TableDefined(TksHuffmanTableList& AList, int32_t AIndex) {
    return AIndex >= 0 && AIndex < AList.Count() && AList[AIndex] != nullptr && AList[AIndex]->Count() > 0;
}

// Ends a decode call the same way on every path, errors included.
class TksDecodeCallGuard {
  public:
    TksDecodeCallGuard(std::unique_ptr<TksBitReader>& AReader, bool& AHasCoefficients, bool& AHasSamples)
        : FReader(AReader), FHasCoefficients(AHasCoefficients), FHasSamples(AHasSamples) {}
    ~TksDecodeCallGuard() {
        FReader.reset();
        FHasCoefficients = true;
        FHasSamples = false;
    }
    TksDecodeCallGuard(const TksDecodeCallGuard&) = delete;
    TksDecodeCallGuard& operator=(const TksDecodeCallGuard&) = delete;

  private:
    std::unique_ptr<TksBitReader>& FReader;
    bool& FHasCoefficients;
    bool& FHasSamples;
};

} // namespace

// ---- TksJpegCoder -----------------------------------------------------------------------

TksJpegCoder::TksJpegCoder(TksDebugComponent* AOwner, TksJpegInfo* AInfo) : TksDebugPersistent(AOwner), FInfo(AInfo) {}

void TksJpegCoder::Clear() {
    FHasCoefficients = false;
    FHasSamples = false;
    FScale = jsFull;
}

void TksJpegCoder::Initialize(TksJpegScale AScale) {
    FScale = AScale;
}

// ---- TksJpegBlockCoder: geometry --------------------------------------------------------

void TksJpegBlockCoder::Clear() {
    TksJpegCoder::Clear();
    for (const auto& Map : FMaps)
        if (Map) Map->ClearCoefBackup();
}

int32_t TksJpegBlockCoder::BlockstrideForScale(TksJpegScale AScale) const {
    switch (AScale) {
    case jsDiv2:
        return 16;
    case jsDiv4:
        return 4;
    case jsDiv8:
        return 1;
    default:
        return 64;
    }
}

int32_t TksJpegBlockCoder::ComponentBlockWidth(const TksFrameComponent& AFrame, int32_t AScaleWidth) const {
    const int32_t H = std::max(AFrame.FHorzSampling, 1), V = std::max(AFrame.FVertSampling, 1);
    const int32_t Across = FInfo->FHorzSamplingMax * AScaleWidth, Down = FInfo->FVertSamplingMax * AScaleWidth;
    int32_t Width = AScaleWidth;
    while (Width < 8 && Across % (H * Width * 2) == 0 && Down % (V * Width * 2) == 0) Width *= 2;
    return Width;
}

int32_t TksJpegBlockCoder::ComponentSampleWidth(const TksFrameComponent& AFrame) const {
    return ComponentBlockWidth(AFrame, 8 / ksGetDivisor(FScale));
}

int32_t TksJpegBlockCoder::MapBlockStride(const TksFrameComponent& AFrame) const {
    const int32_t ScaleWidth = WidthForStride(FBlockStride);
    if (ScaleWidth == 0 || ScaleWidth == 8) return FBlockStride;
    const int32_t Width = ComponentBlockWidth(AFrame, ScaleWidth);
    return Width > ScaleWidth ? 64 : Width * Width;
}

void TksJpegBlockCoder::GetBlockstrideParams(int32_t ABlockstride, int32_t& ABlockWidth, int32_t& AMcuWidth,
                                             int32_t& AMcuHeight) const {
    ABlockWidth = WidthForStride(ABlockstride);
    AMcuWidth = FInfo->FMcuWidth * ABlockWidth / 8;
    AMcuHeight = FInfo->FMcuHeight * ABlockWidth / 8;
}

void TksJpegBlockCoder::CorrectBlockStride() {
    if (FBlockStride != 64 || FScale == jsFull) return;
    const int32_t ScaleWidth = 8 / ksGetDivisor(FScale);
    for (const auto& Map : FMaps) {
        if (!Map || Map->Frame() == nullptr) continue;
        // Wider components keep their coefficients whole for the averaging transform.
        if (ComponentBlockWidth(*Map->Frame(), ScaleWidth) == ScaleWidth) Map->ReduceBlockSize(ScaleWidth);
    }
    FBlockStride = ScaleWidth * ScaleWidth;
}

TksJpegBlockCoder::TksSpread TksJpegBlockCoder::SpreadOf(const TksJpegBlockMap& AMap, int32_t AScaleWidth) const {
    const TksFrameComponent& Frame = *AMap.Frame();
    TksSpread Spread;
    Spread.BlockWidth = WidthForStride(AMap.BlockStride());
    Spread.XRepeat = FInfo->FHorzSamplingMax * AScaleWidth / (Frame.FHorzSampling * Spread.BlockWidth);
    Spread.YRepeat = FInfo->FVertSamplingMax * AScaleWidth / (Frame.FVertSampling * Spread.BlockWidth);
    return Spread;
}

void TksJpegBlockCoder::SetupMaps(bool SpecialSize, int32_t AHorzMcuCount, int32_t AVertMcuCount) {
    TksJpegInfo& Info = *FInfo;
    int32_t HMax = 0, VMax = 0;
    for (int32_t i = 0; i < Info.FFrameCount; ++i) {
        const TksFrameComponent& Frame = *Info.FFrames.GetItems(i);
        HMax = std::max(HMax, Frame.FHorzSampling);
        VMax = std::max(VMax, Frame.FVertSampling);
    }
    // The frame header refuses these already; the geometry divides by them.
    if (HMax < 1 || VMax < 1) throw Exception("Invalid frame header");
    Info.FHorzSamplingMax = HMax;
    Info.FVertSamplingMax = VMax;
    Info.FMcuWidth = 8 * HMax;
    Info.FMcuHeight = 8 * VMax;
    Info.FHorzMcuCount = CeilDiv(Info.FWidth, Info.FMcuWidth);
    Info.FVertMcuCount = CeilDiv(Info.FHeight, Info.FMcuHeight);
    const int32_t Columns = SpecialSize ? AHorzMcuCount : Info.FHorzMcuCount;
    const int32_t Rows = SpecialSize ? AVertMcuCount : Info.FVertMcuCount;
    // Limits memory for every component together: a sample and a coefficient per pixel of
    // each, and no more than four components' worth.
    const int64_t Pixels = int64_t{Info.FHorzMcuCount} * Info.FMcuWidth * Info.FVertMcuCount * Info.FMcuHeight;
    if (Pixels > cMaxFramePixels || Info.FFrameCount > 4 || Columns < 0 || Rows < 0 ||
        int64_t{Columns} * Rows > int64_t{Info.FHorzMcuCount} * std::max(Info.FVertMcuCount, 1))
        throw Exception("Frame too large");
    FMaps.SetCount(Info.FFrameCount);
    for (int32_t i = 0; i < Info.FFrameCount; ++i) {
        TksJpegBlockMap& Map = *FMaps.GetItems(i);
        Map.SetOwner(FOwner);
        Map.SetSize(Columns, Rows, MapBlockStride(*Info.FFrames.GetItems(i)), Info.FFrames.GetItems(i));
    }
}

// ---- TksJpegBlockCoder: DCT -------------------------------------------------------------

namespace {

// Runs AStep once per component that has a block map, with the map set on ADct and the
// component's quantisation table.
template <typename TDct, typename TStep>
void ForEachComponentMap(TksJpegInfo& AInfo, TksBlockMapList& AMaps, TDct& ADct, TStep AStep) {
    for (int32_t i = 0; i < AInfo.FFrameCount && i < AMaps.Count(); ++i) {
        TksJpegBlockMap* Map = AMaps[i];
        if (Map == nullptr) continue;
        ADct.SetMap(Map);
        AStep(*AInfo.FQuantizationTables.GetItems(AInfo.FFrames.GetItems(i)->FQTable));
    }
}

} // namespace

namespace {

// Each of the AWidth x AWidth samples of a block becomes the mean of the 8 / AWidth squared
// samples of the 8x8 block it covers, which is what libjpeg-turbo's reduced transforms
// compute; the map then keeps only those.
void AverageBlocksDown(TksJpegBlockMap& AMap, int32_t AWidth) {
    const int32_t Factor = 8 / AWidth, Area = Factor * Factor;
    const int64_t Blocks = int64_t{AMap.HorzBlockCount()} * AMap.VertBlockCount();
    uint8_t* Block = AMap.GetSamplePointer(0, 0);
    for (int64_t b = 0; b < Blocks; ++b, Block += 64) {
        uint8_t Mean[64];
        for (int32_t y = 0; y < AWidth; ++y)
            for (int32_t x = 0; x < AWidth; ++x) {
                int32_t Sum = 0;
                for (int32_t dy = 0; dy < Factor; ++dy)
                    for (int32_t dx = 0; dx < Factor; ++dx) Sum += Block[(y * Factor + dy) * 8 + x * Factor + dx];
                Mean[y * 8 + x] = static_cast<uint8_t>((Sum + Area / 2) / Area);
            }
        for (int32_t y = 0; y < AWidth; ++y) std::memcpy(Block + y * 8, Mean + y * 8, static_cast<size_t>(AWidth));
    }
    AMap.ReduceBlockSize(AWidth);
}

} // namespace

void TksJpegBlockCoder::InverseDCT() {
    TksJpegIDCT Idct(FOwner);
    Idct.SetMethod(FMethod);
    ForEachComponentMap(*FInfo, FMaps, Idct, [&Idct](const TksQuantizationTable& ATable) {
        Idct.BuildQuantTableFrom(ATable);
        Idct.PerformIDCT();
    });
    // Components decoded whole for samples wider than the scale's.
    for (int32_t i = 0; i < FInfo->FFrameCount && i < FMaps.Count(); ++i) {
        TksJpegBlockMap* Map = FMaps[i];
        if (Map == nullptr || Map->Frame() == nullptr || Map->BlockStride() != 64) continue;
        const int32_t Width = ComponentSampleWidth(*Map->Frame());
        if (Width < 8) AverageBlocksDown(*Map, Width);
    }
}

void TksJpegBlockCoder::ForwardDCT() {
    TksJpegFDCT Fdct(FOwner);
    Fdct.SetMethod(FMethod);
    ForEachComponentMap(*FInfo, FMaps, Fdct, [&Fdct](const TksQuantizationTable& ATable) { Fdct.PerformFDCT(ATable); });
}

// ---- TksJpegBlockCoder: sample transfer -------------------------------------------------

namespace {

// One block row of a component into the buffer: every sample fills XRepeat cells across and
// YRepeat rows down. CellStride is a template parameter for the usual 1 to 4 components,
// so that the stores compile to fixed offsets.
template <int CellStrideT>
void SpreadBlockRows(TksJpegBlockMap& AMap, int32_t ABlockRow, uint8_t* ARowBase, int32_t ABlockWidth, int32_t XRepeat,
                     int32_t YRepeat, int32_t ACellStride, int32_t AScanStride) {
    const int32_t CellStride = CellStrideT > 0 ? CellStrideT : ACellStride;
    const size_t BlockCells = static_cast<size_t>(ABlockWidth) * XRepeat;
    for (int32_t bx = 0; bx < AMap.HorzBlockCount(); ++bx) {
        const uint8_t* Sample = AMap.GetSamplePointer(bx, ABlockRow);
        uint8_t* BlockBase = ARowBase + bx * BlockCells * CellStride;
        for (int32_t y = 0; y < ABlockWidth; ++y, Sample += ABlockWidth) {
            for (int32_t r = 0; r < YRepeat; ++r) {
                uint8_t* Line = BlockBase + (static_cast<size_t>(y) * YRepeat + r) * AScanStride;
                if (XRepeat == 1) {
                    for (int32_t x = 0; x < ABlockWidth; ++x) Line[x * CellStride] = Sample[x];
                } else if (XRepeat == 2) {
                    for (int32_t x = 0; x < ABlockWidth; ++x) {
                        Line[2 * x * CellStride] = Sample[x];
                        Line[(2 * x + 1) * CellStride] = Sample[x];
                    }
                } else {
                    for (int32_t x = 0; x < ABlockWidth; ++x)
                        for (int32_t k = 0; k < XRepeat; ++k) Line[(x * XRepeat + k) * CellStride] = Sample[x];
                }
            }
        }
    }
}

} // namespace

void TksJpegBlockCoder::McuRowToBuffer(int32_t McuY, int32_t ABlockWidth) {
    const TksJpegInfo& Info = *FInfo;
    for (int32_t c = 0; c < Info.FFrameCount; ++c) {
        TksJpegBlockMap& Map = *FMaps[c];
        const TksFrameComponent& Frame = *Map.Frame();
        const auto [Width, XRepeat, YRepeat] = SpreadOf(Map, ABlockWidth);
        for (int32_t j = 0; j < Frame.FVertSampling; ++j) {
            const int32_t BlockRow = McuY * Frame.FVertSampling + j;
            if (BlockRow >= Map.VertBlockCount()) break;
            uint8_t* RowBase = FBuffer.data() + static_cast<size_t>(j) * Width * YRepeat * FBufferScanStride + c;
            switch (FBufferCellStride) {
            case 1:
                SpreadBlockRows<1>(Map, BlockRow, RowBase, Width, XRepeat, YRepeat, 1, FBufferScanStride);
                break;
            case 3:
                SpreadBlockRows<3>(Map, BlockRow, RowBase, Width, XRepeat, YRepeat, 3, FBufferScanStride);
                break;
            case 4:
                SpreadBlockRows<4>(Map, BlockRow, RowBase, Width, XRepeat, YRepeat, 4, FBufferScanStride);
                break;
            default:
                SpreadBlockRows<0>(Map, BlockRow, RowBase, Width, XRepeat, YRepeat, FBufferCellStride,
                                   FBufferScanStride);
                break;
            }
        }
    }
}

namespace {

// The samples of one block row of a component from the buffer, each the average of the
// XRepeat x YRepeat cells it covers. The average rounds with a bias that alternates between
// neighbouring samples (as libjpeg-turbo's down-sampling does), so that it neither drifts
// nor favours a direction. The usual cases (no sub-sampling, 2 x 2) have their own loops.
template <int CellStrideT>
void AverageBlockRow(TksJpegBlockMap& AMap, int32_t ABlockRow, const uint8_t* ARowBase, int32_t ABlockWidth,
                     int32_t XRepeat, int32_t YRepeat, int32_t ACellStride, int32_t AScanStride) {
    const size_t CellStride = CellStrideT > 0 ? CellStrideT : static_cast<size_t>(ACellStride);
    const size_t ScanStride = static_cast<size_t>(AScanStride);
    const int32_t XYArea = XRepeat * YRepeat;
    for (int32_t bx = 0; bx < AMap.HorzBlockCount(); ++bx) {
        uint8_t* Sample = AMap.GetSamplePointer(bx, ABlockRow);
        const uint8_t* BlockBase = ARowBase + static_cast<size_t>(bx) * ABlockWidth * XRepeat * CellStride;
        for (int32_t y = 0; y < ABlockWidth; ++y, Sample += ABlockWidth) {
            const uint8_t* Row = BlockBase + static_cast<size_t>(y) * YRepeat * ScanStride;
            if (XRepeat == 1 && YRepeat == 1) {
                for (int32_t x = 0; x < ABlockWidth; ++x) Sample[x] = Row[x * CellStride];
            } else if (XRepeat == 2 && YRepeat == 2) {
                const uint8_t* Next = Row + ScanStride;
                for (int32_t x = 0; x < ABlockWidth; ++x) {
                    const size_t a = 2 * x * CellStride, b = a + CellStride;
                    Sample[x] = static_cast<uint8_t>((Row[a] + Row[b] + Next[a] + Next[b] + 1 + (x & 1)) >> 2);
                }
            } else {
                for (int32_t x = 0; x < ABlockWidth; ++x) {
                    int32_t Sum = 0;
                    for (int32_t ry = 0; ry < YRepeat; ++ry) {
                        const uint8_t* Cell = Row + ry * ScanStride + static_cast<size_t>(x) * XRepeat * CellStride;
                        for (int32_t rx = 0; rx < XRepeat; ++rx) Sum += Cell[rx * CellStride];
                    }
                    const int32_t Bias = XYArea / 2 - 1 + (x & 1);
                    Sample[x] = static_cast<uint8_t>((Sum + std::max(Bias, 0)) / XYArea);
                }
            }
        }
    }
}

} // namespace

void TksJpegBlockCoder::McuRowFromBuffer(int32_t McuY, int32_t ABlockWidth) {
    const TksJpegInfo& Info = *FInfo;
    for (int32_t c = 0; c < Info.FFrameCount; ++c) {
        TksJpegBlockMap& Map = *FMaps[c];
        const TksFrameComponent& Frame = *Map.Frame();
        const auto [Width, XRepeat, YRepeat] = SpreadOf(Map, ABlockWidth);
        for (int32_t j = 0; j < Frame.FVertSampling; ++j) {
            const int32_t BlockRow = McuY * Frame.FVertSampling + j;
            if (BlockRow >= Map.VertBlockCount()) break;
            const uint8_t* RowBase = FBuffer.data() + static_cast<size_t>(j) * Width * YRepeat * FBufferScanStride + c;
            switch (FBufferCellStride) {
            case 1:
                AverageBlockRow<1>(Map, BlockRow, RowBase, Width, XRepeat, YRepeat, 1, FBufferScanStride);
                break;
            case 3:
                AverageBlockRow<3>(Map, BlockRow, RowBase, Width, XRepeat, YRepeat, 3, FBufferScanStride);
                break;
            case 4:
                AverageBlockRow<4>(Map, BlockRow, RowBase, Width, XRepeat, YRepeat, 4, FBufferScanStride);
                break;
            default:
                AverageBlockRow<0>(Map, BlockRow, RowBase, Width, XRepeat, YRepeat, FBufferCellStride,
                                   FBufferScanStride);
                break;
            }
        }
    }
}

namespace {

// Converts Count cells of one row: in one call when both sides use the transform's own cell
// sizes, else cell by cell.
void TransformRow(TksColorTransform& ATransform, const uint8_t* Source, int32_t SourceStride, uint8_t* Dest,
                  int32_t DestStride, int32_t Count) {
    if (SourceStride == ATransform.SrcCellStride() && DestStride == ATransform.DstCellStride()) {
        ATransform.Transform(Source, Dest, Count);
        return;
    }
    for (int32_t x = 0; x < Count; ++x, Source += SourceStride, Dest += DestStride)
        ATransform.Transform(Source, Dest, 1);
}

} // namespace

bool TksJpegBlockCoder::MapsMatchFrame() {
    const TksJpegInfo& Info = *FInfo;
    bool Match = Info.FFrameCount >= 1 && Info.FFrameCount <= FMaps.Count() && FMaps[0] != nullptr;
    int32_t HMax = 0, VMax = 0;
    for (int32_t c = 0; Match && c < Info.FFrameCount; ++c) {
        const TksJpegBlockMap* Map = FMaps[c];
        const TksFrameComponent* Frame = Map != nullptr ? Map->Frame() : nullptr;
        Match = Frame != nullptr && Frame->FHorzSampling >= 1 && Frame->FVertSampling >= 1 &&
                WidthForStride(Map->BlockStride()) == ComponentSampleWidth(*Frame);
        if (!Match) break;
        HMax = std::max(HMax, Frame->FHorzSampling);
        VMax = std::max(VMax, Frame->FVertSampling);
        const TksJpegBlockMap& First = *FMaps[0];
        const int32_t Columns = First.HorzBlockCount() / First.Frame()->FHorzSampling;
        const int32_t Rows = First.VertBlockCount() / First.Frame()->FVertSampling;
        Match = Map->HorzBlockCount() == Columns * Frame->FHorzSampling &&
                Map->VertBlockCount() == Rows * Frame->FVertSampling;
    }
    Match = Match && HMax == Info.FHorzSamplingMax && VMax == Info.FVertSamplingMax && Info.FMcuWidth == 8 * HMax &&
            Info.FMcuHeight == 8 * VMax;
    if (!Match) DebugOut(wsFail, "Block maps do not match the frame header");
    return Match;
}

void TksJpegBlockCoder::SamplesToImage(TksMapIterator& AImage, TksColorTransform& ATransform) {
    int32_t BlockWidth, McuWidth, McuHeight;
    GetBlockstrideParams(FBlockStride, BlockWidth, McuWidth, McuHeight);
    if (BlockWidth == 0 || !MapsMatchFrame()) return;
    // The maps say how many MCUs there are (the frame's, or a tile's).
    const TksJpegBlockMap& First = *FMaps[0];
    const int32_t McuColumns = First.HorzBlockCount() / First.Frame()->FHorzSampling;
    const int32_t McuRows = std::min(First.VertBlockCount() / First.Frame()->FVertSampling, FInfo->FVertMcuCount);
    const int32_t BufferWidth = McuColumns * McuWidth;
    FBufferCellStride = FInfo->FFrameCount;
    FBufferScanStride = BufferWidth * FBufferCellStride;

    AImage.SetMethod(imColByCol);
    uint8_t* Line = AImage.Height() > 0 && AImage.Width() > 0 ? AImage.First() : nullptr;
    if (Line == nullptr) {
        DebugOut(wsFail, "image is not assigned!");
        return;
    }
    if (AImage.CellStride() < ATransform.DstCellStride()) {
        DebugOut(wsFail,
                 ksFormat("image cellstride insufficient (image cellstride = %d, transform dest cellstride = %d)",
                          AImage.CellStride(), ATransform.DstCellStride()));
        return;
    }
    // The transform reads cells of its own size from the buffer: they must be the buffer's.
    if (ATransform.SrcCellStride() != FBufferCellStride) {
        DebugOut(wsFail, ksFormat("transform source cellstride %d does not match the %d stored components",
                                  ATransform.SrcCellStride(), FBufferCellStride));
        return;
    }
    const int32_t Count = std::min(AImage.Width(), BufferWidth);
    const uint8_t* const NoPlanes[4] = {};
    if (ATransform.TransformPlanes(NoPlanes, nullptr, 0)) {
        PlanesToImage(AImage, ATransform, BlockWidth, McuHeight, McuRows, BufferWidth, Count);
        return;
    }
    FBuffer.assign(static_cast<size_t>(FBufferScanStride) * McuHeight, 0);
    for (int32_t y = 0; y < McuRows && Line != nullptr; ++y) {
        McuRowToBuffer(y, BlockWidth);
        for (int32_t Row = 0; Row < McuHeight && Line != nullptr; ++Row) {
            TransformRow(ATransform, FBuffer.data() + static_cast<size_t>(Row) * FBufferScanStride, FBufferCellStride,
                         Line, AImage.CellStride(), Count);
            Line = AImage.Next();
        }
    }
}

namespace {

// One sample row of each of ABlocks blocks of a fixed width, side by side.
template <int Width>
void CopyBlockRows(const uint8_t* ASource, int32_t ABlockStride, int32_t ABlocks, uint8_t* ADest) {
    for (int32_t b = 0; b < ABlocks; ++b, ASource += ABlockStride, ADest += Width) std::memcpy(ADest, ASource, Width);
}

// One sample row of ABlocks blocks (ABlockWidth samples each, ABlockStride apart) into a
// row of the output width, every sample XRepeat times.
void SpreadSampleRow(const uint8_t* ASource, int32_t ABlockStride, int32_t ABlocks, int32_t ABlockWidth,
                     int32_t XRepeat, uint8_t* ADest) {
    if (ABlockWidth == 8 && XRepeat <= 2 && ksKernelSet().SpreadBlockRow8 != nullptr) {
        ksKernelSet().SpreadBlockRow8(ASource, ABlockStride, ABlocks, XRepeat, ADest);
        return;
    }
    // The reduced blocks of components at the scale's own size.
    if (XRepeat == 1 && ABlockWidth <= 4) {
        if (ABlockWidth == 4)
            CopyBlockRows<4>(ASource, ABlockStride, ABlocks, ADest);
        else if (ABlockWidth == 2)
            CopyBlockRows<2>(ASource, ABlockStride, ABlocks, ADest);
        else
            CopyBlockRows<1>(ASource, ABlockStride, ABlocks, ADest);
        return;
    }
    for (int32_t b = 0; b < ABlocks; ++b, ASource += ABlockStride)
        for (int32_t x = 0; x < ABlockWidth; ++x)
            for (int32_t k = 0; k < XRepeat; ++k) *ADest++ = ASource[x];
}

} // namespace

void TksJpegBlockCoder::PlanesToImage(TksMapIterator& AImage, TksColorTransform& ATransform, int32_t ABlockWidth,
                                      int32_t AMcuHeight, int32_t AMcuRows, int32_t ABufferWidth, int32_t ACount) {
    const TksJpegInfo& Info = *FInfo;
    const int32_t Components = Info.FFrameCount;
    // Parts of a row that no component's samples reach (sampling factors that do not
    // divide the largest) stay zero, as in the interleaved buffer.
    FBuffer.assign(static_cast<size_t>(ABufferWidth) * Components, 0);
    const uint8_t* Planes[4] = {};
    TksSpread Spreads[4];
    for (int32_t c = 0; c < Components; ++c) {
        Planes[c] = FBuffer.data() + static_cast<size_t>(c) * ABufferWidth;
        Spreads[c] = SpreadOf(*FMaps[c], ABlockWidth);
    }
    uint8_t* Line = AImage.First();
    for (int32_t y = 0; y < AMcuRows && Line != nullptr; ++y) {
        for (int32_t Row = 0; Row < AMcuHeight && Line != nullptr; ++Row) {
            for (int32_t c = 0; c < Components; ++c) {
                TksJpegBlockMap& Map = *FMaps[c];
                const TksFrameComponent& Frame = *Map.Frame();
                const auto [Width, XRepeat, YRepeat] = Spreads[c];
                const int32_t SampleRow = Row / YRepeat;
                const int32_t BlockRow = y * Frame.FVertSampling + SampleRow / Width;
                uint8_t* Plane = FBuffer.data() + static_cast<size_t>(c) * ABufferWidth;
                if (SampleRow >= Frame.FVertSampling * Width || BlockRow >= Map.VertBlockCount()) {
                    std::fill_n(Plane, ABufferWidth, uint8_t{0});
                    continue;
                }
                const int32_t Blocks = std::min(Map.HorzBlockCount(), ABufferWidth / (Width * XRepeat));
                SpreadSampleRow(Map.GetSamplePointer(0, BlockRow) + (SampleRow % Width) * Width, Map.BlockStride(),
                                Blocks, Width, XRepeat, Plane);
            }
            ATransform.TransformPlanes(Planes, Line, ACount);
            Line = AImage.Next();
        }
    }
}

void TksJpegBlockCoder::SamplesFromImage(TksMapIterator& AImage, TksColorTransform& ATransform) {
    int32_t BlockWidth, McuWidth, McuHeight;
    GetBlockstrideParams(FBlockStride, BlockWidth, McuWidth, McuHeight);
    if (BlockWidth == 0 || !MapsMatchFrame()) return;
    const int32_t BufferWidth = FInfo->FHorzMcuCount * McuWidth;
    FBufferCellStride = FInfo->FFrameCount;
    FBufferScanStride = BufferWidth * FBufferCellStride;

    AImage.SetMethod(imColByCol);
    const uint8_t* Line = AImage.Height() > 0 && AImage.Width() > 0 ? AImage.First() : nullptr;
    if (Line == nullptr) {
        DebugOut(wsFail, "image is not assigned!");
        return;
    }
    if (AImage.CellStride() < FBufferCellStride) {
        DebugOut(wsFail, ksFormat("image cellstride insufficient (image cellstride = %d, buffer cellstride = %d)",
                                  AImage.CellStride(), FBufferCellStride));
        return;
    }
    // The transform writes cells of its own size into the buffer: they must be the buffer's.
    if (ATransform.DstCellStride() != FBufferCellStride || ATransform.SrcCellStride() > AImage.CellStride()) {
        DebugOut(wsFail, ksFormat("transform dest cellstride %d does not match the %d stored components",
                                  ATransform.DstCellStride(), FBufferCellStride));
        return;
    }
    FBuffer.resize(static_cast<size_t>(FBufferScanStride) * McuHeight);
    const int32_t Count = std::min(AImage.Width(), BufferWidth);
    const int32_t McuRows =
        std::min(FInfo->FVertMcuCount, FMaps[0]->VertBlockCount() / FMaps[0]->Frame()->FVertSampling);
    const size_t RowBytes = static_cast<size_t>(FBufferScanStride);
    const size_t CellBytes = static_cast<size_t>(FBufferCellStride);
    for (int32_t y = 0; y < McuRows && Line != nullptr; ++y) {
        int32_t Row = 0;
        for (; Row < McuHeight && Line != nullptr; ++Row) {
            uint8_t* BufferRow = FBuffer.data() + Row * RowBytes;
            TransformRow(ATransform, Line, AImage.CellStride(), BufferRow, FBufferCellStride, Count);
            // Cells right of the picture repeat its last column, so that the edge blocks
            // cost no bits for a made-up edge and the box-averaged chroma of the last
            // column sees only the picture's colours.
            const uint8_t* Last = BufferRow + (Count - 1) * CellBytes;
            for (uint8_t* Cell = BufferRow + Count * CellBytes; Cell < BufferRow + RowBytes; Cell += CellBytes)
                std::memcpy(Cell, Last, CellBytes);
            Line = AImage.Next();
        }
        // Rows below the picture repeat its last row.
        for (; Row > 0 && Row < McuHeight; ++Row)
            std::memcpy(FBuffer.data() + Row * RowBytes, FBuffer.data() + (Row - 1) * RowBytes, RowBytes);
        McuRowFromBuffer(y, BlockWidth);
    }
}

// ---- TksJpegBaselineCoder: set-up -------------------------------------------------------

TksJpegBaselineCoder::TksJpegBaselineCoder(TksDebugComponent* AOwner, TksJpegInfo* AInfo)
    : TksJpegBlockCoder(AOwner, AInfo) {}

TksJpegBaselineCoder::~TksJpegBaselineCoder() {
    FDCCoders.Clear();
    FACCoders.Clear();
    FTiles.Clear();
}

void TksJpegBaselineCoder::Clear() {
    TksJpegBlockCoder::Clear();
    FDCCoders.Clear();
    FACCoders.Clear();
    FTiles.Clear();
}

void TksJpegBaselineCoder::Initialize(TksJpegScale AScale) {
    FScale = AScale;
    FBlockStride = BlockstrideForScale(FScale);
    SetupMaps(FTileMode, 0, 0);
}

bool TksJpegBaselineCoder::ScanComponentsValid() {
    const TksJpegInfo& Info = *FInfo;
    if (Info.FScanCount < 1 || Info.FScanCount > 4) {
        DebugOut(wsFail, ksFormat("Invalid scan: %d components", Info.FScanCount));
        return false;
    }
    int32_t Blocks = 0;
    for (int32_t i = 0; i < Info.FScanCount; ++i) {
        TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        if (Scan.FComponent < 0 || Scan.FComponent >= Info.FFrameCount || Scan.FComponent >= FMaps.Count()) {
            DebugOut(wsFail, "Invalid scan: unknown component");
            return false;
        }
        const TksFrameComponent& Frame = *FInfo->FFrames.GetItems(Scan.FComponent);
        Blocks += Frame.FHorzSampling * Frame.FVertSampling;
    }
    if (Info.FScanCount > 1 && Blocks > 10) {
        DebugOut(wsFail, ksFormat("Invalid scan: %d blocks per MCU", Blocks));
        return false;
    }
    return true;
}

bool TksJpegBaselineCoder::ScanIsValid() {
    if (!ScanComponentsValid()) return false;
    // A sequential scan decodes DC and AC data of every block: both tables must exist.
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) {
        const TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        if (!TableDefined(FInfo->FDCHuffmanTables, Scan.FDCTable) ||
            !TableDefined(FInfo->FACHuffmanTables, Scan.FACTable)) {
            DebugOut(wsFail, "Invalid scan: undefined Huffman table");
            return false;
        }
    }
    return true;
}

void TksJpegBaselineCoder::DoMcuBlockCount() {
    const TksJpegInfo& Info = *FInfo;
    if (Info.FScanCount == 1) {
        // One block per "MCU": the component's blocks that carry picture data.
        const int32_t Component = FInfo->FScans.GetItems(0)->FComponent;
        const TksFrameComponent& Frame = *FInfo->FFrames.GetItems(Component);
        FMcuBlockCount = 1;
        FHorzMcuCount = CeilDiv(int64_t{Info.FWidth} * Frame.FHorzSampling, 8 * Info.FHorzSamplingMax);
        FVertMcuCount = CeilDiv(int64_t{Info.FHeight} * Frame.FVertSampling, 8 * Info.FVertSamplingMax);
        // Sampling ratios that are not whole numbers could ask for more blocks than the
        // frame's MCUs hold.
        if (!FTileMode && Component < FMaps.Count()) {
            FHorzMcuCount = std::min(FHorzMcuCount, FMaps[Component]->HorzBlockCount());
            if (!Info.FWaitForDNL) FVertMcuCount = std::min(FVertMcuCount, FMaps[Component]->VertBlockCount());
        }
    } else {
        FHorzMcuCount = Info.FHorzMcuCount;
        FVertMcuCount = Info.FVertMcuCount;
        FMcuBlockCount = 0;
        for (int32_t i = 0; i < Info.FScanCount; ++i) {
            const TksFrameComponent& Frame = *FInfo->FFrames.GetItems(FInfo->FScans.GetItems(i)->FComponent);
            FMcuBlockCount += Frame.FHorzSampling * Frame.FVertSampling;
        }
    }
    FMcu.resize(static_cast<size_t>(FMcuBlockCount));
}

void TksJpegBaselineCoder::InitializeDecoderTables() {
    FDCCoders.Clear();
    FACCoders.Clear();
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) {
        const TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        if (FDCCoders.GetItems(Scan.FDCTable) == nullptr) {
            auto Decoder = std::make_unique<TksDCBaselineHuffmanDecoder>(FOwner);
            Decoder->GenerateLookupTables(*FInfo->FDCHuffmanTables.GetItems(Scan.FDCTable));
            FDCCoders.SetItems(Scan.FDCTable, std::move(Decoder));
        }
        if (FACCoders.GetItems(Scan.FACTable) == nullptr) {
            auto Decoder = std::make_unique<TksACBaselineHuffmanDecoder>(FOwner);
            Decoder->GenerateLookupTables(*FInfo->FACHuffmanTables.GetItems(Scan.FACTable));
            FACCoders.SetItems(Scan.FACTable, std::move(Decoder));
        }
    }
    BuildMcu();
}

void TksJpegBaselineCoder::BuildMcu() {
    FMcu.clear();
    FTargets.clear();
    const bool Single = FInfo->FScanCount == 1;
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) {
        TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        const TksFrameComponent& Frame = *FInfo->FFrames.GetItems(Scan.FComponent);
        const int32_t H = Single ? 1 : Frame.FHorzSampling, V = Single ? 1 : Frame.FVertSampling;
        for (int32_t n = 0; n < H * V; ++n) {
            TksMCUBlock Block;
            Block.PPred = &Scan.FPredictor;
            Block.DCTable = Scan.FDCTable;
            Block.ACTable = Scan.FACTable;
            Block.BlockIdx = n;
            Block.MapIdx = Scan.FComponent;
            FMcu.push_back(Block);
            TksMcuTarget Target;
            Target.Map = FMaps.GetItems(Scan.FComponent);
            Target.H = H;
            Target.V = V;
            Target.DX = n % H;
            Target.DY = n / H;
            Target.DC = FDCCoders.GetItems(Scan.FDCTable);
            Target.AC = FACCoders.GetItems(Scan.FACTable);
            Target.ZigZag = &ZigZagForStride(Target.Map->BlockStride());
            Target.DCOnly = Target.Map->BlockStride() == 1;
            FTargets.push_back(Target);
        }
    }
    FMcuBlockCount = static_cast<int32_t>(FMcu.size());
}

std::unique_ptr<TksBitReader> TksJpegBaselineCoder::CreateBitReader(TStream& S) {
    // Streams over one memory block are read in place; anything else byte by byte.
    if (dynamic_cast<TMemoryStream*>(&S) != nullptr || dynamic_cast<TksFastMemStream*>(&S) != nullptr)
        return std::make_unique<TksMemoryBitReader>(&S);
    return std::make_unique<TksStreamBitReader>(&S);
}

void TksJpegBaselineCoder::ResetDecoder() {
    if (FBitReader) FBitReader->Reset();
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) FInfo->FScans.GetItems(i)->FPredictor = 0;
}

// ---- TksJpegBaselineCoder: decoding -----------------------------------------------------

void TksJpegBaselineCoder::DecodeMcu(int32_t AMcuX, int32_t AMcuY, bool Skip) {
    TksBitReader& Reader = *FBitReader;
    for (int32_t i = 0; i < FMcuBlockCount; ++i) {
        TksMCUBlock& Block = FMcu[static_cast<size_t>(i)];
        const TksMcuTarget& Target = FTargets[static_cast<size_t>(i)];
        Block.Values = Skip ? FDummy.data()
                            : Target.Map->GetCoefPointer(AMcuX * Target.H + Target.DX, AMcuY * Target.V + Target.DY);
        static_cast<TksDCBaselineHuffmanDecoder*>(Target.DC)->DecodeMcuBlock(Block, Reader);
        auto* AC = static_cast<TksACBaselineHuffmanDecoder*>(Target.AC);
        if (Skip || Target.DCOnly)
            AC->DecodeMcuBlockSkip(Reader);
        else
            AC->DecodeMcuBlock(Block, Reader, *Target.ZigZag);
        if (Reader.HitEndOfStream()) break;
    }
}

void TksJpegBaselineCoder::Decode(TStream& S, int32_t Iteration) {
    if (Iteration == 0) {
        S.SetPosition(0);
        DebugOut(wsInfo,
                 ksFormat("decoding starts (position:%lld, iter:%d)", static_cast<long long>(S.Position()), Iteration));
    } else {
        DebugOut(wsInfo, ksFormat("decoding continues (position:%lld, iter:%d)", static_cast<long long>(S.Position()),
                                  Iteration));
    }
    TksDecodeCallGuard Guard(FBitReader, FHasCoefficients, FHasSamples);
    // The tile index always belongs to the scan that the coding information describes.
    FTiles.Clear();
    if (!ScanIsValid()) {
        ksSkipScanData(S);
        return;
    }
    DoMcuBlockCount();
    InitializeDecoderTables();
    DecodeScanData(S);
}

void TksJpegBaselineCoder::AddTile(bool AFinal) {
    auto Tile = std::make_unique<TksJpegTile>();
    Tile->FMcuIndex = FMcuIndex;
    if (!AFinal) {
        Tile->FStreamPos = FBitReader->GetStreamPos();
        Tile->FBits = FBitReader->Bits();
        Tile->FBitsLeft = FBitReader->BitsLeft();
        Tile->FPredictors.resize(static_cast<size_t>(FInfo->FScanCount));
        for (int32_t i = 0; i < FInfo->FScanCount; ++i)
            Tile->FPredictors[static_cast<size_t>(i)] = FInfo->FScans.GetItems(i)->FPredictor;
    }
    FTiles.Add(std::move(Tile));
}

void TksJpegBaselineCoder::DecodeScanData(TStream& S) {
    // A scan in which no block has a decoder changes nothing: its data are passed over
    // rather than the whole frame walked.
    if (BlocksWithDecoder() == 0) {
        DebugOut(wsWarn, "Scan without decoders");
        ksSkipScanData(S);
        return;
    }
    FScanStart = S.Position();
    FBitReader = CreateBitReader(S);
    FBitReader->SetOwner(FOwner);
    FMcuIndex = 0;
    FRstIndex = 0;
    TksBitReader& Reader = *FBitReader;
    const bool WaitForDNL = FInfo->FWaitForDNL;
    // A frame without MCU columns (or rows, when its height is known) has nothing to decode,
    // and the loop below would never advance a row.
    if (FHorzMcuCount <= 0 || (!WaitForDNL && FVertMcuCount <= 0)) {
        DebugOut(wsWarn, "Scan without MCUs");
        ResetDecoder();
        return;
    }
    const int64_t Total = int64_t{FHorzMcuCount} * FVertMcuCount;
    // The position follows the index by counting; it is divided out again only where a
    // restart marker moved the index.
    int32_t McuX = -1, McuY = 0, NextIndex = 0;
    for (;;) {
        if (FMcuIndex == NextIndex && McuX >= 0) {
            if (++McuX == FHorzMcuCount) McuX = 0, ++McuY;
        } else {
            McuX = FMcuIndex % FHorzMcuCount;
            McuY = FMcuIndex / FHorzMcuCount;
        }
        if (FInfo->FWaitForDNL) {
            // Grow before anything is written past the maps.
            if (McuY >= FVertMcuCount) {
                const int32_t Rows = RowsForUnknownHeight(McuY, S);
                if (Rows <= McuY) {
                    // Past the limit, or the data left could not fill this row: the frame ends.
                    DebugOut(wsFail, McuY >= MaxRowsForUnknownHeight() ? "Frame too large" : "DNL marker expected");
                    break;
                }
                ResizeVerticalMcu(Rows);
            }
        } else if (McuY >= FVertMcuCount) {
            break;
        }
        if (FTileMode && McuX % 8 == 0) AddTile(false);
        DecodeMcu(McuX, McuY, FTileMode);
        ++FMcuIndex;
        NextIndex = FMcuIndex;
        // Out of data with nothing but the end of the stream or another marker ahead: the
        // remaining MCUs have no data and keep zero coefficients (flat blocks).
        // (Asked only when it matters: the stream calls are virtual.)
        const bool OutOfBits = Reader.HitEndOfStream() || Reader.BitsLeft() <= 0;
        const bool AtEnd =
            (OutOfBits || FInfo->FWaitForDNL) &&
            (Reader.GetStreamPos() >= S.Size() || (Reader.HitMarker() && !IsRestartMarker(Reader.MarkerTag())));
        const bool Exhausted = OutOfBits && AtEnd;
        if (FInfo->FWaitForDNL && McuX + 1 == FHorzMcuCount) {
            if (HandleDNLMarker(McuY + 1, S)) break;
            // Data that end, or reach another marker, without a DNL marker end the frame here.
            if (Exhausted || (AtEnd && Reader.BitsLeft() < 8)) {
                DebugOut(wsFail, "DNL marker expected");
                ResizeVerticalMcu(McuY + 1);
                break;
            }
        }
        // Taken before the end-of-data handling resets the reader.
        const bool StuckAtMarker = Reader.HitMarkerNoBitsLeft();
        if (Reader.HitEndOfStream()) HandleEndOfStreamError(S);
        if (Exhausted && !FInfo->FWaitForDNL && !BlocksWithoutBitsPending()) break;
        // Nothing follows the scan's last MCU: the next marker belongs to the image.
        if (!FInfo->FWaitForDNL && FMcuIndex >= Total) break;
        if (FInfo->FRestartInterval > 0 && FMcuIndex % FInfo->FRestartInterval == 0) {
            HandleRestartInterval(S, true);
        } else if (StuckAtMarker && !BlocksWithoutBitsPending()) {
            // A restart marker where data ran out is passed now (the reset above forgot it),
            // so that every MCU either consumes data or a marker.
            if (!Reader.HitMarker()) Reader.Reload();
            if (Reader.HitMarkerNoBitsLeft()) HandleHitMarkerError(S);
        }
    }
    if (FTileMode) AddTile(true);
    // The first scan settles the height of a frame that waits for a DNL marker, whether the
    // marker came or not: later scans do not grow the maps again.
    FInfo->FWaitForDNL = false;
    ResetDecoder();
}

int32_t TksJpegBaselineCoder::BlocksWithDecoder() const {
    return static_cast<int32_t>(std::count_if(FTargets.begin(), FTargets.end(), [](const TksMcuTarget& ATarget) {
        return ATarget.DC != nullptr || ATarget.AC != nullptr;
    }));
}

int32_t TksJpegBaselineCoder::MaxRowsForUnknownHeight() const {
    const int64_t RowPixels = int64_t{FInfo->FHorzMcuCount} * FInfo->FMcuWidth * FInfo->FMcuHeight;
    const int64_t LimitRows = cMaxFramePixels / std::max<int64_t>(RowPixels, 1);
    return static_cast<int32_t>(std::min<int64_t>(LimitRows, CeilDiv(cMaxDNLLines, std::max(FInfo->FMcuHeight, 1))));
}

int32_t TksJpegBaselineCoder::RowsForUnknownHeight(int32_t AMcuY, TStream& S) const {
    const int64_t DataRows = RowsInData(AMcuY, S);
    const int64_t Rows = std::min({std::max<int64_t>(2 * int64_t{FVertMcuCount}, int64_t{AMcuY} + 16), DataRows,
                                   int64_t{MaxRowsForUnknownHeight()}});
    return static_cast<int32_t>(Rows);
}

int64_t TksJpegBaselineCoder::RowsInData(int32_t AMcuY, TStream& S) const {
    const int64_t Blocks = BlocksWithDecoder();
    if (Blocks == 0 || FHorzMcuCount <= 0) return 0;
    const int64_t BitsPerRow = int64_t{FHorzMcuCount} * Blocks;
    const int64_t BitsLeft = (S.Size() - FBitReader->GetStreamPos()) * 8 + std::max(FBitReader->BitsLeft(), 0);
    const int64_t ScanBits = (S.Size() - FScanStart) * 8;
    // The rows passed so far plus what the rest can fill; and, since a restart marker met
    // early skips MCUs without data, never more than the whole scan's data could fill.
    return std::min(AMcuY + 1 + std::max<int64_t>(BitsLeft, 0) / BitsPerRow,
                    1 + std::max<int64_t>(ScanBits, 0) / BitsPerRow);
}

void TksJpegBaselineCoder::HandleRestartInterval(TStream& S, bool Warn) {
    ResetDecoder();
    int32_t SuperfluousCount = 0;
    uint8_t B;
    while (S.Read(&B, 1) == 1) {
        if (B != 0xFF) {
            ++SuperfluousCount;
            continue;
        }
        uint8_t Code = 0xFF;
        while (Code == 0xFF)
            if (S.Read(&Code, 1) != 1) break;
        if (Code == 0x00) { // a stuffed data byte
            SuperfluousCount += 2;
            continue;
        }
        if (IsRestartMarker(Code)) {
            const int32_t Expected = FRstIndex % 8;
            if (Warn && Code - mkRST0 != Expected)
                DebugOut(wsWarn, ksFormat("WARNING: Restart interval error (expected: %d, found: %d)", Expected,
                                          Code - mkRST0));
        } else if (Code != 0xFF) {
            // Any other marker stays unread: it ends this scan and belongs to the image.
            if (Warn && Code != mkEOI) DebugOut(wsWarn, "Unexpected marker in encoded stream");
            S.Seek(-2, TSeekOrigin::soCurrent);
        }
        break;
    }
    if (SuperfluousCount > 0)
        DebugOut(wsWarn, ksFormat("WARNING: %d superfluous bytes found at pos %lld", SuperfluousCount,
                                  static_cast<long long>(S.Position() - SuperfluousCount)));
    ++FRstIndex;
    FBitReader->Reload();
}

void TksJpegBaselineCoder::HandleHitMarkerError(TStream& S) {
    if (!IsRestartMarker(FBitReader->MarkerTag())) return;
    DebugOut(wsWarn, ksFormat("Restart interval %d (too early)", FRstIndex));
    ++FRstIndex;
    // Decoding resumes at the first MCU after that restart marker; the index never moves
    // back, so that every marker costs at most one MCU and the loop always ends.
    const int64_t Target = int64_t{FInfo->FRestartInterval} * FRstIndex;
    if (FInfo->FRestartInterval > 0 && Target > FMcuIndex)
        FMcuIndex = static_cast<int32_t>(std::min<int64_t>(Target, std::numeric_limits<int32_t>::max()));
    ResetDecoder();
    S.Seek(2, TSeekOrigin::soCurrent);
    FBitReader->Reload();
}

void TksJpegBaselineCoder::HandleEndOfStreamError(TStream& S) {
    if (FBitReader->HitMarkerNoBitsLeft())
        DebugOut(wsFail, ksFormat("Error: Hit Marker $%02X", FBitReader->MarkerTag()));
    ResetDecoder();
    DebugOut(wsFail, ksFormat("Error: Premature stream end at position %lld", static_cast<long long>(S.Position())));
}

bool TksJpegBaselineCoder::HandleDNLMarker(int32_t AMcuY, TStream& S) {
    // The marker ends the frame only once the buffered bits are down to the padding.
    if (!FBitReader->HitMarker() || FBitReader->MarkerTag() != mkDNL || FBitReader->BitsLeft() >= 8) return false;
    ResetDecoder();
    uint8_t B = 0;
    if (S.Read(&B, 1) != 1 || B != 0xFF) {
        DebugOut(wsFail, "DNL marker expected");
        return false;
    }
    uint8_t Code = 0;
    if (S.Read(&Code, 1) != 1 || Code != mkDNL) {
        DebugOut(wsWarn, "DNL marker expected");
        return false;
    }
    FInfo->FWaitForDNL = false;
    ResizeVerticalMcu(AMcuY);
    // The segment stays for the image to read: its line count is the frame's height.
    S.Seek(-2, TSeekOrigin::soCurrent);
    return true;
}

void TksJpegBaselineCoder::ResizeVerticalMcu(int32_t NewVertMcuCount) {
    FVertMcuCount = NewVertMcuCount;
    FInfo->FVertMcuCount = NewVertMcuCount;
    if (FTileMode) return; // the maps hold tiles, not the frame
    for (int32_t i = 0; i < FInfo->FFrameCount && i < FMaps.Count(); ++i) {
        TksJpegBlockMap& Map = *FMaps[i];
        const TksFrameComponent& Frame = *FInfo->FFrames.GetItems(i);
        Map.Resize(Frame.FHorzSampling * FInfo->FHorzMcuCount, Frame.FVertSampling * NewVertMcuCount);
    }
}

void TksJpegBaselineCoder::StartTileDecoding(TStream& S) {
    FBitReader = CreateBitReader(S);
    FBitReader->SetOwner(FOwner);
}

void TksJpegBaselineCoder::ResumeFromTile(const TksJpegTile& ATile) {
    FBitReader->Reset();
    FBitReader->SetStreamPos(ATile.FStreamPos);
    FBitReader->SetBits(ATile.FBits, ATile.FBitsLeft);
    for (int32_t i = 0; i < FInfo->FScanCount; ++i)
        FInfo->FScans.GetItems(i)->FPredictor = ATile.FPredictors[static_cast<size_t>(i)];
}

void TksJpegBaselineCoder::DecodeBlock(TStream& S, int32_t XStart, int32_t YStart, int32_t XCount, int32_t YCount) {
    SetupMaps(true, std::max(XCount, 0), std::max(YCount, 0));
    TksDecodeCallGuard Guard(FBitReader, FHasCoefficients, FHasSamples);
    if (FTiles.Count() == 0 || !ScanIsValid()) {
        DebugOut(wsFail, "Range error in tiled loading: make sure to select tilemode");
        return;
    }
    // The scan state is rebuilt from the coding information: it may have been replaced
    // since the tile index was made, and FMcu must point at live scan components.
    DoMcuBlockCount();
    InitializeDecoderTables();
    if (XStart < 0 || YStart < 0 || XStart >= FHorzMcuCount || YStart >= FVertMcuCount || XCount <= 0 || YCount <= 0) {
        DebugOut(wsFail, "Range error in tiled loading: rectangle outside the frame");
        return;
    }
    StartTileDecoding(S);
    const int64_t Total = int64_t{FHorzMcuCount} * FVertMcuCount;
    const int32_t Interval = FInfo->FRestartInterval;
    auto RestartDue = [&](int64_t AIndex) { return Interval > 0 && AIndex % Interval == 0 && AIndex < Total; };
    for (int32_t y = 0; y < YCount && YStart + y < FVertMcuCount; ++y) {
        FMcuIndex = (YStart + y) * FHorzMcuCount + XStart;
        int Index = FTiles.IndexByMcuIndex(FMcuIndex);
        if (Index < FTiles.Count() && FTiles[Index]->FMcuIndex > FMcuIndex) --Index;
        if (Index < 0 || Index >= FTiles.Count() ||
            FTiles[Index]->FPredictors.size() < static_cast<size_t>(FInfo->FScanCount)) {
            DebugOut(wsFail, "Range error in tiled loading: make sure to select tilemode");
            return;
        }
        const TksJpegTile& Tile = *FTiles[Index];
        ResumeFromTile(Tile);
        for (int64_t k = Tile.FMcuIndex; k < FMcuIndex;) {
            DecodeMcu(0, 0, true);
            ++k;
            if (RestartDue(k)) HandleRestartInterval(S, false);
        }
        for (int32_t x = 0; x < XCount && XStart + x < FHorzMcuCount; ++x) {
            DecodeMcu(x, y, false);
            ++FMcuIndex;
            if (RestartDue(FMcuIndex)) HandleRestartInterval(S, false);
        }
    }
}

// ---- TksJpegProgressiveCoder ------------------------------------------------------------

void TksJpegProgressiveCoder::Decode(TStream& S, int32_t Iteration) {
    FIsDCBand = FInfo->FSpectralStart == 0;
    FIsFirst = FInfo->FApproxHigh == 0;
    FEOBRun = 0;
    if (FTileMode) throw Exception("Cannot use tilemode with progressive jpeg");
    TksJpegBaselineCoder::Decode(S, Iteration);
}

void TksJpegProgressiveCoder::Finalize() {
    CorrectBlockStride();
}

int32_t TksJpegProgressiveCoder::BlockstrideForScale(TksJpegScale) const {
    return 64;
}

bool TksJpegProgressiveCoder::ScanIsValid() {
    return ScanComponentsValid() && ProgressiveBandValid();
}

bool TksJpegBaselineCoder::ProgressiveBandValid() {
    const TksJpegInfo& Info = *FInfo;
    // The spectral band indexes the block; only DC scans may interleave components.
    const int32_t Ss = Info.FSpectralStart, Se = Info.FSpectralEnd;
    // Only DC scans may come first in a frame whose height follows its first scan: an AC
    // scan's end-of-band runs would cost no data per block, and nothing would bound the height.
    const bool BandValid = Ss <= Se && Se <= 63 && (Ss > 0 || Se == 0) && (Ss == 0 || Info.FScanCount == 1) &&
                           (Ss == 0 || !Info.FWaitForDNL);
    if (!BandValid || Info.FApproxHigh > 13 || Info.FApproxLow > 13) {
        DebugOut(wsFail, ksFormat("Invalid progressive scan: Ss=%d, Se=%d, Ah=%d, Al=%d", Ss, Se, Info.FApproxHigh,
                                  Info.FApproxLow));
        return false;
    }
    return true;
}

void TksJpegProgressiveCoder::InitializeDecoderTables() {
    FDCCoders.Clear();
    FACCoders.Clear();
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) {
        const TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        if (FIsDCBand) {
            if (FDCCoders.GetItems(Scan.FDCTable) == nullptr && TableDefined(FInfo->FDCHuffmanTables, Scan.FDCTable)) {
                auto Decoder = std::make_unique<TksDCProgressiveHuffmanDecoder>(FOwner);
                Decoder->GenerateLookupTables(*FInfo->FDCHuffmanTables[Scan.FDCTable]);
                FDCCoders.SetItems(Scan.FDCTable, std::move(Decoder));
            }
        } else if (FACCoders.GetItems(Scan.FACTable) == nullptr &&
                   TableDefined(FInfo->FACHuffmanTables, Scan.FACTable)) {
            auto Decoder = std::make_unique<TksACProgressiveHuffmanDecoder>(FOwner);
            Decoder->GenerateLookupTables(*FInfo->FACHuffmanTables[Scan.FACTable]);
            FACCoders.SetItems(Scan.FACTable, std::move(Decoder));
        }
    }
    BuildMcu();
}

void TksJpegProgressiveCoder::DecodeMcu(int32_t AMcuX, int32_t AMcuY, bool) {
    TksBitReader& Reader = *FBitReader;
    const TksJpegInfo& Info = *FInfo;
    for (int32_t i = 0; i < FMcuBlockCount; ++i) {
        TksMCUBlock& Block = FMcu[static_cast<size_t>(i)];
        const TksMcuTarget& Target = FTargets[static_cast<size_t>(i)];
        Block.Values = Target.Map->GetCoefPointer(AMcuX * Target.H + Target.DX, AMcuY * Target.V + Target.DY);
        if (FIsDCBand) {
            // A table without codes has no decoder: its blocks are passed over.
            if (auto* DC = static_cast<TksDCProgressiveHuffmanDecoder*>(FDCCoders.GetItems(Block.DCTable))) {
                if (FIsFirst)
                    DC->DecodeProgFirst(Block, Reader, Info.FApproxLow);
                else
                    DC->DecodeProgRefine(Block, Reader, Info.FApproxLow);
            }
        } else if (auto* AC = static_cast<TksACProgressiveHuffmanDecoder*>(FACCoders.GetItems(Block.ACTable))) {
            if (FIsFirst)
                AC->DecodeProgFirst(Block, Reader, FEOBRun, Info.FSpectralStart, Info.FSpectralEnd, Info.FApproxLow);
            else
                AC->DecodeProgRefine(Block, Reader, FEOBRun, Info.FSpectralStart, Info.FSpectralEnd, Info.FApproxLow);
        }
        if (Reader.HitEndOfStream()) {
            DebugOut(wsInfo, "hit end of stream");
            break;
        }
    }
}

void TksJpegProgressiveCoder::HandleRestartInterval(TStream& S, bool Warn) {
    TksJpegBaselineCoder::HandleRestartInterval(S, Warn);
    FEOBRun = 0;
}

} // namespace kestrel
