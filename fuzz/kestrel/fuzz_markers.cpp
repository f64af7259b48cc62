// Reads a whole marker list from arbitrary bytes, as the image does (header segments, then the
// segments between and after scans), decodes a few blocks of every scan with the tables
// read, re-encodes them, rebuilds every payload and writes the list back.
#include "ksJpegHuffman.h"
#include "ksJpegMarkers.h"
#include "ksStreams.h"

#include <cstddef>
#include <cstdint>

using namespace kestrel;

namespace {

// Touches every byte of every message so that the sanitizers see uninitialised text.
class Sink : public TksDebugComponent {
public:
    Sink() {
        SetOnDebugOut([this](TObject*, TksWarnStyle Style, const std::string& Message) {
            for (char C : Message) Sum += static_cast<unsigned char>(C);
            Sum += Style;
        });
    }
    unsigned Sum = 0;
};

TksHuffmanTable* TableOrNull(TksHuffmanTableList& AList, int Index) {
    if (Index >= AList.Count() || AList[Index] == nullptr || AList[Index]->Count() == 0) return nullptr;
    return AList[Index];
}

// A handful of blocks of the scan that starts at S's position, in the scan's mode.
void DecodeScan(TMemoryStream& S, TksJpegInfo& Info, Sink& Owner) {
    TksMemoryBitReader Reader(&S);
    TksCoefBlock Block{};
    TksFastMemStream Out;
    TksBitWriter Writer(&Out);
    Writer.SetOwner(&Owner);
    int32_t EOBRun = 0;
    const bool Progressive = Info.FEncodingMethod == emProgressiveDCT;
    for (int n = 0; n < 64 && !Reader.HitEndOfStream() && !Reader.HitMarkerNoBitsLeft(); ++n) {
        TksScanComponent& Scan = *Info.FScans.GetItems(n % std::max(Info.FScanCount, 1));
        TksMCUBlock Mcu;
        Mcu.Values = Block.data();
        Mcu.PPred = &Scan.FPredictor;
        TksHuffmanTable* DC = TableOrNull(Info.FDCHuffmanTables, Scan.FDCTable);
        TksHuffmanTable* AC = TableOrNull(Info.FACHuffmanTables, Scan.FACTable);
        if (DC != nullptr && (!Progressive || Info.FSpectralStart == 0)) {
            TksDCProgressiveHuffmanDecoder Decoder(&Owner);
            Decoder.GenerateLookupTables(*DC);
            if (!Progressive) Decoder.DecodeMcuBlock(Mcu, Reader);
            else if (Info.FApproxHigh == 0) Decoder.DecodeProgFirst(Mcu, Reader, Info.FApproxLow);
            else Decoder.DecodeProgRefine(Mcu, Reader, Info.FApproxLow);
            TksDCBaselineHuffmanEncoder Encoder(&Owner);
            Encoder.GenerateCodeTable(*DC);
            Encoder.EncodeMcuBlock(Mcu, Writer);
        }
        if (AC != nullptr) {
            TksACProgressiveHuffmanDecoder Decoder(&Owner);
            Decoder.GenerateLookupTables(*AC);
            if (!Progressive) {
                if (n % 3 == 2) Decoder.DecodeMcuBlockSkip(Reader);
                else Decoder.DecodeMcuBlock(Mcu, Reader, n % 3 ? cJpegInverseZigZag2x2 : cJpegInverseZigZag8x8);
            } else if (Info.FApproxHigh == 0) {
                Decoder.DecodeProgFirst(Mcu, Reader, EOBRun, Info.FSpectralStart, Info.FSpectralEnd, Info.FApproxLow);
            } else {
                Decoder.DecodeProgRefine(Mcu, Reader, EOBRun, Info.FSpectralStart, Info.FSpectralEnd, Info.FApproxLow);
            }
            TksACBaselineHuffmanEncoder Encoder(&Owner);
            Encoder.GenerateCodeTable(*AC);
            Encoder.EncodeMcuBlock(Mcu, Writer);
        }
        if (DC == nullptr && AC == nullptr) break;
    }
    Writer.Restart();
}

void UseMetadata(TksJpegMarkerList& List, Sink& Owner) {
    for (const auto& Marker : List) {
        if (auto* Jfif = dynamic_cast<TksJFIFMarker*>(Marker.get()))
            Owner.Sum += Jfif->Version() + Jfif->Units() + Jfif->XDensity() + Jfif->YThumbnail();
        if (auto* Adobe = dynamic_cast<TksAdobeApp14Marker*>(Marker.get())) Owner.Sum += Adobe->Transform();
        if (auto* Comment = dynamic_cast<TksCOMMarker*>(Marker.get())) Owner.Sum += Comment->Comment().size();
    }
    TksJpegICCProfile Profile;
    Profile.ReadFromMarkerList(List);
    for (int32_t i = 0; i < Profile.DataLength(); ++i) Owner.Sum += Profile.Data()[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream S;
    if (Size > 0) S.WriteBuffer(Data, static_cast<int64_t>(Size));
    S.SetPosition(0);
    Sink Owner;
    TksJpegInfo Info;
    TksJpegMarkerList List(&Owner);
    try {
        for (int Scans = 0; Scans < 1000; ++Scans) {
            if (ksLoadHeaderMarkers(S, List, &Info) != mkSOS) break;
            DecodeScan(S, Info, Owner);
            ksSkipScanData(S);
        }
    } catch (const Exception&) {
        // Rejected input: what was read so far is still used below.
    }
    UseMetadata(List, Owner);

    TksFastMemStream Out;
    for (const auto& Marker : List) ksSaveMarker(Out, *Marker);
    // Rebuild each payload from the coding parameters and parse it again.
    for (const auto& Marker : List) {
        Marker->WriteMarker();
        Marker->ReadMarker();
    }
    return Owner.Sum == 0x7FFFFFFF ? 1 : 0;
}
