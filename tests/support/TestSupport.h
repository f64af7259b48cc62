// Helpers shared by the tests of every component: fixture paths, PNM files, a reference
// decode through the system's libjpeg and picture comparison.
#pragma once

#include "FixtureTable.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Interleaved 8-bit picture: 1 channel grey, 3 RGB, 4 CMYK (as libjpeg delivers it).
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;

    uint8_t at(int x, int y, int c) const { return pixels[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

std::filesystem::path fixturePath(std::string_view name);
std::vector<uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& data);

// Offset of the first marker (0xFF, code) at or after `from` in a JPEG file, or npos.
size_t findMarker(const std::vector<uint8_t>& data, uint8_t code, size_t from = 0);

Picture readPnm(const std::filesystem::path& path);
void writePnm(const std::filesystem::path& path, const Picture& picture);

struct ReferenceOptions {
    bool accurateIdct = true; // JDCT_ISLOW, else JDCT_IFAST
    bool fancyUpsampling = true;
    int scaleDenom = 1;          // 1, 2, 4 or 8
    bool keepComponents = false; // deliver CMYK/grey as stored instead of converting to RGB
    bool lumaOnly = false;       // the luma (or grey) channel alone, without colour conversion
};

// Decodes with the system's libjpeg; throws std::runtime_error with libjpeg's message.
Picture referenceDecode(const std::filesystem::path& path, const ReferenceOptions& options = {});

// PSNR in dB over all samples (infinity when equal); the pictures must have the same shape.
double psnr(const Picture& a, const Picture& b);
int maxDifference(const Picture& a, const Picture& b);

// Temporary folder removed with its content when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace testsupport
