// Fuzz target for the vendor-library stand-in's read entry: a parameter read, then an
// image read from memory with the scale, output colours, up-sampling, region, padding and
// row order chosen by the input's last byte (so plain JPEG files work as seeds).
#include "ijl15.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kMaxPixels = int64_t{1} << 22; // keeps each run fast

struct Record {
    JPEG_CORE_PROPERTIES props{};
    Record() { ijlInit(&props); }
    ~Record() { ijlFree(&props); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Record record;
    JPEG_CORE_PROPERTIES& p = record.props;
    p.JPGBytes = data;
    p.JPGSizeBytes = size;
    if (ijlRead(&p, IJL_JBUFF_READPARAMS) != IJL_OK) return 0;

    const uint8_t options = size > 0 ? data[size - 1] : 0;
    static constexpr int kModes[] = {IJL_JBUFF_READWHOLEIMAGE, IJL_JBUFF_READONEHALF, IJL_JBUFF_READONEQUARTER,
                                     IJL_JBUFF_READONEEIGHTH};
    const int denom = 1 << (options & 3);
    static constexpr int kColors[] = {IJL_G, IJL_BGR, IJL_RGB, IJL_BGR};
    const int color = kColors[(options >> 2) & 3];
    const int channels = color == IJL_G ? 1 : 3;
    p.jprops.upsampling_type = (options >> 4) & 1 ? IJL_TRIANGLE_FILTER : IJL_BOX_FILTER;

    int left = 0, top = 0, right = p.JPGWidth, bottom = p.JPGHeight;
    if ((options >> 5) & 1) {
        // A region that reaches past the picture's bottom, cut as a caller would.
        p.jprops.roi = {p.JPGWidth / 4, p.JPGHeight / 4, p.JPGWidth * 3 / 4 + 1, p.JPGHeight + 5};
        left = p.jprops.roi.left;
        top = p.jprops.roi.top;
        right = std::min(right, p.jprops.roi.right);
    }
    const int width = (right - left + denom - 1) / denom, height = (bottom - top + denom - 1) / denom;
    if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxPixels) return 0;
    const int pad = (options >> 6) & 1 ? 3 : 0;
    const size_t stride = static_cast<size_t>(width) * channels + pad;
    std::vector<uint8_t> pixels(stride * height);
    p.DIBBytes = pixels.data();
    p.DIBWidth = width;
    p.DIBHeight = (options >> 7) & 1 ? height : -height;
    p.DIBPadBytes = pad;
    p.DIBChannels = channels;
    p.DIBColor = color;
    if (ijlRead(&p, kModes[options & 3]) < 0) return 0;

    // Every output byte is read, so the sanitizers see any that was never written.
    unsigned sum = 0;
    for (uint8_t byte : pixels) sum += byte;
    volatile unsigned sink = sum;
    (void)sink;
    return 0;
}
