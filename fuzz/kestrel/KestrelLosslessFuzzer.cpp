// Loads arbitrary bytes as a picture and runs every lossless operation on it (each one
// re-encodes and reloads), then decodes the result, reading every output byte so that the
// sanitizers see uninitialised samples. Tile mode and a reduced scale are set, since the
// operations must decode the whole frame at full size themselves.
#include "Kestrel.h"

#include <cstddef>
#include <cstdint>

using namespace kestrel;

namespace {

// Pictures above this size are only parsed: transforming them would test memory, not the codec.
constexpr int64_t kMaxPixels = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream S;
    if (Size > 0) S.WriteBuffer(Data, static_cast<int64_t>(Size));
    unsigned Sum = 0;
    TksJpegImage Image;
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    try {
        S.SetPosition(0);
        Image.LoadFromStream(S);
    } catch (const Exception&) {
        return 0;
    }
    if (int64_t{Image.GetImageWidth()} * Image.GetImageHeight() > kMaxPixels) return 0;
    Image.SetLoadOptions({loTileMode});
    Image.SetLoadScale(jsDiv2);
    try {
        TksLosslessOperation& Op = Image.GetLossless();
        Op.Rotate90();
        Op.FlipHorizontal();
        Op.AdjustBrightnessContrast(7, 1.5);
        Op.AdjustBrightness(-300);
        int32_t L = 9, T = 9, R = 60, B = 50;
        Op.Crop(L, T, R, B);
        Op.Rotate270();
        Op.Touch();
        Image.SetLoadOptions({});
        Image.LoadJpeg(jsFull, true);
        for (uint8_t Byte : Buffer.Pixels) Sum += Byte;
        TMemoryStream Out;
        Image.SaveToStream(Out);
        Sum += static_cast<unsigned>(Out.Size());
    } catch (const Exception&) {
        // A clear error is an accepted outcome.
    }
    return Sum == 0x7FFFFFFF ? 1 : 0;
}
