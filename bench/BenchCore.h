// The Load command without widgets: the fixed table of decoder paths, timing, priorities
// and every log text. The window (Unit1) and the headless run both drive it through a
// BenchView.
#pragma once

#include "Priority.h"
#include "TickCount.h"

#include <QImage>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace bench {

// The three option check boxes, read by a path at the moment it runs.
class PathOptions {
  public:
    virtual ~PathOptions() = default;
    virtual bool SetPixelFormat() const = 0; // "SetPixelFormat" (Intel JPEG)
    virtual bool Smoothing() const = 0;      // "Smoothing" (Intel JPEG)
    virtual bool HQMode() const = 0;         // "libJPEG-Turbo HQ Mode"
};

// A decoder path fills the working bitmap; true means it now holds the whole picture.
using DecodeIntoBitmap = std::function<bool(const QString& fileName, QImage& bitmap, const PathOptions& options)>;
// The last path returns a bitmap of its own, or none.
using DecodeToNewBitmap = std::function<std::optional<QImage>(const QString& fileName)>;

// One decoder path of the bench: what it shows and logs, and the decoder it runs.
struct DecoderPath {
    int number = 0;
    QString caption = {};                      // the left panel's caption while the path runs
    QString fileStem = {};                     // name of the saved picture: "<number>-<fileStem>.ppm"
    bool clearsPreview = false;                // the preview is emptied before the path runs
    QString successPrefix = {};                // followed by the milliseconds and " мСек."
    QString failureLine = {};                  // written when the path produced no picture
    QString trappedLine = {};                  // non-empty: errors raised by the path are caught and logged so
    DecodeIntoBitmap run = {};                 // fills the working bitmap ...
    DecodeToNewBitmap runReturningBitmap = {}; // ... or returns one (exactly one of the two is set)
    // Run once the path's line is written (also when the path raised an error), to release
    // what the path keeps open outside the measured time.
    std::function<void()> afterLine = {};
};

// What the Load command shows; implemented by the window and by the headless run.
class BenchView : public PathOptions {
  public:
    virtual void SetCaption(const QString& caption) = 0;
    virtual void ClearPreview() = 0;
    // Inside the measured time: the picture is already the preview's own copy, so keep
    // it (it shares the pixels) rather than copying it again.
    virtual void SetPreview(const QImage& picture) = 0;
    virtual void AppendLog(const QString& line) = 0;
    // After a path's line is written; the picture is the one it produced (null when none).
    virtual void PathFinished(const DecoderPath&, bool /*succeeded*/, const QImage& /*picture*/) {}
};

// Microseconds of the monotonic clock: the measurement clock beside the tick counter.
int64_t MonotonicMicroseconds();

// What the command needs from the machine; tests replace the clocks and the date line.
struct BenchEnvironment {
    platform::TickSource ticks = platform::GetTickCount;
    std::function<int64_t()> micros = MonotonicMicroseconds;
    std::function<QString()> dateTime;           // defaults to the locale's short date and long time
    platform::PriorityBoost* priority = nullptr; // none: leave the priorities alone
};

inline const QString kMilliseconds = QStringLiteral(" мСек.");

// The eight paths in their fixed order, bound to the real decoders.
std::vector<DecoderPath> StandardPaths();

// What one path did in a Load command: whether it produced a picture and, when it did,
// the measured span in microseconds (-1 otherwise).
struct PathOutcome {
    int number = 0;
    bool succeeded = false;
    int64_t micros = -1;
};

// Runs one Load command on FileName and returns one outcome per path that ran. An error
// raised by a path without a trap leaves this function (the working bitmap is released;
// the priorities and the closing empty line are not restored or written, as the command
// was cut short).
std::vector<PathOutcome> RunLoadCommand(const QString& FileName, const std::vector<DecoderPath>& paths, BenchView& view,
                                        const BenchEnvironment& env = {});

// The measured span of every path, in the Load command and in each repeat alike: the path
// call and the copy of its picture into the preview buffer. Preview is reused when it is
// not shared and has the picture's size and format, so repeats do not fault in fresh
// memory for it. Returns the picture (the preview), or none when the path failed.
std::optional<QImage> RunTimedSpan(const DecoderPath& path, const QString& fileName, QImage& bitmap, QImage& preview,
                                   const PathOptions& options);

// Copies Picture's pixels into Preview (see RunTimedSpan).
void CopyIntoPreview(const QImage& Picture, QImage& Preview);

} // namespace bench
