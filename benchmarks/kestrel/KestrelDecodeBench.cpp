// kestrel_decode_bench [SECONDS] [FILE.jpg ...]
//
// Decode speed of the Kestrel codec and of libjpeg-turbo (accurate integer IDCT) on the same
// files in the same run: baseline and progressive at full size, 1/2 and 1/8 scale, then a
// 256 x 256 tile of the baseline picture against its full decode. Each case alternates the
// two decoders (A B A B ...) after a warm-up, for a fixed time each, and reports the median
// in megapixels of the source picture per second and the ratio Kestrel / libjpeg-turbo.
// Output buffers are reused (warm). Without files, a 12-megapixel photo-like picture is
// synthesised and encoded by libjpeg-turbo as baseline 4:2:0 q90, as progressive, and with
// arithmetic coding, sequential and progressive.
#include "Kestrel.h"
#include "SyntheticPicture.h"

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace kestrel;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

Bytes Encode(const std::vector<unsigned char>& Rgb, int W, int H, bool Progressive, bool Arithmetic = false) {
    return synthetic::encodeRgbJpeg(Rgb, W, H, 90, Progressive, 0, Arithmetic);
}

// libjpeg-turbo, accurate IDCT, RGB out, into a reused buffer. Returns the source pixels.
struct Turbo {
    Bytes Out;
    double Decode(const Bytes& Data, int Denom) {
        jpeg_decompress_struct d{};
        jpeg_error_mgr err{};
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, Data.data(), static_cast<unsigned long>(Data.size()));
        jpeg_read_header(&d, TRUE);
        d.dct_method = JDCT_ISLOW;
        d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        d.scale_num = 1;
        d.scale_denom = static_cast<unsigned>(Denom);
        jpeg_start_decompress(&d);
        const size_t Stride = static_cast<size_t>(d.output_width) * d.output_components;
        Out.resize(Stride * d.output_height);
        while (d.output_scanline < d.output_height) {
            JSAMPROW Row = Out.data() + Stride * d.output_scanline;
            jpeg_read_scanlines(&d, &Row, 1);
        }
        const double Pixels = double(d.image_width) * d.image_height;
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        return Pixels;
    }
};

struct Kestrel {
    TksJpegImage Image;
    TksPixelBuffer Buffer;
    TMemoryStream S; // the file in memory, as libjpeg-turbo gets it
    const Bytes* Loaded = nullptr;
    Kestrel() { Buffer.Attach(Image); }
    double Decode(const Bytes& Data, int Denom) {
        // The file goes into the stream once, as libjpeg-turbo reads it where it lies.
        if (Loaded != &Data) {
            S.SetPosition(0);
            S.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
            S.SetSize(static_cast<int64_t>(Data.size()));
            Loaded = &Data;
        }
        S.SetPosition(0);
        Image.LoadFromStream(S);
        Image.LoadJpeg(Denom == 8 ? jsDiv8 : Denom == 4 ? jsDiv4 : Denom == 2 ? jsDiv2 : jsFull, true);
        return double(Image.GetImageWidth()) * Image.GetImageHeight();
    }
};

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

// Runs A and B alternately, each for about Seconds in total after one warm-up call each;
// returns the median seconds per call of each.
std::pair<double, double> Interleave(const std::function<void()>& A, const std::function<void()>& B, double Seconds) {
    A();
    B();
    std::vector<double> TA, TB;
    double SpentA = 0, SpentB = 0;
    while (SpentA < Seconds || SpentB < Seconds || TA.size() < 5) {
        auto T0 = Clock::now();
        A();
        auto T1 = Clock::now();
        B();
        auto T2 = Clock::now();
        TA.push_back(std::chrono::duration<double>(T1 - T0).count());
        TB.push_back(std::chrono::duration<double>(T2 - T1).count());
        SpentA += TA.back();
        SpentB += TB.back();
    }
    return {Median(TA), Median(TB)};
}

void Report(const char* Name, double Pixels, std::pair<double, double> T) {
    const double K = Pixels / T.first / 1e6, L = Pixels / T.second / 1e6;
    std::printf("%-34s Kestrel %8.1f MP/s   libjpeg-turbo %8.1f MP/s   Kestrel / libjpeg-turbo %.2f\n", Name, K, L,
                K / L);
}

Bytes ReadFile(const char* Name) {
    std::ifstream In(Name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(In), {});
}

} // namespace

int main(int argc, char** argv) {
    const double Seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::vector<std::pair<std::string, Bytes>> Files;
    for (int i = 2; i < argc; ++i) Files.emplace_back(argv[i], ReadFile(argv[i]));
    if (Files.empty()) {
        const int W = 4000, H = 3000;
        std::printf("synthesising a %dx%d picture...\n", W, H);
        const auto Rgb = synthetic::picture(W, H, 3, 12345);
        Files.emplace_back("12 MP baseline 4:2:0 q90", Encode(Rgb, W, H, false));
        Files.emplace_back("12 MP progressive 4:2:0 q90", Encode(Rgb, W, H, true));
        Files.emplace_back("12 MP arithmetic 4:2:0 q90", Encode(Rgb, W, H, false, true));
        Files.emplace_back("12 MP arithmetic progressive", Encode(Rgb, W, H, true, true));
    }
    std::printf("kernels: Kestrel IDCT set \"%s\" (accurate), libjpeg-turbo JDCT_ISLOW with its SIMD\n",
                ksIDCTKernelSetName());
    Kestrel K;
    Turbo T;
    for (const auto& [Name, Data] : Files) {
        double Pixels = 0;
        for (int Denom : {1, 2, 8}) {
            const auto Times =
                Interleave([&] { Pixels = K.Decode(Data, Denom); }, [&] { T.Decode(Data, Denom); }, Seconds);
            Report((Name + (Denom == 1 ? ", full size" : ", 1/" + std::to_string(Denom))).c_str(), Pixels, Times);
        }
    }
    // A 256 x 256 tile once the tile index exists, against a full decode of the same file.
    const Bytes& Baseline = Files.front().second;
    TksJpegImage Tiled;
    TksPixelBuffer TileBuffer;
    TileBuffer.Attach(Tiled);
    TMemoryStream S;
    S.WriteBuffer(Baseline.data(), static_cast<int64_t>(Baseline.size()));
    S.SetPosition(0);
    Tiled.LoadFromStream(S);
    Tiled.SetLoadOptions({loTileMode});
    int32_t L = 0, Tp = 0, R = 16, B = 16;
    Tiled.LoadTileBlock(L, Tp, R, B); // builds the index
    int n = 0;
    const auto Times = Interleave(
        [&] {
            int32_t X = 1000 + (n % 7) * 300, Y = 800 + (n % 5) * 200;
            int32_t Left = X, Top = Y, Right = X + 256, Bottom = Y + 256;
            Tiled.LoadTileBlock(Left, Top, Right, Bottom);
            ++n;
        },
        [&] { K.Decode(Baseline, 1); }, Seconds);
    std::printf("%-34s %.2f ms against a full decode of %.1f ms: %.3f of it\n", "256x256 tile (index built)",
                Times.first * 1e3, Times.second * 1e3, Times.first / Times.second);
    return 0;
}
