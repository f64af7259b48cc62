// The coder tree: turns a frame's entropy-coded data into coefficients held in per-component
// block maps, coefficients into samples (inverse DCT), and samples into a caller's pixel map
// through a colour transform.
//
//   TksJpegCoder                 flags, scale, tile mode, abstract decode operations
//   TksJpegBlockCoder            frame geometry, block size per scale and component, DCT calls, sample
//                                transfer with up- and down-sampling
//   TksJpegBaselineCoder         sequential (Huffman) decoding: MCU loop, restarts, DNL,
//                                premature end of data, scaled decoding, tile index
//   TksJpegExtendedCoder         the same for extended-DCT (SOF1) frames
//   TksJpegProgressiveCoder      progressive frames: full 8x8 maps refined scan by scan
//   (ksJpegArithmetic.h)         the same two kinds of frames, arithmetic-coded
//
// Bad input is checked where a scan starts (component references, tables, spectral bounds)
// and at the frame's size; the MCU loop then trusts its data. Every loop ends: an MCU index
// that only grows, bounded by the frame, drives it.
#pragma once

#include "ksDebug.h"
#include "ksJpegBitstream.h"
#include "ksJpegHuffman.h"
#include "ksJpegTypes.h"
#include "ksMapIterator.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {

class TksColorTransform;
class TksDHTMarker;

// Frames larger than this many pixels (at full size, MCU-aligned) are refused: their block
// maps would not fit in memory that a picture may reasonably ask for.
inline constexpr int64_t cMaxFramePixels = int64_t{1} << 28;
// The most lines a DNL segment can declare (its line count is a 16-bit word): a frame of
// unknown height never grows past them.
inline constexpr int32_t cMaxDNLLines = 65535;

class TksJpegCoder : public TksDebugPersistent {
  public:
    TksJpegCoder(TksDebugComponent* AOwner, TksJpegInfo* AInfo);

    virtual void Clear();
    // Prepares the block maps for the frame whose header is in the coding information.
    virtual void Initialize(TksJpegScale AScale);
    // Decodes one scan from S; Iteration 0 is the frame's first scan (S is rewound).
    virtual void Decode(TStream& S, int32_t Iteration) = 0;
    // Tile mode: decodes the MCU rectangle (XStart, YStart, XCount, YCount) into maps sized
    // for just that rectangle.
    virtual void DecodeBlock(TStream& S, int32_t XStart, int32_t YStart, int32_t XCount, int32_t YCount) = 0;
    // Called when the frame's last scan has been decoded.
    virtual void Finalize() {}
    virtual void ForwardDCT() = 0;
    virtual void InverseDCT() = 0;
    virtual void SamplesFromImage(TksMapIterator& AImage, TksColorTransform& ATransform) = 0;
    virtual void SamplesToImage(TksMapIterator& AImage, TksColorTransform& ATransform) = 0;

    TksJpegInfo* Info() const { return FInfo; }
    bool HasCoefficients() const { return FHasCoefficients; }
    bool HasSamples() const { return FHasSamples; }
    void SetHasSamples(bool Value) { FHasSamples = Value; }
    void SetHasCoefficients(bool Value) { FHasCoefficients = Value; }
    TksJpegScale Scale() const { return FScale; }
    bool TileMode() const { return FTileMode; }
    void SetTileMode(bool Value) { FTileMode = Value; }
    TksJpegDCTCodingMethod Method() const { return FMethod; }
    void SetMethod(TksJpegDCTCodingMethod Value) { FMethod = Value; }

  protected:
    TksJpegInfo* FInfo;
    TksJpegDCTCodingMethod FMethod = dmAccurate;
    bool FHasCoefficients = false;
    bool FHasSamples = false;
    TksJpegScale FScale = jsFull;
    bool FTileMode = false;
};

class TksJpegBlockCoder : public TksJpegCoder {
  public:
    using TksJpegCoder::TksJpegCoder;

    void Clear() override;
    void ForwardDCT() override;
    void InverseDCT() override;
    void SamplesFromImage(TksMapIterator& AImage, TksColorTransform& ATransform) override;
    void SamplesToImage(TksMapIterator& AImage, TksColorTransform& ATransform) override;
    // Coefficients per block for a decoding scale: 64, 16, 4 or 1.
    virtual int32_t BlockstrideForScale(TksJpegScale AScale) const;
    // Block width (8, 4, 2 or 1) of a component's map when the scale's blocks are
    // AScaleWidth wide: a sub-sampled component takes blocks twice (or four times) as wide
    // where that replaces replication in both directions, up to 8, as libjpeg-turbo's
    // scaled decoding does. The frame's largest sampling factors must be known.
    int32_t ComponentBlockWidth(const TksFrameComponent& AFrame, int32_t AScaleWidth) const;
    // Block width of a component's samples at the coder's scale.
    int32_t ComponentSampleWidth(const TksFrameComponent& AFrame) const;
    // Block stride of a component's map while its coefficients are decoded: the scale's
    // reduced blocks, or whole 8x8 blocks for a progressive frame and for a component whose
    // samples are wider than the scale's (they are averaged down after the inverse DCT).
    int32_t MapBlockStride(const TksFrameComponent& AFrame) const;

    // Block width and MCU size in samples for a block stride (0 for unknown strides).
    void GetBlockstrideParams(int32_t ABlockstride, int32_t& ABlockWidth, int32_t& AMcuWidth,
                              int32_t& AMcuHeight) const;
    // Shrinks full 8x8 blocks to each component's size for the scale once all scans are in.
    void CorrectBlockStride();
    // Computes the frame geometry into the coding information and sizes every block map:
    // for the whole frame, or (SpecialSize) for AHorzMcuCount x AVertMcuCount MCUs. Raises
    // Exception for frames above cMaxFramePixels.
    void SetupMaps(bool SpecialSize, int32_t AHorzMcuCount, int32_t AVertMcuCount);
    // True when every component's map has the size and block stride that the frame header
    // and the scale give it (logs wsFail when not): the sample transfer relies on it.
    bool MapsMatchFrame();
    // The sample transfer of one MCU row; ABlockWidth is the scale's block width, each
    // component's own block width and replication follow from its map.
    void McuRowToBuffer(int32_t McuY, int32_t ABlockWidth);
    // SamplesToImage for transforms that take one row per component: each output row is
    // built component by component and converted at once.
    void PlanesToImage(TksMapIterator& AImage, TksColorTransform& ATransform, int32_t ABlockWidth, int32_t AMcuHeight,
                       int32_t AMcuRows, int32_t ABufferWidth, int32_t ACount);
    void McuRowFromBuffer(int32_t McuY, int32_t ABlockWidth);

    TksBlockMapList& Maps() { return FMaps; }
    int32_t BlockStride() const { return FBlockStride; }

  protected:
    // How one component's samples cover the buffer: its block width, and how many cells
    // across and rows down each sample fills.
    struct TksSpread {
        int32_t BlockWidth = 8;
        int32_t XRepeat = 1;
        int32_t YRepeat = 1;
    };
    TksSpread SpreadOf(const TksJpegBlockMap& AMap, int32_t AScaleWidth) const;

    TksBlockMapList FMaps;
    std::vector<uint8_t> FBuffer;
    int32_t FBufferCellStride = 0;
    int32_t FBufferScanStride = 0;
    int32_t FBlockStride = 64;
};

class TksJpegBaselineCoder : public TksJpegBlockCoder {
  public:
    TksJpegBaselineCoder(TksDebugComponent* AOwner, TksJpegInfo* AInfo);
    ~TksJpegBaselineCoder() override;

    void Clear() override;
    void Initialize(TksJpegScale AScale) override;
    void Decode(TStream& S, int32_t Iteration) override;
    void DecodeBlock(TStream& S, int32_t XStart, int32_t YStart, int32_t XCount, int32_t YCount) override;

    virtual void InitializeDecoderTables();
    // Decodes one MCU; with Skip the values are parsed and dropped.
    virtual void DecodeMcu(int32_t AMcuX, int32_t AMcuY, bool Skip);
    virtual void HandleEndOfStreamError(TStream& S);
    virtual void HandleRestartInterval(TStream& S, bool Warn);
    virtual void HandleHitMarkerError(TStream& S);
    // After each MCU row of a frame of unknown height: true when the DNL marker ended it.
    virtual bool HandleDNLMarker(int32_t AMcuY, TStream& S);
    virtual void ResizeVerticalMcu(int32_t NewVertMcuCount);

    // ---- Encoding (ksJpegCoderEnc.cpp) ----
    // Entropy-codes the coefficients of the scan that the coding information describes into
    // S, with a restart marker after every FRestartInterval MCUs but the last. Without S a
    // dry run: the symbols are only counted, into the histograms of encoders made for every
    // table number the scan uses. Iteration has no effect. A scan that cannot be coded
    // (unknown components, maps that do not match, a table without codes) is refused with a
    // wsFail message and writes nothing.
    void Encode(TStream* S, int32_t Iteration);
    void EncodeMcu(int32_t AMcuX, int32_t AMcuY);
    // Encoders for the scan's tables (for every table number in a dry run), then FMcu.
    // False, with a wsFail message, when a table the scan needs has no codes.
    bool InitializeEncoderTables();
    // Ends the entropy-coded segment (padding, flush) and zeroes the DC predictors.
    void ResetEncoder();
    // A DHT marker with optimal tables from the last dry run's counts, DC then AC, or none.
    std::unique_ptr<TksDHTMarker> CreateDHTMarker();
    // Strip encoding: the maps hold one MCU row, which the caller refills before each
    // EncodeStrip; restart markers follow the same rule as in Encode.
    void EncodeStripStart(TStream& S);
    void EncodeStrip(TStream& S);
    void EncodeStripClose();

    TksJpegTileList& Tiles() { return FTiles; }
    int32_t HorzMcuCount() const { return FHorzMcuCount; }
    int32_t VertMcuCount() const { return FVertMcuCount; }

  protected:
    // True when the current scan can be decoded: known components, a table for every
    // block kind the scan needs, a sane MCU. Logs the reason (wsFail) when not.
    virtual bool ScanIsValid();
    // The checks every scan needs: 1 to 4 known components, at most 10 blocks per MCU.
    bool ScanComponentsValid();
    // MCU blocks of the current scan that have a decoder (the others are passed over).
    int32_t BlocksWithDecoder() const;
    // The most MCU rows a frame of unknown height may have: cMaxDNLLines, and the frame size
    // limit for the frame's width.
    int32_t MaxRowsForUnknownHeight() const;
    // How many MCU rows the maps of a frame of still unknown height grow to when row AMcuY
    // is due: twice the rows so far (the copying stays linear in the final size), but no
    // more than MaxRowsForUnknownHeight and the rows the data left can fill. AMcuY or fewer
    // when no further row may come.
    virtual int32_t RowsForUnknownHeight(int32_t AMcuY, TStream& S) const;
    // The most MCU rows (row AMcuY due) that the scan's data in S can fill. Huffman coding:
    // each block with a decoder costs at least one bit; blocks without one cost nothing, so a
    // scan without decoders fills none. A coder whose blocks may cost less than a bit
    // overrides this (MaxRowsForUnknownHeight then bounds the frame alone).
    virtual int64_t RowsInData(int32_t AMcuY, TStream& S) const;
    void DoMcuBlockCount();
    void ResetDecoder();
    // The MCU loop shared by the sequential and progressive scans.
    virtual void DecodeScanData(TStream& S);
    // The checks of a progressive scan's band and approximation (logs wsFail when bad).
    bool ProgressiveBandValid();
    // Fills FMcu for the scan (after the decoders exist).
    void BuildMcu();
    std::unique_ptr<TksBitReader> CreateBitReader(TStream& S);
    // True while the next blocks may legitimately consume no bits (a pending end-of-band
    // run), so that data ending at a marker is not yet a sign of damage.
    virtual bool BlocksWithoutBitsPending() const { return false; }
    // Saves the reader and predictors in front of MCU FMcuIndex (tile index).
    virtual void AddTile(bool AFinal);
    // Tile mode: sets up reading S, then resumes at a saved tile.
    virtual void StartTileDecoding(TStream& S);
    virtual void ResumeFromTile(const TksJpegTile& ATile);

    // Where the blocks of one MCU entry live: the map and the block offset within the MCU.
    struct TksMcuTarget {
        TksJpegBlockMap* Map = nullptr;
        int32_t DX = 0;
        int32_t DY = 0;
        int32_t H = 1; // blocks per MCU across and down (1 in a one-component scan)
        int32_t V = 1;
        TksEntropyCoder* DC = nullptr; // the block's decoders, none for tables without codes
        TksEntropyCoder* AC = nullptr;
        // Where each zig-zag position lands in the map's (possibly reduced) block, and
        // whether the block keeps only its DC value (1x1).
        const TksZigZagArray* ZigZag = &cJpegInverseZigZag8x8;
        bool DCOnly = false;
    };

    TksEntropyCoderList FDCCoders;
    TksEntropyCoderList FACCoders;
    std::vector<TksMCUBlock> FMcu;
    std::vector<TksMcuTarget> FTargets;
    int32_t FMcuBlockCount = 0;
    std::unique_ptr<TksBitReader> FBitReader;
    int32_t FMcuIndex = 0;
    int32_t FHorzMcuCount = 0;
    int32_t FVertMcuCount = 0;
    int32_t FRstIndex = 0;
    // Where the current scan's data start in the stream.
    int64_t FScanStart = 0;
    TksJpegTileList FTiles;
    // Scratch block for parsed-and-dropped data.
    TksCoefBlock FDummy{};
    // Encoding: the writer of the current pass (none between passes).
    std::unique_ptr<TksBitWriter> FBitWriter;
    bool FIsDryRun = false;

  private:
    // After MCU FMcuIndex - 1 has been written: a restart marker when one is due.
    void EncodeRestartIfDue(TStream* S, int64_t ATotal);
};

class TksJpegExtendedCoder : public TksJpegBaselineCoder {
  public:
    using TksJpegBaselineCoder::TksJpegBaselineCoder;
};

class TksJpegProgressiveCoder : public TksJpegBaselineCoder {
  public:
    using TksJpegBaselineCoder::TksJpegBaselineCoder;

    // Raises Exception "Cannot use tilemode with progressive jpeg" in tile mode.
    void Decode(TStream& S, int32_t Iteration) override;
    void Finalize() override;
    int32_t BlockstrideForScale(TksJpegScale AScale) const override;
    void InitializeDecoderTables() override;
    void DecodeMcu(int32_t AMcuX, int32_t AMcuY, bool Skip) override;
    void HandleRestartInterval(TStream& S, bool Warn) override;

  protected:
    bool ScanIsValid() override;
    bool BlocksWithoutBitsPending() const override { return FEOBRun > 0; }

    int32_t FEOBRun = 0;
    bool FIsDCBand = false;
    bool FIsFirst = false;
};

} // namespace kestrel
