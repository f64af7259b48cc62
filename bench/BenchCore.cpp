#include "BenchCore.h"

#include "LocaleDateTime.h"

#include <chrono>
#include <cstring>

namespace bench {

int64_t MonotonicMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

QString successLine(const DecoderPath& path, uint32_t elapsed) {
    return path.successPrefix + QString::number(elapsed) + kMilliseconds;
}

QString dateLine(const BenchEnvironment& env) {
    const QString when = env.dateTime ? env.dateTime() : QString::fromStdString(platform::NowShortDateLongTime());
    return QLatin1Char('[') + when + QLatin1Char(']');
}

// The decode itself: the working bitmap filled, or the path's own bitmap returned; none
// when the path produced no picture.
std::optional<QImage> decode(const DecoderPath& path, const QString& fileName, QImage& bitmap,
                             const PathOptions& options) {
    if (path.runReturningBitmap) {
        std::optional<QImage> returned = path.runReturningBitmap(fileName);
        if (returned && returned->isNull()) returned.reset();
        return returned;
    }
    if (!path.run(fileName, bitmap, options)) return std::nullopt;
    return bitmap;
}

// One path, steps "caption" to "line". Returns normally or with the path's own error.
PathOutcome runPath(const DecoderPath& path, const QString& fileName, QImage& bitmap, QImage& preview, BenchView& view,
                    const BenchEnvironment& env) {
    struct AfterLine {
        const std::function<void()>& release;
        ~AfterLine() {
            if (release) release();
        }
    } afterLine{path.afterLine};
    view.SetCaption(path.caption);
    if (path.clearsPreview) view.ClearPreview();
    PathOutcome outcome{path.number, false, -1};
    const uint32_t start = env.ticks();
    const int64_t startMicros = env.micros();

    auto attempt = [&] {
        const std::optional<QImage> picture = RunTimedSpan(path, fileName, bitmap, preview, view);
        if (!picture) return;
        view.SetPreview(*picture);
        outcome.micros = env.micros() - startMicros;
        const uint32_t end = env.ticks();
        outcome.succeeded = true;
        view.AppendLog(successLine(path, platform::ElapsedTicks(start, end)));
    };

    if (!path.trappedLine.isEmpty()) {
        try {
            attempt();
        } catch (...) {
            // The trap covers the decode, the preview copy and the line: whatever failed,
            // the command goes on with the next path.
            view.AppendLog(path.trappedLine);
            view.PathFinished(path, false, QImage());
            return {path.number, false, -1};
        }
    } else {
        attempt();
    }
    if (!outcome.succeeded) {
        if (path.runReturningBitmap) view.ClearPreview(); // no bitmap came back: an empty preview
        if (!path.failureLine.isEmpty()) view.AppendLog(path.failureLine);
    }
    view.PathFinished(path, outcome.succeeded, outcome.succeeded ? preview : QImage());
    return outcome;
}

} // namespace

void CopyIntoPreview(const QImage& Picture, QImage& Preview) {
    if (Picture.isNull()) {
        Preview = QImage();
        return;
    }
    if (Preview.isNull() || !Preview.isDetached() || Preview.size() != Picture.size() ||
        Preview.format() != Picture.format()) {
        Preview = Picture.copy();
        return;
    }
    const qsizetype rowBytes = std::min(Picture.bytesPerLine(), Preview.bytesPerLine());
    for (int y = 0; y < Picture.height(); ++y)
        std::memcpy(Preview.scanLine(y), Picture.constScanLine(y), static_cast<size_t>(rowBytes));
    Preview.setColorTable(Picture.colorTable());
}

std::optional<QImage> RunTimedSpan(const DecoderPath& path, const QString& fileName, QImage& bitmap, QImage& preview,
                                   const PathOptions& options) {
    const std::optional<QImage> picture = decode(path, fileName, bitmap, options);
    if (!picture) return std::nullopt;
    CopyIntoPreview(*picture, preview);
    return preview;
}

std::vector<PathOutcome> RunLoadCommand(const QString& FileName, const std::vector<DecoderPath>& paths, BenchView& view,
                                        const BenchEnvironment& env) {
    std::vector<PathOutcome> outcomes;
    if (env.priority) env.priority->Raise();
    view.AppendLog(dateLine(env));
    {
        // The working bitmap: 24 bits per pixel, 0 x 0, owned by this block so it goes
        // also when a path's error leaves the command.
        QImage bitmap(0, 0, QImage::Format_BGR888);
        QImage preview;
        for (const DecoderPath& path : paths) outcomes.push_back(runPath(path, FileName, bitmap, preview, view, env));
    }
    if (env.priority) env.priority->Restore();
    view.AppendLog(QString());
    return outcomes;
}

} // namespace bench
