// Loads arbitrary bytes as a picture, decodes it at full size and saves it again (SaveJpeg:
// a dry run for optimised tables, then the baseline scan), then reads the written file back
// and decodes it; every output byte is read so that the sanitizers see uninitialised data.
#include "Kestrel.h"

#include <cstddef>
#include <cstdint>

using namespace kestrel;

namespace {

// Pictures above this size are only parsed: coding them would test memory, not the codec.
constexpr int64_t kMaxPixels = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream S;
    if (Size > 0) S.WriteBuffer(Data, static_cast<int64_t>(Size));
    unsigned Sum = 0;
    TksJpegImage Image;
    Image.SetOnDebugOut([&Sum](TObject*, TksWarnStyle Style, const std::string&) { Sum += Style; });
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    try {
        S.SetPosition(0);
        Image.LoadFromStream(S);
        if (int64_t{Image.GetImageWidth()} * Image.GetImageHeight() > kMaxPixels) return 0;
        Image.LoadJpeg(jsFull, false);
        Image.SaveJpeg();
        TMemoryStream Saved;
        Image.SaveToStream(Saved);
        for (int64_t i = 0; i < Saved.Size(); ++i) Sum += Saved.Memory()[i];
        Saved.SetPosition(0);
        Image.LoadFromStream(Saved);
        Image.LoadJpeg(jsFull, true);
        for (uint8_t B : Buffer.Pixels) Sum += B;
    } catch (const Exception&) {
        // A clear error is an accepted outcome.
    }
    return Sum == 0x7FFFFFFF ? 1 : 0;
}
