// TksJpegImage: the codec's JPEG image object. It reads a JPEG stream into a list of marker
// objects plus the entropy-coded data that follows the first scan header, picks and drives
// the coder that turns the data into coefficients and samples, and delivers pixels into a
// pixel map that its owner supplies through OnCreateMap. It also decodes single MCU
// rectangles (tiles) for viewers, decides the stored colour space and the colour transform,
// and gives access to the metadata segments.
#pragma once

#include "ksColorTransforms.h"
#include "ksDebug.h"
#include "ksJpegCoder.h"
#include "ksJpegMarkers.h"
#include "ksJpegTypes.h"
#include "ksMapIterator.h"
#include "ksStreams.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrel {

class TksLosslessOperation;

enum TksJpegLoadOption : uint8_t { loOnlyMetadata, loTileMode };

// A set of load options.
class TksJpegLoadOptions {
  public:
    constexpr TksJpegLoadOptions() = default;
    constexpr TksJpegLoadOptions(std::initializer_list<TksJpegLoadOption> AOptions) {
        for (TksJpegLoadOption Option : AOptions) FBits |= static_cast<uint8_t>(1u << Option);
    }
    constexpr bool Contains(TksJpegLoadOption AOption) const { return (FBits >> AOption) & 1; }

  private:
    uint8_t FBits = 0;
};

// Called when the image content is replaced.
using TksUpdateEvent = std::function<void(TObject* Sender)>;
// The owner gives AIterator a pixel buffer (Map and ScanStride) for the width, height and
// cell stride set in it, and may change those settings; it returns a handle that stands for
// the bitmap holding the pixels (or none). Without a buffer nothing is delivered.
using TksCreateMapEvent = std::function<void*(TksMapIterator& AIterator)>;
// When assigned, colour conversion is the owner's: it gets the samples as stored.
using TksJpegExternalCMSEvent = std::function<void(TObject* Sender, void*& ABitmap)>;

// Called by strip encoding for each MCU row: the owner fills AIterator's buffer with the
// picture's rows from ATop on (as many as the iterator's height) and ALeft on.
using TksJpegProvideStripEvent =
    std::function<void(TObject* Sender, int32_t ALeft, int32_t ATop, TksMapIterator& AIterator)>;

class TksJpegImage;

// The settings of the encoder, and the markers that describe a new picture.
class TksJpegSaveOptions : public TksDebugPersistent {
  public:
    explicit TksJpegSaveOptions(TksJpegImage* AOwner);

    // Frame geometry, quantisation, (standard Huffman tables,) restart interval and scan
    // markers for a picture stored in AStored. Raises EInvalidImage "Unsupported color
    // space" for colour spaces the encoder cannot write.
    void AddMarkers(TksJpegColorSpace AStored, int32_t AWidth, int32_t AHeight);
    // A DQT marker with table 0 (and 1 with subsampling) scaled from the standard tables.
    void SetupQuantTables();
    // A DHT marker with the typical tables of T.81 Annex K.
    void SetupDefaultHuffmanTables();
    // ATable (zig-zag order) := ADefaultTable (natural order) × AMultiplyPercent / 100,
    // rounded, held to 1..255.
    static void SetTableMultiplication(TksQuantizationTable& ATable, int32_t AMultiplyPercent,
                                       const std::array<int32_t, 64>& ADefaultTable);

    TksJpegQuality Quality() const { return FQuality; }
    // Any value is taken; 0 is written as 1 and values above 100 as 100.
    void SetQuality(int32_t Value) {
        FQuality = static_cast<TksJpegQuality>(Value < 0 ? 0 : Value > 255 ? 255 : Value);
    }
    bool OptimizeHuffmanTables() const { return FOptimizeHuffmanTables; }
    void SetOptimizeHuffmanTables(bool Value) { FOptimizeHuffmanTables = Value; }
    TksJpegEncodingMethod CodingMethod() const { return FCodingMethod; }
    void SetCodingMethod(TksJpegEncodingMethod Value) { FCodingMethod = Value; }
    bool UseSubSampling() const { return FUseSubSampling; }
    // MCUs per restart interval written by the next save (0: no restart markers, the default).
    int32_t RestartInterval() const { return FRestartInterval; }
    void SetRestartInterval(int32_t Value) { FRestartInterval = Value < 0 ? 0 : Value > 0xFFFF ? 0xFFFF : Value; }

  private:
    TksJpegImage* FOwner;
    TksJpegQuality FQuality = cDefaultJpgCompressionQuality;
    bool FOptimizeHuffmanTables = true;
    // Stored only: every encode writes baseline.
    TksJpegEncodingMethod FCodingMethod = emBaselineDCT;
    // Set by AddMarkers from the colour space.
    bool FUseSubSampling = true;
    int32_t FRestartInterval = 0;
};

class TksJpegImage : public TksDebugComponent {
  public:
    explicit TksJpegImage(TComponent* AOwner = nullptr);
    ~TksJpegImage() override;

    // ---- Loading and decoding ----
    // Reads the whole file, then LoadFromStream.
    void LoadFromFile(const std::string& AFileName);
    // Reads the markers up to the first scan header and keeps the rest as the coder stream.
    // A stream cut inside a segment keeps what was read; other errors are raised.
    void LoadFromStream(TStream& S);
    // Decodes all scans at AScale; with DoCreateBitmap also delivers the pixels.
    void LoadJpeg(TksJpegScale AScale, bool DoCreateBitmap);
    // Coefficients to pixels in the owner's map, once per decode.
    void UpdateBitmap();
    // Decodes the MCUs covering the rectangle (pixels at LoadScale) into a map of just that
    // block; the rectangle is widened to MCU boundaries (and cut to the frame) in place.
    // Needs loTileMode in LoadOptions and a baseline frame.
    void LoadTileBlock(int32_t& ALeft, int32_t& ATop, int32_t& ARight, int32_t& ABottom);
    void InitializeDecode();
    uint8_t LoadMarker(TStream& S);
    void AVI1MarkerCheck();
    void Clear();

    // ---- Encoding (ksJpegImageEnc.cpp) ----
    // A whole pixel map into coefficients and a fresh marker list (SOI, colour marker, DQT,
    // SOF0, DHT with standard tables unless optimised ones come later, DRI, SOS, EOI).
    void Compress(TksMapIterator* AIterator);
    // Entropy-codes the coefficients into the coder stream and rebuilds every marker's
    // payload; without a DHT marker in front of the scan, a dry run makes optimal tables
    // and inserts their DHT marker. A picture loaded from a progressive or multi-scan file
    // is written as one interleaved baseline scan.
    void SaveJpeg();
    // Writes the picture: its markers and the coder stream after the scan header.
    void SaveToStream(TStream& S);
    void SaveToFile(const std::string& AFileName);
    // SaveToStream into memory and LoadFromStream from there.
    void Reload();
    // Encodes an AWidth x AHeight picture that OnProvideStrip delivers one MCU row at a time
    // into a map from OnCreateMap, with the standard Huffman tables; then SaveToStream.
    void SaveBitmapStripByStrip(int32_t AWidth, int32_t AHeight);
    // The colour space to store for the pixel format and BitmapCS. Raises EInvalidImage
    // "Invalid bitmap format for selected color space" when the format does not fit.
    TksJpegColorSpace VerifyBitmapColorSpaceForSave();
    // SOI, and the JFIF or Adobe marker by which a reader recognises AColors.
    void AddMinimalMarkersForColorSpaceDetection(TksJpegColorSpace AColors);

    // ---- Lossless transforms ----
    // The image's lossless operation, made on first use with its events hooked to the two
    // handlers below.
    TksLosslessOperation& GetLossless();
    TksLosslessOperation& Lossless() { return GetLossless(); }
    // Decodes the coefficients of the whole frame at full size unless the coder holds them.
    void BeforeLosslessUpdate(TObject* Sender);
    // Re-encodes the changed coefficients, reloads the image from its own output and tells
    // the owner.
    void AfterLosslessUpdate(TObject* Sender);

    // ---- Colour ----
    TksJpegColorSpace DetectInternalColorSpace();
    void GetColorTransformToBitmap(TksColorTransformClass& AClass, TksPixelFormat& AFormat);
    void GetColorTransformFromBitmap(TksColorTransformClass& AClass);

    // ---- Sizes and status ----
    int32_t GetImageWidth() const { return FJpegInfo->FWidth; }
    int32_t GetImageHeight() const { return FJpegInfo->FHeight; }
    int32_t GetWidth() const;
    int32_t GetHeight() const;
    void GetBitmapSize(TksJpegScale AScale, int32_t& AWidth, int32_t& AHeight) const;
    void GetBitmapTileSize(TksJpegScale AScale, int32_t& AWidth, int32_t& AHeight) const;
    bool HasBitmap() const { return FMapIterator->Map() != nullptr; }
    bool HasCoefficients() const { return FCoder && FCoder->HasCoefficients(); }
    bool HasSamples() const { return FCoder && FCoder->HasSamples(); }
    bool HasICCProfile();

    // ---- Metadata ----
    TksJFIFMarker* GetJfifInfo() const;
    TksEXIFMarker* GetExifInfo() const;
    TksIPTCMarker* GetIptcInfo() const;
    TksAdobeApp14Marker* GetAdobeAPP14Info() const;
    TksJpegICCProfile* GetICCProfile();
    void SetICCProfile(const TksJpegICCProfile* Value);
    std::string GetComment() const;
    void SetComment(const std::string& Value);
    void ExtractMetadata(TksJpegMarkerList& AList);
    // Removes (and frees) every marker whose code is in ASet, from the header and from what a
    // decode read from the coded data.
    void RemoveMarkers(const TksJpegMarkerSet& ASet);
    void InjectMetadata(TksJpegMarkerList& AList);

    // ---- Properties ----
    TksJpegInfo& JpegInfo() { return *FJpegInfo; }
    TksJpegCoder* Coder() const { return FCoder.get(); }
    int64_t DataSize() const { return FDataSize; }
    TksJpegMarkerList& Markers() { return *FMarkers; }
    TksFastMemStream& CoderStream() { return *FCoderStream; }
    TksMapIterator& MapIterator() { return *FMapIterator; }
    TksJpegLoadOptions LoadOptions() const { return FLoadOptions; }
    void SetLoadOptions(TksJpegLoadOptions Value) { FLoadOptions = Value; }
    TksJpegScale LoadScale() const { return FLoadScale; }
    void SetLoadScale(TksJpegScale Value) { FLoadScale = Value; }
    TksJpegColorSpace StoredCS() const { return FStoredCS; }
    void SetStoredCS(TksJpegColorSpace Value) { FStoredCS = Value; }
    TksJpegColorSpace BitmapCS() const { return FBitmapCS; }
    void SetBitmapCS(TksJpegColorSpace Value) { FBitmapCS = Value; }
    TksJpegDCTCodingMethod DCTCodingMethod() const { return FDCTCodingMethod; }
    void SetDCTCodingMethod(TksJpegDCTCodingMethod Value) { FDCTCodingMethod = Value; }
    TksPixelFormat PixelFormat() const { return FPixelFormat; }
    void SetPixelFormat(TksPixelFormat Value) { FPixelFormat = Value; }
    int32_t MapWidth() const { return FMapWidth; }
    int32_t MapHeight() const { return FMapHeight; }

    TksJpegSaveOptions& SaveOptions() { return *FSaveOptions; }
    void SetOnProvideStrip(TksJpegProvideStripEvent Value) { FOnProvideStrip = std::move(Value); }
    void SetOnUpdate(TksUpdateEvent Value) { FOnUpdate = std::move(Value); }
    void SetOnCreateMap(TksCreateMapEvent Value) { FOnCreateMap = std::move(Value); }
    void SetOnExternalCMS(TksJpegExternalCMSEvent Value) { FOnExternalCMS = std::move(Value); }

  private:
    void Log(TksWarnStyle AStyle, const std::string& AMessage) { DoDebugOut(this, AStyle, AMessage); }
    // FStoredCS, or the detected colour space when it is jcAutoDetect (logged either way).
    TksJpegColorSpace StoredColorSpace();
    // Inverse DCT, then the samples through the selected transform into a map of
    // AWidth x AHeight from OnCreateMap. False when no transform serves.
    bool DeliverSamples(int32_t AWidth, int32_t AHeight, void*& ABitmap);
    // Reads the markers that follow a scan in the coder stream and decodes further scans.
    void DecodeFollowingScans();
    // After a DNL segment in the coded data: its line count becomes the height only of a
    // frame whose header left it open (AHeaderHeight 0), and only up to the lines decoded,
    // since the bitmap is sized from it.
    void AcceptDNLHeight(int32_t AHeaderHeight);
    template <class T>
    T* FirstAppMarker(uint8_t ACode) const;
    // LoadJpeg(jsFull, false) of every block, also when the load options ask for tiles.
    void LoadWholeFrame();
    // Empties the picture for a new encode, keeping the coder and its maps.
    void ClearForEncode();
    // Makes the marker list describe one interleaved baseline scan of every component, as
    // the coefficients will be written (markers read from the coded data go). False, with a
    // wsFail message, when the coefficients cannot be written.
    bool PrepareBaselineScan();
    // A baseline coder for encoding, reusing the current or spare one when it is one.
    void TakeBaselineCoder();

    int64_t FDataSize = 0;
    TksUpdateEvent FOnUpdate;
    std::unique_ptr<TksJpegCoder> FCoder;
    // The coder of the previous picture, kept so that the next picture of the same kind
    // reuses its block maps and buffers instead of faulting in fresh memory.
    std::unique_ptr<TksJpegCoder> FSpareCoder;
    std::unique_ptr<TksJpegMarkerList> FMarkers;
    std::unique_ptr<TksJpegInfo> FJpegInfo;
    std::unique_ptr<TksFastMemStream> FCoderStream;
    TksJpegLoadOptions FLoadOptions;
    TksJpegScale FLoadScale = jsFull;
    std::unique_ptr<TksMapIterator> FMapIterator;
    int32_t FMapWidth = 0;
    int32_t FMapHeight = 0;
    TksPixelFormat FPixelFormat = spf24bit;
    std::unique_ptr<TksJpegICCProfile> FICCProfile;
    TksJpegColorSpace FStoredCS = jcAutoDetect;
    TksJpegColorSpace FBitmapCS = jcRGB;
    TksJpegDCTCodingMethod FDCTCodingMethod = dmAccurate;
    TksCreateMapEvent FOnCreateMap;
    TksJpegExternalCMSEvent FOnExternalCMS;
    std::unique_ptr<TksJpegSaveOptions> FSaveOptions;
    TksJpegProvideStripEvent FOnProvideStrip;
    // Markers read by LoadFromStream (the header, the first SOS and the EOI object); a decode
    // walks only these and appends what it reads from the coder stream after them.
    int FHeaderMarkerCount = 0;
    bool FDecodedOnce = false;
    std::unique_ptr<TksLosslessOperation> FLossless;
    // Set while a lossless operation reloads the picture it changed.
    bool FKeepLosslessState = false;
};

} // namespace kestrel
