/*
 * Lets a byte vector serve an image's map requests. Attach registers CreateMap as the image's
 * callback, which sizes the vector from the iterator and hands its memory back as the map.
 */
#include "Kestrel.h"

#include <algorithm>

namespace kestrel {

void TksPixelBuffer::Attach(TksJpegImage& AImage) {
    AImage.SetOnCreateMap([this](TksMapIterator& AIterator) { return CreateMap(AIterator); });
}

void* TksPixelBuffer::CreateMap(TksMapIterator& AIterator) {
    // Negative sizes from the iterator become 0, which empties the vector; an empty vector is
    // handed out as a null map.
    Width = std::max(AIterator.Width(), 0);
    Height = std::max(AIterator.Height(), 0);
    CellStride = std::max(AIterator.CellStride(), 0);
    Pixels.resize(static_cast<size_t>(Width) * Height * CellStride);
    AIterator.SetScanStride(Width * CellStride);
    AIterator.SetMap(Pixels.empty() ? nullptr : Pixels.data());
    return this;
}

} // namespace kestrel
