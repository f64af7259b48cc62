// kestrel_lossless_bench [SECONDS] [FILE.jpg]
//
// Lossless rotation by 90 degrees, file to file: the Kestrel codec (load, Rotate90 with its
// re-encode using optimised Huffman tables and reload, write) against libjpeg-turbo's
// `jpegtran -rotate 90 -optimize -copy none` on the same file in the same run. The two
// alternate (A B A B ...) after a warm-up, for a fixed time each; the medians are reported in
// megapixels per second with the ratio Kestrel / jpegtran. jpegtran runs as its own process,
// so it pays a process start (about a millisecond) and fresh memory on every call; Kestrel is
// measured twice: "cold" with a new image object per call (fresh memory, as jpegtran) and
// "warm" with one image reused (its block maps stay faulted in). Both outputs are checked
// to have the same size in pixels. Without a file, a 12-megapixel 4:2:0 q90 picture is
// synthesised.
#include "Kestrel.h"
#include "SyntheticPicture.h"

#include <sys/wait.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

using namespace kestrel;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& Name, const uint8_t* Data, size_t Size) {
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

// Runs the cases in turn (A B C A B C ...), each for about Seconds in total after one warm-up
// call each; returns the median seconds per call of each.
std::vector<double> Interleave(const std::vector<std::function<void()>>& ACases, double Seconds) {
    for (const auto& Case : ACases) Case();
    std::vector<std::vector<double>> Times(ACases.size());
    std::vector<double> Spent(ACases.size(), 0);
    while (*std::min_element(Spent.begin(), Spent.end()) < Seconds || Times[0].size() < 5)
        for (size_t i = 0; i < ACases.size(); ++i) {
            const auto T0 = Clock::now();
            ACases[i]();
            Times[i].push_back(std::chrono::duration<double>(Clock::now() - T0).count());
            Spent[i] += Times[i].back();
        }
    std::vector<double> Result;
    for (auto& T : Times) Result.push_back(Median(T));
    return Result;
}

// The file read, rotated and written by the codec; AImage reused or made per call.
void KestrelRotate(TksJpegImage& AImage, const fs::path& AIn, const fs::path& AOut) {
    AImage.LoadFromFile(AIn.string());
    AImage.GetLossless().Rotate90();
    AImage.SaveToFile(AOut.string());
}

void Jpegtran(const fs::path& AIn, const fs::path& AOut) {
    const std::string In = AIn.string(), Out = AOut.string();
    const char* Args[] = {"jpegtran", "-rotate",  "90",        "-optimize", "-copy",
                          "none",     "-outfile", Out.c_str(), In.c_str(),  nullptr};
    pid_t Pid;
    if (posix_spawnp(&Pid, "jpegtran", nullptr, nullptr, const_cast<char**>(Args), environ) != 0) {
        std::fprintf(stderr, "cannot run jpegtran (install libjpeg-turbo-progs)\n");
        std::exit(1);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
        std::fprintf(stderr, "jpegtran failed on %s\n", In.c_str());
        std::exit(1);
    }
}

// Width and height of a JPEG file as the codec reads them.
std::pair<int32_t, int32_t> SizeOf(const fs::path& AFile) {
    TksJpegImage Image;
    Image.LoadFromFile(AFile.string());
    return {Image.GetImageWidth(), Image.GetImageHeight()};
}

} // namespace

int main(int argc, char** argv) {
    const double Seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const fs::path Dir = fs::temp_directory_path() / ("kestrel_lossless_bench." + std::to_string(getpid()));
    fs::create_directories(Dir);
    fs::path In;
    if (argc > 2) {
        In = argv[2];
    } else {
        const int W = 4000, H = 3000;
        std::printf("synthesising a %dx%d 4:2:0 q90 picture...\n", W, H);
        const Bytes Data = synthetic::encodeRgbJpeg(synthetic::picture(W, H, 3, 12345), W, H, 90, false);
        In = Dir / "in.jpg";
        WriteFile(In, Data.data(), Data.size());
    }
    const fs::path OutK = Dir / "kestrel.jpg", OutT = Dir / "jpegtran.jpg";
    const auto [Width, Height] = SizeOf(In);
    const double Pixels = double(Width) * Height;

    TksJpegImage Warm;
    const std::vector<double> T = Interleave({[&] {
                                                  auto Cold = std::make_unique<TksJpegImage>();
                                                  KestrelRotate(*Cold, In, OutK);
                                              },
                                              [&] { Jpegtran(In, OutT); }, [&] { KestrelRotate(Warm, In, OutK); }},
                                             Seconds);

    const auto SizeK = SizeOf(OutK), SizeT = SizeOf(OutT);
    if (SizeK != SizeT || SizeK.first != Height) {
        std::fprintf(stderr, "outputs differ in size: %dx%d against %dx%d\n", SizeK.first, SizeK.second, SizeT.first,
                     SizeT.second);
        return 1;
    }
    const double Cold = Pixels / T[0] / 1e6, Tran = Pixels / T[1] / 1e6, Hot = Pixels / T[2] / 1e6;
    std::printf("Rotate90 of %s (%dx%d), file to file, median of interleaved runs:\n", In.filename().c_str(), Width,
                Height);
    std::printf("  jpegtran -rotate 90 -optimize  %8.1f MP/s  %7.1f ms\n", Tran, T[1] * 1e3);
    std::printf("  Kestrel, cold                  %8.1f MP/s  %7.1f ms   Kestrel / jpegtran %.2f\n", Cold, T[0] * 1e3,
                Cold / Tran);
    std::printf("  Kestrel, warm                  %8.1f MP/s  %7.1f ms   Kestrel / jpegtran %.2f\n", Hot, T[2] * 1e3,
                Hot / Tran);
    std::printf("  output bytes: Kestrel %lld, jpegtran %lld\n", static_cast<long long>(fs::file_size(OutK)),
                static_cast<long long>(fs::file_size(OutT)));
    fs::remove_all(Dir);
    return 0;
}
