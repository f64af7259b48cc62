// The largest working bitmap the bench makes. The system's bitmap allocation refuses
// pictures past a few hundred megabytes; here the paths check this bound from the file's
// header, before any bitmap is sized, so a small file cannot claim gigabytes.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr int64_t kMaxBitmapPixels = int64_t{1} << 28;

constexpr bool BitmapSizeAllowed(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width * height <= kMaxBitmapPixels;
}

} // namespace platform
