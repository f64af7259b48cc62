/*
 * Loads a JPEG stream and turns it into a bitmap through a marker list, a coder and a colour
 * transform. LoadFromStream parses the header markers and copies everything after the first scan
 * header into FCoderStream. LoadJpeg then replays the header markers: a frame header creates or
 * reuses a coder, the scan header decodes the first scan, and DecodeFollowingScans handles the
 * markers and scans found inside the coded data. UpdateBitmap and LoadTileBlock pick a colour
 * transform from the stored and the output colour space and write the samples through the map
 * iterator. FHeaderMarkerCount marks how many list entries belong to the header, and every
 * metadata edit keeps it in step so that a repeated decode can drop the markers an earlier one
 * appended. Lossless operations reload the whole frame before and after they run.
 */
#include "ksJpegImage.h"

#include "ksJpegArithmetic.h"
#include "ksJpegLossless.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace kestrel {

namespace {

// The frame kinds that have a coder.
bool IsDecodableFrame(uint8_t ACode) {
    // SOF0, SOF1 and SOF2 are the Huffman-coded baseline, extended sequential and progressive
    // frames, and SOF9 and SOF10 are the arithmetic-coded sequential and progressive ones; any
    // other frame kind gets no coder, so LoadJpeg decodes nothing for it.
    return ACode == mkSOF0 || ACode == mkSOF1 || ACode == mkSOF2 || ACode == mkSOF9 || ACode == mkSOF10;
}

bool IsAppOrComment(uint8_t ACode) {
    // The set that ExtractMetadata moves out; InjectMetadata removes the same range plus COM
    // before inserting.
    return (ACode >= mkAPP0 && ACode <= mkAPP15) || ACode == mkCOM;
}

// Bytes per stored sample cell in a colour space; 0 when it has no fixed layout.
int32_t StoredCellStride(TksJpegColorSpace ASpace) {
    // The stride equals the number of components the colour space needs, and
    // GetColorTransformToBitmap compares it with the frame's component count before choosing a
    // transform.
    switch (ASpace) {
    case jcGray:
        return 1;
    case jcGrayA:
        return 2;
    case jcRGB:
    case jcYCbCr:
    case jcPhotoYCC:
    case jcITUCieLAB:
        return 3;
    case jcRGBA:
    case jcYCbCrA:
    case jcPhotoYCCA:
    case jcCMYK:
    case jcYCbCrK:
    case jcYCCK:
        return 4;
    default:
        return 0;
    }
}

std::string_view ColorSpaceName(TksJpegColorSpace ASpace) {
    // Any value past the end of the name table prints as "?" instead of indexing out of range.
    return ASpace < cColorSpaceNames.size() ? cColorSpaceNames[ASpace] : std::string_view("?");
}

// The output transform for a stored and an output colour space (none when the table has
// no entry), with the pixel format it writes.
TksColorTransformClass OutputTransform(TksJpegColorSpace AStored, TksJpegColorSpace AOutput, TksPixelFormat& AFormat) {
    // Use sets the pixel format and returns the class, so each table cell is a single return
    // statement.
    auto Use = [&AFormat](TksColorTransformClass AClass, TksPixelFormat AFormatOfClass) {
        AFormat = AFormatOfClass;
        return AClass;
    };
    // Pairs not listed fall through to nullptr and leave AFormat untouched. For example, stored
    // jcGray with output jcGray has no entry, and the caller then asks OutputIsStored.
    switch (AStored) {
    case jcGray:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformGrayToBGR>(), spf24bit);
        break;
    case jcGrayA:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformGrayAToBGR>(), spf24bit);
        if (AOutput == jcRGBA) return Use(ksColorTransformClass<TksTransformGrayAToBGRA>(), spf32bit);
        break;
    case jcRGB:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformInvertTriplet24bit>(), spf24bit);
        if (AOutput == jcRGBA) return Use(ksColorTransformClass<TksTransformRGBToBGRA>(), spf32bit);
        break;
    case jcRGBA:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformRGBAToBGR>(), spf24bit);
        break;
    case jcYCbCr:
    case jcPhotoYCC:
        if (AOutput == jcGray) return Use(ksColorTransformClass<TksTransformYCbCrToGray>(), spf8bit);
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformYCbCrToBGR>(), spf24bit);
        if (AOutput == jcRGBA) return Use(ksColorTransformClass<TksTransformYCbCrToBGRA>(), spf32bit);
        break;
    case jcYCbCrA:
    case jcPhotoYCCA:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformYCbCrAToBGR>(), spf24bit);
        if (AOutput == jcRGBA) return Use(ksColorTransformClass<TksTransformYCbCrAToBGRA>(), spf32bit);
        break;
    case jcCMYK:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformCMYKToBGR_Adobe>(), spf24bit);
        break;
    case jcYCbCrK:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformYCbCrKToBGR>(), spf24bit);
        break;
    case jcYCCK:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformYCCKToBGR>(), spf24bit);
        break;
    case jcITUCieLAB:
        if (AOutput == jcRGB) return Use(ksColorTransformClass<TksTransformITUCIELabToBGR>(), spf24bit);
        break;
    default:
        break;
    }
    return nullptr;
}

// Cells where the table says "stored": the default stays without a warning.
bool OutputIsStored(TksJpegColorSpace AStored, TksJpegColorSpace AOutput) {
    // For example, stored jcRGBA with output jcRGBA gives true. Stored jcRGB with output jcRGB
    // never gets here, because the table maps that pair to a triplet inversion.
    return AStored == AOutput && (AStored == jcGray || AStored == jcGrayA || AStored == jcRGBA);
}

} // namespace

// ---- Life cycle -------------------------------------------------------------------------

TksJpegImage::TksJpegImage(TComponent* AOwner)
    : TksDebugComponent(AOwner), FMarkers(std::make_unique<TksJpegMarkerList>(this)),
      FJpegInfo(std::make_unique<TksJpegInfo>()), FCoderStream(std::make_unique<TksFastMemStream>(4096)),
      FMapIterator(std::make_unique<TksMapIterator>(this)), FSaveOptions(std::make_unique<TksJpegSaveOptions>(this)) {}

TksJpegImage::~TksJpegImage() {
    // The coder refers to the coding information, the markers to the image.
    FCoder.reset();
    FSpareCoder.reset();
    FMapIterator.reset();
    FICCProfile.reset();
    FMarkers.reset();
    FLossless.reset();
}

void TksJpegImage::Clear() {
    FMarkers->Clear();
    FJpegInfo->Clear();
    FCoderStream->Clear();
    // The old coder is parked rather than freed, so the next InitializeDecode can reuse it with
    // its maps and buffers when the frame kind is the same.
    if (FCoder) FSpareCoder = std::move(FCoder);
    FICCProfile.reset();
    // AfterLosslessUpdate sets FKeepLosslessState around Reload, so the pending lossless state
    // survives this Clear.
    if (FLossless && !FKeepLosslessState) FLossless->Clear();
    // With no header markers and FDecodedOnce false, the next LoadJpeg neither trims nor re-reads
    // any marker.
    FHeaderMarkerCount = 0;
    FDecodedOnce = false;
}

// ---- Loading ----------------------------------------------------------------------------

void TksJpegImage::LoadFromFile(const std::string& AFileName) {
    // The whole file is read into memory first, and the shared-read mode lets other readers keep
    // the file open.
    TFileStream File(AFileName, TFileMode::fmOpenReadShared);
    TksFastMemStream Memory(4096);
    Memory.LoadFromStream(File);
    // LoadFromStream reads from the current position, so the copy is rewound first.
    Memory.SetPosition(0);
    LoadFromStream(Memory);
}

uint8_t TksJpegImage::LoadMarker(TStream& S) {
    return ksLoadMarker(S, *FMarkers, FJpegInfo.get());
}

void TksJpegImage::LoadFromStream(TStream& S) {
    // Clearing before FOnUpdate lets the handler see the image as empty.
    Clear();
    if (FOnUpdate) FOnUpdate(this);
    FDataSize = S.Size();
    // Coded data exists only when the header loader stops at a scan header. Otherwise FCoderStream
    // stays empty and only the header markers are counted.
    if (ksLoadHeaderMarkers(S, *FMarkers, FJpegInfo.get()) == mkSOS) {
        try {
            // This runs before the coded data is copied, so the default tables sit in the header
            // part of the list.
            AVI1MarkerCheck();
            FCoderStream->Clear();
            const int64_t Rest = S.Size() - S.Position();
            // Everything after the first scan header goes into FCoderStream, including any later
            // markers and scans; DecodeFollowingScans parses those.
            if (Rest > 0) FCoderStream->CopyFrom(S, Rest);
            FCoderStream->SetPosition(0);
            const int64_t Size = FCoderStream->Size();
            // A trailing FF D9 is cut off so the coder never reads it, and an EOI marker object is
            // appended in its place; LoadJpeg finalises the coder when it reaches that object. For
            // example, a 1000-byte stream ending in FF D9 leaves 998 bytes.
            if (Size >= 2 && FCoderStream->Memory()[Size - 2] == 0xFF && FCoderStream->Memory()[Size - 1] == mkEOI) {
                FCoderStream->SetSize(Size - 2);
                Log(wsInfo, "<EOI marker>");
                FMarkers->Add(std::unique_ptr<TksJpegMarker>(std::make_unique<TksEOIMarker>(FJpegInfo.get(), mkEOI)));
            }
        } catch (const Exception& E) {
            Log(wsFail, ksFormat("Exception during decode: %s", E.what()));
            // Only a cut-off stream is tolerated here; any other exception propagates to the
            // caller.
            if (std::strcmp(E.what(), cChoppedStreamMessage) != 0) throw;
        }
    }
    // The count includes the appended EOI object. LoadJpeg deletes every marker past this count
    // before decoding again.
    FHeaderMarkerCount = FMarkers->Count();
}

void TksJpegImage::AVI1MarkerCheck() {
    // Default tables are added only for a Motion-JPEG frame that carries no DHT segment of its
    // own.
    if (FMarkers->ByClass<TksAVI1Marker>() == nullptr || FMarkers->ByTag(mkDHT) != nullptr) return;
    // Motion-JPEG frames leave out the Huffman tables: they use the typical ones.
    auto Marker = std::make_unique<TksDHTMarker>(FJpegInfo.get(), mkDHT);
    Marker->SetOwner(this);
    TMemoryStream Segment;
    Segment.WriteBuffer(cMjpgDHTSeg.data(), static_cast<int64_t>(cMjpgDHTSeg.size()));
    Segment.SetPosition(0);
    Marker->LoadFromStream(Segment, static_cast<int64_t>(cMjpgDHTSeg.size()));
    // The tables go in before the last marker in the list; the max with 0 keeps the index valid
    // for an empty list.
    FMarkers->Insert(std::max(FMarkers->Count() - 1, 0), std::move(Marker));
}

// ---- Decoding ---------------------------------------------------------------------------

void TksJpegImage::InitializeDecode() {
    // Only the five DCT methods get a coder; any other method makes Make return nullptr.
    const auto Make = [this]() -> std::unique_ptr<TksJpegCoder> {
        switch (FJpegInfo->FEncodingMethod) {
        case emBaselineDCT:
            return std::make_unique<TksJpegBaselineCoder>(this, FJpegInfo.get());
        case emExtendedDCT:
            return std::make_unique<TksJpegExtendedCoder>(this, FJpegInfo.get());
        case emProgressiveDCT:
            return std::make_unique<TksJpegProgressiveCoder>(this, FJpegInfo.get());
        case emArithmeticDCT:
            return std::make_unique<TksJpegArithmeticCoder>(this, FJpegInfo.get());
        case emArithmeticProgressiveDCT:
            return std::make_unique<TksJpegArithmeticProgressiveCoder>(this, FJpegInfo.get());
        default:
            return nullptr;
        }
    };
    std::unique_ptr<TksJpegCoder> Fresh = Make();
    // With no coder, LoadJpeg skips every scan, and UpdateBitmap returns early.
    if (!Fresh) {
        FCoder.reset();
        return;
    }
    // The coder that Clear parked is taken back before the class check below.
    if (!FCoder) FCoder = std::move(FSpareCoder);
    // A coder of exactly the chosen class is kept, with its maps and buffers.
    const TksJpegCoder* Current = FCoder.get();
    const TksJpegCoder& Chosen = *Fresh;
    // typeid compares exact dynamic classes, so a derived coder never stands in for its base
    // class. When the current coder is kept, Fresh only served as the class to compare with and is
    // discarded.
    if (Current == nullptr || typeid(*Current) != typeid(Chosen)) FCoder = std::move(Fresh);
    // A reused coder still carries the previous frame's state, so it is cleared before the method,
    // the tile mode and the scale are set.
    FCoder->Clear();
    FCoder->SetMethod(FDCTCodingMethod);
    FCoder->SetTileMode(FLoadOptions.Contains(loTileMode));
    try {
        FCoder->Initialize(FLoadScale);
    } catch (const Exception& E) {
        // A frame the maps cannot hold gets no coder, as an unsupported one.
        Log(wsFail, ksFormat("Cannot decode frame: %s", E.what()));
        FCoder.reset();
    }
}

void TksJpegImage::DecodeFollowingScans() {
    TksFastMemStream& S = *FCoderStream;
    // Further scans are numbered from 1, because LoadJpeg decodes the first scan with 0.
    int32_t Iteration = 1;
    try {
        while (S.Position() < S.Size()) {
            // The height is taken before LoadMarker because loading a DNL marker can change
            // FJpegInfo, and AcceptDNLHeight needs the frame header's value to compare with.
            const int32_t Height = FJpegInfo->FHeight;
            const uint8_t Tag = LoadMarker(S);
            if (Tag == mkDNL) {
                AcceptDNLHeight(Height);
            } else if (Tag == mkDHT) {
                Log(wsWarn, "incorrect place for DHT marker (must be *before* first SOS)");
            } else if (Tag == mkSOS) {
                // Each further scan is decoded from the current stream position, right after its
                // scan header.
                FCoder->Decode(S, Iteration++);
            } else if (Tag >= mkSOF0 && Tag <= mkSOF15 && Tag != mkDHT && Tag != mkJPG && Tag != mkDAC) {
                // A second frame header would describe a frame other than the one decoded:
                // the picture's own header comes back and decoding ends here.
                Log(wsFail, "Frame header inside the coded data");
                // Only the header part of the list is searched, from the back, and the first frame
                // header found is read again so FJpegInfo holds the picture's own frame values.
                for (int i = FHeaderMarkerCount - 1; i >= 0; --i) {
                    const uint8_t Code = FMarkers->Items(i)->MarkerTag();
                    if (Code >= mkSOF0 && Code <= mkSOF15 && Code != mkDHT && Code != mkJPG && Code != mkDAC) {
                        FMarkers->Items(i)->ReadMarker();
                        break;
                    }
                }
                S.SetPosition(S.Size());
            } else if (Tag != mkDRI && Tag != mkDNL && Tag != mkDQT && Tag != mkDAC) {
                Log(wsInfo, ksFormat("FCoderStream pos=%lld size=%lld", static_cast<long long>(S.Position()),
                                     static_cast<long long>(S.Size())));
                S.SetPosition(S.Size());
            }
        }
    } catch (const Exception& E) {
        // Damage after a scan keeps the scans decoded so far.
        Log(wsFail, ksFormat("Exception during decode: %s", E.what()));
        // Invalid-image errors and cut-off streams keep the scans decoded so far; every other
        // exception is rethrown.
        if (dynamic_cast<const EInvalidImage*>(&E) == nullptr && std::strcmp(E.what(), cChoppedStreamMessage) != 0)
            throw;
    }
}

void TksJpegImage::AcceptDNLHeight(int32_t AHeaderHeight) {
    TksJpegInfo& Info = *FJpegInfo;
    // A non-zero height from the frame header wins over the DNL value, which is then overwritten.
    if (AHeaderHeight != 0) {
        if (Info.FHeight != AHeaderHeight) Log(wsWarn, "DNL marker ignored: the frame height is known");
        Info.FHeight = AHeaderHeight;
        return;
    }
    // With no height in the header, the DNL value is capped by the lines the MCU rows actually
    // hold. For example, 10 MCU rows of 16 lines give 160, so a DNL height of 200 becomes 160. The
    // 64-bit product cannot overflow, and a negative row count counts as 0.
    const int64_t Lines = int64_t{std::max(Info.FVertMcuCount, 0)} * Info.FMcuHeight;
    if (Info.FHeight > Lines) {
        Log(wsWarn, ksFormat("DNL marker: %d lines, but %lld decoded", Info.FHeight, static_cast<long long>(Lines)));
        Info.FHeight = static_cast<int32_t>(Lines);
    }
}

void TksJpegImage::LoadJpeg(TksJpegScale AScale, bool DoCreateBitmap) {
    // InitializeDecode passes FLoadScale to the coder, so it is set before the markers are
    // replayed.
    FLoadScale = AScale;
    Log(wsInfo, ksFormat("LoadJpeg with LoadScale=%d", static_cast<int>(AScale)));
    // What an earlier decode read from the coder stream is read again.
    while (FMarkers->Count() > FHeaderMarkerCount) FMarkers->Delete(FMarkers->Count() - 1);
    // Again is false only on the first decode after a load, when the header values are still as
    // read.
    const bool Again = FDecodedOnce;
    FDecodedOnce = true;
    for (int i = 0; i < FHeaderMarkerCount; ++i) {
        TksJpegMarker& Marker = *FMarkers->Items(i);
        const uint8_t Tag = Marker.MarkerTag();
        // Later scans changed the coding information: the header's own values come back.
        if (Again &&
            ((Tag >= mkSOF0 && Tag <= mkSOF15) || Tag == mkDQT || Tag == mkDRI || Tag == mkDAC || Tag == mkSOS))
            Marker.ReadMarker();
        // Replay order matters: a frame header creates the coder, a scan header decodes with it,
        // and EOI finalises it and stops the loop.
        if (IsDecodableFrame(Tag)) {
            InitializeDecode();
        } else if (Tag == mkEOI) {
            if (FCoder) FCoder->Finalize();
            break;
        } else if (Tag == mkSOS && FCoder) {
            Log(wsInfo, ksFormat("decode with FCoderStream size=%lld", static_cast<long long>(FCoderStream->Size())));
            // The first scan is decoded with iteration 0 from the start of FCoderStream, and
            // DecodeFollowingScans continues from where the coder left the stream.
            FCoder->Decode(*FCoderStream, 0);
            DecodeFollowingScans();
        }
    }
    // Without an end-of-image marker object (bytes after it, or a cut file) the frame is
    // finished here; finishing twice changes nothing.
    if (FCoder && FCoder->HasCoefficients()) FCoder->Finalize();
    // LoadWholeFrame passes false, which leaves only coefficients and no bitmap.
    if (DoCreateBitmap) UpdateBitmap();
}

bool TksJpegImage::DeliverSamples(int32_t AWidth, int32_t AHeight, void*& ABitmap) {
    TksColorTransformClass Class = nullptr;
    // This sets FPixelFormat as well as choosing the class, so the stride below follows the chosen
    // transform.
    GetColorTransformToBitmap(Class, FPixelFormat);
    if (Class == nullptr) {
        Log(wsWarn, "No color transformation available for current settings");
        return false;
    }
    std::unique_ptr<TksColorTransform> Transform = Class->Create();
    Transform->SetOwner(this);
    // Samples exist only after the inverse DCT, so it runs before anything is written to the map.
    FCoder->InverseDCT();
    FMapWidth = AWidth;
    FMapHeight = AHeight;
    TksMapIterator& It = *FMapIterator;
    // For example, spf24bit gives 3 bytes per cell, so a width of 100 gives a scan stride of 300
    // and a bit count of 24.
    const int32_t CellStride = ksPixelFormatToByteCount(FPixelFormat);
    It.SetWidth(AWidth);
    It.SetHeight(AHeight);
    It.SetCellStride(CellStride);
    It.SetScanStride(AWidth * CellStride);
    It.SetBitCount(CellStride * 8);
    // A buffer from an earlier decode may be gone: only the owner can hand one out.
    It.SetMap(nullptr);
    // Without an FOnCreateMap handler, ABitmap stays nullptr.
    ABitmap = FOnCreateMap ? FOnCreateMap(It) : nullptr;
    FCoder->SamplesToImage(It, *Transform);
    return true;
}

void TksJpegImage::UpdateBitmap() {
    // Repeated calls do nothing once samples have been delivered; a coder without coefficients has
    // nothing to show.
    if (!FCoder || !FCoder->HasCoefficients() || FCoder->HasSamples()) return;
    int32_t Width, Height;
    GetBitmapSize(FLoadScale, Width, Height);
    void* Bitmap = nullptr;
    if (!DeliverSamples(Width, Height, Bitmap)) return;
    // The flag is set only when a transform was found and the samples were written.
    FCoder->SetHasSamples(true);
    // With an external CMS, GetColorTransformToBitmap keeps the null transform, so the handler
    // receives the stored samples.
    if (FOnExternalCMS) FOnExternalCMS(this, Bitmap);
}

void TksJpegImage::LoadTileBlock(int32_t& ALeft, int32_t& ATop, int32_t& ARight, int32_t& ABottom) {
    Log(wsInfo, ksFormat("Load tile block [%d %d %d %d]", ALeft, ATop, ARight, ABottom));
    // When no coder exists yet, the header is replayed to create one. The first scan is then
    // decoded only by a baseline-type coder; in tile mode that decode builds the tile index.
    if (!FCoder) {
        for (int i = 0; i < FHeaderMarkerCount; ++i) {
            const uint8_t Tag = FMarkers->Items(i)->MarkerTag();
            if (IsDecodableFrame(Tag))
                InitializeDecode();
            else if (Tag == mkSOS && dynamic_cast<TksJpegBaselineCoder*>(FCoder.get()) != nullptr) {
                FCoder->Decode(*FCoderStream, 0);
                break;
            }
        }
    }
    const TksJpegCoder* Coder = FCoder.get();
    // Sequential scans, Huffman- or arithmetic-coded, have a tile index.
    if (Coder == nullptr ||
        (typeid(*Coder) != typeid(TksJpegBaselineCoder) && typeid(*Coder) != typeid(TksJpegArithmeticCoder))) {
        Log(wsWarn, "tiled loading only possible with baseline jpeg");
        return;
    }
    TksJpegInfo& Info = *FJpegInfo;
    // The MCU size is scaled by the load divisor. For example, a 16-pixel MCU at divisor 2 covers
    // 8 output pixels.
    const int32_t d = ksGetDivisor(FLoadScale);
    const int32_t McuW = Info.FMcuWidth / d, McuH = Info.FMcuHeight / d;
    if (McuW <= 0 || McuH <= 0) return;
    // Both helpers round toward the outer edge even for negative input and compute in 64 bits. For
    // example, ALeft -5 with McuW 8 gives -1, clamped to 0, and ARight 20 gives 3.
    const auto FloorDiv = [](int32_t A, int32_t B) { return A >= 0 ? A / B : -((-int64_t{A} + B - 1) / B); };
    const auto CeilDiv = [](int32_t A, int32_t B) { return A >= 0 ? (int64_t{A} + B - 1) / B : -(-int64_t{A} / B); };
    const int32_t Left = static_cast<int32_t>(std::max<int64_t>(0, FloorDiv(ALeft, McuW)));
    const int32_t Right = static_cast<int32_t>(std::min<int64_t>(Info.FHorzMcuCount, CeilDiv(ARight, McuW)));
    const int32_t Top = static_cast<int32_t>(std::max<int64_t>(0, FloorDiv(ATop, McuH)));
    const int32_t Bottom = static_cast<int32_t>(std::min<int64_t>(Info.FVertMcuCount, CeilDiv(ABottom, McuH)));
    // The caller's rectangle is snapped outward to whole MCUs. For example, columns 0 to 3 with
    // McuW 8 become 0 to 24.
    ALeft = Left * McuW;
    ATop = Top * McuH;
    ARight = Right * McuW;
    ABottom = Bottom * McuH;
    if (Right <= Left || Bottom <= Top) return;
    // DecodeBlock receives the tile size in full-resolution pixels. It is then replaced by the
    // scaled bitmap size: 3 MCUs of 8 at divisor 2 give 48, then (48+1)/2 = 24.
    Info.FTileWidth = McuW * (Right - Left) * d;
    Info.FTileHeight = McuH * (Bottom - Top) * d;
    FCoder->DecodeBlock(*FCoderStream, Left, Top, Right - Left, Bottom - Top);
    int32_t Width, Height;
    GetBitmapTileSize(FLoadScale, Width, Height);
    Info.FTileWidth = Width;
    Info.FTileHeight = Height;
    void* Bitmap = nullptr;
    if (DeliverSamples(Width, Height, Bitmap)) FCoder->SetHasSamples(true);
}

// ---- Lossless transforms ---------------------------------------------------------------

TksLosslessOperation& TksJpegImage::GetLossless() {
    // The operation is created on first use and bound to this image's before and after handlers.
    if (!FLossless) {
        FLossless = std::make_unique<TksLosslessOperation>(this);
        FLossless->SetOnBeforeLossless([this](TObject* Sender) { BeforeLosslessUpdate(Sender); });
        FLossless->SetOnAfterLossless([this](TObject* Sender) { AfterLosslessUpdate(Sender); });
    }
    return *FLossless;
}

void TksJpegImage::LoadWholeFrame() {
    // Without tile mode: in it a decode fills no blocks, only the tile index.
    const TksJpegLoadOptions Options = FLoadOptions;
    // The options are cleared for the decode and restored on both the normal and the exception
    // path.
    FLoadOptions = {};
    try {
        LoadJpeg(jsFull, false);
    } catch (...) {
        FLoadOptions = Options;
        throw;
    }
    FLoadOptions = Options;
}

void TksJpegImage::BeforeLosslessUpdate(TObject*) {
    // Coefficients of a reduced scale or of a single tile cannot be transformed.
    if (FCoder && FCoder->HasCoefficients() && FCoder->Scale() == jsFull && !FCoder->TileMode()) return;
    LoadWholeFrame();
}

void TksJpegImage::AfterLosslessUpdate(TObject* Sender) {
    // Brightness and contrast start from the coefficients before the first adjustment: that
    // backup, and the contrast in force, outlive the reload of the same picture.
    std::vector<std::vector<int16_t>> Backups;
    // The backups are moved out before Reload rebuilds the maps. A missing map still gets an empty
    // entry, so the indices line up with the maps again afterwards.
    if (auto* Coder = dynamic_cast<TksJpegBlockCoder*>(FCoder.get()))
        for (const auto& Map : Coder->Maps())
            Backups.push_back(Map ? std::move(Map->FCoefBackup) : std::vector<int16_t>{});
    // The transformed coefficients are saved and read back. FKeepLosslessState stops Clear from
    // emptying the lossless operation during that reload.
    SaveJpeg();
    FKeepLosslessState = true;
    try {
        Reload();
    } catch (...) {
        FKeepLosslessState = false;
        throw;
    }
    FKeepLosslessState = false;
    // The frame is decoded so the new maps exist to receive the backups.
    LoadWholeFrame();
    if (auto* Coder = dynamic_cast<TksJpegBlockCoder*>(FCoder.get()))
        for (int i = 0; i < Coder->Maps().Count() && i < static_cast<int>(Backups.size()); ++i) {
            TksJpegBlockMap* Map = Coder->Maps()[i];
            // A backup whose length differs from the new map's coefficient count is dropped.
            if (Map != nullptr && Backups[static_cast<size_t>(i)].size() == Map->FCoef.size())
                Map->FCoefBackup = std::move(Backups[static_cast<size_t>(i)]);
        }
    if (FOnUpdate) FOnUpdate(Sender);
}

// ---- Sizes ------------------------------------------------------------------------------

void TksJpegImage::GetBitmapSize(TksJpegScale AScale, int32_t& AWidth, int32_t& AHeight) const {
    // The division rounds up: a width of 1001 at divisor 8 gives 126.
    const int32_t d = ksGetDivisor(AScale);
    AWidth = (FJpegInfo->FWidth + d - 1) / d;
    AHeight = (FJpegInfo->FHeight + d - 1) / d;
}

void TksJpegImage::GetBitmapTileSize(TksJpegScale AScale, int32_t& AWidth, int32_t& AHeight) const {
    const int32_t d = ksGetDivisor(AScale);
    AWidth = (FJpegInfo->FTileWidth + d - 1) / d;
    AHeight = (FJpegInfo->FTileHeight + d - 1) / d;
}

int32_t TksJpegImage::GetWidth() const {
    int32_t Width, Height;
    GetBitmapSize(FLoadScale, Width, Height);
    return Width;
}

int32_t TksJpegImage::GetHeight() const {
    int32_t Width, Height;
    GetBitmapSize(FLoadScale, Width, Height);
    return Height;
}

// ---- Colour -----------------------------------------------------------------------------

TksJpegColorSpace TksJpegImage::DetectInternalColorSpace() {
    // The frame's component count drives the first guess: 1 is gray, 2 gray with alpha, 3 YCbCr, 4
    // YCCK.
    const int32_t Count = FJpegInfo->FFrameCount;
    TksJpegColorSpace Result = jcAutoDetect;
    switch (Count) {
    case 1:
        Result = jcGray;
        break;
    case 2:
        Result = jcGrayA;
        break;
    case 3:
        Result = jcYCbCr;
        break;
    case 4:
        Result = jcYCCK;
        break;
    default:
        break;
    }
    TksJFIFMarker* Jfif = GetJfifInfo();
    // A valid JFIF marker settles 1- and 3-component frames without consulting Adobe or the
    // component IDs.
    if (Jfif != nullptr && Jfif->IsValid() && (Count == 1 || Count == 3)) return Result;
    TksAdobeApp14Marker* Adobe = GetAdobeAPP14Info();
    if (Adobe != nullptr && Adobe->IsValid()) {
        // Adobe transform 0 means unconverted components, RGB for 3 and CMYK for 4; 1 and 2 force
        // YCbCr and YCCK. Any Adobe result returns at once.
        switch (Adobe->Transform()) {
        case 0:
            if (Count == 3)
                Result = jcRGB;
            else if (Count == 4)
                Result = jcCMYK;
            break;
        case 1:
            Result = jcYCbCr;
            break;
        case 2:
            Result = jcYCCK;
            break;
        default:
            break;
        }
        return Result;
    }
    // A G3FAX marker means CIELab whatever the component count.
    if (FMarkers->ByClass<TksG3FAXMarker>() != nullptr) return jcITUCieLAB;
    int32_t HMax = 0, VMax = 0;
    for (int32_t i = 0; i < Count; ++i) {
        HMax = std::max(HMax, FJpegInfo->FFrames.GetItems(i)->FHorzSampling);
        VMax = std::max(VMax, FJpegInfo->FFrames.GetItems(i)->FVertSampling);
    }
    // Without subsampling, 3 and 4 components are taken as RGB and CMYK, unless the component IDs
    // below say otherwise.
    if (HMax == 1 && VMax == 1) {
        if (Count == 3)
            Result = jcRGB;
        else if (Count == 4)
            Result = jcCMYK;
    }
    std::string Ids;
    // Each ID's low byte becomes a character, so IDs 'R', 'G' and 'B' compare equal to "RGB".
    for (int32_t i = 0; i < Count; ++i) Ids += static_cast<char>(FJpegInfo->FFrames.GetItems(i)->FComponentID & 0xFF);
    if (Count == 3) {
        if (Ids == std::string("\1\2\3", 3))
            Result = jcYCbCr;
        else if (Ids == "RGB")
            Result = jcRGB;
        else if (Ids == "YCc")
            Result = jcPhotoYCC;
    } else if (Count == 4) {
        // IDs 1 to 4 are read as YCbCrK when an ICC profile is present, and as YCbCr with alpha
        // otherwise.
        if (Ids == std::string("\1\2\3\4", 4))
            Result = HasICCProfile() ? jcYCbCrK : jcYCbCrA;
        else if (Ids == "RGBA")
            Result = jcRGBA;
        else if (Ids == "YCcA")
            Result = jcPhotoYCCA;
    }
    return Result;
}

TksJpegColorSpace TksJpegImage::StoredColorSpace() {
    // A colour space chosen by the caller skips detection entirely.
    if (FStoredCS != jcAutoDetect) {
        Log(wsInfo, ksFormat(" Internal colorsp: %s (selected)", ColorSpaceName(FStoredCS).data()));
        return FStoredCS;
    }
    const TksJpegColorSpace Detected = DetectInternalColorSpace();
    Log(wsInfo, ksFormat(" Internal colorsp: %s (detected)", ColorSpaceName(Detected).data()));
    return Detected;
}

void TksJpegImage::GetColorTransformToBitmap(TksColorTransformClass& AClass, TksPixelFormat& AFormat) {
    const int32_t Count = FJpegInfo->FFrameCount;
    // The default is a pass-through transform whose bytes per pixel equal the component count;
    // counts outside 1 to 4 leave no class.
    switch (Count) {
    case 1:
        AClass = ksColorTransformClass<TksNullTransform8bit>(), AFormat = spf8bit;
        break;
    case 2:
        AClass = ksColorTransformClass<TksNullTransform16bit>(), AFormat = spf16bit;
        break;
    case 3:
        AClass = ksColorTransformClass<TksNullTransform24bit>(), AFormat = spf24bit;
        break;
    case 4:
        AClass = ksColorTransformClass<TksNullTransform32bit>(), AFormat = spf32bit;
        break;
    default:
        Log(wsWarn, "FCodingInfo.FrameCount = 0");
        AClass = nullptr;
        AFormat = spf24bit;
        break;
    }
    Log(wsInfo, "Color conversion samples->bitmap:");
    const TksJpegColorSpace Stored = StoredColorSpace();
    TksJpegColorSpace Output;
    if (FBitmapCS != jcAutoDetect) {
        Output = FBitmapCS;
        Log(wsInfo, ksFormat(" Bitmap colorsp: %s (selected)", ColorSpaceName(Output).data()));
    } else {
        Output = Stored;
        Log(wsInfo, ksFormat(" Bitmap colorsp: %s (no change)", ColorSpaceName(Output).data()));
    }
    // The external application converts colours itself, so the pass-through transform is kept.
    if (FOnExternalCMS) {
        Log(wsInfo, " Color management handled by external application");
        return;
    }
    // A stored colour space whose cells are not the file's component count would make the
    // transform read past the sample buffer: the stored samples are delivered instead.
    bool Warning = StoredCellStride(Stored) != Count;
    if (!Warning) {
        TksPixelFormat Format = AFormat;
        if (TksColorTransformClass Class = OutputTransform(Stored, Output, Format)) {
            AClass = Class;
            AFormat = Format;
        } else {
            // With no table entry, a warning is due unless the table treats that pair as stored.
            Warning = !OutputIsStored(Stored, Output);
        }
    }
    // The warning is logged only when the requested output differs from the stored space.
    if (Warning && Output != Stored)
        Log(wsWarn, " Warning: no color transform could be found (stored colors are output)");
}

void TksJpegImage::GetColorTransformFromBitmap(TksColorTransformClass& AClass) {
    Log(wsInfo, "Color conversion bitmap->samples:");
    const TksJpegColorSpace Stored = StoredColorSpace();
    TksJpegColorSpace Input = FBitmapCS;
    // The input colour space is inferred from the pixel format; a 16-bit format leaves it
    // undetected.
    if (Input == jcAutoDetect) {
        if (FPixelFormat == spf8bit)
            Input = jcGray;
        else if (FPixelFormat == spf24bit)
            Input = jcRGB;
        else if (FPixelFormat == spf32bit)
            Input = jcRGBA;
    }
    AClass = nullptr;
    const int32_t Count = FJpegInfo->FFrameCount;
    // A pass-through transform is the default whenever the pixel format's byte count matches the
    // component count.
    if (Count == 1 && FPixelFormat == spf8bit)
        AClass = ksColorTransformClass<TksNullTransform8bit>();
    else if (Count == 2 && FPixelFormat == spf16bit)
        AClass = ksColorTransformClass<TksNullTransform16bit>();
    else if (Count == 3 && FPixelFormat == spf24bit)
        AClass = ksColorTransformClass<TksNullTransform24bit>();
    else if (Count == 4 && FPixelFormat == spf32bit)
        AClass = ksColorTransformClass<TksNullTransform32bit>();
    else if (Count < 1 || Count > 4)
        Log(wsWarn, "FCodingInfo.FrameCount = 0");
    // A conversion from the input space to the stored space replaces that default when one exists.
    switch (Stored) {
    case jcGray:
        if (Input == jcRGB)
            AClass = ksColorTransformClass<TksTransformBGRToGray>();
        else if (Input == jcRGBA)
            AClass = ksColorTransformClass<TksTransformRGBAToGray>();
        break;
    case jcRGB:
        if (Input == jcRGB) AClass = ksColorTransformClass<TksTransformInvertTriplet24bit>();
        break;
    case jcYCbCr:
    case jcPhotoYCC:
        if (Input == jcRGB)
            AClass = ksColorTransformClass<TksTransformBGRToYCbCr>();
        else if (Input == jcRGBA)
            AClass = ksColorTransformClass<TksTransformBGRAToYCbCr>();
        break;
    case jcYCbCrA:
        if (Input == jcRGBA) AClass = ksColorTransformClass<TksTransformBGRAToYCbCrA>();
        break;
    case jcCMYK:
        if (Input == jcRGB) AClass = ksColorTransformClass<TksTransformRGBToCMYK>();
        break;
    case jcYCCK:
    case jcPhotoYCCA:
        if (Input == jcRGB)
            AClass = ksColorTransformClass<TksTransformRGBToYCCK>();
        else if (Input == jcCMYK)
            AClass = ksColorTransformClass<TksTransformCMYKToYCCK>();
        break;
    default:
        break;
    }
}

// ---- Metadata ---------------------------------------------------------------------------

template <class T>
T* TksJpegImage::FirstAppMarker(uint8_t ACode) const {
    // dynamic_cast gives nullptr when the marker found for the tag is of another class.
    TksJpegMarker* Marker = FMarkers->ByTag(ACode);
    return dynamic_cast<T*>(Marker);
}

TksJFIFMarker* TksJpegImage::GetJfifInfo() const {
    return FirstAppMarker<TksJFIFMarker>(mkAPP0);
}
TksEXIFMarker* TksJpegImage::GetExifInfo() const {
    return FirstAppMarker<TksEXIFMarker>(mkAPP1);
}
TksIPTCMarker* TksJpegImage::GetIptcInfo() const {
    return FirstAppMarker<TksIPTCMarker>(mkAPP13);
}
TksAdobeApp14Marker* TksJpegImage::GetAdobeAPP14Info() const {
    return FirstAppMarker<TksAdobeApp14Marker>(mkAPP14);
}

bool TksJpegImage::HasICCProfile() {
    // Either a cached profile or any valid ICC chunk in the marker list counts.
    if (FICCProfile) return true;
    for (const auto& Marker : *FMarkers)
        if (auto* Chunk = dynamic_cast<TksICCProfileMarker*>(Marker.get()); Chunk != nullptr && Chunk->IsValid())
            return true;
    return false;
}

TksJpegICCProfile* TksJpegImage::GetICCProfile() {
    // The profile is assembled from the chunks once and cached until SetICCProfile or Clear drops
    // it.
    if (!FICCProfile && HasICCProfile()) {
        auto Profile = std::make_unique<TksJpegICCProfile>();
        Profile->ReadFromMarkerList(*FMarkers);
        FICCProfile = std::move(Profile);
    }
    return FICCProfile.get();
}

void TksJpegImage::SetICCProfile(const TksJpegICCProfile* Value) {
    // Every APP2 marker is removed first. The list is walked backwards so each deletion leaves the
    // unvisited indices valid.
    FICCProfile.reset();
    // The header's marker count follows the chunks removed from it and added to it.
    for (int i = FMarkers->Count() - 1; i >= 0; --i)
        if (FMarkers->Items(i)->MarkerTag() == mkAPP2) {
            FMarkers->Delete(i);
            if (i < FHeaderMarkerCount) --FHeaderMarkerCount;
        }
    if (Value == nullptr) return;
    TksJpegICCProfile Copy;
    Copy.FData = Value->FData;
    const int Before = FMarkers->Count();
    Copy.WriteToMarkerList(*FMarkers);
    // For example, with 5 markers before, FHeaderMarkerCount 4 and 3 chunks written, 4 >= 2 raises
    // the count to 7; with FHeaderMarkerCount 0 and 5 markers before, it stays 0.
    if (FHeaderMarkerCount >= std::min(Before, 2)) FHeaderMarkerCount += FMarkers->Count() - Before;
    // Every marker is given this image as owner again, the new chunks included.
    for (const auto& Marker : *FMarkers) Marker->SetOwner(this);
}

std::string TksJpegImage::GetComment() const {
    if (auto* Comment = dynamic_cast<TksCOMMarker*>(FMarkers->ByTag(mkCOM))) return Comment->Comment();
    return {};
}

void TksJpegImage::SetComment(const std::string& Value) {
    auto* Comment = dynamic_cast<TksCOMMarker*>(FMarkers->ByTag(mkCOM));
    if (Comment == nullptr) {
        // An image with no SOI marker has no header to hold a comment.
        if (FMarkers->ByTag(mkSOI) == nullptr) throw EInvalidImage("Comment cannot be set before assigning bitmap");
        auto Marker = std::make_unique<TksCOMMarker>(FJpegInfo.get(), mkCOM);
        Marker->SetOwner(this);
        Comment = Marker.get();
        // The new marker goes after the SOI and APP0 markers and belongs to the header, so the
        // count grows by one.
        FMarkers->InsertAfter(TksJpegMarkerSet{mkSOI, mkAPP0}, std::move(Marker));
        ++FHeaderMarkerCount;
    }
    Comment->SetComment(Value);
}

void TksJpegImage::ExtractMetadata(TksJpegMarkerList& AList) {
    // The index advances only when nothing was extracted, because Extract shifts the later markers
    // down.
    for (int i = 0; i < FMarkers->Count();) {
        if (IsAppOrComment(FMarkers->Items(i)->MarkerTag())) {
            AList.Add(FMarkers->Extract(i));
            if (i < FHeaderMarkerCount) --FHeaderMarkerCount;
        } else {
            ++i;
        }
    }
}

void TksJpegImage::RemoveMarkers(const TksJpegMarkerSet& ASet) {
    // Walking backwards keeps the indices of unvisited markers valid after each deletion.
    for (int i = FMarkers->Count() - 1; i >= 0; --i)
        if (ASet.Contains(FMarkers->Items(i)->MarkerTag())) {
            FMarkers->Delete(i);
            if (i < FHeaderMarkerCount) --FHeaderMarkerCount;
        }
}

void TksJpegImage::InjectMetadata(TksJpegMarkerList& AList) {
    RemoveMarkers(TksJpegMarkerSet::Range(mkAPP0, mkAPP15).Include(mkCOM));
    // Markers are inserted at index 1, or at 0 in an empty list, and the Moved offset keeps them
    // in the order they had in AList.
    const int InsertAt = std::min(FMarkers->Count(), 1);
    int Moved = 0;
    while (AList.Count() > 0) {
        std::unique_ptr<TksJpegMarker> Marker = AList.Extract(0);
        Marker->SetOwner(this);
        FMarkers->Insert(InsertAt + Moved++, std::move(Marker));
    }
    // The header count grows only when the insertion point lies within the header part of the
    // list.
    if (InsertAt <= FHeaderMarkerCount) FHeaderMarkerCount += Moved;
}

} // namespace kestrel
