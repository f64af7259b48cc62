// TksLosslessOperation: rotations, flips, transposition, cropping and brightness/contrast
// changes of a JPEG image done on its quantised DCT coefficients, so that no further quality
// is lost. The owner (a TksJpegImage) decodes the coefficients before an operation and
// re-encodes them with fresh optimised Huffman tables after it, through the two events.
//
// Every operation first checks that it can run (full-size coefficients of the whole frame,
// a non-empty crop, finite adjustment values); when it cannot, it logs why and leaves the
// image exactly as it was, still decodable.
#pragma once

#include "ksDebug.h"
#include "ksJpegTypes.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrel {

class TksJpegBlockCoder;
class TksJpegImage;

using TksLosslessEvent = std::function<void(TObject* Sender)>;

class TksLosslessOperation : public TksDebugPersistent {
  public:
    explicit TksLosslessOperation(TksDebugComponent* AOwner = nullptr) : TksDebugPersistent(AOwner) {}

    // Pixel rectangle, right and bottom exclusive. Left and top move outward to the MCU grid;
    // right and bottom stay (cut to the picture). The arguments come back clamped and snapped.
    void Crop(int32_t& ALeft, int32_t& ATop, int32_t& ARight, int32_t& ABottom);
    void FlipHorizontal();
    void FlipVertical();
    void Rotate90();
    void Rotate180();
    void Rotate270();
    void Transpose();
    // Re-encodes the coefficients unchanged, with optimised Huffman tables.
    void Touch();
    // Brightness in sample steps (added to every pixel's intensity); contrast a factor on the
    // AC coefficients. Both start from the coefficients before the first adjustment, so that
    // repeated adjustments do not accumulate; a flip, rotation or transposition starts anew.
    void AdjustBrightness(double ABrightness);
    void AdjustBrightnessContrast(double ABrightness, double AContrast);
    void Clear() { FHasContrastChange = false; }

    bool UpdateMetadata() const { return FUpdateMetadata; }
    void SetUpdateMetadata(bool Value) { FUpdateMetadata = Value; }
    void SetOnBeforeLossless(TksLosslessEvent Value) { FOnBeforeLossless = std::move(Value); }
    void SetOnAfterLossless(TksLosslessEvent Value) { FOnAfterLossless = std::move(Value); }
    bool HasContrastChange() const { return FHasContrastChange; }
    double Contrast() const { return FContrast; }

    // ---- Steps (public so that they can be used and checked one by one) ----
    void DoBeforeLossless();
    void DoAfterLossless();
    // The owner image's coder when it holds full-size coefficients of the whole frame; logs
    // why (wsFail) and gives none otherwise.
    TksJpegBlockCoder* GetBlockCoder();
    int32_t GetIntensityMapCount();
    // Swaps the frame geometry and mirrors the quantisation tables about their diagonal.
    void InfoTranspose();
    void MapFlipHorz(TksJpegBlockCoder& ACoder);
    void MapFlipVert(TksJpegBlockCoder& ACoder);
    void MapTranspose(TksJpegBlockCoder& ACoder);
    void MapAdjustDCCoef(TksJpegBlockMap& AMap, double ABrightness);
    void MapAdjustDCandACCoef(TksJpegBlockMap& AMap, double ABrightness, double AContrast);
    void MapCropMcuBlocks(TksJpegBlockMap& AMap, int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);
    static void CoefFlipHorz(int16_t* ACoef);
    static void CoefFlipVert(int16_t* ACoef);
    static void CoefTranspose(int16_t* ACoef);
    void RemoveDHTMarkers();

  private:
    TksJpegImage* Image() const;
    void Log(TksWarnStyle AStyle, const std::string& AMessage) { DebugOut(AStyle, AMessage); }
    // The block coder for an operation, with its samples marked stale; none when it cannot run.
    TksJpegBlockCoder* PrepareCoder();
    // The DC quantiser of a map's component, 0 when the table is missing.
    int32_t DCQuantiser(const TksJpegBlockMap& AMap) const;
    // Largest magnitude a coefficient of this picture's precision can be coded with.
    int32_t CoefLimit() const;
    // Brightness (and contrast) from the map's coefficient backup, made first when missing.
    void AdjustMap(TksJpegBlockMap& AMap, double ABrightness, double AContrast, bool AScaleAC);
    // The common body of the flips, rotations, the transposition and Touch.
    void RunGeometric(const char* ALogText, bool ATranspose, bool AFlipHorz, bool AFlipVert);

    bool FUpdateMetadata = false;
    std::vector<int16_t> FBuffer;
    bool FHasContrastChange = false;
    double FContrast = 1.0;
    TksLosslessEvent FOnBeforeLossless;
    TksLosslessEvent FOnAfterLossless;
};

} // namespace kestrel
