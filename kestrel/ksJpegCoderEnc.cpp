// Encode side of the baseline coder: the MCU loop over coefficient maps, the dry run that
// counts symbols for optimal tables, restart markers, and strip-by-strip encoding.
#include "ksJpegCoder.h"

#include "ksJpegMarkers.h"

namespace kestrel {

namespace {

// Frees the writer on every path out of an encoding pass.
class TksWriterGuard {
  public:
    explicit TksWriterGuard(std::unique_ptr<TksBitWriter>& AWriter) : FWriter(AWriter) {}
    ~TksWriterGuard() { FWriter.reset(); }
    TksWriterGuard(const TksWriterGuard&) = delete;
    TksWriterGuard& operator=(const TksWriterGuard&) = delete;

  private:
    // A reference to the coder's own member, not a copy, so the destructor clears FBitWriter
    // itself and a later EncodeStrip finds no writer.
    std::unique_ptr<TksBitWriter>& FWriter;
};

} // namespace

// Builds one encoder per distinct DC and AC table number that the scan components name, then calls
// BuildMcu once every encoder exists. It fails on a number outside 0..3, on an empty table in a
// real pass, or on a table GenerateCodeTable rejects.
bool TksJpegBaselineCoder::InitializeEncoderTables() {
    FDCCoders.Clear();
    FACCoders.Clear();
    // A dry run counts symbols whatever the tables hold: its encoders start from no table.
    TksHuffmanTable NoTable;
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) {
        const TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        for (const bool IsDC : {true, false}) {
            const int32_t Number = IsDC ? Scan.FDCTable : Scan.FACTable;
            TksEntropyCoderList& Coders = IsDC ? FDCCoders : FACCoders;
            if (Number < 0 || Number > 3) {
                DebugOut(wsFail, "Invalid scan: Huffman table number out of range");
                return false;
            }
            // The slot already has an encoder from an earlier component, so the two components
            // share it. For example, if two components both name AC table 1, their symbols go into
            // one dry-run histogram.
            if (Coders.GetItems(Number) != nullptr) continue;
            TksHuffmanTableList& Tables = IsDC ? FInfo->FDCHuffmanTables : FInfo->FACHuffmanTables;
            TksHuffmanTable* Table = FIsDryRun ? &NoTable : Tables.GetItems(Number);
            // A table with no entries was never defined. Only a real pass needs it; a dry run
            // encodes from NoTable.
            if (!FIsDryRun && Table->Count() == 0) {
                DebugOut(wsFail, "Invalid scan: undefined Huffman table");
                return false;
            }
            std::unique_ptr<Tks8bitHuffmanEncoder> Encoder;
            if (IsDC)
                Encoder = std::make_unique<TksDCBaselineHuffmanEncoder>(FOwner);
            else
                Encoder = std::make_unique<TksACBaselineHuffmanEncoder>(FOwner);
            if (!Encoder->GenerateCodeTable(*Table)) {
                DebugOut(wsFail, "Invalid scan: unusable Huffman table");
                return false;
            }
            Coders.SetItems(Number, std::move(Encoder));
        }
    }
    BuildMcu();
    return true;
}

// Zeroes every component's DC predictor and restarts the writer when one exists. This runs at each
// restart interval and at the end of a scan.
void TksJpegBaselineCoder::ResetEncoder() {
    if (FBitWriter) FBitWriter->Restart();
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) FInfo->FScans.GetItems(i)->FPredictor = 0;
}

// Finds each block's column as AMcuX × H + DX and its row as AMcuY × V + DY. For example, with H =
// 2 and DX = 1, MCU column 3 maps to block column 7. PPred is the component's predictor, which
// both the count and the encode calls take.
void TksJpegBaselineCoder::EncodeMcu(int32_t AMcuX, int32_t AMcuY) {
    for (int32_t i = 0; i < FMcuBlockCount; ++i) {
        const TksMCUBlock& Block = FMcu[static_cast<size_t>(i)];
        const TksMcuTarget& Target = FTargets[static_cast<size_t>(i)];
        const int16_t* Values = Target.Map->GetCoefPointer(AMcuX * Target.H + Target.DX, AMcuY * Target.V + Target.DY);
        auto* DC = static_cast<TksDCBaselineHuffmanEncoder*>(Target.DC);
        auto* AC = static_cast<TksACBaselineHuffmanEncoder*>(Target.AC);
        if (FIsDryRun) {
            DC->CountBlock(Values, *Block.PPred);
            AC->CountBlock(Values);
        } else {
            DC->EncodeBlock(Values, *Block.PPred, *FBitWriter);
            AC->EncodeBlock(Values, *FBitWriter);
        }
    }
}

void TksJpegBaselineCoder::EncodeRestartIfDue(TStream* S, int64_t ATotal) {
    const int32_t Interval = FInfo->FRestartInterval;
    // Places a restart after every Interval MCUs, except after the last one. With Interval 4 and
    // Total 8, only FMcuIndex 4 qualifies. The marker numbers cycle RST0..RST7 through FRstIndex %
    // 8.
    if (Interval <= 0 || FMcuIndex % Interval != 0 || FMcuIndex >= ATotal) return;
    ResetEncoder();
    // A dry run still resets the predictors, so its counts match what the real pass will encode.
    // ResetEncoder runs before the marker bytes go to S.
    if (!FIsDryRun && S != nullptr) {
        const uint8_t Marker[2] = {0xFF, static_cast<uint8_t>(mkRST0 + FRstIndex % 8)};
        S->WriteBuffer(Marker, 2);
    }
    ++FRstIndex;
}

// A null stream selects the dry run, which only counts symbols. The guard drops the writer on
// every return, so a call that succeeds or fails leaves FBitWriter empty.
void TksJpegBaselineCoder::Encode(TStream* S, int32_t) {
    FIsDryRun = S == nullptr;
    TksWriterGuard Guard(FBitWriter);
    // Only 8x8 coefficient blocks (stride 64) can be encoded.
    if (!ScanComponentsValid() || !MapsMatchFrame() || FBlockStride != 64) {
        DebugOut(wsFail, "Scan cannot be encoded");
        return;
    }
    DoMcuBlockCount();
    if (!InitializeEncoderTables()) return;
    // Maps that hold less than the frame (a tile of a tiled decode) cannot be written.
    for (const TksMcuTarget& Target : FTargets)
        if (FHorzMcuCount > 0 && FVertMcuCount > 0 &&
            ((FHorzMcuCount - 1) * Target.H + Target.DX >= Target.Map->HorzBlockCount() ||
             (FVertMcuCount - 1) * Target.V + Target.DY >= Target.Map->VertBlockCount())) {
            DebugOut(wsFail, "Scan cannot be encoded: the block maps do not cover the frame");
            return;
        }
    if (FIsDryRun)
        FBitWriter = std::make_unique<TksDryRunBitWriter>();
    else
        FBitWriter = std::make_unique<TksBitWriter>(S);
    FBitWriter->SetOwner(FOwner);
    FMcuIndex = 0;
    FRstIndex = 0;
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) FInfo->FScans.GetItems(i)->FPredictor = 0;
    // Computed in 64 bits because the product of two 32-bit MCU counts can leave 32 bits.
    const int64_t Total = int64_t{FHorzMcuCount} * FVertMcuCount;
    for (int32_t y = 0; y < FVertMcuCount; ++y)
        for (int32_t x = 0; x < FHorzMcuCount; ++x) {
            EncodeMcu(x, y);
            ++FMcuIndex;
            EncodeRestartIfDue(S, Total);
        }
    // Performs the end-of-scan reset before the guard discards the writer.
    ResetEncoder();
}

// Turns each encoder's histogram into an optimised table. Tc is 0 for DC and 1 for AC, and Th is
// the slot number. Empty slots are skipped, and the result is null when no encoder exists.
std::unique_ptr<TksDHTMarker> TksJpegBaselineCoder::CreateDHTMarker() {
    auto Marker = std::make_unique<TksDHTMarker>(FInfo, mkDHT);
    for (const bool IsDC : {true, false}) {
        TksEntropyCoderList& Coders = IsDC ? FDCCoders : FACCoders;
        for (int Number = 0; Number < Coders.Count(); ++Number) {
            auto* Encoder = dynamic_cast<Tks8bitHuffmanEncoder*>(Coders.GetItems(Number));
            if (Encoder == nullptr) continue;
            TksDHTMarkerInfo Item;
            Encoder->OptimiseHuffmanFromHistogram(Item);
            Item.Tc = IsDC ? 0 : 1;
            Item.Th = static_cast<uint8_t>(Number);
            Marker->FMarkerInfo.push_back(std::move(Item));
        }
    }
    if (Marker->FMarkerInfo.empty()) return nullptr;
    return Marker;
}

// Call this first, then EncodeStrip once per MCU row of samples, then EncodeStripClose. FMcuIndex
// and FRstIndex carry across the strips.
void TksJpegBaselineCoder::EncodeStripStart(TStream& S) {
    FIsDryRun = false;
    // The frame geometry first, then maps of one MCU row across the frame.
    SetupMaps(true, 0, 0);
    SetupMaps(true, FInfo->FHorzMcuCount, 1);
    // Dropping the writer before the checks means a refused scan leaves none, so EncodeStrip
    // returns at once.
    FBitWriter.reset();
    if (!ScanComponentsValid()) return;
    DoMcuBlockCount();
    if (!InitializeEncoderTables()) return;
    FBitWriter = std::make_unique<TksBitWriter>(&S);
    FBitWriter->SetOwner(FOwner);
    FMcuIndex = 0;
    FRstIndex = 0;
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) FInfo->FScans.GetItems(i)->FPredictor = 0;
}

void TksJpegBaselineCoder::EncodeStrip(TStream& S) {
    if (!FBitWriter) return; // the scan was refused at the start
    // Total covers the whole frame, so restart placement and the stop condition count MCUs across
    // all strips.
    const int64_t Total = int64_t{FHorzMcuCount} * FVertMcuCount;
    // A one-component scan's "MCUs" are the component's blocks: the strip holds as many rows
    // of them as the component has block rows per frame MCU row.
    const int32_t Rows = FInfo->FScanCount == 1 ? FTargets[0].Map->VertBlockCount() : 1;
    // y starts at 0 in every strip because the maps hold one strip only. A scan with more than one
    // component takes one MCU row per strip.
    for (int32_t y = 0; y < Rows && FMcuIndex < Total; ++y)
        for (int32_t x = 0; x < FHorzMcuCount && FMcuIndex < Total; ++x) {
            EncodeMcu(x, y);
            ++FMcuIndex;
            EncodeRestartIfDue(&S, Total);
        }
}

// Performs the end-of-scan reset; the guard then frees the writer.
void TksJpegBaselineCoder::EncodeStripClose() {
    TksWriterGuard Guard(FBitWriter);
    ResetEncoder();
}

} // namespace kestrel
