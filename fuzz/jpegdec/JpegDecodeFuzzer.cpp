// Fuzz target for JpegDecode: any input must end in a result code, never a crash or an
// out-of-bounds access. Every kernel set runs on the same input, and on success every pixel
// byte is read so that sanitizers see the whole buffer.
#include "JpegDecode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    uint32_t firstSum = 0;
    TJpegDecodeError firstResult = JPEG_EOF;
    bool first = true;
    for (int level : {5, 3, 2}) {
        PJpegDecode raw = nullptr;
        const TJpegDecodeError result = JpegDecodeAtLevel(data, static_cast<uint32_t>(size), raw, level);
        const JpegDecodePtr img(raw);
        uint32_t sum = 0;
        if (result == JPEG_SUCCESS) {
            if (!img || img->width < 1 || img->height < 1 || img->scanlength < uint32_t(img->width)) std::abort();
            const size_t bytes = size_t{4} * img->scanlength * img->height;
            for (size_t i = 0; i < bytes; ++i) sum = sum * 31 + img->pRGB[i];
        } else if (img) {
            std::abort();
        }
        // The kernel sets must agree on the outcome and on every byte.
        if (!first && (result != firstResult || sum != firstSum)) std::abort();
        first = false;
        firstResult = result;
        firstSum = sum;
    }
    return 0;
}
