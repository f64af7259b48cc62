// What the Kestrel fuzz targets share: the input as a stream, loaded into an image whose
// pixels land in a buffer, and the sum over every output byte that lets the sanitizers see
// uninitialised data.
#pragma once

#include "Kestrel.h"

#include <cstddef>
#include <cstdint>

namespace kestrel::fuzz {

// Pictures above this size are only parsed: coding them would test memory, not the codec.
inline constexpr int64_t kMaxPixels = 1 << 20;

inline unsigned Touch(const TksPixelBuffer& ABuffer) {
    unsigned Sum = 0;
    for (uint8_t B : ABuffer.Pixels) Sum += B;
    return Sum;
}

// Copies the input into AStream and loads it into AImage; false when it is not a picture or
// one too large to code.
inline bool LoadInput(const uint8_t* AData, size_t ASize, TMemoryStream& AStream, TksJpegImage& AImage) {
    if (ASize > 0) AStream.WriteBuffer(AData, static_cast<int64_t>(ASize));
    try {
        AStream.SetPosition(0);
        AImage.LoadFromStream(AStream);
    } catch (const Exception&) {
        return false;
    }
    return int64_t{AImage.GetImageWidth()} * AImage.GetImageHeight() <= kMaxPixels;
}

// Decodes the loaded picture at every scale and then (ATile) a tile of it; a clear error is
// an accepted outcome. Returns the sum over the pixels.
inline unsigned DecodeEveryWay(TksJpegImage& AImage, TMemoryStream& AStream, const TksPixelBuffer& ABuffer,
                               bool ATile = true) {
    unsigned Sum = 0;
    for (TksJpegScale Scale : {jsFull, jsDiv2, jsDiv4, jsDiv8}) {
        try {
            AImage.LoadJpeg(Scale, true);
            Sum += Touch(ABuffer);
        } catch (const Exception&) {
        }
    }
    if (!ATile) return Sum;
    try {
        AImage.SetLoadOptions({loTileMode});
        AStream.SetPosition(0);
        AImage.LoadFromStream(AStream);
        int32_t L = 3, T = 5, R = 40, B = 30;
        AImage.LoadTileBlock(L, T, R, B);
        Sum += Touch(ABuffer);
    } catch (const Exception&) {
    }
    return Sum;
}

} // namespace kestrel::fuzz
