// Measurement around the Load command: repeated timed decodes per path, their figures,
// and each path's picture compared with a reference decode.
#pragma once

#include "BenchCore.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace bench {

// What a JPEG file's frame header declares.
struct JpegHeader {
    int width = 0;
    int height = 0;
    int components = 0;
    QString sampling; // "4:2:0", "4:4:4", "grey", ... or the factors ("2x1,1x1,1x1")
    QString process;  // "baseline", "extended", "progressive", "lossless", "arithmetic"

    double megapixels() const { return double(width) * height / 1e6; }
};

// True when Data starts like a JPEG stream (SOI followed by a marker).
bool LooksLikeJpeg(const QByteArray& Data);
// The first frame header of Data; none when there is no readable one.
std::optional<JpegHeader> ReadJpegHeader(const QByteArray& Data);

// The reference picture: libjpeg-turbo with the accurate inverse DCT and interpolated
// chroma, as RGB. Null when the file cannot be decoded so or claims more pixels than the
// bench's bitmaps may hold (checked before anything is allocated for it).
QImage ReferenceDecode(const QByteArray& Data);

struct Fidelity {
    bool sizeMatches = false;
    QSize size;      // the path's picture
    double psnr = 0; // dB over all RGB samples; infinity when equal
    int maxDifference = 0;
};

// Compares a path's picture with the reference; Difference (when given) receives a picture
// of the per-pixel largest channel difference, amplified so small errors show.
Fidelity CompareWithReference(const QImage& Picture, const QImage& Reference, QImage* Difference = nullptr);

struct TimingFigures {
    int runs = 0;
    double minMs = 0, medianMs = 0, spreadMs = 0; // spread: interquartile range
    double megapixelsPerSecond = 0;               // at the median
    std::optional<double> ratioToPath2;           // path 2's median time / this path's
};

TimingFigures FiguresOf(std::vector<double> samplesMs, double megapixels);
// The median of Values (0 when empty).
double Median(std::vector<double> Values);

struct PathResult {
    int number = 0;
    QString caption;
    bool ran = false;              // the Load command reached it
    bool decoded = false;          // in the Load command
    std::vector<double> samplesMs; // the repeats' spans, or the Load command's one span
    TimingFigures timing;
    std::optional<Fidelity> fidelity; // with the check, when a reference exists
};

struct FileResult {
    QString file;
    qint64 bytes = 0;
    std::optional<JpegHeader> header;
    bool completed = false; // the Load command ran to its end
    QString error;          // the message of the error that stopped it
    bool referenceAvailable = false;
    std::vector<PathResult> paths;
};

struct MeasureOptions {
    int repeat = 0; // timed decodes per path after the Load command; 0: only the command
    int warmup = 0; // untimed decodes per path before them
    bool check = false;
};

// Seen once per path after the Load command's line, outside every measured span: the
// path's picture (null when it failed) and, with the check, its difference picture.
using PictureSink = std::function<void(const DecoderPath&, const QImage& picture, const QImage& difference,
                                       const std::optional<Fidelity>&)>;

// Runs the Load command on File through View, then the repeats (interleaved: every path
// once per round), and returns the figures. An error that escapes a path is recorded in
// the result, not raised.
FileResult MeasureFile(const QString& File, const std::vector<DecoderPath>& paths, BenchView& view,
                       const BenchEnvironment& env, const MeasureOptions& options, const PictureSink& pictures = {});

// Fills every path's ratio to path 2 within one file.
void SetRatios(FileResult& result);

} // namespace bench
