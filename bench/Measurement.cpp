/*
 * Measures one file. It reads the bytes, parses the frame header, optionally decodes a
 * libjpeg-turbo reference picture, and runs the Load command through an ObservingView. That view
 * passes every call on and compares each successful picture with the reference. When repeats are
 * asked for and the command completed, every decoded path is timed again in rounds through
 * RunTimedSpan. The samples are then reduced to minimum, median, interquartile spread, megapixels
 * per second and a ratio to path 2's median.
 */
#include "Measurement.h"

#include "BitmapLimits.h"

#include <QFile>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>

namespace bench {

namespace {

// One component is "grey". With three components where the second and third are both 1x1, the
// first component's factors name the usual subsampling: 2x2, 1x1, 1x1 gives "4:2:0". Any other
// layout lists every component's factors, so four 1x1 components give "1x1,1x1,1x1,1x1".
QString samplingName(int components, const std::vector<std::pair<int, int>>& factors) {
    if (components == 1) return QStringLiteral("grey");
    bool othersOne = components == 3;
    for (size_t i = 1; i < factors.size(); ++i) othersOne = othersOne && factors[i] == std::make_pair(1, 1);
    if (othersOne) {
        static const std::map<std::pair<int, int>, const char*> kNames = {{{1, 1}, "4:4:4"}, {{2, 1}, "4:2:2"},
                                                                          {{2, 2}, "4:2:0"}, {{1, 2}, "4:4:0"},
                                                                          {{4, 1}, "4:1:1"}, {{4, 2}, "4:1:0"}};
        if (const auto name = kNames.find(factors[0]); name != kNames.end()) return QString::fromLatin1(name->second);
    }
    QStringList parts;
    for (const auto& [h, v] : factors) parts << QStringLiteral("%1x%2").arg(h).arg(v);
    return parts.join(QLatin1Char(','));
}

// ReadJpegHeader passes only frame markers C0 to CF other than C4, C8 and CC. The default case
// therefore covers C5, C6, C7, CD, CE and CF.
QString processName(int marker) {
    switch (marker) {
    case 0xC0:
        return QStringLiteral("baseline");
    case 0xC1:
        return QStringLiteral("extended");
    case 0xC2:
        return QStringLiteral("progressive");
    case 0xC3:
        return QStringLiteral("lossless");
    case 0xC9:
    case 0xCA:
    case 0xCB:
        return QStringLiteral("arithmetic");
    default:
        return QStringLiteral("hierarchical");
    }
}

// Destroys the handle on every return path of ReferenceDecode, including the early ones.
struct TjHandle {
    tjhandle handle = tjInitDecompress();
    ~TjHandle() {
        if (handle) tjDestroy(handle);
    }
};

// Linear interpolation between the closest ranks.
double quantile(const std::vector<double>& sorted, double q) {
    // The fractional rank is q times (n - 1). For sorted {1, 2, 4, 8} and q = 0.25, the rank is
    // 0.75, so the result is 1 + (2 - 1) * 0.75 = 1.75. An empty vector would wrap size() - 1, so
    // FiguresOf calls this only after its empty check.
    const double at = q * double(sorted.size() - 1);
    const size_t below = static_cast<size_t>(at);
    const size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (at - double(below));
}

// Forwards everything to the caller's view and looks at each path's picture as the path's
// line has been written.
class ObservingView final : public BenchView {
  public:
    // Keeps references to the reference picture and the sink, so both must outlive the view;
    // MeasureFile uses its locals.
    ObservingView(BenchView& inner, const QImage& reference, const PictureSink& sink)
        : inner_(inner), reference_(reference), sink_(sink) {}

    // Keyed by path number; filled only for paths that succeeded while a reference picture exists.
    std::map<int, Fidelity> fidelity;

    bool SetPixelFormat() const override { return inner_.SetPixelFormat(); }
    bool Smoothing() const override { return inner_.Smoothing(); }
    bool HQMode() const override { return inner_.HQMode(); }
    void SetCaption(const QString& caption) override { inner_.SetCaption(caption); }
    void ClearPreview() override { inner_.ClearPreview(); }
    void SetPreview(const QImage& picture) override { inner_.SetPreview(picture); }
    void AppendLog(const QString& line) override { inner_.AppendLog(line); }
    // The inner view goes first, so the caller saves or shows the picture before the comparison
    // runs. The sink is called for every path, with a null picture when the path failed. A
    // difference image is built only when a sink exists.
    void PathFinished(const DecoderPath& path, bool succeeded, const QImage& picture) override {
        inner_.PathFinished(path, succeeded, picture);
        std::optional<Fidelity> figures;
        QImage difference;
        if (succeeded && !reference_.isNull()) {
            figures = CompareWithReference(picture, reference_, sink_ ? &difference : nullptr);
            fidelity[path.number] = *figures;
        }
        if (sink_) sink_(path, succeeded ? picture : QImage(), difference, figures);
    }

  private:
    BenchView& inner_;
    const QImage& reference_;
    const PictureSink& sink_;
};

} // namespace

// Needs the start-of-image marker and the 0xFF of the next marker: FF D8 FF E0 passes, FF D8 00
// fails.
bool LooksLikeJpeg(const QByteArray& Data) {
    return Data.size() >= 3 && uchar(Data[0]) == 0xFF && uchar(Data[1]) == 0xD8 && uchar(Data[2]) == 0xFF;
}

// Walks the segments from offset 2 until the first frame header. It returns none at a start of
// scan or end of image, on a length below 2, or when the data runs out.
std::optional<JpegHeader> ReadJpegHeader(const QByteArray& Data) {
    if (!LooksLikeJpeg(Data)) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uchar*>(Data.constData());
    const qsizetype size = Data.size();
    qsizetype at = 2;
    for (;;) {
        while (at < size && bytes[at] != 0xFF) ++at; // junk between segments
        while (at < size && bytes[at] == 0xFF) ++at; // fill bytes
        if (at >= size) return std::nullopt;
        const int marker = bytes[at++];
        // Restart markers and 0x01 carry no length field, so the walk looks for the next marker at
        // once.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue; // no length
        if (marker == 0xD9 || marker == 0xDA || at + 2 > size) return std::nullopt;
        const int length = (bytes[at] << 8) | bytes[at + 1];
        if (length < 2) return std::nullopt;
        // C4, C8 and CC lie in the frame range but are not frame headers, so they are skipped like
        // any other segment.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!frame) {
            // at points at the length field, and the length counts its own two bytes, so the sum
            // lands on the next marker.
            at += length;
            continue;
        }
        // Precision, height, width, component count, then three bytes per component.
        if (length < 8 || at + length > size) return std::nullopt;
        const uchar* segment = bytes + at + 2;
        JpegHeader header;
        header.height = (segment[1] << 8) | segment[2];
        header.width = (segment[3] << 8) | segment[4];
        header.components = segment[5];
        // Three components need a length of at least 8 + 9 = 17.
        if (header.components < 1 || length < 8 + 3 * header.components) return std::nullopt;
        std::vector<std::pair<int, int>> factors;
        for (int c = 0; c < header.components; ++c)
            factors.emplace_back(segment[7 + 3 * c] >> 4, segment[7 + 3 * c] & 15);
        header.sampling = samplingName(header.components, factors);
        header.process = processName(marker);
        return header;
    }
}

// Returns an RGB888 picture decoded with the accurate DCT. The result is null when the handle, the
// header, the size check, the allocation or the decode fails.
QImage ReferenceDecode(const QByteArray& Data) {
    TjHandle tj;
    if (!tj.handle) return {};
    auto* jpeg = reinterpret_cast<unsigned char*>(const_cast<char*>(Data.constData()));
    const auto size = static_cast<unsigned long>(Data.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.handle, jpeg, size, &width, &height, &subsampling, &colorspace) != 0 ||
        !platform::BitmapSizeAllowed(width, height))
        return {};
    QImage picture(width, height, QImage::Format_RGB888);
    // A null QImage here means the allocation failed.
    if (picture.isNull()) return {};
    // A warning (a truncated file, for one) still leaves the picture that every path
    // would show; only a fatal error leaves none.
    if (tjDecompress2(tj.handle, jpeg, size, picture.bits(), width, static_cast<int>(picture.bytesPerLine()), height,
                      TJPF_RGB, TJFLAG_ACCURATEDCT) != 0 &&
        tjGetErrorCode(tj.handle) != TJERR_WARNING)
        return {};
    return picture;
}

// Reference is read as packed RGB888, which is what ReferenceDecode produces. On a size mismatch
// only the size fields are filled. Otherwise PSNR comes from the mean squared error over all
// samples: an MSE of 1 gives 10·log10(65025), about 48.1 dB, and identical pictures give infinity.
Fidelity CompareWithReference(const QImage& Picture, const QImage& Reference, QImage* Difference) {
    Fidelity result;
    result.size = Picture.size();
    result.sizeMatches = Picture.size() == Reference.size();
    if (!result.sizeMatches) return result;
    const QImage rgb = Picture.convertToFormat(QImage::Format_RGB888);
    if (Difference) *Difference = QImage(rgb.size(), QImage::Format_RGB888);
    double squares = 0;
    int largest = 0;
    // Only pixel bytes are counted, three per pixel, so any row padding takes no part in the
    // figures.
    const int samples = rgb.width() * 3;
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar* a = rgb.constScanLine(y);
        const uchar* b = Reference.constScanLine(y);
        uchar* out = Difference ? Difference->scanLine(y) : nullptr;
        for (int i = 0; i < samples; ++i) {
            const int d = std::abs(int(a[i]) - int(b[i]));
            squares += double(d) * d;
            largest = std::max(largest, d);
            // Each difference is scaled by 8 and capped: a difference of 3 shows as 24, and 32 or
            // more shows as 255.
            if (out) out[i] = static_cast<uchar>(std::min(255, d * 8)); // small errors made visible
        }
    }
    result.maxDifference = largest;
    const double mse = squares / (double(samples) * rgb.height());
    result.psnr = mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
    return result;
}

// Takes the samples by value so it can sort its own copy. For {4, 2, 3, 1} ms at 12 megapixels:
// minimum 1, median 2.5, spread 3.25 - 1.75 = 1.5, throughput 12 / 0.0025 = 4800 megapixels per
// second.
TimingFigures FiguresOf(std::vector<double> samplesMs, double megapixels) {
    TimingFigures figures;
    figures.runs = static_cast<int>(samplesMs.size());
    if (samplesMs.empty()) return figures;
    std::sort(samplesMs.begin(), samplesMs.end());
    figures.minMs = samplesMs.front();
    figures.medianMs = Median(samplesMs);
    figures.spreadMs = quantile(samplesMs, 0.75) - quantile(samplesMs, 0.25);
    // A zero median leaves the throughput at its default.
    if (figures.medianMs > 0) figures.megapixelsPerSecond = megapixels / (figures.medianMs / 1000);
    return figures;
}

// An even count averages the two middle values: {1, 2, 3, 4} gives 2.5. An empty vector gives 0.
double Median(std::vector<double> Values) {
    if (Values.empty()) return 0;
    std::sort(Values.begin(), Values.end());
    const size_t n = Values.size();
    return n % 2 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

// The ratio is path 2's median over this path's median, so above 1 means faster than path 2: 20 ms
// against 10 ms gives 2.0. Ratios are cleared first, so none stays when path 2 is absent or has no
// runs.
void SetRatios(FileResult& result) {
    const auto path2 =
        std::find_if(result.paths.begin(), result.paths.end(), [](const PathResult& p) { return p.number == 2; });
    for (PathResult& path : result.paths) {
        path.timing.ratioToPath2.reset();
        if (path2 != result.paths.end() && path2->timing.runs > 0 && path.timing.runs > 0 && path.timing.medianMs > 0)
            path.timing.ratioToPath2 = path2->timing.medianMs / path.timing.medianMs;
    }
}

FileResult MeasureFile(const QString& File, const std::vector<DecoderPath>& paths, BenchView& view,
                       const BenchEnvironment& env, const MeasureOptions& options, const PictureSink& pictures) {
    FileResult result;
    result.file = File;
    // Read for the header and the reference only: a file that cannot be read is the
    // paths' business, as in any Load command.
    QFile file(File);
    // An unreadable file leaves the data empty, so there is no header and no reference, but the
    // paths still run and report their own failures.
    const QByteArray data = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.close();
    result.bytes = data.size();
    result.header = ReadJpegHeader(data);
    const QImage reference = options.check ? ReferenceDecode(data) : QImage();
    result.referenceAvailable = !reference.isNull();

    ObservingView observer(view, reference, pictures);
    std::vector<PathOutcome> outcomes;
    // If RunLoadCommand throws, outcomes keeps its empty state, so no path is marked as run or
    // decoded for this file.
    try {
        outcomes = RunLoadCommand(File, paths, observer, env);
        result.completed = true;
    } catch (const std::exception& e) {
        result.error = QString::fromUtf8(e.what());
    } catch (...) {
        result.error = QStringLiteral("unknown error");
    }
    for (const DecoderPath& path : paths) {
        PathResult entry;
        entry.number = path.number;
        entry.caption = path.caption;
        for (const PathOutcome& outcome : outcomes)
            if (outcome.number == path.number) entry.ran = true;
        for (const PathOutcome& outcome : outcomes)
            if (outcome.number == path.number && outcome.succeeded) {
                entry.decoded = true;
                // The Load command gives one sample, microseconds turned into milliseconds: 12345
                // µs becomes 12.345.
                entry.samplesMs = {double(outcome.micros) / 1000};
            }
        if (const auto f = observer.fidelity.find(path.number); f != observer.fidelity.end())
            entry.fidelity = f->second;
        result.paths.push_back(std::move(entry));
    }

    // Repeats happen only after a completed command, and only for paths that decoded in it.
    if (result.completed && options.repeat > 0) {
        // Every path once per round, so slow drift of the machine touches all alike; the
        // working bitmap and preview buffer are shared as in the Load command.
        for (PathResult& entry : result.paths)
            if (entry.decoded) entry.samplesMs.clear();
        if (env.priority) env.priority->Raise();
        QImage bitmap(0, 0, QImage::Format_BGR888), preview;
        // Warm-up rounds run but are not recorded: warmup 1 with repeat 5 makes 6 rounds and up to
        // 5 samples per path.
        for (int round = 0; round < options.warmup + options.repeat; ++round)
            for (size_t i = 0; i < paths.size(); ++i) {
                // result.paths was built in the order of paths, so the same index addresses both.
                if (!result.paths[i].decoded) continue;
                const DecoderPath& path = paths[i];
                bool ok = false;
                const int64_t start = env.micros();
                try {
                    // The view is passed only as PathOptions, so the repeats touch neither the log
                    // nor the preview shown.
                    ok = RunTimedSpan(path, File, bitmap, preview, view).has_value();
                } catch (...) {
                    ok = false; // it decoded in the Load command; a repeat that fails is not timed
                }
                const int64_t end = env.micros();
                // Called after the end time is taken, so releasing path 5's drawing stays outside
                // the sample, as in the Load command.
                if (path.afterLine) path.afterLine();
                // A failed repeat adds no sample, so runs can come out below the repeat count.
                if (ok && round >= options.warmup) result.paths[i].samplesMs.push_back(double(end - start) / 1000);
            }
        if (env.priority) env.priority->Restore();
    }
    // Without a header megapixels is 0, which makes the throughput 0.
    const double megapixels = result.header ? result.header->megapixels() : 0;
    for (PathResult& entry : result.paths) entry.timing = FiguresOf(entry.samplesMs, megapixels);
    SetRatios(result);
    return result;
}

} // namespace bench
