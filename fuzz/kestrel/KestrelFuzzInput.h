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

} // namespace kestrel::fuzz
