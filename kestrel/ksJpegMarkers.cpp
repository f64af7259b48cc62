/*
 * Parses and rebuilds the payloads of JPEG marker segments, and frames whole segments in a stream.
 * Each marker's ReadMarker reads its own payload stream FStream from position 0 into the shared
 * TksJpegInfo (FCodingInfo) and keeps what WriteMarker needs; WriteMarker clears FStream and
 * rebuilds the payload from that info. ksLoadMarker reads one segment: it reads the code and
 * optional length, picks a class by code (APPn classes by signature, through a sorted registry),
 * creates the marker, adds it to the list and passes it the payload. ksLoadHeaderMarkers repeats
 * this up to SOS, ksSaveMarker writes a marker back with its length, and ksSkipScanData passes
 * over entropy-coded data up to the next marker.
 */
#include "ksJpegMarkers.h"

#include "ksJpegHuffman.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

namespace {

// Bytes left from the current position to the end; the payload loops below use it as their end
// condition.
int64_t Remaining(TStream& S) {
    return S.Size() - S.Position();
}

void WriteBytes(TStream& S, std::string_view Bytes) {
    S.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
}

// Reads ASignature.size() payload bytes from the start and compares them.
bool PayloadStartsWith(TStream& S, std::string_view ASignature) {
    // Reads from offset 0 and, on a match, leaves the stream just past the signature, so callers
    // go on reading the fields that follow.
    S.SetPosition(0);
    for (char Expected : ASignature)
        if (TksJpegMarker::GetByte(S) != static_cast<uint8_t>(Expected)) return false;
    return true;
}

} // namespace

// ---- SOI, EOI, RST, DRI, DNL ------------------------------------------------------------

void TksSOIMarker::ReadMarker() {
    DebugOut(wsInfo, "<SOI marker>");
}
void TksEOIMarker::ReadMarker() {
    DebugOut(wsInfo, "<EOI marker>");
}
void TksRSTMarker::ReadMarker() {
    // The low four bits of the tag give the restart index, printed in hex.
    DebugOut(wsInfo, ksFormat("<RST%X marker>", FMarkerTag & 15));
}

void TksDRIMarker::ReadMarker() {
    // Without coding info nothing is read; the write methods clear FStream before the same check,
    // so they leave an empty payload.
    if (FCodingInfo == nullptr) return;
    FStream->SetPosition(0);
    FCodingInfo->FRestartInterval = GetWord(*FStream);
    DebugOut(wsInfo, ksFormat("Restart interval: %d", FCodingInfo->FRestartInterval));
}

void TksDRIMarker::WriteMarker() {
    FStream->Clear();
    if (FCodingInfo == nullptr) return;
    PutWord(*FStream, static_cast<uint16_t>(FCodingInfo->FRestartInterval));
    FStream->SetPosition(0);
}

void TksDNLMarker::ReadMarker() {
    if (FCodingInfo == nullptr) return;
    FStream->SetPosition(0);
    // Supplies the height that a frame header left at 0 (see FWaitForDNL in the SOFn reader).
    FCodingInfo->FHeight = GetWord(*FStream);
    DebugOut(wsInfo, ksFormat("Image height: %d", FCodingInfo->FHeight));
}

void TksDNLMarker::WriteMarker() {
    FStream->Clear();
    if (FCodingInfo == nullptr) return;
    PutWord(*FStream, static_cast<uint16_t>(FCodingInfo->FHeight));
    FStream->SetPosition(0);
}

// ---- SOFn -------------------------------------------------------------------------------

std::string TksSOFnMarker::GetMarkerName() const {
    // The name comes from the tag's low four bits, so the SOF2 tag gives "SOF2".
    return ksFormat("SOF%X", FMarkerTag & 15);
}

void TksSOFnMarker::ReadMarker() {
    if (FCodingInfo == nullptr) return;
    TksJpegInfo& Info = *FCodingInfo;
    DebugOut(wsInfo, ksFormat("SOFn marker: %X", FMarkerTag));
    // Only these five frame types set the encoding method and go on to parse the payload; every
    // other code returns first and leaves FEncodingMethod as it was.
    switch (FMarkerTag) {
    case mkSOF0:
        Info.FEncodingMethod = emBaselineDCT;
        DebugOut(wsInfo, "coding method: baseline DCT (SOF0)");
        break;
    case mkSOF1:
        Info.FEncodingMethod = emExtendedDCT;
        DebugOut(wsInfo, "coding method: extended DCT (SOF1)");
        break;
    case mkSOF2:
        Info.FEncodingMethod = emProgressiveDCT;
        DebugOut(wsInfo, "coding method: progressive DCT (SOF2)");
        break;
    case mkSOF9:
        Info.FEncodingMethod = emArithmeticDCT;
        DebugOut(wsInfo, "coding method: extended DCT, arithmetic (SOF9)");
        break;
    case mkSOF10:
        Info.FEncodingMethod = emArithmeticProgressiveDCT;
        DebugOut(wsInfo, "coding method: progressive DCT, arithmetic (SOF10)");
        break;
    // These codes sit among the SOF codes but are not frame headers.
    case mkDHT:
    case mkJPG:
    case mkDAC:
        DebugOut(wsWarn, ksFormat("unknown encoding %X", FMarkerTag));
        return;
    default:
        // Within the SOF range but not handled above (for example SOF3) is reported as
        // unsupported; outside it, as unknown.
        if (FMarkerTag < mkSOF0 || FMarkerTag > mkSOF15) {
            DebugOut(wsWarn, ksFormat("unknown encoding %X", FMarkerTag));
            return;
        }
        DebugOut(wsWarn, ksFormat("Unsupported encoding: SOF%d", FMarkerTag & 15));
        return;
    }

    TMemoryStream& S = *FStream;
    S.SetPosition(0);
    Info.FSamplePrecision = GetByte(S);
    Info.FHeight = GetWord(S);
    Info.FWidth = GetWord(S);
    // A height of 0 means the height follows later in a DNL segment.
    if (Info.FHeight == 0) Info.FWaitForDNL = true;
    Info.FFrameCount = GetByte(S);
    DebugOut(wsInfo, ksFormat("Image %dx%d, %d frames, %dbit samples", Info.FWidth, Info.FHeight, Info.FFrameCount,
                              Info.FSamplePrecision));
    // Sampling factors divide MCU geometry later: zero or oversized ones must not pass.
    bool Valid = Info.FFrameCount >= 1;
    for (int32_t i = 0; i < Info.FFrameCount; ++i) {
        TksFrameComponent& Frame = *Info.FFrames.GetItems(i);
        Frame.FComponentID = GetByte(S);
        const uint8_t Sampling = GetByte(S);
        // A one-component frame is always treated as 1x1 sampling, whatever the byte says, and is
        // written back as 1x1.
        Frame.FHorzSampling = Info.FFrameCount == 1 ? 1 : Sampling >> 4;
        Frame.FVertSampling = Info.FFrameCount == 1 ? 1 : Sampling & 15;
        Frame.FQTable = GetByte(S);
        DebugOut(wsInfo, ksFormat("Frame %d: %dx%d sampling ID=%02X QTable=%d", i, Frame.FHorzSampling,
                                  Frame.FVertSampling, Frame.FComponentID, Frame.FQTable));
        // One bad component makes the whole frame invalid; the fields already read stay, and
        // invalidity shows only as emUnspecified.
        if (Frame.FHorzSampling < 1 || Frame.FHorzSampling > 4 || Frame.FVertSampling < 1 || Frame.FVertSampling > 4)
            Valid = false;
    }
    if (!Valid) {
        DebugOut(wsFail, "Invalid frame header: no components, or sampling factors outside 1..4");
        Info.FEncodingMethod = emUnspecified;
    }
}

void TksSOFnMarker::WriteMarker() {
    FStream->Clear();
    if (FCodingInfo == nullptr) return;
    TksJpegInfo& Info = *FCodingInfo;
    TMemoryStream& S = *FStream;
    PutByte(S, static_cast<uint8_t>(Info.FSamplePrecision));
    PutWord(S, static_cast<uint16_t>(Info.FHeight));
    PutWord(S, static_cast<uint16_t>(Info.FWidth));
    PutByte(S, static_cast<uint8_t>(Info.FFrameCount));
    for (int32_t i = 0; i < Info.FFrameCount; ++i) {
        const TksFrameComponent& Frame = *Info.FFrames.GetItems(i);
        PutByte(S, static_cast<uint8_t>(Frame.FComponentID));
        // Horizontal factor in the high nibble, vertical in the low: factors 2 and 1 give 0x21.
        PutByte(S, static_cast<uint8_t>(Frame.FHorzSampling * 16 + Frame.FVertSampling));
        PutByte(S, static_cast<uint8_t>(Frame.FQTable));
    }
    S.SetPosition(0);
}

// ---- DHT --------------------------------------------------------------------------------

void TksDHTMarker::ReadMarker() {
    // Cleared first so that reading again does not append. Each table is a class/number byte, 16
    // length counts, then its symbols, and the loop runs while bytes remain.
    FMarkerInfo.clear();
    if (FCodingInfo == nullptr) return;
    TMemoryStream& S = *FStream;
    S.SetPosition(0);
    while (Remaining(S) > 0) {
        TksDHTMarkerInfo Item;
        const uint8_t ClassAndNumber = GetByte(S);
        Item.Tc = ClassAndNumber >> 4;
        Item.Th = ClassAndNumber & 15;
        int32_t Count = 0;
        for (uint8_t& Length : Item.BitLengths) {
            Length = GetByte(S);
            Count += Length;
        }
        // A bad class stops reading; the item is kept in FMarkerInfo, but WriteMarker skips
        // classes above 1.
        if (Item.Tc > 1) {
            FMarkerInfo.push_back(std::move(Item));
            DebugOut(wsFail, "Invalid table class in DHT marker");
            return;
        }
        // Checked here, where the table enters: the decoders index their lookup tables with it.
        if (Item.Th > 3) {
            DebugOut(wsFail, "Invalid table number in DHT marker");
            return;
        }
        // Count is the sum of the 16 counts; it must be at most 256 and fit in the bytes left. On
        // any failure, tables read earlier stay both in FMarkerInfo and in the coding info, and
        // later ones are dropped.
        if (Count > 256 || Count > Remaining(S)) {
            DebugOut(wsFail, "Invalid table length in DHT marker");
            return;
        }
        // The lengths must pass ksHuffmanCodeSpaceValid before the target table is changed.
        if (!ksHuffmanCodeSpaceValid(Item.BitLengths)) {
            DebugOut(wsFail, "Invalid code lengths in DHT marker");
            return;
        }
        TksHuffmanTable& Table = Item.Tc == 0 ? *FCodingInfo->FDCHuffmanTables.GetItems(Item.Th)
                                              : *FCodingInfo->FACHuffmanTables.GetItems(Item.Th);
        DebugOut(wsInfo, ksFormat(Item.Tc == 0 ? "DC Huffman table=%d, length=%d" : "AC Huffman table=%d, length=%d",
                                  Item.Th, Count));
        // Symbols fill the table in order of code length: counts {0, 2, 1, ...} give indices 0 and
        // 1 length 2 and index 2 length 3. The second field is left 0 here.
        Table.SetCount(Count);
        Item.BitValues.resize(static_cast<size_t>(Count));
        int32_t Index = 0;
        for (int32_t Length = 1; Length <= 16; ++Length)
            for (int32_t c = 0; c < Item.BitLengths[static_cast<size_t>(Length - 1)]; ++c, ++Index) {
                const uint8_t Symbol = GetByte(S);
                *Table.Items(Index) = TksHuffmanCode{Length, 0, Symbol};
                Item.BitValues[static_cast<size_t>(Index)] = Symbol;
            }
        FMarkerInfo.push_back(std::move(Item));
    }
}

// Besides the payload, this refills the coding-info Huffman tables from the kept items, so after
// writing they match FMarkerInfo again.
void TksDHTMarker::WriteMarker() {
    FStream->Clear();
    if (FCodingInfo == nullptr) return;
    TMemoryStream& S = *FStream;
    for (const TksDHTMarkerInfo& Item : FMarkerInfo) {
        // Only DC and AC tables exist; anything else is not written.
        if (Item.Tc > 1) continue;
        const uint8_t Th = Item.Th & 15;
        PutByte(S, static_cast<uint8_t>(Item.Tc << 4 | Th));
        TksHuffmanTable& Table =
            Item.Tc == 0 ? *FCodingInfo->FDCHuffmanTables.GetItems(Th) : *FCodingInfo->FACHuffmanTables.GetItems(Th);
        const int32_t Count = static_cast<int32_t>(Item.BitValues.size());
        Table.SetCount(Count);
        int32_t Index = 0;
        for (int32_t Length = 1; Length <= 16; ++Length)
            for (int32_t c = 0; c < Item.BitLengths[static_cast<size_t>(Length - 1)] && Index < Count; ++c, ++Index)
                *Table.Items(Index) = TksHuffmanCode{Length, 0, Item.BitValues[static_cast<size_t>(Index)]};
        S.WriteBuffer(Item.BitLengths.data(), 16);
        if (Count > 0) S.WriteBuffer(Item.BitValues.data(), Count);
    }
    S.SetPosition(0);
}

// ---- DAC --------------------------------------------------------------------------------

void TksDACMarker::ReadMarker() {
    // The payload is a series of two-byte entries; the loop needs two bytes, and an odd trailing
    // byte only draws a warning.
    FMarkerInfo.clear();
    if (FCodingInfo == nullptr) return;
    TksJpegInfo& Info = *FCodingInfo;
    TMemoryStream& S = *FStream;
    S.SetPosition(0);
    while (Remaining(S) >= 2) {
        TksDACMarkerInfo Item;
        const uint8_t ClassAndNumber = GetByte(S);
        Item.Tc = ClassAndNumber >> 4;
        Item.Tb = ClassAndNumber & 15;
        Item.Cs = GetByte(S);
        // Table number at most 3. A DC entry needs its low nibble L no greater than its high
        // nibble U (0x10 gives L=0, U=1 and passes; 0x01 fails). An AC entry needs Kx in 1..63,
        // and any other class fails.
        const bool Valid = Item.Tb <= 3 && (Item.Tc == 0   ? (Item.Cs & 15) <= (Item.Cs >> 4)
                                            : Item.Tc == 1 ? Item.Cs >= 1 && Item.Cs <= 63
                                                           : false);
        // Reading stops at the first bad entry; entries before it are already stored.
        if (!Valid) {
            DebugOut(wsFail, "Invalid conditioning in DAC marker");
            return;
        }
        if (Item.Tc == 0) {
            Info.FArithDCLower[Item.Tb] = Item.Cs & 15;
            Info.FArithDCUpper[Item.Tb] = Item.Cs >> 4;
            DebugOut(wsInfo, ksFormat("DC conditioning table=%d, L=%d, U=%d", Item.Tb, Item.Cs & 15, Item.Cs >> 4));
        } else {
            Info.FArithACLimit[Item.Tb] = Item.Cs;
            DebugOut(wsInfo, ksFormat("AC conditioning table=%d, Kx=%d", Item.Tb, Item.Cs));
        }
        FMarkerInfo.push_back(Item);
    }
    if (Remaining(S) > 0) DebugOut(wsWarn, "Odd length of DAC marker");
    S.SetPosition(0);
}

void TksDACMarker::WriteMarker() {
    FStream->Clear();
    if (FCodingInfo == nullptr) return;
    for (const TksDACMarkerInfo& Item : FMarkerInfo) {
        PutByte(*FStream, static_cast<uint8_t>(Item.Tc << 4 | (Item.Tb & 15)));
        PutByte(*FStream, Item.Cs);
    }
    FStream->SetPosition(0);
}

// ---- DQT --------------------------------------------------------------------------------

void TksDQTMarker::ReadMarker() {
    // Only the table numbers are kept here; the values go into the coding info, and WriteMarker
    // reads them back from there.
    FTableIndices.clear();
    if (FCodingInfo == nullptr) return;
    TMemoryStream& S = *FStream;
    S.SetPosition(0);
    while (Remaining(S) > 0) {
        const uint8_t PrecisionAndNumber = GetByte(S);
        const uint8_t P = PrecisionAndNumber >> 4, T = PrecisionAndNumber & 15;
        if (T > 3) {
            DebugOut(wsFail, "Invalid table number in DQT marker");
            return;
        }
        // Precision 0 needs 64 bytes and precision 1 needs 64 words (128 bytes); other precisions
        // carry no entries.
        const int64_t Needed = P == 0 ? 64 : P == 1 ? 128 : 0;
        if (Remaining(S) < Needed) {
            DebugOut(wsFail, "Invalid table length in DQT marker");
            return;
        }
        FTableIndices.push_back(T);
        TksQuantizationTable& Table = *FCodingInfo->FQuantizationTables.GetItems(T);
        Table.FPrecision = static_cast<TksQuantizationPrecision>(P);
        if (P > 1) continue; // no entries; the next byte starts the next table
        // Entries are stored in payload order. The log below prints each row by indexing FQuant
        // through cJpegForwardZigZag8x8 with row*8+column.
        for (uint16_t& Entry : Table.FQuant) Entry = P == 0 ? GetByte(S) : GetWord(S);
        DebugOut(wsInfo, ksFormat(P == 0 ? "QTable=%d precision=8bit" : "QTable=%d precision=16bit", T));
        for (int r = 0; r < 8; ++r) {
            const auto Q = [&](int c) {
                return int{Table.FQuant[cJpegForwardZigZag8x8[static_cast<size_t>(r * 8 + c)]]};
            };
            DebugOut(wsInfo,
                     ksFormat("%3d %3d %3d %3d %3d %3d %3d %3d", Q(0), Q(1), Q(2), Q(3), Q(4), Q(5), Q(6), Q(7)));
        }
    }
}

void TksDQTMarker::WriteMarker() {
    FStream->Clear();
    if (FCodingInfo == nullptr) return;
    TMemoryStream& S = *FStream;
    // Each table is written from the current coding-info values, so changes made to those tables
    // after reading are what gets saved.
    for (uint8_t T : FTableIndices) {
        const TksQuantizationTable& Table = *FCodingInfo->FQuantizationTables.GetItems(T & 15);
        const uint8_t P = Table.FPrecision & 15;
        PutByte(S, static_cast<uint8_t>(P << 4 | (T & 15)));
        if (P > 1) continue; // as read: no entries
        for (uint16_t Entry : Table.FQuant) {
            // An 8-bit table writes only the low byte: an entry of 300 comes out as 44.
            if (P == qp8bit)
                PutByte(S, static_cast<uint8_t>(Entry));
            else
                PutWord(S, Entry);
        }
    }
    S.SetPosition(0);
}

// ---- SOS --------------------------------------------------------------------------------

void TksSOSMarker::FindScanComponent(TksScanComponent& AScan, int32_t AId) {
    // When several frame components share the ID, the last one wins; with none the index stays -1
    // and a failure is logged.
    AScan.FComponent = -1;
    for (int32_t i = 0; i < FCodingInfo->FFrameCount; ++i)
        if (FCodingInfo->FFrames.GetItems(i)->FComponentID == AId) AScan.FComponent = i;
    if (AScan.FComponent < 0) DebugOut(wsFail, "Invalid frame reference in scan component");
}

void TksSOSMarker::ReadMarker() {
    if (FCodingInfo == nullptr) return;
    TksJpegInfo& Info = *FCodingInfo;
    TMemoryStream& S = *FStream;
    S.SetPosition(0);
    DebugOut(wsInfo, "<SOS marker>");
    // The component count of this scan; Info.FScans is cleared and filled again for it.
    FScanCount = GetByte(S);
    Info.FScanCount = FScanCount;
    Info.FScans.Clear();
    FMarkerInfo.assign(FScanCount, TksSOSMarkerInfo{});
    DebugOut(wsInfo,
             FScanCount == 1 ? std::string("Single Channel") : ksFormat("Interleaved (%d channels)", FScanCount));
    for (int32_t i = 0; i < FScanCount; ++i) {
        TksScanComponent& Scan = *Info.FScans.GetItems(i);
        TksSOSMarkerInfo& Item = FMarkerInfo[static_cast<size_t>(i)];
        Item.ComponentID = GetByte(S);
        FindScanComponent(Scan, Item.ComponentID);
        const uint8_t Tables = GetByte(S);
        Item.DCTable = Tables >> 4;
        Item.ACTable = Tables & 15;
        Scan.FDCTable = Item.DCTable;
        Scan.FACTable = Item.ACTable;
        // The DC predictor is reset for each component at the start of every scan.
        Scan.FPredictor = 0;
        DebugOut(wsInfo, ksFormat("Channel %d DCTable: %d, ACTable: %d", Scan.FComponent, Item.DCTable, Item.ACTable));
    }
    // Spectral start and end, then successive-approximation high and low nibbles.
    FSpectralStart = GetByte(S);
    FSpectralEnd = GetByte(S);
    const uint8_t Approx = GetByte(S);
    FApproxHigh = Approx >> 4;
    FApproxLow = Approx & 15;
    Info.FSpectralStart = FSpectralStart;
    Info.FSpectralEnd = FSpectralEnd;
    Info.FApproxHigh = FApproxHigh;
    Info.FApproxLow = FApproxLow;
    if (Info.FEncodingMethod == emProgressiveDCT)
        DebugOut(wsInfo, ksFormat("Progressive params: Ss=%d, Se=%d, Ah=%d, Al=%d", FSpectralStart, FSpectralEnd,
                                  FApproxHigh, FApproxLow));
}

void TksSOSMarker::WriteMarker() {
    FStream->Clear();
    if (FCodingInfo == nullptr) return;
    TksJpegInfo& Info = *FCodingInfo;
    TMemoryStream& S = *FStream;
    // Never more components than items kept, so a larger FScanCount cannot index past FMarkerInfo.
    const int32_t Count = std::min<int32_t>(FScanCount, static_cast<int32_t>(FMarkerInfo.size()));
    PutByte(S, static_cast<uint8_t>(Count));
    Info.FScanCount = Count;
    for (int32_t i = 0; i < Count; ++i) {
        const TksSOSMarkerInfo& Item = FMarkerInfo[static_cast<size_t>(i)];
        TksScanComponent& Scan = *Info.FScans.GetItems(i);
        PutByte(S, Item.ComponentID);
        // IDs are resolved again against the current frame list, because it may differ from the
        // one at read time.
        FindScanComponent(Scan, Item.ComponentID);
        PutByte(S, static_cast<uint8_t>((Item.DCTable & 15) << 4 | (Item.ACTable & 15)));
        Scan.FDCTable = Item.DCTable;
        Scan.FACTable = Item.ACTable;
        Scan.FPredictor = 0;
    }
    PutByte(S, FSpectralStart);
    PutByte(S, FSpectralEnd);
    PutByte(S, static_cast<uint8_t>((FApproxHigh & 15) << 4 | (FApproxLow & 15)));
    Info.FSpectralStart = FSpectralStart;
    Info.FSpectralEnd = FSpectralEnd;
    Info.FApproxHigh = FApproxHigh;
    Info.FApproxLow = FApproxLow;
    S.SetPosition(0);
}

// ---- JFIF, Adobe, COM -------------------------------------------------------------------

TksJFIFMarker::TksJFIFMarker(TksJpegInfo* AInfo, uint8_t ATag)
    : TksAPPnMarker(AInfo, ATag), FVersion(0x0102), FUnits(juXandYareDotsPerInch), FXDensity(600), FYDensity(600) {
    SaveData();
}

// Parses the payload lazily and caches success. When the signature does not match it returns
// false, and the getters return whatever the fields already hold.
bool TksJFIFMarker::IsValid() {
    if (FIsValid) return true;
    TMemoryStream& S = *FStream;
    // The explicit length keeps the terminating NUL in the five-byte signature; a plain literal
    // would end before it.
    if (!PayloadStartsWith(S, {"JFIF\0", 5})) return false;
    FVersion = GetWord(S);
    FUnits = static_cast<TksJFIFUnits>(GetByte(S));
    FXDensity = GetWord(S);
    FYDensity = GetWord(S);
    FXThumbnail = GetByte(S);
    FYThumbnail = GetByte(S);
    FIsValid = true;
    return true;
}

uint16_t TksJFIFMarker::Version() {
    // The comma operator parses first and then returns the field, whether or not parsing
    // succeeded.
    return IsValid(), FVersion;
}
TksJFIFUnits TksJFIFMarker::Units() {
    return IsValid(), FUnits;
}
uint16_t TksJFIFMarker::XDensity() {
    return IsValid(), FXDensity;
}
uint16_t TksJFIFMarker::YDensity() {
    return IsValid(), FYDensity;
}
uint8_t TksJFIFMarker::XThumbnail() {
    return IsValid(), FXThumbnail;
}
uint8_t TksJFIFMarker::YThumbnail() {
    return IsValid(), FYThumbnail;
}

// Signature, version word, units byte, X and Y density words, then the thumbnail sizes (14 bytes);
// no thumbnail pixels are written.
void TksJFIFMarker::SaveData() {
    TMemoryStream& S = *FStream;
    S.Clear();
    WriteBytes(S, {"JFIF\0", 5});
    PutWord(S, FVersion);
    PutByte(S, FUnits);
    PutWord(S, FXDensity);
    PutWord(S, FYDensity);
    PutByte(S, FXThumbnail);
    PutByte(S, FYThumbnail);
    S.SetPosition(0);
}

TksAdobeApp14Marker::TksAdobeApp14Marker(TksJpegInfo* AInfo, uint8_t ATag) : TksAPPnMarker(AInfo, ATag), FVersion(100) {
    SaveData();
}

bool TksAdobeApp14Marker::IsValid() {
    if (FIsValid) return true;
    TMemoryStream& S = *FStream;
    // Exactly 12 bytes: the five-byte "Adobe", three words and the transform byte.
    if (S.Size() != 12 || !PayloadStartsWith(S, "Adobe")) return false;
    FVersion = GetWord(S);
    FFlags0 = GetWord(S);
    FFlags1 = GetWord(S);
    FTransform = GetByte(S);
    FIsValid = true;
    return true;
}

uint8_t TksAdobeApp14Marker::Transform() {
    return IsValid(), FTransform;
}

void TksAdobeApp14Marker::SetTransform(uint8_t Value) {
    // Parsing first loads the other fields from the stored payload; otherwise SaveData would
    // overwrite them with defaults.
    IsValid();
    FTransform = Value;
    SaveData();
}

void TksAdobeApp14Marker::SaveData() {
    TMemoryStream& S = *FStream;
    S.Clear();
    WriteBytes(S, "Adobe");
    PutWord(S, FVersion);
    PutWord(S, FFlags0);
    PutWord(S, FFlags1);
    PutByte(S, FTransform);
    S.SetPosition(0);
}

std::string TksCOMMarker::Comment() const {
    // The raw payload bytes, embedded NULs included.
    return std::string(reinterpret_cast<const char*>(FStream->Memory()), static_cast<size_t>(FStream->Size()));
}

void TksCOMMarker::SetComment(const std::string& Value) {
    FStream->Clear();
    if (!Value.empty()) WriteBytes(*FStream, Value);
    FStream->SetPosition(0);
}

void TksCOMMarker::ReadMarker() {
    // Comments are 8-bit text; they are shown as ISO 8859-1.
    std::string Text;
    // Each byte is taken as ISO 8859-1 and turned into UTF-8: 0xE9 becomes 0xC3 0xA9.
    for (unsigned char C : Comment()) {
        if (C < 0x80) {
            Text += static_cast<char>(C);
        } else {
            Text += static_cast<char>(0xC0 | C >> 6);
            Text += static_cast<char>(0x80 | (C & 0x3F));
        }
    }
    DebugOut(wsInfo, Text);
}

// ---- Registry ---------------------------------------------------------------------------

namespace {

// Passes of neighbour exchanges by signature (bytes; a proper prefix is smaller), then code.
void SortRegistry(std::vector<TksJpegMarkerClass>& AList) {
    // Repeats passes until none exchanges anything. std::string comparison places a proper prefix
    // before its extension, for example "ab" before "abc".
    for (bool Exchanged = true; Exchanged;) {
        Exchanged = false;
        for (size_t i = 0; i + 1 < AList.size(); ++i) {
            const int Order = AList[i]->GetSignature().compare(AList[i + 1]->GetSignature());
            if (Order > 0 || (Order == 0 && AList[i]->GetMarker() > AList[i + 1]->GetMarker())) {
                std::swap(AList[i], AList[i + 1]);
                Exchanged = true;
            }
        }
    }
}

} // namespace

// Built and sorted once, on first use; RegisterJpegMarkerClass appends to the same list and sorts
// it again.
std::vector<TksJpegMarkerClass>& glJpegMarkerClassList() {
    static std::vector<TksJpegMarkerClass> List = [] {
        std::vector<TksJpegMarkerClass> Initial{
            ksMarkerClass<TksJFIFMarker>(),       ksMarkerClass<TksAVI1Marker>(),
            ksMarkerClass<TksEXIFMarker>(),       ksMarkerClass<TksG3FAXMarker>(),
            ksMarkerClass<TksICCProfileMarker>(), ksMarkerClass<TksAdobeApp14Marker>()};
        SortRegistry(Initial);
        return Initial;
    }();
    return List;
}

void RegisterJpegMarkerClass(TksJpegMarkerClass AClass) {
    auto& List = glJpegMarkerClassList();
    List.push_back(AClass);
    SortRegistry(List);
}

TksJpegMarkerClass FindJpegMarkerClassList(uint8_t AMarker, TStream& AStream) {
    const auto& List = glJpegMarkerClassList();
    const int64_t Position = AStream.Position();
    TksJpegMarkerClass Result = nullptr;
    // Searched from the end, so a longer signature is tried before any prefix of it and, on equal
    // signatures, the higher code first. The first class whose IsSegment accepts wins.
    for (auto It = List.rbegin(); It != List.rend() && Result == nullptr; ++It) {
        // Every try starts at the same position, and the position is restored at the end, so the
        // caller reads the payload from where it began.
        AStream.SetPosition(Position);
        try {
            if ((*It)->IsSegment(AMarker, AStream)) Result = *It;
        } catch (const Exception&) {
            // A segment too short to hold the identifier is not of this class.
        }
    }
    AStream.SetPosition(Position);
    return Result;
}

// ---- Codes and framing ------------------------------------------------------------------

bool ksMarkerHasLength(uint8_t ACode) {
    // Built at compile time: the SOF0..SOF7 range also takes in DHT's code, and codes left out
    // (SOI, EOI, RST, JPG and others) are framed without a length.
    static constexpr TksJpegMarkerSet WithLength = [] {
        TksJpegMarkerSet Set = TksJpegMarkerSet::Range(mkSOF0, mkSOF7);
        for (uint8_t Code :
             {mkSOF9, mkSOF10, mkSOF11, mkDAC, mkSOF13, mkSOF14, mkSOF15, mkSOS, mkDQT, mkDNL, mkDRI, mkCOM})
            Set.Include(Code);
        for (int Code = mkAPP0; Code <= mkAPP15; ++Code) Set.Include(static_cast<uint8_t>(Code));
        return Set;
    }();
    return WithLength.Contains(ACode);
}

TksJpegMarkerClass ksMarkerClassByCode(uint8_t ACode, TStream& AStream) {
    switch (ACode) {
    case mkDHT:
        return ksMarkerClass<TksDHTMarker>();
    case mkSOI:
        return ksMarkerClass<TksSOIMarker>();
    case mkEOI:
        return ksMarkerClass<TksEOIMarker>();
    case mkSOS:
        return ksMarkerClass<TksSOSMarker>();
    case mkDQT:
        return ksMarkerClass<TksDQTMarker>();
    case mkDNL:
        return ksMarkerClass<TksDNLMarker>();
    case mkDRI:
        return ksMarkerClass<TksDRIMarker>();
    case mkCOM:
        return ksMarkerClass<TksCOMMarker>();
    case mkDAC:
        return ksMarkerClass<TksDACMarker>();
    case mkJPG:
        // JPG and every unlisted code get the plain marker class.
        return ksMarkerClass<TksJpegMarker>();
    default:
        break;
    }
    if (ACode >= mkSOF0 && ACode <= mkSOF15) return ksMarkerClass<TksSOFnMarker>();
    if (ACode >= mkRST0 && ACode <= mkRST7) return ksMarkerClass<TksRSTMarker>();
    if (ACode >= mkAPP0 && ACode <= mkAPP15) {
        // APPn segments are matched by signature in the registry, falling back to the generic APPn
        // class.
        TksJpegMarkerClass Found = FindJpegMarkerClassList(ACode, AStream);
        return Found != nullptr ? Found : ksMarkerClass<TksAPPnMarker>();
    }
    return ksMarkerClass<TksJpegMarker>();
}

// Returns the code read, or 0 when no marker is there: at end of stream, after resynchronising, or
// when the stream ends right after $FF.
uint8_t ksLoadMarker(TStream& S, TksJpegMarkerList& AList, TksJpegInfo* AInfo) {
    auto Log = [&AList](TksWarnStyle WarnStyle, const std::string& AMessage) {
        if (TksDebugComponent* Owner = AList.Owner()) Owner->DoDebugOut(Owner, WarnStyle, AMessage);
    };
    auto ReadByte = [&S](uint8_t& B) { return S.Read(&B, 1) == 1; };

    Log(wsInfo, ksFormat("Current Pos: %.6lld", static_cast<long long>(S.Position())));
    uint8_t B;
    if (!ReadByte(B)) {
        Log(wsWarn, "Jpeg Marker expected");
        return 0;
    }
    if (B != 0xFF) {
        Log(wsWarn, ksFormat("Error: marker expected at %.6lld", static_cast<long long>(S.Position() - 1)));
        // Scans forward to the next $FF and steps back onto it so that the next call starts there;
        // the stream ending first throws.
        do {
            if (!ReadByte(B)) throw EInvalidImage("Jpeg Marker expected");
        } while (B != 0xFF);
        S.Seek(-1, TSeekOrigin::soCurrent);
        Log(wsHint, ksFormat("Resuming at %.6lld", static_cast<long long>(S.Position())));
        return 0;
    }
    uint8_t Code = 0;
    if (!ReadByte(Code)) Code = 0;
    // Extra $FF bytes before the code are skipped with a warning.
    while (Code == 0xFF) {
        Log(wsWarn, ksFormat("Error: duplicate $FF encountered at %.6lld", static_cast<long long>(S.Position() - 1)));
        if (!ReadByte(Code)) Code = 0;
    }

    const TksJpegMarkerClass Class = ksMarkerClassByCode(Code, S);
    int64_t Size = 0;
    if (ksMarkerHasLength(Code)) {
        // Lengths are checked against the stream before anything is copied.
        uint8_t LengthBytes[2];
        if (S.Read(LengthBytes, 2) != 2) throw Exception(cChoppedStreamMessage);
        const int32_t Length = LengthBytes[0] << 8 | LengthBytes[1];
        // A length below 2 is logged and treated as an empty payload.
        if (Length < 2) {
            Log(wsWarn, ksFormat("Error: invalid segment length %d at %.6lld", Length,
                                 static_cast<long long>(S.Position() - 2)));
        } else {
            Size = Length - 2;
        }
        // A payload running past the end throws the chopped-stream exception, which
        // ksLoadHeaderMarkers turns into a quiet stop.
        if (Size > Remaining(S)) throw Exception(cChoppedStreamMessage);
    }
    std::unique_ptr<TksJpegMarker> Owned = Class->Create(AInfo, Code);
    TksJpegMarker* Marker = Owned.get();
    // The list takes ownership before loading, so the marker is kept even if LoadFromStream
    // throws.
    AList.Add(std::move(Owned));
    const int64_t Position = S.Position();
    Marker->LoadFromStream(S, Size);
    // The next read starts at the payload's end however much LoadFromStream consumed; markers
    // without a length have Size 0.
    S.SetPosition(Position + Size);
    return Code;
}

uint8_t ksLoadHeaderMarkers(TStream& S, TksJpegMarkerList& AList, TksJpegInfo* AInfo) {
    try {
        uint8_t Tag;
        do {
            Tag = ksLoadMarker(S, AList, AInfo);
        } while (Tag != mkSOS && Tag != 0);
        return Tag;
    } catch (const Exception& E) {
        if (TksDebugComponent* Owner = AList.Owner())
            Owner->DoDebugOut(Owner, wsFail, ksFormat("Exception during decode: %s", E.what()));
        // A chopped stream ends header loading with 0; any other exception is rethrown after being
        // logged.
        if (std::strcmp(E.what(), cChoppedStreamMessage) == 0) return 0;
        throw;
    }
}

void ksSaveMarker(TStream& S, TksJpegMarker& AMarker) {
    TksJpegMarker::PutByte(S, 0xFF);
    TksJpegMarker::PutByte(S, AMarker.MarkerTag());
    if (!ksMarkerHasLength(AMarker.MarkerTag())) return;
    const int64_t Size = AMarker.Stream().Size();
    // The length field counts its own two bytes, so a payload may hold at most 65533 bytes.
    if (Size > 0xFFFF - 2) throw Exception("Marker segment too long");
    TksJpegMarker::PutWord(S, static_cast<uint16_t>(Size + 2));
    AMarker.SaveToStream(S);
}

// Skips entropy-coded bytes, stuffed $FF00 pairs and RST markers, stopping before the next other
// marker, and returns how many bytes it passed. At end of stream all remaining bytes count.
int64_t ksSkipScanData(TStream& S) {
    const int64_t Start = S.Position();
    uint8_t B;
    while (S.Read(&B, 1) == 1) {
        if (B != 0xFF) continue;
        uint8_t Next;
        if (S.Read(&Next, 1) != 1) break;
        if (Next == 0x00 || (Next >= mkRST0 && Next <= mkRST7)) continue;
        if (Next == 0xFF) { // fill bytes: the last $FF starts the marker
            // For FF FF D9: stepping back one makes the next pass read FF D9, and the two-byte
            // step back below then leaves the stream at FF D9.
            S.Seek(-1, TSeekOrigin::soCurrent);
            continue;
        }
        S.Seek(-2, TSeekOrigin::soCurrent);
        break;
    }
    return S.Position() - Start;
}

} // namespace kestrel
