// The Kestrel codec in one include: the image object and everything it hands out.
#pragma once

#include "ksColorTransforms.h"
#include "ksDebug.h"
#include "ksJpegCoder.h"
#include "ksJpegDCT.h"
#include "ksJpegImage.h"
#include "ksJpegLossless.h"
#include "ksJpegMarkers.h"
#include "ksJpegTypes.h"
#include "ksMapIterator.h"
#include "ksStreams.h"

#include <cstdint>
#include <vector>

namespace kestrel {

// The simplest owner of an image's pixels: a growable byte buffer that answers the image's
// map requests (OnCreateMap) with rows of Width x CellStride bytes, top-down, no padding.
// The buffer keeps its memory between decodes.
class TksPixelBuffer {
  public:
    // Makes this buffer answer AImage's map requests; it must outlive the image's decodes.
    void Attach(TksJpegImage& AImage);
    void* CreateMap(TksMapIterator& AIterator);

    int32_t Width = 0;
    int32_t Height = 0;
    int32_t CellStride = 0;
    std::vector<uint8_t> Pixels;
};

} // namespace kestrel
