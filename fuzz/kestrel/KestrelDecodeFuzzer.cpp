// Loads arbitrary bytes as a picture (LoadFromStream) and decodes them at every scale
// (LoadJpeg with pixels), then a tile; every output byte is read so that the sanitizers see
// uninitialised samples.
#include "KestrelFuzzInput.h"

using namespace kestrel;
using fuzz::Touch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream S;
    unsigned Sum = 0;
    TksJpegImage Image;
    Image.SetOnDebugOut([&Sum](TObject*, TksWarnStyle Style, const std::string& Message) {
        for (char C : Message) Sum += static_cast<unsigned char>(C);
        Sum += Style;
    });
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    if (!fuzz::LoadInput(Data, Size, S, Image)) return 0;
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
