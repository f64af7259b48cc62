// kestrel_encode_bench [--reps N] [--warm] [--verbose] [FILE.jpg ...]
//
// Encoding with the Kestrel codec (optimised Huffman tables) against libjpeg-turbo with
// optimize_coding, both YCbCr 4:2:0 at the same quality (so the quantisation tables are the
// same), in one run. The sources are the given JPEG files decoded to RGB by libjpeg-turbo
// and three synthetic photo-like pictures (one of odd size); each is encoded at quality 50,
// 75, 90 and 95. Per quality the report gives the file-size ratio Kestrel / libjpeg-turbo
// (geometric mean and largest, with its file), the PSNR of each output against the source
// (decoded by libjpeg-turbo, accurate IDCT) as Kestrel minus libjpeg-turbo (mean and
// lowest), and the speed ratio Kestrel / libjpeg-turbo (geometric mean of per-picture
// medians; the two encoders alternate A B A B after a warm-up, from in-memory pixels into
// in-memory output). With --warm the codec reuses one image object (and so its memory)
// for every encode; libjpeg-turbo allocates per encode in both modes.
#include "Kestrel.h"
#include "SyntheticPicture.h"

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace kestrel;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

struct Source {
    std::string Name;
    int Width = 0, Height = 0;
    Bytes Rgb; // interleaved RGB
    Bytes Bgr; // the codec's cells
};

Bytes DecodeRgb(const Bytes& Data, int& W, int& H) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, Data.data(), static_cast<unsigned long>(Data.size()));
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_ISLOW;
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    W = static_cast<int>(d.output_width);
    H = static_cast<int>(d.output_height);
    Bytes Out(static_cast<size_t>(W) * H * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW Row = Out.data() + static_cast<size_t>(W) * 3 * d.output_scanline;
        jpeg_read_scanlines(&d, &Row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return Out;
}

Bytes TurboEncode(const Source& S, int Quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* Out = nullptr;
    unsigned long Size = 0;
    jpeg_mem_dest(&c, &Out, &Size);
    c.image_width = static_cast<JDIMENSION>(S.Width);
    c.image_height = static_cast<JDIMENSION>(S.Height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c); // YCbCr 4:2:0, accurate DCT
    jpeg_set_quality(&c, Quality, TRUE);
    c.optimize_coding = TRUE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW Row = const_cast<unsigned char*>(S.Rgb.data()) + static_cast<size_t>(S.Width) * 3 * c.next_scanline;
        jpeg_write_scanlines(&c, &Row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes Result(Out, Out + Size);
    std::free(Out);
    return Result;
}

// Warm: one image serves every encode, so its block maps and buffers are reused (as in a
// program that saves picture after picture); cold: a fresh image per encode.
bool gWarm = false;

Bytes KestrelEncode(const Source& S, int Quality) {
    static TksJpegImage Kept;
    TksJpegImage Fresh;
    TksJpegImage& Image = gWarm ? Kept : Fresh;
    Image.SaveOptions().SetQuality(Quality);
    TksMapIterator It;
    It.SetWidth(S.Width);
    It.SetHeight(S.Height);
    It.SetCellStride(3);
    It.SetScanStride(S.Width * 3);
    It.SetBitCount(24);
    It.SetMap(const_cast<uint8_t*>(S.Bgr.data()));
    Image.Compress(&It);
    Image.SaveJpeg();
    TMemoryStream Out;
    Image.SaveToStream(Out);
    return Bytes(Out.Memory(), Out.Memory() + Out.Size());
}

double Psnr(const Bytes& A, const Bytes& B) {
    double Sum = 0;
    for (size_t i = 0; i < A.size(); ++i) {
        const double D = double(A[i]) - B[i];
        Sum += D * D;
    }
    const double Mse = Sum / double(A.size());
    return Mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / Mse);
}

double PsnrOf(const Bytes& Jpeg, const Source& S) {
    int W = 0, H = 0;
    const Bytes Decoded = DecodeRgb(Jpeg, W, H);
    if (W != S.Width || H != S.Height) return 0;
    return Psnr(Decoded, S.Rgb);
}

double Seconds(Clock::duration D) {
    return std::chrono::duration<double>(D).count();
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

void AddSource(std::vector<Source>& ASources, std::string AName, int W, int H, Bytes Rgb) {
    Source S;
    S.Name = std::move(AName);
    S.Width = W;
    S.Height = H;
    S.Bgr = Rgb;
    for (size_t i = 0; i < S.Bgr.size(); i += 3) std::swap(S.Bgr[i], S.Bgr[i + 2]);
    S.Rgb = std::move(Rgb);
    ASources.push_back(std::move(S));
}

struct QualityStats {
    std::vector<double> SizeRatios, PsnrDiffs, SpeedRatios;
    std::string Largest;
    double LargestRatio = 0, LowestPsnrDiff = 1e9;
    std::string LowestPsnrName;
};

} // namespace

int main(int argc, char** argv) {
    int Reps = 3;
    bool Verbose = false;
    std::vector<std::string> Files;
    for (int i = 1; i < argc; ++i) {
        const std::string Arg = argv[i];
        if (Arg == "--reps" && i + 1 < argc)
            Reps = std::max(1, std::atoi(argv[++i]));
        else if (Arg == "--verbose")
            Verbose = true;
        else if (Arg == "--warm")
            gWarm = true;
        else
            Files.push_back(Arg);
    }
    std::vector<Source> Sources;
    for (const std::string& File : Files) {
        std::ifstream In(File, std::ios::binary);
        const Bytes Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        int W = 0, H = 0;
        Bytes Rgb = DecodeRgb(Data, W, H);
        AddSource(Sources, File.substr(File.find_last_of('/') + 1), W, H, std::move(Rgb));
    }
    for (const auto& [W, H] : {std::pair{4000, 3000}, std::pair{2048, 1536}, std::pair{1001, 751}}) {
        auto Rgb = synthetic::picture(W, H, 3, static_cast<uint32_t>(W));
        AddSource(Sources, "synthetic_" + std::to_string(W) + "x" + std::to_string(H), W, H,
                  Bytes(Rgb.begin(), Rgb.end()));
    }

    const int Qualities[] = {50, 75, 90, 95};
    std::vector<QualityStats> Stats(std::size(Qualities));
    for (const Source& S : Sources) {
        for (size_t q = 0; q < std::size(Qualities); ++q) {
            const int Quality = Qualities[q];
            Bytes Ours = KestrelEncode(S, Quality), Theirs = TurboEncode(S, Quality); // warm-up
            std::vector<double> OurTimes, TheirTimes;
            for (int r = 0; r < Reps; ++r) {
                auto T0 = Clock::now();
                Ours = KestrelEncode(S, Quality);
                auto T1 = Clock::now();
                Theirs = TurboEncode(S, Quality);
                auto T2 = Clock::now();
                OurTimes.push_back(Seconds(T1 - T0));
                TheirTimes.push_back(Seconds(T2 - T1));
            }
            QualityStats& St = Stats[q];
            const double SizeRatio = double(Ours.size()) / double(Theirs.size());
            const double PsnrOurs = PsnrOf(Ours, S), PsnrTheirs = PsnrOf(Theirs, S);
            const double Speed = Median(TheirTimes) / Median(OurTimes);
            St.SizeRatios.push_back(SizeRatio);
            St.PsnrDiffs.push_back(PsnrOurs - PsnrTheirs);
            St.SpeedRatios.push_back(Speed);
            if (SizeRatio > St.LargestRatio) St.LargestRatio = SizeRatio, St.Largest = S.Name;
            if (PsnrOurs - PsnrTheirs < St.LowestPsnrDiff)
                St.LowestPsnrDiff = PsnrOurs - PsnrTheirs, St.LowestPsnrName = S.Name;
            if (Verbose)
                std::printf("%-48s q%-3d %5.1f MP  size %.4f  PSNR %.2f / %.2f dB  speed %.2f (%.1f / %.1f MP/s)\n",
                            S.Name.c_str(), Quality, S.Width * double(S.Height) / 1e6, SizeRatio, PsnrOurs, PsnrTheirs,
                            Speed, S.Width * double(S.Height) / 1e6 / Median(OurTimes),
                            S.Width * double(S.Height) / 1e6 / Median(TheirTimes));
        }
    }
    const auto Geomean = [](const std::vector<double>& V) {
        double L = 0;
        for (double X : V) L += std::log(X);
        return std::exp(L / double(V.size()));
    };
    const auto Mean = [](const std::vector<double>& V) {
        double Sum = 0;
        for (double X : V) Sum += X;
        return Sum / double(V.size());
    };
    std::printf("\n%zu pictures, median of %d alternating runs, Kestrel %s; ratios Kestrel / libjpeg-turbo "
                "(optimize_coding, 4:2:0)\n",
                Sources.size(), Reps, gWarm ? "warm (one image reused)" : "cold (a fresh image per encode)");
    std::printf(
        "| quality | size geomean | size max (picture) | PSNR diff mean | PSNR diff min (picture) | speed geomean |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (size_t q = 0; q < std::size(Qualities); ++q) {
        const QualityStats& St = Stats[q];
        std::printf("| %d | %.4f | %.4f (%s) | %+.3f dB | %+.3f dB (%s) | %.2f |\n", Qualities[q],
                    Geomean(St.SizeRatios), St.LargestRatio, St.Largest.c_str(), Mean(St.PsnrDiffs), St.LowestPsnrDiff,
                    St.LowestPsnrName.c_str(), Geomean(St.SpeedRatios));
    }
    return 0;
}
