// kestrel-decode IN OUT.ppm [--scale 1|2|4|8] [--tile L,T,R,B] [--verbose]
//
// Decodes a JPEG file with the Kestrel codec alone and writes the picture as binary PPM (or
// PGM for grey pictures). With --tile only the MCU-aligned block around the rectangle (in
// pixels at the chosen scale) is decoded, and the aligned rectangle is printed.
#include "Kestrel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

using namespace kestrel;

namespace {

int Usage() {
    std::cerr << "usage: kestrel-decode IN OUT.ppm [--scale 1|2|4|8] [--tile L,T,R,B] [--verbose]\n";
    return 2;
}

bool ParseScale(const std::string& AText, TksJpegScale& AScale) {
    if (AText == "1") AScale = jsFull;
    else if (AText == "2") AScale = jsDiv2;
    else if (AText == "4") AScale = jsDiv4;
    else if (AText == "8") AScale = jsDiv8;
    else return false;
    return true;
}

// Writes the buffer (grey, or blue-green-red with or without a fourth byte) as PGM or PPM.
bool WritePnm(const std::string& AFileName, const TksPixelBuffer& ABuffer) {
    const bool Grey = ABuffer.CellStride == 1;
    std::ofstream Out(AFileName, std::ios::binary);
    if (!Out) return false;
    Out << (Grey ? "P5\n" : "P6\n") << ABuffer.Width << ' ' << ABuffer.Height << "\n255\n";
    std::string Row;
    for (int32_t y = 0; y < ABuffer.Height; ++y) {
        const uint8_t* Cell = ABuffer.Pixels.data() + static_cast<size_t>(y) * ABuffer.Width * ABuffer.CellStride;
        Row.clear();
        for (int32_t x = 0; x < ABuffer.Width; ++x, Cell += ABuffer.CellStride) {
            if (Grey) {
                Row += static_cast<char>(Cell[0]);
            } else if (ABuffer.CellStride >= 3) {
                Row += static_cast<char>(Cell[2]);
                Row += static_cast<char>(Cell[1]);
                Row += static_cast<char>(Cell[0]);
            } else { // two channels: grey and alpha
                Row.append(3, static_cast<char>(Cell[0]));
            }
        }
        Out.write(Row.data(), static_cast<std::streamsize>(Row.size()));
    }
    return static_cast<bool>(Out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string In = argv[1], OutName = argv[2];
    TksJpegScale Scale = jsFull;
    bool Tiled = false, Verbose = false;
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string Arg = argv[i];
        if (Arg == "--scale" && i + 1 < argc) {
            if (!ParseScale(argv[++i], Scale)) return Usage();
        } else if (Arg == "--tile" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%d,%d,%d,%d", &Left, &Top, &Right, &Bottom) != 4) return Usage();
            Tiled = true;
        } else if (Arg == "--verbose") {
            Verbose = true;
        } else {
            return Usage();
        }
    }

    TksJpegImage Image;
    int Failures = 0;
    Image.SetOnDebugOut([&](TObject*, TksWarnStyle Style, const std::string& Message) {
        if (Style == wsFail) ++Failures;
        if (Verbose || Style >= wsWarn) std::cerr << "[" << "IHWF"[Style] << "] " << Message << '\n';
    });
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    try {
        Image.LoadFromFile(In);
        // Grey pictures stay grey (PGM); everything else becomes blue-green-red (PPM).
        if (Image.JpegInfo().FFrameCount == 1) Image.SetBitmapCS(jcGray);
        Image.SetLoadScale(Scale);
        if (Tiled) {
            Image.SetLoadOptions({loTileMode});
            Image.LoadTileBlock(Left, Top, Right, Bottom);
            std::cout << "tile " << Left << ',' << Top << ',' << Right << ',' << Bottom << '\n';
        } else {
            Image.LoadJpeg(Scale, true);
        }
    } catch (const std::exception& E) {
        std::cerr << "kestrel-decode: " << E.what() << '\n';
        return 1;
    }
    if (!Image.HasSamples() || Buffer.Pixels.empty()) {
        std::cerr << "kestrel-decode: no picture decoded from " << In << '\n';
        return 1;
    }
    if (!WritePnm(OutName, Buffer)) {
        std::cerr << "kestrel-decode: cannot write " << OutName << '\n';
        return 1;
    }
    if (Failures > 0) std::cerr << "kestrel-decode: decoded with " << Failures << " errors\n";
    return 0;
}
