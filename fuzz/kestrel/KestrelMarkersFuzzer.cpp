// Reads a whole marker list from arbitrary bytes, as the image does (header segments, then the
// segments between and after scans), decodes a few blocks of every scan with the tables
// read, re-encodes them, rebuilds every payload and writes the list back.
#include "ksJpegHuffman.h"
#include "ksJpegMarkers.h"
#include "ksStreams.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>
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

// Decoders and encoders for the tables one scan component uses.
struct ComponentCoders {
    TksDCProgressiveHuffmanDecoder DcDecoder;
    TksACProgressiveHuffmanDecoder AcDecoder;
    TksDCBaselineHuffmanEncoder DcEncoder;
    TksACBaselineHuffmanEncoder AcEncoder;
    bool HasDc = false, HasAc = false;

    ComponentCoders(TksJpegInfo& Info, const TksScanComponent& Scan, Sink& Owner)
        : DcDecoder(&Owner), AcDecoder(&Owner), DcEncoder(&Owner), AcEncoder(&Owner) {
        if (TksHuffmanTable* DC = TableOrNull(Info.FDCHuffmanTables, Scan.FDCTable)) {
            DcDecoder.GenerateLookupTables(*DC);
            DcEncoder.GenerateCodeTable(*DC);
            HasDc = true;
        }
        if (TksHuffmanTable* AC = TableOrNull(Info.FACHuffmanTables, Scan.FACTable)) {
            AcDecoder.GenerateLookupTables(*AC);
            AcEncoder.GenerateCodeTable(*AC);
            HasAc = true;
        }
    }
};

// A handful of blocks of the scan that starts at S's position, in the scan's mode, each
// encoded again.
void DecodeScan(TMemoryStream& S, TksJpegInfo& Info, Sink& Owner) {
    const int Components = std::clamp(Info.FScanCount, 1, 4);
    std::vector<std::unique_ptr<ComponentCoders>> Coders;
    for (int c = 0; c < Components; ++c)
        Coders.push_back(std::make_unique<ComponentCoders>(Info, *Info.FScans.GetItems(c), Owner));
    TksMemoryBitReader Reader(&S);
    TksCoefBlock Block{};
    TksFastMemStream Out;
    TksBitWriter Writer(&Out);
    Writer.SetOwner(&Owner);
    int32_t EOBRun = 0;
    const bool Progressive = Info.FEncodingMethod == emProgressiveDCT;
    for (int n = 0; n < 64 && !Reader.HitEndOfStream() && !Reader.HitMarkerNoBitsLeft(); ++n) {
        ComponentCoders& C = *Coders[static_cast<size_t>(n % Components)];
        TksMCUBlock Mcu;
        Mcu.Values = Block.data();
        Mcu.PPred = &Info.FScans.GetItems(n % Components)->FPredictor;
        if (C.HasDc && (!Progressive || Info.FSpectralStart == 0)) {
            if (!Progressive)
                C.DcDecoder.DecodeMcuBlock(Mcu, Reader);
            else if (Info.FApproxHigh == 0)
                C.DcDecoder.DecodeProgFirst(Mcu, Reader, Info.FApproxLow);
            else
                C.DcDecoder.DecodeProgRefine(Mcu, Reader, Info.FApproxLow);
            C.DcEncoder.EncodeMcuBlock(Mcu, Writer);
        }
        if (C.HasAc) {
            if (!Progressive) {
                if (n % 3 == 2)
                    C.AcDecoder.DecodeMcuBlockSkip(Reader);
                else
                    C.AcDecoder.DecodeMcuBlock(Mcu, Reader, n % 3 ? cJpegInverseZigZag2x2 : cJpegInverseZigZag8x8);
            } else if (Info.FApproxHigh == 0) {
                C.AcDecoder.DecodeProgFirst(Mcu, Reader, EOBRun, Info.FSpectralStart, Info.FSpectralEnd,
                                            Info.FApproxLow);
            } else {
                C.AcDecoder.DecodeProgRefine(Mcu, Reader, EOBRun, Info.FSpectralStart, Info.FSpectralEnd,
                                             Info.FApproxLow);
            }
            C.AcEncoder.EncodeMcuBlock(Mcu, Writer);
        }
        if (!C.HasDc && !C.HasAc) break;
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
