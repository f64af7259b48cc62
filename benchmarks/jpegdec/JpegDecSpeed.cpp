// Decode speed of jpegdec against libjpeg-turbo on the same files, in one run.
//   jpegdec_speed [--seconds S] FILE_OR_DIR...
// libjpeg-turbo runs through TurboJPEG with the settings closest to jpegdec's: BGRX output,
// the fast integer IDCT and no fancy up-sampling. Per file the two decoders alternate (A B,
// then B A) after a warm-up, for S seconds (default 3); the figure is the median time. Both
// allocate their output per decode, as a program opening a new picture does ("cold"); the
// libjpeg-turbo figure with a reused output buffer ("warm") is printed beside it. Peak memory
// is the peak resident size of a fresh process (this program, run with --peak) that decodes
// the file once, less that of one that only reads it.
#include "JpegDecode.h"

#include <turbojpeg.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool decodeJpegdec(const Bytes& data) {
    PJpegDecode img = nullptr;
    if (JpegDecode(data.data(), static_cast<uint32_t>(data.size()), img) != JPEG_SUCCESS) return false;
    JpegFree(img);
    return true;
}

struct Turbo {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0;
    std::vector<uint8_t> warm;
    ~Turbo() { tjDestroy(handle); }

    bool header(const Bytes& data) {
        int sub = 0, cs = 0;
        return tjDecompressHeader3(handle, data.data(), data.size(), &width, &height, &sub, &cs) == 0;
    }
    bool decodeInto(const Bytes& data, uint8_t* out) {
        return tjDecompress2(handle, data.data(), data.size(), out, width, 0, height, TJPF_BGRX,
                             TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) == 0;
    }
    bool decodeCold(const Bytes& data) {
        auto* out = static_cast<uint8_t*>(std::malloc(size_t(4) * width * height));
        const bool ok = out && decodeInto(data, out);
        std::free(out);
        return ok;
    }
    bool decodeWarm(const Bytes& data) {
        warm.resize(size_t(4) * width * height);
        return decodeInto(data, warm.data());
    }
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Peak resident kilobytes of a fresh `jpegdec_speed --peak WHICH FILE`, as it reports them.
long childPeakKb(const char* which, const std::filesystem::path& file) {
    const std::string command =
        "/proc/" + std::to_string(getpid()) + "/exe --peak " + which + " '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    long kb = -1;
    if (std::fscanf(pipe, "%ld", &kb) != 1) kb = -1;
    return pclose(pipe) == 0 ? kb : -1;
}

// The peak resident size of this process so far (VmHWM), in kilobytes.
long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            break;
        }
        status.ignore(1 << 12, '\n');
    }
    return value;
}

// The child of childPeakKb: decodes once with "jd" or "tj", or does nothing with "none", and
// prints its peak resident size.
int peakChild(const std::string& which, const char* file) {
    const Bytes data = readFile(file);
    bool ok = true;
    if (which == "jd") {
        ok = decodeJpegdec(data);
    } else if (which == "tj") {
        Turbo turbo;
        ok = turbo.header(data) && turbo.decodeCold(data);
    }
    std::printf("%ld\n", peakResidentKb());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return peakChild(argv[2], argv[3]);
    double budget = 3.0;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            budget = std::atof(argv[++i]);
        } else if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.path().extension() == ".jpg") files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--seconds S] FILE_OR_DIR...\n", argv[0]);
        return 2;
    }
    std::printf("jpegdec kernel set: %s; libjpeg-turbo %s (TurboJPEG, BGRX, fast IDCT, no fancy up-sampling)\n",
                JpegKernelSetName(JpegProcessorLevel()), TURBOJPEG_VERSION_TEXT);
    std::printf("%-22s %7s %9s %9s %9s %7s %7s %9s %9s\n", "file", "MP", "jpegdec", "turbo", "turbo-w", "ratio",
                "ratio-w", "mem-jd", "mem-tj");
    std::printf("%-22s %7s %9s %9s %9s %7s %7s %9s %9s\n", "", "", "MP/s", "MP/s", "MP/s", "", "", "MB", "MB");
    double logSum = 0, logSumWarm = 0;
    int counted = 0;
    Turbo turbo;
    for (const auto& path : files) {
        const Bytes data = readFile(path);
        const std::string name = path.filename().string();
        if (!turbo.header(data) || !decodeJpegdec(data) || !turbo.decodeCold(data)) {
            std::printf("%-22s skipped: not decoded by both\n", name.c_str());
            continue;
        }
        const double mp = double(turbo.width) * turbo.height / 1e6;
        std::vector<double> tJd, tTj, tTw;
        auto timeOne = [](std::vector<double>& into, const std::function<bool()>& f) {
            const auto t0 = Clock::now();
            f();
            into.push_back(seconds(Clock::now() - t0));
        };
        const auto jd = [&] { return decodeJpegdec(data); };
        const auto tj = [&] { return turbo.decodeCold(data); };
        const auto tw = [&] { return turbo.decodeWarm(data); };
        for (const auto start = Clock::now(); seconds(Clock::now() - start) < std::min(0.5, budget / 4);) {
            jd();
            tj();
            tw();
        }
        tJd.clear();
        const auto start = Clock::now();
        for (int round = 0; seconds(Clock::now() - start) < budget || round < 6; ++round) {
            if (round % 2 == 0) {
                timeOne(tJd, jd);
                timeOne(tTj, tj);
                timeOne(tTw, tw);
            } else {
                timeOne(tTw, tw);
                timeOne(tTj, tj);
                timeOne(tJd, jd);
            }
        }
        const double sJd = mp / median(tJd), sTj = mp / median(tTj), sTw = mp / median(tTw);
        const long base = childPeakKb("none", path);
        const long memJd = childPeakKb("jd", path) - base;
        const long memTj = childPeakKb("tj", path) - base;
        std::printf("%-22s %7.2f %9.1f %9.1f %9.1f %7.3f %7.3f %9.1f %9.1f\n", name.c_str(), mp, sJd, sTj, sTw,
                    sJd / sTj, sJd / sTw, memJd / 1024.0, memTj / 1024.0);
        std::fflush(stdout);
        logSum += std::log(sJd / sTj);
        logSumWarm += std::log(sJd / sTw);
        ++counted;
    }
    if (counted)
        std::printf(
            "geometric mean ratio jpegdec / libjpeg-turbo: %.3f (against the warm figure: %.3f) over %d files\n",
            std::exp(logSum / counted), std::exp(logSumWarm / counted), counted);
    return 0;
}
