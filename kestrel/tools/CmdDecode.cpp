// kestrel decode: a JPEG file to PPM (or PGM for grey pictures), whole or one tile, at full
// size or 1/2, 1/4, 1/8.
#include "Commands.h"

#include "Kestrel.h"

#include <cstdio>
#include <iostream>

using namespace kestrel;

namespace kestreltool {

namespace {

TksJpegScale ParseScale(const ParsedArgs& AArgs) {
    // The range 1..8 lets 3, 5, 6 and 7 through to the default branch, which rejects them.
    switch (AArgs.IntOption("--scale", 1, 8, 1)) {
    case 1:
        return jsFull;
    case 2:
        return jsDiv2;
    case 4:
        return jsDiv4;
    case 8:
        return jsDiv8;
    default:
        throw UsageError("--scale takes 1, 2, 4 or 8");
    }
}

int Run(const std::vector<std::string>& AArgs) {
    const ParsedArgs Args = ParseArgs(AArgs, {{"--scale", true}, {"--tile", true}, {"--verbose", false}}, 2, 2);
    const std::string& In = Args.Positional[0];
    const std::string& Out = Args.Positional[1];
    const TksJpegScale Scale = ParseScale(Args);
    const bool Tiled = Args.Has("--tile");
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    if (Tiled) {
        char End = 0;
        // The trailing %c catches anything after the fourth number, making sscanf return 5, so
        // "0,0,8,8x" is rejected.
        if (std::sscanf(Args.Options.at("--tile").c_str(), "%d,%d,%d,%d%c", &Left, &Top, &Right, &Bottom, &End) != 4 ||
            Left < 0 || Top < 0 || Right <= Left || Bottom <= Top)
            throw UsageError("--tile takes LEFT,TOP,RIGHT,BOTTOM with LEFT < RIGHT and TOP < BOTTOM");
    }
    const bool Verbose = Args.Has("--verbose");

    TksJpegImage Image;
    int Failures = 0;
    // Every wsFail message is counted, and decoding still goes on. The style's value indexes the
    // four-letter string, so it must be 0..3.
    Image.SetOnDebugOut([&](TObject*, TksWarnStyle Style, const std::string& Message) {
        if (Style == wsFail) ++Failures;
        if (Verbose)
            std::cerr << "["
                      << "IHWF"[Style] << "] " << Message << '\n';
    });
    TksPixelBuffer Buffer;
    // The buffer is attached before anything is loaded, so the maps the decode asks for land in
    // Buffer.Pixels.
    Buffer.Attach(Image);
    Image.LoadFromFile(In);
    // Grey pictures stay grey (PGM); everything else becomes blue-green-red (PPM).
    if (Image.JpegInfo().FFrameCount == 1) Image.SetBitmapCS(jcGray);
    // The tile path reads this load scale, while LoadJpeg is also given Scale directly.
    Image.SetLoadScale(Scale);
    if (Tiled) {
        Image.SetLoadOptions({loTileMode});
        // The rectangle is passed by reference and comes back widened to MCU bounds, and that
        // widened rectangle is what gets printed.
        Image.LoadTileBlock(Left, Top, Right, Bottom);
    } else {
        Image.LoadJpeg(Scale, true);
    }
    // Samples without a filled buffer, or a buffer without samples, both count as no picture.
    if (!Image.HasSamples() || Buffer.Pixels.empty()) throw ToolError("no picture could be decoded from " + In);
    OutputFile File(Out);
    WritePnm(File, Buffer.Pixels.data(), Buffer.Width, Buffer.Height, Buffer.CellStride);
    File.Commit();
    if (Tiled) std::cout << "tile " << Left << ',' << Top << ',' << Right << ',' << Bottom << '\n';
    // A damaged file still writes its output and exits with 0. The counted failures only produce
    // this warning.
    if (Failures > 0) std::cerr << "kestrel decode: warning: the file is damaged (" << Failures << " errors)\n";
    return 0;
}

} // namespace

// Name, one-line summary for the command list, full help text, and the handler.
const Command cDecodeCommand{
    "decode", "decode IN.jpg OUT.ppm [--scale N] [--tile L,T,R,B]\n      JPEG file to PPM or PGM",
    "usage: kestrel decode IN.jpg OUT.ppm [options]\n"
    "\n"
    "Decodes a JPEG file (baseline, extended or progressive; Huffman- or arithmetic-coded) and\n"
    "writes the picture as binary PPM, or PGM for grey pictures.\n"
    "\n"
    "options:\n"
    "  --scale N          decode at 1/N size, N = 1, 2, 4 or 8 (default 1)\n"
    "  --tile L,T,R,B     decode only the MCU-aligned block around this rectangle (pixels at\n"
    "                     the chosen scale); the aligned rectangle is printed\n"
    "  --verbose          print the codec's messages\n",
    Run};

} // namespace kestreltool
