// Loads arbitrary bytes as a picture and runs every lossless operation on it (each one
// re-encodes and reloads), then decodes the result, reading every output byte so that the
// sanitizers see uninitialised samples. Tile mode and a reduced scale are set, since the
// operations must decode the whole frame at full size themselves.
#include "KestrelFuzzInput.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream S;
    unsigned Sum = 0;
    TksJpegImage Image;
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    if (!fuzz::LoadInput(Data, Size, S, Image)) return 0;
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
        Sum += fuzz::Touch(Buffer);
        TMemoryStream Out;
        Image.SaveToStream(Out);
        Sum += static_cast<unsigned>(Out.Size());
    } catch (const Exception&) {
        // A clear error is an accepted outcome.
    }
    return Sum == 0x7FFFFFFF ? 1 : 0;
}
