// Loads arbitrary bytes as a picture (LoadFromStream) and decodes them at every scale
// (LoadJpeg with pixels), then a tile; every output byte is read so that the sanitizers see
// uninitialised samples.
#include "KestrelFuzzInput.h"

using namespace kestrel;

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
    Sum += fuzz::DecodeEveryWay(Image, S, Buffer);
    return Sum == 0x7FFFFFFF ? 1 : 0;
}
