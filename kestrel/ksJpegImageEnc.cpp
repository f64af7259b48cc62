// Encoding side of TksJpegImage: the save options and the markers of a new picture,
// compression of a pixel map, entropy coding with optimised tables, writing the file, and
// strip-by-strip encoding of pictures that never sit in memory whole.
#include "ksJpegImage.h"

#include <algorithm>
#include <typeinfo>

namespace kestrel {

namespace {

// Message shared by the colour-space check, which throws it, and by the two encode paths, which
// log it when no colour transform is found.
constexpr const char* cInvalidBitmapFormat = "Invalid bitmap format for selected color space";

// RST0..RST7, SOI and EOI: markers without a length word or payload.
bool HasNoPayload(uint8_t ACode) {
    // JPEG gives RST0 to RST7, SOI and EOI consecutive codes, so one range test covers all ten
    // markers that are written as bare codes.
    return ACode >= mkRST0 && ACode <= mkEOI;
}

// The SOF code range also holds DHT, JPG and DAC, which are not frame headers, so those three are
// excluded by name.
bool IsFrameCode(uint8_t ACode) {
    return ACode >= mkSOF0 && ACode <= mkSOF15 && ACode != mkDHT && ACode != mkJPG && ACode != mkDAC;
}

// Components of a picture stored in AStored; 0 for colour spaces the encoder cannot write.
int32_t ComponentCount(TksJpegColorSpace AStored) {
    // Colour spaces that fall through to 0 make AddMarkers throw, and make strip-by-strip saving
    // fall back to 24-bit cells.
    switch (AStored) {
    case jcGray:
        return 1;
    case jcGrayA:
        return 2;
    case jcRGB:
    case jcYCbCr:
    case jcPhotoYCC:
        return 3;
    case jcRGBA:
    case jcYCbCrA:
    case jcCMYK:
    case jcYCCK:
    case jcPhotoYCCA:
        return 4;
    default:
        return 0;
    }
}

// Builds a marker of type T for the shared info and the given tag, and returns it as the base
// marker type so the marker list can take it.
template <class T>
std::unique_ptr<TksJpegMarker> NewMarker(TksJpegInfo* AInfo, uint8_t ATag) {
    return std::make_unique<T>(AInfo, ATag);
}

// Frees a colour transform on every path.
using TksTransformPtr = std::unique_ptr<TksColorTransform>;

} // namespace

// ---- Save options -----------------------------------------------------------------------

TksJpegSaveOptions::TksJpegSaveOptions(TksJpegImage* AOwner) : TksDebugPersistent(AOwner), FOwner(AOwner) {}

// Entry i of the result takes the default entry at cJpegInverseZigZag8x8[i], scaled with rounding,
// so the two tables are indexed in the orders that array maps between. For example, 50 percent of
// 16 gives (800 + 50) / 100 = 8. Clamping to 1..255 keeps every quantiser non-zero and within
// 8-bit precision.
void TksJpegSaveOptions::SetTableMultiplication(TksQuantizationTable& ATable, int32_t AMultiplyPercent,
                                                const std::array<int32_t, 64>& ADefaultTable) {
    for (size_t i = 0; i < 64; ++i) {
        const int64_t Value = (int64_t{AMultiplyPercent} * ADefaultTable[cJpegInverseZigZag8x8[i]] + 50) / 100;
        ATable.FQuant[i] = static_cast<uint16_t>(std::clamp<int64_t>(Value, 1, 255));
    }
    ATable.FPrecision = qp8bit;
}

// Quality is forced into 1..100 first, so 5000 / FQuality never divides by zero. Quality 75 gives
// 50 percent, 50 gives 100, 25 gives 200 and 1 gives 5000. At 100 the factor is 0 and every entry
// clamps to 1.
void TksJpegSaveOptions::SetupQuantTables() {
    if (FQuality == 0) FQuality = 1;
    if (FQuality > 100) FQuality = 100;
    const int32_t MultiplyPercent = FQuality >= 50 ? 200 - 2 * FQuality : 5000 / FQuality;
    TksJpegInfo& Info = FOwner->JpegInfo();
    auto Marker = std::make_unique<TksDQTMarker>(&Info, mkDQT);
    // The marker lists only table indices, and the values go into the info's tables below. The
    // chroma table 1 exists only with subsampling, matching the table choice AddMarkers makes per
    // component.
    Marker->FTableIndices = FUseSubSampling ? std::vector<uint8_t>{0, 1} : std::vector<uint8_t>{0};
    SetTableMultiplication(*Info.FQuantizationTables.GetItems(0), MultiplyPercent, cStdLuminanceQuantTbl);
    if (FUseSubSampling)
        SetTableMultiplication(*Info.FQuantizationTables.GetItems(1), MultiplyPercent, cStdChrominanceQuantTbl);
    FOwner->Markers().Add(std::move(Marker));
}

// Tc 0 is a DC table and 1 an AC table, and Th is the table slot. Slot 1, for chroma, is added
// only with subsampling, because only then does AddMarkers point any component at slot 1.
void TksJpegSaveOptions::SetupDefaultHuffmanTables() {
    auto Marker = std::make_unique<TksDHTMarker>(&FOwner->JpegInfo(), mkDHT);
    const auto Fill = [&Marker](uint8_t Tc, uint8_t Th, const std::array<uint8_t, 16>& Bits, const uint8_t* Values,
                                size_t Count) {
        TksDHTMarkerInfo Item;
        Item.Tc = Tc;
        Item.Th = Th;
        Item.BitLengths = Bits;
        Item.BitValues.assign(Values, Values + Count);
        Marker->FMarkerInfo.push_back(std::move(Item));
    };
    Fill(0, 0, cHuffmanBitsDcLum, cHuffmanValDCLum.data(), cHuffmanValDCLum.size());
    Fill(1, 0, cHuffmanBitsACLum, cHuffmanValACLum.data(), cHuffmanValACLum.size());
    if (FUseSubSampling) {
        Fill(0, 1, cHuffmanBitsDCChrom, cHuffmanValDCChrom.data(), cHuffmanValDCChrom.size());
        Fill(1, 1, cHuffmanBitsACChrom, cHuffmanValACChrom.data(), cHuffmanValACChrom.size());
    }
    FOwner->Markers().Add(std::move(Marker));
}

// Fills the frame geometry in the shared info, then appends DQT, SOF0, DHT (only when tables are
// not optimised), DRI (only with a restart interval) and SOS, in that order. The list must already
// be cleared and hold the SOI and colour markers, since everything here is appended behind them.
void TksJpegSaveOptions::AddMarkers(TksJpegColorSpace AStored, int32_t AWidth, int32_t AHeight) {
    TksJpegInfo& Info = FOwner->JpegInfo();
    Info.FWidth = AWidth;
    Info.FHeight = AHeight;
    Info.FSamplePrecision = 8;
    const int32_t Count = ComponentCount(AStored);
    if (Count == 0) throw EInvalidImage("Unsupported color space");
    // Only the luma/chroma spaces are subsampled. RGB, CMYK and gray keep every component at 1x1
    // with quantisation table 0.
    FUseSubSampling = AStored == jcYCbCr || AStored == jcYCbCrA || AStored == jcYCCK || AStored == jcPhotoYCC ||
                      AStored == jcPhotoYCCA;
    Info.FFrameCount = Count;
    Info.FEncodingMethod = emBaselineDCT;
    for (int32_t i = 0; i < Count; ++i) {
        TksFrameComponent& Frame = *Info.FFrames.GetItems(i);
        Frame.FComponentID = i + 1;
        // Components 0 and 3 are treated as full-resolution channels. For YCbCr this gives Y 2x2
        // and Cb and Cr 1x1, with a maximum of 2, so an MCU covers 16x16 pixels.
        const bool Luma = i == 0 || i == 3;
        const int32_t Sampling = Luma && FUseSubSampling ? 2 : 1;
        Frame.FHorzSampling = Frame.FVertSampling = Sampling;
        Frame.FQTable = !Luma && FUseSubSampling ? 1 : 0;
    }
    Info.FHorzSamplingMax = Info.FVertSamplingMax = FUseSubSampling ? 2 : 1;
    SetupQuantTables();
    TksJpegMarkerList& Markers = FOwner->Markers();
    Markers.Add(NewMarker<TksSOFnMarker>(&Info, mkSOF0));
    // With optimised tables no DHT is added here. SaveJpeg then finds a scan with no DHT in front
    // of it and builds tables from a dry-run encode.
    if (!FOptimizeHuffmanTables) SetupDefaultHuffmanTables();
    Info.FRestartInterval = FRestartInterval;
    if (FRestartInterval > 0) Markers.Add(NewMarker<TksDRIMarker>(&Info, mkDRI));
    auto Scan = std::make_unique<TksSOSMarker>(&Info, mkSOS);
    Scan->FScanCount = static_cast<uint8_t>(Count);
    for (int32_t i = 0; i < Count; ++i) {
        const uint8_t Table = static_cast<uint8_t>(Info.FFrames.GetItems(i)->FQTable);
        // The DC and AC table selectors both equal the component's quantisation table index: 0 for
        // luma, 1 for subsampled chroma.
        Scan->FMarkerInfo.push_back(TksSOSMarkerInfo{static_cast<uint8_t>(i + 1), Table, Table});
    }
    // The full spectral range with no successive approximation is the only scan layout a baseline
    // frame allows.
    Scan->FSpectralStart = 0;
    Scan->FSpectralEnd = 63;
    Scan->FApproxHigh = Scan->FApproxLow = 0;
    Markers.Add(std::move(Scan));
}

// ---- Colour space of a new picture ------------------------------------------------------

TksJpegColorSpace TksJpegImage::VerifyBitmapColorSpaceForSave() {
    // FStoredCS is used as the result unless auto-detection replaces it below.
    TksJpegColorSpace Result = FStoredCS;
    bool Fits;
    switch (FBitmapCS) {
    case jcAutoDetect:
        // Pixel formats other than 8, 24 and 32 bits are forced to 24 bits. The detected stored
        // space then follows the format: 8 bits gives gray, 24 gives YCbCr and 32 gives YCCK. In
        // this case any FStoredCS is overridden.
        if (FPixelFormat != spf8bit && FPixelFormat != spf24bit && FPixelFormat != spf32bit) FPixelFormat = spf24bit;
        Result = FPixelFormat == spf8bit ? jcGray : FPixelFormat == spf24bit ? jcYCbCr : jcYCCK;
        Fits = true;
        break;
    case jcGray:
        Fits = FPixelFormat == spf8bit;
        break;
    case jcGrayA:
        Fits = FPixelFormat == spf16bit;
        break;
    case jcRGB:
    case jcYCbCr:
    case jcPhotoYCC:
        Fits = FPixelFormat == spf24bit;
        break;
    case jcRGBA:
    case jcYCbCrA:
    case jcCMYK:
    case jcYCCK:
    case jcPhotoYCCA:
        Fits = FPixelFormat == spf32bit;
        break;
    default:
        Fits = true;
        break; // jcYCbCrK, jcITUCieLAB
    }
    if (!Fits) throw EInvalidImage(cInvalidBitmapFormat);
    // With no stored space chosen, RGB pictures are stored as YCbCr and RGBA as YCbCrA, and every
    // other bitmap space is stored as it is.
    if (Result == jcAutoDetect) {
        switch (FBitmapCS) {
        case jcRGB:
        case jcYCbCr:
            Result = jcYCbCr;
            break;
        case jcRGBA:
        case jcYCbCrA:
            Result = jcYCbCrA;
            break;
        default:
            Result = FBitmapCS;
            break;
        }
    }
    return Result;
}

// SOI goes to position 0 and the colour marker to position 1, in front of whatever AddMarkers
// appends later. Gray and YCbCr get a JFIF APP0 marker. RGB, CMYK and YCCK get an Adobe APP14
// marker with transform 2 for YCCK and 0 otherwise. Every other space gets no colour marker.
void TksJpegImage::AddMinimalMarkersForColorSpaceDetection(TksJpegColorSpace AColors) {
    auto Soi = NewMarker<TksSOIMarker>(FJpegInfo.get(), mkSOI);
    Soi->SetOwner(this);
    FMarkers->Insert(0, std::move(Soi));
    std::unique_ptr<TksJpegMarker> Colour;
    if (AColors == jcGray || AColors == jcYCbCr) {
        Colour = NewMarker<TksJFIFMarker>(FJpegInfo.get(), mkAPP0);
    } else if (AColors == jcRGB || AColors == jcCMYK || AColors == jcYCCK) {
        auto Adobe = std::make_unique<TksAdobeApp14Marker>(FJpegInfo.get(), mkAPP14);
        Adobe->SetTransform(AColors == jcYCCK ? 2 : 0);
        Colour = std::move(Adobe);
    }
    if (Colour) {
        Colour->SetOwner(this);
        FMarkers->Insert(1, std::move(Colour));
    }
}

// ---- Compression ------------------------------------------------------------------------

void TksJpegImage::ClearForEncode() {
    // Everything a previous load or save left behind is dropped, including the ICC profile. Both
    // encode paths call this before adding markers, because AddMarkers only appends.
    FMarkers->Clear();
    FJpegInfo->Clear();
    FCoderStream->Clear();
    FICCProfile.reset();
    FHeaderMarkerCount = 0;
    FDecodedOnce = false;
}

// Only a coder whose exact type is TksJpegBaselineCoder is reused, so a derived coder fails the
// typeid test. A spare one is moved into FCoder, which destroys the coder FCoder held before.
void TksJpegImage::TakeBaselineCoder() {
    for (std::unique_ptr<TksJpegCoder>* Candidate : {&FCoder, &FSpareCoder})
        if (*Candidate && typeid(**Candidate) == typeid(TksJpegBaselineCoder)) {
            if (Candidate != &FCoder) FCoder = std::move(*Candidate);
            FCoder->Clear();
            return;
        }
    FCoder = std::make_unique<TksJpegBaselineCoder>(this, FJpegInfo.get());
}

void TksJpegImage::Compress(TksMapIterator* AIterator) {
    // The area is computed in 64 bits, so a null iterator, a zero or negative side, or a product
    // too large for 32 bits are all handled before anything is cleared.
    if (AIterator == nullptr || int64_t{AIterator->Width()} * AIterator->Height() <= 0) {
        Log(wsFail, "Bitmap is empty; cannot save");
        return;
    }
    // This runs before ClearForEncode, so a coder at a reduced load scale leaves the image as it
    // was.
    if (FCoder && FCoder->Scale() != jsFull) {
        Log(wsFail, "Operation can only be performed with LoadScale = jsFull");
        return;
    }
    // The frame header holds 16-bit sizes.
    if (AIterator->Width() > 0xFFFF || AIterator->Height() > 0xFFFF) {
        Log(wsFail, "Bitmap is too large to save (at most 65535 x 65535 pixels)");
        return;
    }
    // The order matters. The pixel format must be set before VerifyBitmapColorSpaceForSave reads
    // it, and the SOI and colour markers must be in the list before AddMarkers appends the frame
    // and scan markers.
    ClearForEncode();
    if (FOnUpdate) FOnUpdate(this);
    FPixelFormat = ksBitCountToPixelFormat(AIterator->BitCount());
    FLoadScale = jsFull;
    FMapWidth = AIterator->Width();
    FMapHeight = AIterator->Height();
    TakeBaselineCoder();
    const TksJpegColorSpace Stored = VerifyBitmapColorSpaceForSave();
    AddMinimalMarkersForColorSpaceDetection(Stored);
    FSaveOptions->AddMarkers(Stored, FMapWidth, FMapHeight);
    TksColorTransformClass Class = nullptr;
    // When no transform class fits, the markers added above stay in place, but the coefficient
    // flag is not set, so SaveJpeg refuses to write.
    GetColorTransformFromBitmap(Class);
    if (Class == nullptr) {
        Log(wsWarn, cInvalidBitmapFormat);
        return;
    }
    TksTransformPtr Transform = Class->Create();
    Transform->SetOwner(this);
    // TakeBaselineCoder has just left a TksJpegBaselineCoder in FCoder, which the static cast
    // relies on.
    auto& Coder = static_cast<TksJpegBaselineCoder&>(*FCoder);
    Coder.SetTileMode(false);
    Coder.SetMethod(FDCTCodingMethod);
    Coder.Initialize(jsFull);
    // Only samples and DCT coefficients are produced here. Entropy coding happens later, in
    // SaveJpeg.
    Coder.SamplesFromImage(*AIterator, *Transform);
    Coder.ForwardDCT();
    FMarkers->Add(NewMarker<TksEOIMarker>(FJpegInfo.get(), mkEOI));
    // The header count includes EOI, and SaveToStream writes only this many markers.
    FHeaderMarkerCount = FMarkers->Count();
    Coder.SetHasCoefficients(true);
}

// ---- Entropy coding ---------------------------------------------------------------------

bool TksJpegImage::PrepareBaselineScan() {
    // Markers that a decode read from the coded data (later scans, their tables, the end
    // marker behind them) describe data that is about to be replaced.
    while (FMarkers->Count() > FHeaderMarkerCount) FMarkers->Delete(FMarkers->Count() - 1);
    // Re-encoding needs full-scale coefficients held by a baseline coder or a type derived from
    // it.
    if (FCoder->Scale() != jsFull || dynamic_cast<TksJpegBaselineCoder*>(FCoder.get()) == nullptr) {
        Log(wsFail, "Operation can only be performed with LoadScale = jsFull");
        return false;
    }
    TksJpegInfo& Info = *FJpegInfo;
    // Only the first frame header and the first scan header are considered. The frame must come
    // before the scan.
    int FrameIndex = -1, ScanIndex = -1;
    for (int i = 0; i < FMarkers->Count(); ++i) {
        const uint8_t Code = FMarkers->Items(i)->MarkerTag();
        if (IsFrameCode(Code) && FrameIndex < 0) FrameIndex = i;
        if (Code == mkSOS && ScanIndex < 0) ScanIndex = i;
    }
    auto* Scan = ScanIndex >= 0 ? dynamic_cast<TksSOSMarker*>(FMarkers->Items(ScanIndex)) : nullptr;
    if (FrameIndex < 0 || Scan == nullptr || FrameIndex > ScanIndex || Info.FSamplePrecision != 8) {
        Log(wsFail, "No baseline frame and scan to write");
        return false;
    }
    // The existing layout is kept only for an SOF0 frame whose single full-spectrum scan lists
    // every frame component, in frame order.
    bool Whole = FMarkers->Items(FrameIndex)->MarkerTag() == mkSOF0 && Scan->FScanCount == Info.FFrameCount &&
                 Scan->FSpectralStart == 0 && Scan->FSpectralEnd == 63 && Scan->FApproxHigh == 0 &&
                 Scan->FApproxLow == 0 && Scan->FMarkerInfo.size() == static_cast<size_t>(Info.FFrameCount);
    for (size_t i = 0; Whole && i < Scan->FMarkerInfo.size(); ++i)
        Whole = Scan->FMarkerInfo[i].ComponentID == Info.FFrames.GetItems(static_cast<int>(i))->FComponentID;
    if (!Whole) {
        // A progressive, extended or multi-scan picture is written as one interleaved
        // baseline scan; its Huffman tables fit other data and are made anew.
        Log(wsInfo, "rewriting the picture as one baseline scan");
        // The old frame marker is replaced at the same position, so the markers around it keep
        // their order.
        auto Frame = NewMarker<TksSOFnMarker>(&Info, mkSOF0);
        Frame->SetOwner(this);
        FMarkers->Delete(FrameIndex);
        FMarkers->Insert(FrameIndex, std::move(Frame));
        Info.FEncodingMethod = emBaselineDCT;
        Scan->FScanCount = static_cast<uint8_t>(Info.FFrameCount);
        Scan->FMarkerInfo.clear();
        for (int32_t i = 0; i < Info.FFrameCount; ++i) {
            // The first component uses table 0 and every other component uses table 1, whatever
            // its sampling.
            const uint8_t Table = i == 0 ? 0 : 1;
            Scan->FMarkerInfo.push_back(
                TksSOSMarkerInfo{static_cast<uint8_t>(Info.FFrames.GetItems(i)->FComponentID), Table, Table});
        }
        Scan->FSpectralStart = 0;
        Scan->FSpectralEnd = 63;
        Scan->FApproxHigh = Scan->FApproxLow = 0;
        // Arithmetic-coding conditioning has no meaning in Huffman-coded data.
        FMarkers->RemoveMarkers(TksJpegMarkerSet{mkDHT, mkDAC});
    }
    // Every written picture ends with its end marker (bytes that followed the data go).
    if (FMarkers->Items(FMarkers->Count() - 1)->MarkerTag() != mkEOI)
        FMarkers->Add(NewMarker<TksEOIMarker>(FJpegInfo.get(), mkEOI));
    // Any DHT still present is written unchanged. Only a scan with no DHT in front of it triggers
    // table optimisation in SaveJpeg.
    return true;
}

// Walks the markers in order, serialising each one, and entropy-codes the coefficients into
// FCoderStream when it reaches the scan header. When no DHT precedes that scan, a dry-run Encode
// with no stream gathers statistics, and CreateDHTMarker turns them into tables.
void TksJpegImage::SaveJpeg() {
    if (!FCoder || !FCoder->HasCoefficients()) {
        Log(wsFail, "No DCT coefficients available (compress first)");
        return;
    }
    if (!PrepareBaselineScan()) return;
    auto& Coder = static_cast<TksJpegBaselineCoder&>(*FCoder);
    bool DHTPassed = false;
    for (int i = 0; i < FMarkers->Count(); ++i) {
        TksJpegMarker* Marker = FMarkers->Items(i);
        const uint8_t Code = Marker->MarkerTag();
        if (Code == mkDHT) DHTPassed = true;
        if (Code == mkSOS && !DHTPassed) {
            Marker->WriteMarker();
            Log(wsInfo, "doing dry-run encoding for Huffman table");
            Coder.Encode(nullptr, 0);
            std::unique_ptr<TksDHTMarker> Tables = Coder.CreateDHTMarker();
            Log(wsInfo, "writing DHT marker");
            if (Tables) {
                Tables->WriteMarker();
                Tables->SetOwner(this);
                Log(wsInfo, "inserting new DHT marker");
                // In front of the marker that precedes the scan header, which comes again.
                FMarkers->Insert(std::max(i - 1, 0), std::move(Tables));
                DHTPassed = true;
                // At index 0 the DHT was inserted in front of the scan itself, so the scan is now
                // at i + 1 and is taken up directly.
                if (i > 0) continue;
                Marker = FMarkers->Items(++i);
            }
        }
        // Bare-code markers have no payload to serialise.
        if (!HasNoPayload(Marker->MarkerTag())) {
            Log(wsInfo, ksFormat("Writing marker %s", Marker->MarkerName().c_str()));
            Marker->WriteMarker();
        }
        // The stream is cleared first, so it holds only this scan's coded data. It is rewound so
        // that SaveToStream copies it from the start.
        if (Marker->MarkerTag() == mkSOS) {
            FCoderStream->Clear();
            Coder.Encode(FCoderStream.get(), 0);
            FCoderStream->SetPosition(0);
        }
    }
    // The count now includes an inserted DHT, so SaveToStream writes it too.
    FHeaderMarkerCount = FMarkers->Count();
}

// ---- Writing ----------------------------------------------------------------------------

void TksJpegImage::SaveToStream(TStream& S) {
    // The picture's own markers: those a decode appended from the coded data are part of
    // the coder stream, which follows the scan header whole.
    for (int i = 0; i < FHeaderMarkerCount && i < FMarkers->Count(); ++i) {
        // Each marker is written by ksSaveMarker. The coded data follows straight after the scan
        // header.
        TksJpegMarker& Marker = *FMarkers->Items(i);
        Log(wsInfo, ksFormat("Saving marker %s", Marker.MarkerName().c_str()));
        ksSaveMarker(S, Marker);
        if (Marker.MarkerTag() == mkSOS) {
            Log(wsInfo, ksFormat("Saving coder stream (%lld bytes)", static_cast<long long>(FCoderStream->Size())));
            FCoderStream->SaveToStream(S);
            // The coder stream is rewound, so the image can be saved again without re-encoding.
            FCoderStream->SetPosition(0);
        }
    }
}

// fmCreate makes a new file or replaces an existing one.
void TksJpegImage::SaveToFile(const std::string& AFileName) {
    TFileStream File(AFileName, TFileMode::fmCreate);
    SaveToStream(File);
}

// Writes the picture to memory and decodes it back, so the image reflects the data as saved. The
// 4096 is the stream's initial size.
void TksJpegImage::Reload() {
    TksFastMemStream S(4096);
    SaveToStream(S);
    S.SetPosition(0);
    LoadFromStream(S);
}

// ---- Strip by strip ---------------------------------------------------------------------

void TksJpegImage::SaveBitmapStripByStrip(int32_t AWidth, int32_t AHeight) {
    // Both callbacks are checked before anything is cleared, so a failure here leaves the current
    // picture intact.
    if (!FOnProvideStrip) {
        Log(wsFail, "OnProvideStrip must be assigned");
        return;
    }
    if (!FOnCreateMap) {
        Log(wsFail, "OnCreateMap must be assigned");
        return;
    }
    if (AWidth <= 0 || AHeight <= 0) {
        Log(wsFail, "Bitmap is empty; cannot save");
        return;
    }
    if (AWidth > 0xFFFF || AHeight > 0xFFFF) {
        Log(wsFail, "Bitmap is too large to save (at most 65535 x 65535 pixels)");
        return;
    }
    // Cells of the bitmap colour space's size; 24 bits for the spaces without one.
    const int32_t BitCount = ComponentCount(FBitmapCS) > 0 ? 8 * ComponentCount(FBitmapCS) : 24;
    TksMapIterator Strip(this);
    Strip.SetBitCount(BitCount);
    Strip.SetCellStride(BitCount / 8);
    // The format is set before ClearForEncode and the colour-space check, because
    // VerifyBitmapColorSpaceForSave reads it.
    FPixelFormat = ksBitCountToPixelFormat(BitCount);
    ClearForEncode();
    if (FOnUpdate) FOnUpdate(this);
    // A new coder is always made here, unlike Compress, which reuses one.
    FCoder = std::make_unique<TksJpegBaselineCoder>(this, FJpegInfo.get());
    auto& Coder = static_cast<TksJpegBaselineCoder&>(*FCoder);
    const TksJpegColorSpace Stored = VerifyBitmapColorSpaceForSave();
    AddMinimalMarkersForColorSpaceDetection(Stored);
    // Each strip is coded once as it arrives, so no dry run can collect statistics. The default
    // Huffman tables are therefore forced.
    FSaveOptions->SetOptimizeHuffmanTables(false);
    FSaveOptions->AddMarkers(Stored, AWidth, AHeight);
    // EOI is appended before writing starts, so the marker loop below writes the whole file
    // layout, with the scan data in the middle.
    FMarkers->Add(NewMarker<TksEOIMarker>(FJpegInfo.get(), mkEOI));
    FHeaderMarkerCount = FMarkers->Count();
    TksColorTransformClass Class = nullptr;
    GetColorTransformFromBitmap(Class);
    if (Class == nullptr) {
        Log(wsFail, cInvalidBitmapFormat);
        return;
    }
    TksTransformPtr Transform = Class->Create();
    Transform->SetOwner(this);
    Coder.SetTileMode(true);
    Coder.SetMethod(FDCTCodingMethod);
    Coder.Initialize(jsFull);
    // When the coder reports no MCU height, it is taken as 8 times the largest vertical sampling.
    // Subsampled YCbCr therefore gives 16.
    const int32_t McuHeight = FJpegInfo->FMcuHeight > 0 ? FJpegInfo->FMcuHeight : 8 * FJpegInfo->FVertSamplingMax;
    Strip.SetWidth(AWidth);
    Strip.SetHeight(McuHeight);
    // The strip's rows are packed, one full-width row after another.
    Strip.SetScanStride(AWidth * Strip.CellStride());
    // The callback is expected to attach a map of strip size to the iterator. It is allocated once
    // and refilled for every strip.
    FOnCreateMap(Strip);
    if (Strip.Map() == nullptr) {
        Log(wsFail, "image is not assigned!");
        return;
    }
    FMapWidth = AWidth;
    FMapHeight = AHeight;
    for (int i = 0; i < FMarkers->Count(); ++i) {
        TksJpegMarker& Marker = *FMarkers->Items(i);
        Log(wsInfo, ksFormat("Writing marker %02X", Marker.MarkerTag()));
        if (!HasNoPayload(Marker.MarkerTag())) Marker.WriteMarker();
        if (Marker.MarkerTag() != mkSOS) continue;
        FCoderStream->Clear();
        Coder.EncodeStripStart(*FCoderStream);
        // For a height of 100 and an MCU height of 16 this gives 7 strips. The last one asks for
        // 100 - 96 = 4 rows.
        const int32_t Rows = (AHeight + McuHeight - 1) / McuHeight;
        for (int32_t y = 0; y < Rows; ++y) {
            // The last strip holds only the picture's remaining rows; the rows below them
            // repeat its last row.
            Strip.SetHeight(std::min(McuHeight, AHeight - y * McuHeight));
            Strip.SetMethod(imReaderX);
            // Each call asks for the strip whose top row is y * McuHeight, starting at column 0.
            FOnProvideStrip(this, 0, y * McuHeight, Strip);
            Coder.SamplesFromImage(Strip, *Transform);
            Coder.ForwardDCT();
            Coder.EncodeStrip(*FCoderStream);
        }
        Coder.EncodeStripClose();
        FCoderStream->SetPosition(0);
    }
    // The flag lets later calls that need coefficients proceed. FCoderStream already holds the
    // finished scan data.
    Coder.SetHasCoefficients(true);
}

} // namespace kestrel
