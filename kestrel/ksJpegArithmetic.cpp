// The arithmetic decoder and the coders of arithmetic-coded frames.
#include "ksJpegArithmetic.h"

#include "ksJpegMarkers.h"
#include "ksStreams.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

namespace {

// Packs one row of T.81 Table D.2.
constexpr uint32_t Row(uint32_t Qe, uint32_t NextLps, uint32_t NextMps, uint32_t Switch) {
    // Qe takes bits 16 to 31, NextMps bits 8 to 15, Switch bit 7 and NextLps bits 0 to 6, so
    // NextLps must stay below 128. Example: Row(0x5A1D, 1, 1, 1) packs to 0x5A1D0181.
    return Qe << 16 | NextMps << 8 | Switch << 7 | NextLps;
}

// Statistics bins of the AC model (T.81 Table F.5): the magnitude categories of values at
// zig-zag positions up to Kx, and above it.
constexpr int32_t kACLowBand = 189;
// Each zig-zag position k from 1 to 63 owns three bins: 3*(k-1) for end of block, +1 for zero or
// not, and +2 for the first magnitude. These end at bin 188, so the low band starts right after,
// and the high band starts 28 bins later.
constexpr int32_t kACHighBand = 217;
// The DC model's first magnitude category bin (Table F.4); the magnitude bits follow 14
// bins after each category bin, in both models.
constexpr int32_t kDCCategories = 20;
// Ahead of the categories, each of the five conditions 0, 4, 8, 12 and 16 holds four bins: zero or
// not, sign, and one first-magnitude bin per sign. Together they fill bins 0 to 19.
constexpr int32_t kBitsAfterCategory = 14;

} // namespace

// Row i describes state i. The NextLps and NextMps fields of every row name other rows of this
// table, and all of them are below 114.
const std::array<uint32_t, 114> TksArithmeticDecoder::cEstimation{
    Row(0x5A1D, 1, 1, 1),     Row(0x2586, 14, 2, 0),    Row(0x1114, 16, 3, 0),    Row(0x080B, 18, 4, 0),
    Row(0x03D8, 20, 5, 0),    Row(0x01DA, 23, 6, 0),    Row(0x00E5, 25, 7, 0),    Row(0x006F, 28, 8, 0),
    Row(0x0036, 30, 9, 0),    Row(0x001A, 33, 10, 0),   Row(0x000D, 35, 11, 0),   Row(0x0006, 9, 12, 0),
    Row(0x0003, 10, 13, 0),   Row(0x0001, 12, 13, 0),   Row(0x5A7F, 15, 15, 1),   Row(0x3F25, 36, 16, 0),
    Row(0x2CF2, 38, 17, 0),   Row(0x207C, 39, 18, 0),   Row(0x17B9, 40, 19, 0),   Row(0x1182, 42, 20, 0),
    Row(0x0CEF, 43, 21, 0),   Row(0x09A1, 45, 22, 0),   Row(0x072F, 46, 23, 0),   Row(0x055C, 48, 24, 0),
    Row(0x0406, 49, 25, 0),   Row(0x0303, 51, 26, 0),   Row(0x0240, 52, 27, 0),   Row(0x01B1, 54, 28, 0),
    Row(0x0144, 56, 29, 0),   Row(0x00F5, 57, 30, 0),   Row(0x00B7, 59, 31, 0),   Row(0x008A, 60, 32, 0),
    Row(0x0068, 62, 33, 0),   Row(0x004E, 63, 34, 0),   Row(0x003B, 32, 35, 0),   Row(0x002C, 33, 9, 0),
    Row(0x5AE1, 37, 37, 1),   Row(0x484C, 64, 38, 0),   Row(0x3A0D, 65, 39, 0),   Row(0x2EF1, 67, 40, 0),
    Row(0x261F, 68, 41, 0),   Row(0x1F33, 69, 42, 0),   Row(0x19A8, 70, 43, 0),   Row(0x1518, 72, 44, 0),
    Row(0x1177, 73, 45, 0),   Row(0x0E74, 74, 46, 0),   Row(0x0BFB, 75, 47, 0),   Row(0x09F8, 77, 48, 0),
    Row(0x0861, 78, 49, 0),   Row(0x0706, 79, 50, 0),   Row(0x05CD, 48, 51, 0),   Row(0x04DE, 50, 52, 0),
    Row(0x040F, 50, 53, 0),   Row(0x0363, 51, 54, 0),   Row(0x02D4, 52, 55, 0),   Row(0x025C, 53, 56, 0),
    Row(0x01F8, 54, 57, 0),   Row(0x01A4, 55, 58, 0),   Row(0x0160, 56, 59, 0),   Row(0x0125, 57, 60, 0),
    Row(0x00F6, 58, 61, 0),   Row(0x00CB, 59, 62, 0),   Row(0x00AB, 61, 63, 0),   Row(0x008F, 61, 32, 0),
    Row(0x5B12, 65, 65, 1),   Row(0x4D04, 80, 66, 0),   Row(0x412C, 81, 67, 0),   Row(0x37D8, 82, 68, 0),
    Row(0x2FE8, 83, 69, 0),   Row(0x293C, 84, 70, 0),   Row(0x2379, 86, 71, 0),   Row(0x1EDF, 87, 72, 0),
    Row(0x1AA9, 87, 73, 0),   Row(0x174E, 72, 74, 0),   Row(0x1424, 72, 75, 0),   Row(0x119C, 74, 76, 0),
    Row(0x0F6B, 74, 77, 0),   Row(0x0D51, 75, 78, 0),   Row(0x0BB6, 77, 79, 0),   Row(0x0A40, 77, 48, 0),
    Row(0x5832, 80, 81, 1),   Row(0x4D1C, 88, 82, 0),   Row(0x438E, 89, 83, 0),   Row(0x3BDD, 90, 84, 0),
    Row(0x34EE, 91, 85, 0),   Row(0x2EAE, 92, 86, 0),   Row(0x299A, 93, 87, 0),   Row(0x2516, 86, 71, 0),
    Row(0x5570, 88, 89, 1),   Row(0x4CA9, 95, 90, 0),   Row(0x44D9, 96, 91, 0),   Row(0x3E22, 97, 92, 0),
    Row(0x3824, 99, 93, 0),   Row(0x32B4, 99, 94, 0),   Row(0x2E17, 93, 86, 0),   Row(0x56A8, 95, 96, 1),
    Row(0x4F46, 101, 97, 0),  Row(0x47E5, 102, 98, 0),  Row(0x41CF, 103, 99, 0),  Row(0x3C3D, 104, 100, 0),
    Row(0x375E, 99, 93, 0),   Row(0x5231, 105, 102, 0), Row(0x4C0F, 106, 103, 0), Row(0x4639, 107, 104, 0),
    Row(0x415E, 103, 99, 0),  Row(0x5627, 105, 106, 1), Row(0x50E7, 108, 107, 0), Row(0x4B85, 109, 103, 0),
    Row(0x5597, 110, 109, 0), Row(0x504F, 111, 107, 0), Row(0x5A10, 110, 111, 1), Row(0x5522, 112, 109, 0),
    Row(0x59EB, 112, 111, 1), Row(0x5A1D, 113, 113, 0)};

// ---- TksArithmeticDecoder ---------------------------------------------------------------

void TksArithmeticDecoder::Attach(TStream& S) {
    // Memory streams are decoded in place over the whole stream. Any other stream is copied from
    // its position to its end, and FBase records that position so stream offsets still convert to
    // buffer pointers.
    const uint8_t* Memory = nullptr;
    if (auto* M = dynamic_cast<TMemoryStream*>(&S))
        Memory = M->Memory();
    else if (auto* F = dynamic_cast<TksFastMemStream*>(&S))
        Memory = F->Memory();
    const int64_t Size = S.Size();
    const int64_t Pos = std::clamp<int64_t>(S.Position(), 0, Size);
    FOwnCopy.clear();
    if (Memory != nullptr) {
        FFirst = Memory;
        FBase = 0;
        FLast = Memory + Size;
        FNext = Memory + Pos;
    } else {
        FOwnCopy.resize(static_cast<size_t>(Size - Pos));
        S.SetPosition(Pos);
        // The buffer shrinks to the bytes actually read. A negative Read result leaves it empty,
        // and the decoder then sees only zero bytes.
        FOwnCopy.resize(static_cast<size_t>(std::max<int64_t>(S.Read(FOwnCopy.data(), Size - Pos), 0)));
        FFirst = FNext = FOwnCopy.data();
        FLast = FFirst + FOwnCopy.size();
        FBase = Pos;
    }
    Restart();
}

void TksArithmeticDecoder::Restart() {
    // Cx takes the first two bytes; A starts at 0x10000 (T.81 D.2.7).
    FC = 0;
    // Traced through Fill: CT starting at -16 loads seven bytes at shifts 56, 48, 40, 32, 24, 16
    // and 8, and leaves CT at 40.
    FCT = -16;
    FA = 0x10000;
    FAtMarker = false;
    Fill();
}

void TksArithmeticDecoder::SetPosition(int64_t APosition) {
    // APosition is a stream offset, hence the subtraction of FBase. Offsets before the buffer map
    // to its first byte, and offsets past it map to its end.
    FNext = FFirst + std::clamp<int64_t>(APosition - FBase, 0, FLast - FFirst);
}

void TksArithmeticDecoder::SetState(const TksState& AState) {
    // Only the read pointer moves and no bytes are fetched. C and CT must therefore be the
    // register contents that belong with Position, as State captured them.
    SetPosition(AState.Position);
    FC = AState.C;
    FA = AState.A;
    FCT = AState.CT;
    FAtMarker = AState.AtMarker;
}

void TksArithmeticDecoder::Fill() {
    // Each byte goes in at bit 40 - CT. The loop stops once CT passes 32, which leaves CT between
    // 33 and 40.
    while (FCT <= 32) {
        FC |= uint64_t{NextByte()} << (40 - FCT);
        FCT += 8;
    }
}

uint32_t TksArithmeticDecoder::NextByte() {
    // Once a marker or the end has been met, every further byte is zero until Restart or SetState
    // clears the flag.
    if (FAtMarker) return 0;
    if (FNext == FLast) {
        FAtMarker = true;
        return 0;
    }
    const uint8_t B = *FNext;
    if (B != 0xFF) {
        ++FNext;
        return B;
    }
    // $FF: fill bytes, then a stuffed zero (a data byte $FF) or a marker code.
    const uint8_t* P = FNext + 1;
    while (P != FLast && *P == 0xFF) ++P;
    if (P != FLast && *P == 0x00) {
        FNext = P + 1;
        return 0xFF;
    }
    // A marker ends the data: the decoder goes on with zero bytes, as T.81 D.2.6 has it,
    // and reading stays in front of the marker for whoever reads it next.
    FNext = P - 1;
    FAtMarker = true;
    return 0;
}

// ---- TksJpegArithmeticCoder -------------------------------------------------------------

bool TksJpegArithmeticCoder::ScanIsValid() {
    if (!ScanComponentsValid()) return false;
    if (FInfo->FWaitForDNL) {
        DebugOut(wsFail, "Unsupported: frame height defined by a DNL marker in arithmetic coding");
        return false;
    }
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) {
        const TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        // The decoding routines use these table numbers to index FDCStats and FACStats with no
        // further check, so values above 3 are refused here.
        if (Scan.FDCTable > 3 || Scan.FACTable > 3) {
            DebugOut(wsFail, "Invalid scan: arithmetic coding table number above 3");
            return false;
        }
    }
    return true;
}

void TksJpegArithmeticCoder::InitializeDecoderTables() {
    FDCCoders.Clear();
    FACCoders.Clear();
    BuildMcu();
    // Each MCU block is tied to its scan component by matching its predictor pointer, and a block
    // that matches none keeps component 0. That index selects the block's FDCContext entry.
    FBlockComponent.assign(FMcu.size(), 0);
    for (size_t i = 0; i < FMcu.size(); ++i)
        for (int32_t c = 0; c < FInfo->FScanCount; ++c)
            if (FMcu[i].PPred == &FInfo->FScans.GetItems(c)->FPredictor) FBlockComponent[i] = c;
}

void TksJpegArithmeticCoder::ResetStatistics() {
    const TksJpegInfo& Info = *FInfo;
    const bool Progressive = Info.FEncodingMethod == emArithmeticProgressiveDCT;
    // A progressive scan uses the DC statistics only in a first DC scan, the AC ones only in
    // an AC scan.
    const bool UsesDC = !Progressive || (Info.FSpectralStart == 0 && Info.FApproxHigh == 0);
    // Example: a progressive DC refinement scan (Ss 0, Ah above 0) sets neither flag, so all
    // statistics and predictors are kept. Its bits come from FFixedBin only.
    const bool UsesAC = !Progressive || Info.FSpectralStart > 0;
    for (int32_t i = 0; i < Info.FScanCount; ++i) {
        TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        if (UsesDC) {
            FDCStats[static_cast<size_t>(Scan.FDCTable)].fill(0);
            Scan.FPredictor = 0;
            // DC conditioning is kept per scan component, while statistics are kept per table. Two
            // components sharing a table therefore share bins but not contexts.
            FDCContext[static_cast<size_t>(i)] = 0;
        }
        if (UsesAC) FACStats[static_cast<size_t>(Scan.FACTable)].fill(0);
    }
    FFixedBin = TksArithmeticDecoder::cFixedBin;
    // Clearing the flag lets decoding continue after a restart once a corrupt interval has been
    // abandoned.
    FIntervalBroken = false;
}

void TksJpegArithmeticCoder::WarnOnce(const char* AMessage) {
    // FWarned is cleared at each scan start and at each tile start, so at most one WarnOnce
    // message appears per scan.
    if (FWarned) return;
    FWarned = true;
    DebugOut(wsWarn, AMessage);
}

void TksJpegArithmeticCoder::DecodeScanData(TStream& S) {
    FMcuIndex = 0;
    FRstIndex = 0;
    FWarned = false;
    if (FHorzMcuCount <= 0 || FVertMcuCount <= 0) {
        DebugOut(wsWarn, "Scan without MCUs");
        return;
    }
    ResetStatistics();
    FDecoder.Attach(S);
    const int64_t Total = int64_t{FHorzMcuCount} * FVertMcuCount;
    const int32_t Interval = FInfo->FRestartInterval;
    for (int32_t McuY = 0; McuY < FVertMcuCount; ++McuY) {
        for (int32_t McuX = 0; McuX < FHorzMcuCount; ++McuX) {
            // In tile mode a tile is recorded before every eighth MCU of each row, starting at
            // column 0. The MCUs themselves are decoded into the dummy block.
            if (FTileMode && McuX % 8 == 0) AddTile(false);
            DecodeMcu(McuX, McuY, FTileMode);
            ++FMcuIndex;
            // No restart is read after the last MCU. Example: interval 4 on a 2 by 2 MCU scan
            // reaches FMcuIndex 4, which equals Total, so decoding stops there.
            if (Interval > 0 && FMcuIndex % Interval == 0 && FMcuIndex < Total) HandleRestartInterval(S, true);
        }
    }
    if (FTileMode) AddTile(true);
    // Whoever reads on starts at the marker that ended the data.
    S.SetPosition(FDecoder.Position());
    ksSkipScanData(S);
}

void TksJpegArithmeticCoder::HandleRestartInterval(TStream& S, bool Warn) {
    S.SetPosition(FDecoder.Position());
    // Bytes that the decoder did not need in front of the marker are passed over.
    bool Found = false;
    uint8_t B = 0;
    // The outer loop scans forward byte by byte for $FF. The inner loop swallows fill bytes, and a
    // stuffed zero or a stream end (Code left at $FF) sends the search on.
    while (S.Read(&B, 1) == 1) {
        if (B != 0xFF) continue;
        uint8_t Code = 0xFF;
        while (Code == 0xFF && S.Read(&Code, 1) == 1) {
        }
        if (Code == 0x00 || Code == 0xFF) continue;
        if (IsRestartMarker(Code)) {
            // Restart markers cycle through RST0 to RST7. Example: the third restart (FRstIndex 2)
            // expects RST2, and so does the eleventh (FRstIndex 10).
            const int32_t Expected = FRstIndex % 8;
            if (Warn && Code - mkRST0 != Expected)
                DebugOut(wsWarn, ksFormat("WARNING: Restart interval error (expected: %d, found: %d)", Expected,
                                          Code - mkRST0));
            Found = true;
        } else {
            // Any other marker ends the scan and stays unread: the rest decodes from zeros.
            S.Seek(-2, TSeekOrigin::soCurrent);
        }
        // For any marker other than RST, the stream now sits on the last $FF before the code, so
        // the decoder restarted below reads only zeros from there.
        break;
    }
    if (!Found && Warn) WarnOnce("Restart marker missing in arithmetic-coded data");
    // The count advances even when no marker was found, which keeps later expectations in step
    // with the MCU count. Statistics and registers then start afresh at the stream position.
    ++FRstIndex;
    ResetStatistics();
    FDecoder.SetPosition(S.Position());
    FDecoder.Restart();
}

void TksJpegArithmeticCoder::AddTile(bool AFinal) {
    auto Tile = std::make_unique<TksJpegTile>();
    // The final tile carries only the MCU count, as an end mark. Every other tile captures the
    // state in force before the MCU at FMcuIndex is decoded.
    Tile->FMcuIndex = FMcuIndex;
    if (!AFinal) {
        const TksArithmeticDecoder::TksState State = FDecoder.State();
        Tile->FStreamPos = State.Position;
        Tile->FBits = State.C;
        Tile->FBitsLeft = State.CT;
        Tile->FPredictors.resize(static_cast<size_t>(FInfo->FScanCount));
        for (int32_t i = 0; i < FInfo->FScanCount; ++i)
            Tile->FPredictors[static_cast<size_t>(i)] = FInfo->FScans.GetItems(i)->FPredictor;
        // What else the decoder needs to resume: the rest of its registers, the interval,
        // the conditioning states and the statistics of the scan's tables.
        std::vector<uint8_t>& Blob = Tile->FCoderState;
        auto Put = [&Blob](const void* P, size_t N) {
            const auto* Bytes = static_cast<const uint8_t*>(P);
            Blob.insert(Blob.end(), Bytes, Bytes + N);
        };
        // The fields are written in the order ResumeFromTile reads them, so changing one side
        // means changing the other. Statistics are written per scan component, so a shared table
        // is written twice.
        Put(&State.A, sizeof State.A);
        Put(&State.AtMarker, sizeof State.AtMarker);
        Put(&FRstIndex, sizeof FRstIndex);
        Put(&FIntervalBroken, sizeof FIntervalBroken);
        Put(FDCContext.data(), sizeof FDCContext);
        for (int32_t i = 0; i < FInfo->FScanCount; ++i) {
            const TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
            Put(FDCStats[static_cast<size_t>(Scan.FDCTable)].data(), sizeof FDCStats[0]);
            Put(FACStats[static_cast<size_t>(Scan.FACTable)].data(), sizeof FACStats[0]);
        }
    }
    FTiles.Add(std::move(Tile));
}

void TksJpegArithmeticCoder::StartTileDecoding(TStream& S) {
    // Attach restarts the registers from the stream's current position. A tile's registers,
    // statistics and predictors come from a later ResumeFromTile.
    FDecoder.Attach(S);
    FWarned = false;
}

void TksJpegArithmeticCoder::ResumeFromTile(const TksJpegTile& ATile) {
    TksArithmeticDecoder::TksState State;
    State.Position = ATile.FStreamPos;
    State.C = ATile.FBits;
    State.CT = ATile.FBitsLeft;
    const std::vector<uint8_t>& Blob = ATile.FCoderState;
    size_t At = 0;
    auto Get = [&Blob, &At](void* P, size_t N) {
        // Fields whose bytes lie past the end of the blob are left unchanged. At still advances,
        // so the following fields keep their offsets.
        if (At + N <= Blob.size()) std::memcpy(P, Blob.data() + At, N);
        At += N;
    };
    Get(&State.A, sizeof State.A);
    Get(&State.AtMarker, sizeof State.AtMarker);
    Get(&FRstIndex, sizeof FRstIndex);
    Get(&FIntervalBroken, sizeof FIntervalBroken);
    Get(FDCContext.data(), sizeof FDCContext);
    // A table shared by two components is restored twice, to the same content.
    for (int32_t i = 0; i < FInfo->FScanCount; ++i) {
        const TksScanComponent& Scan = *FInfo->FScans.GetItems(i);
        Get(FDCStats[static_cast<size_t>(Scan.FDCTable)].data(), sizeof FDCStats[0]);
        Get(FACStats[static_cast<size_t>(Scan.FACTable)].data(), sizeof FACStats[0]);
    }
    FFixedBin = TksArithmeticDecoder::cFixedBin;
    FDecoder.SetState(State);
    for (int32_t i = 0; i < FInfo->FScanCount; ++i)
        FInfo->FScans.GetItems(i)->FPredictor = ATile.FPredictors[static_cast<size_t>(i)];
}

int32_t TksJpegArithmeticCoder::DecodeDCDifference(int32_t ATable, int32_t& ACondition) {
    TksArithBin* Stats = FDCStats[static_cast<size_t>(ATable)].data();
    TksArithBin* Bin = Stats + ACondition;
    // If the zero bin gives 0, the difference is zero and the condition becomes 0. Otherwise the
    // sign bin picks bin 2 (positive) or bin 3 (negative) of the condition as the first-magnitude
    // bin.
    if (FDecoder.Decode(Bin[0]) == 0) {
        ACondition = 0;
        return 0;
    }
    const int32_t Sign = FDecoder.Decode(Bin[1]);
    Bin += 2 + Sign;
    int32_t M = FDecoder.Decode(*Bin);
    if (M != 0) {
        Bin = Stats + kDCCategories;
        while (FDecoder.Decode(*Bin) != 0) {
            // Each set category bin doubles M. Reaching 0x8000 means a magnitude beyond 15 bits,
            // and the interval is marked broken.
            if ((M <<= 1) == 0x8000) {
                FIntervalBroken = true;
                return 0;
            }
            ++Bin;
        }
    }
    // The conditioning of the next difference (T.81 F.1.4.4.1.2).
    const size_t T = static_cast<size_t>(ATable);
    // M is 0 for magnitude 1 and a power of two otherwise. With lower 0 and upper 1 the thresholds
    // are 0 and 1, so +1 (M 0) gives condition 4, -2 (M 1) gives 8, and -3 (M 2) gives 16.
    if (M < (1 << FInfo->FArithDCLower[T]) >> 1)
        ACondition = 0;
    else if (M > (1 << FInfo->FArithDCUpper[T]) >> 1)
        ACondition = 12 + Sign * 4;
    else
        ACondition = 4 + Sign * 4;
    int32_t V = M;
    // Bin moves from the category bin where the loop stopped to its magnitude-bit bin. The bits
    // below M fill V, then 1 is added. Example: M 4 reads two bits, so V is 4..7 and the magnitude
    // 5..8.
    Bin += kBitsAfterCategory;
    while ((M >>= 1) != 0)
        if (FDecoder.Decode(*Bin) != 0) V |= M;
    V += 1;
    return Sign != 0 ? -V : V;
}

int32_t TksJpegArithmeticCoder::DecodeACValue(TksArithBin* AStats, int32_t ATable, int32_t k) {
    // The +2 bin of position k is decoded twice. A first 0 gives magnitude 1; 1 then 0 gives
    // magnitude 2; 1 then 1 starts the band categories.
    const int32_t Sign = FDecoder.Decode(FFixedBin);
    TksArithBin* Bin = AStats + 3 * (k - 1) + 2;
    int32_t M = FDecoder.Decode(*Bin);
    if (M != 0 && FDecoder.Decode(*Bin) != 0) {
        M <<= 1;
        // Example: with a limit of 5, position 5 uses the low band from bin 189, and position 6
        // uses the high band from bin 217.
        Bin = AStats + (k <= FInfo->FArithACLimit[static_cast<size_t>(ATable)] ? kACLowBand : kACHighBand);
        while (FDecoder.Decode(*Bin) != 0) {
            if ((M <<= 1) == 0x8000) {
                FIntervalBroken = true;
                return 0;
            }
            ++Bin;
        }
    }
    int32_t V = M;
    Bin += kBitsAfterCategory;
    while ((M >>= 1) != 0)
        if (FDecoder.Decode(*Bin) != 0) V |= M;
    V += 1;
    return Sign != 0 ? -V : V;
}

void TksJpegArithmeticCoder::DecodeSequentialBlock(int32_t AComponent, const TksMCUBlock& ABlock,
                                                   const TksMcuTarget& ATarget) {
    int16_t* Values = ABlock.Values;
    const bool Dropped = Values == FDummy.data();
    // Dropped blocks go to FDummy, which is cleared over 64 entries. Mapped blocks are cleared
    // over the map's block stride only.
    std::fill_n(Values, Dropped ? 64 : ATarget.Map->BlockStride(), int16_t{0});
    const int32_t Diff = DecodeDCDifference(ABlock.DCTable, FDCContext[static_cast<size_t>(AComponent)]);
    if (FIntervalBroken) return;
    *ABlock.PPred = static_cast<int16_t>(static_cast<uint16_t>(*ABlock.PPred + Diff));
    Values[0] = *ABlock.PPred;
    TksArithBin* Stats = FACStats[static_cast<size_t>(ABlock.ACTable)].data();
    const TksZigZagArray& ZigZag = Dropped ? cJpegInverseZigZag1x1 : *ATarget.ZigZag;
    for (int32_t k = 1; k <= 63; ++k) {
        // At each position the end-of-block bin can end the block. Each 0 from the zero bin then
        // skips one zero coefficient, and a zero run past 63 marks the interval broken.
        if (FDecoder.Decode(Stats[3 * (k - 1)]) != 0) return; // end of block
        while (FDecoder.Decode(Stats[3 * (k - 1) + 1]) == 0) {
            if (++k > 63) {
                FIntervalBroken = true;
                return;
            }
        }
        const int32_t V = DecodeACValue(Stats, ABlock.ACTable, k);
        if (FIntervalBroken) return;
        // Positions that the zig-zag table maps to 0 are decoded but not stored, since index 0
        // holds the DC value. A dropped block uses the 1x1 table.
        if (const uint8_t c = ZigZag[static_cast<size_t>(k)]; c != 0) Values[c] = static_cast<int16_t>(V);
    }
}

void TksJpegArithmeticCoder::DecodeMcu(int32_t AMcuX, int32_t AMcuY, bool Skip) {
    // Once an interval is broken, the remaining MCUs up to the next restart are not decoded and
    // keep their coefficients as they were. ResetStatistics clears the flag at the restart.
    if (FIntervalBroken) return;
    for (int32_t i = 0; i < FMcuBlockCount; ++i) {
        TksMCUBlock& Block = FMcu[static_cast<size_t>(i)];
        const TksMcuTarget& Target = FTargets[static_cast<size_t>(i)];
        Block.Values = Skip ? FDummy.data()
                            : Target.Map->GetCoefPointer(AMcuX * Target.H + Target.DX, AMcuY * Target.V + Target.DY);
        DecodeSequentialBlock(FBlockComponent[static_cast<size_t>(i)], Block, Target);
        if (FIntervalBroken) {
            WarnOnce("Corrupt arithmetic-coded data: the rest of the restart interval is skipped");
            return;
        }
    }
}

// ---- TksJpegArithmeticProgressiveCoder --------------------------------------------------

void TksJpegArithmeticProgressiveCoder::Decode(TStream& S, int32_t Iteration) {
    if (FTileMode) throw Exception("Cannot use tilemode with progressive jpeg");
    TksJpegArithmeticCoder::Decode(S, Iteration);
}

void TksJpegArithmeticProgressiveCoder::Finalize() {
    CorrectBlockStride();
}

int32_t TksJpegArithmeticProgressiveCoder::BlockstrideForScale(TksJpegScale) const {
    return 64;
}

bool TksJpegArithmeticProgressiveCoder::ScanIsValid() {
    return TksJpegArithmeticCoder::ScanIsValid() && ProgressiveBandValid();
}

void TksJpegArithmeticProgressiveCoder::DecodeDCFirst(int32_t AComponent, const TksMCUBlock& ABlock) {
    const int32_t Diff = DecodeDCDifference(ABlock.DCTable, FDCContext[static_cast<size_t>(AComponent)]);
    if (FIntervalBroken) return;
    *ABlock.PPred = static_cast<int16_t>(static_cast<uint16_t>(*ABlock.PPred + Diff));
    // The predictor holds the unshifted value, and the stored coefficient is scaled by 2^Al.
    // Example: Al 1 with predictor 5 stores 10.
    ABlock.Values[0] = Wrap16(static_cast<int32_t>(static_cast<uint32_t>(*ABlock.PPred) << FInfo->FApproxLow));
}

void TksJpegArithmeticProgressiveCoder::DecodeACFirst(const TksMCUBlock& ABlock) {
    const int32_t Se = FInfo->FSpectralEnd, Al = FInfo->FApproxLow;
    TksArithBin* Stats = FACStats[static_cast<size_t>(ABlock.ACTable)].data();
    // Stats[3*(k-1)] needs k of at least 1, and DecodeMcu calls this only when the band starts
    // above 0.
    for (int32_t k = FInfo->FSpectralStart; k <= Se; ++k) {
        if (FDecoder.Decode(Stats[3 * (k - 1)]) != 0) return; // end of band
        while (FDecoder.Decode(Stats[3 * (k - 1) + 1]) == 0) {
            if (++k > Se) {
                FIntervalBroken = true;
                return;
            }
        }
        const int32_t V = DecodeACValue(Stats, ABlock.ACTable, k);
        if (FIntervalBroken) return;
        ABlock.Values[cJpegInverseZigZag8x8[static_cast<size_t>(k)]] =
            Wrap16(static_cast<int32_t>(static_cast<uint32_t>(V) << Al));
    }
}

void TksJpegArithmeticProgressiveCoder::DecodeACRefine(const TksMCUBlock& ABlock) {
    const int32_t Ss = FInfo->FSpectralStart, Se = FInfo->FSpectralEnd;
    const int32_t P = 1 << FInfo->FApproxLow;
    int16_t* Values = ABlock.Values;
    TksArithBin* Stats = FACStats[static_cast<size_t>(ABlock.ACTable)].data();
    // Past the last coefficient that earlier scans made non-zero, an end-of-band may come.
    int32_t LastNonZero = Se;
    while (LastNonZero > 0 && Values[cJpegInverseZigZag8x8[static_cast<size_t>(LastNonZero)]] == 0) --LastNonZero;
    // Example: for band 1..10, where earlier scans left zig-zag position 4 as the last non-zero,
    // an end-of-band bin is read only from k 5 on.
    for (int32_t k = Ss; k <= Se; ++k) {
        if (k > LastNonZero && FDecoder.Decode(Stats[3 * (k - 1)]) != 0) return;
        for (;;) {
            int16_t& Coef = Values[cJpegInverseZigZag8x8[static_cast<size_t>(k)]];
            // For a coefficient that is already non-zero, bin +2 gives a correction bit that adds
            // P away from zero. Example: -4 becomes -6 with P 2.
            if (Coef != 0) {
                // A correction bit of a coefficient that was already non-zero.
                if (FDecoder.Decode(Stats[3 * (k - 1) + 2]) != 0) Coef = Wrap16(Coef < 0 ? Coef - P : Coef + P);
                break;
            }
            // A newly non-zero coefficient becomes +P or -P, with the sign from the fixed bin. A 0
            // here moves on to the next k, whose coefficient is checked again.
            if (FDecoder.Decode(Stats[3 * (k - 1) + 1]) != 0) {
                Coef = static_cast<int16_t>(FDecoder.Decode(FFixedBin) != 0 ? -P : P);
                break;
            }
            if (++k > Se) {
                FIntervalBroken = true;
                return;
            }
        }
    }
}

void TksJpegArithmeticProgressiveCoder::DecodeMcu(int32_t AMcuX, int32_t AMcuY, bool) {
    if (FIntervalBroken) return;
    const TksJpegInfo& Info = *FInfo;
    // Ss 0 marks a DC scan and Ah 0 marks a first scan, which gives four kinds: DC first, DC
    // refinement, AC first and AC refinement.
    const bool DCBand = Info.FSpectralStart == 0, First = Info.FApproxHigh == 0;
    for (int32_t i = 0; i < FMcuBlockCount; ++i) {
        TksMCUBlock& Block = FMcu[static_cast<size_t>(i)];
        const TksMcuTarget& Target = FTargets[static_cast<size_t>(i)];
        Block.Values = Target.Map->GetCoefPointer(AMcuX * Target.H + Target.DX, AMcuY * Target.V + Target.DY);
        if (DCBand && First)
            DecodeDCFirst(FBlockComponent[static_cast<size_t>(i)], Block);
        else if (DCBand) {
            // DC refinement reads one fixed-bin bit per block and ORs it in at bit Al. Example: Al
            // 2 sets the value 4.
            if (FDecoder.Decode(FFixedBin) != 0)
                Block.Values[0] = static_cast<int16_t>(Block.Values[0] | (1 << Info.FApproxLow));
        } else if (First)
            DecodeACFirst(Block);
        else
            DecodeACRefine(Block);
        if (FIntervalBroken) {
            WarnOnce("Corrupt arithmetic-coded data: the rest of the restart interval is skipped");
            return;
        }
    }
}

} // namespace kestrel
