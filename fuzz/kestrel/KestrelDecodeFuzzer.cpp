// Loads arbitrary bytes as a picture (LoadFromStream) and decodes them at every scale
// (LoadJpeg with pixels), then a tile; every output byte is read so that the sanitizers see
// uninitialised samples.
#include "Kestrel.h"

#include <cstddef>
#include <cstdint>

using namespace kestrel;

namespace {

// Pictures above this size are only parsed: decoding them would test memory, not the codec.
constexpr int64_t kMaxPixels = 1 << 20;

unsigned Touch(const TksPixelBuffer& ABuffer) {
    unsigned Sum = 0;
    for (uint8_t B : ABuffer.Pixels) Sum += B;
    return Sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream S;
    if (Size > 0) S.WriteBuffer(Data, static_cast<int64_t>(Size));
    unsigned Sum = 0;
    TksJpegImage Image;
    Image.SetOnDebugOut([&Sum](TObject*, TksWarnStyle Style, const std::string& Message) {
        for (char C : Message) Sum += static_cast<unsigned char>(C);
        Sum += Style;
    });
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    try {
        S.SetPosition(0);
        Image.LoadFromStream(S);
    } catch (const Exception&) {
        return 0;
    }
    if (int64_t{Image.GetImageWidth()} * Image.GetImageHeight() > kMaxPixels) return 0;
    for (TksJpegScale Scale : {jsFull, jsDiv2, jsDiv4, jsDiv8}) {
        try {
            Image.LoadJpeg(Scale, true);
            Sum += Touch(Buffer);
        } catch (const Exception&) {
            // A clear error is an accepted outcome.
        }
    }
    try {
        Image.SetLoadOptions({loTileMode});
        S.SetPosition(0);
        Image.LoadFromStream(S);
        int32_t L = 3, T = 5, R = 40, B = 30;
        Image.LoadTileBlock(L, T, R, B);
        Sum += Touch(Buffer);
    } catch (const Exception&) {
    }
    return Sum == 0x7FFFFFFF ? 1 : 0;
}
