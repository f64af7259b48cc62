// Loads arbitrary bytes as a picture, decodes it at full size and saves it again (SaveJpeg:
// a dry run for optimised tables, then the baseline scan), then reads the written file back
// and decodes it; every output byte is read so that the sanitizers see uninitialised data.
#include "KestrelFuzzInput.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream S;
    unsigned Sum = 0;
    TksJpegImage Image;
    Image.SetOnDebugOut([&Sum](TObject*, TksWarnStyle Style, const std::string&) { Sum += Style; });
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    if (!fuzz::LoadInput(Data, Size, S, Image)) return 0;
    try {
        Image.LoadJpeg(jsFull, false);
        Image.SaveJpeg();
        TMemoryStream Saved;
        Image.SaveToStream(Saved);
        for (int64_t i = 0; i < Saved.Size(); ++i) Sum += Saved.Memory()[i];
        Saved.SetPosition(0);
        Image.LoadFromStream(Saved);
        Image.LoadJpeg(jsFull, true);
        Sum += fuzz::Touch(Buffer);
    } catch (const Exception&) {
        // A clear error is an accepted outcome.
    }
    return Sum == 0x7FFFFFFF ? 1 : 0;
}
