#include "BenchCore.h"

#include "LocaleDateTime.h"

namespace bench {

namespace {

QString successLine(const PathSpec& path, uint32_t elapsed) {
    return path.successPrefix + QString::number(elapsed) + kMilliseconds;
}

QString dateLine(const BenchEnvironment& env) {
    const QString when =
        env.dateTime ? env.dateTime() : QString::fromStdString(platform::NowShortDateLongTime());
    return QLatin1Char('[') + when + QLatin1Char(']');
}

// One path, steps "caption" to "line". Returns normally or with the path's own error.
void runPath(const PathSpec& path, const QString& fileName, QImage& bitmap, BenchView& view,
             const BenchEnvironment& env) {
    struct AfterLine {
        const std::function<void()>& release;
        ~AfterLine() {
            if (release) release();
        }
    } afterLine{path.afterLine};
    view.SetCaption(path.caption);
    if (path.clearsPreview) view.ClearPreview();
    const uint32_t start = env.ticks();

    if (path.runReturningBitmap) {
        // Always a timed line; an absent bitmap leaves the preview empty.
        const std::optional<QImage> returned = path.runReturningBitmap(fileName);
        if (returned)
            view.SetPreview(*returned);
        else
            view.ClearPreview();
        const uint32_t end = env.ticks();
        view.AppendLog(successLine(path, platform::ElapsedTicks(start, end)));
        view.PathFinished(path, returned.has_value(), returned ? *returned : QImage());
        return;
    }

    auto attempt = [&]() -> bool {
        if (!path.run(fileName, bitmap, view)) return false;
        view.SetPreview(bitmap);
        const uint32_t end = env.ticks();
        view.AppendLog(successLine(path, platform::ElapsedTicks(start, end)));
        return true;
    };

    bool ok = false;
    if (!path.trappedLine.isEmpty()) {
        try {
            ok = attempt();
        } catch (...) {
            // The trap covers the decode, the preview copy and the line: whatever failed,
            // the command goes on with the next path.
            view.AppendLog(path.trappedLine);
            view.PathFinished(path, false, QImage());
            return;
        }
    } else {
        ok = attempt();
    }
    if (!ok && !path.failureLine.isEmpty()) view.AppendLog(path.failureLine);
    view.PathFinished(path, ok, ok ? bitmap : QImage());
}

} // namespace

void RunLoadCommand(const QString& FileName, const std::vector<PathSpec>& paths, BenchView& view,
                    const BenchEnvironment& env) {
    if (env.priority) env.priority->Raise();
    view.AppendLog(dateLine(env));
    {
        // The working bitmap: 24 bits per pixel, 0 x 0, owned by this block so it goes
        // also when a path's error leaves the command.
        QImage bitmap(0, 0, QImage::Format_BGR888);
        for (const PathSpec& path : paths)
            runPath(path, FileName, bitmap, view, env);
    }
    if (env.priority) env.priority->Restore();
    view.AppendLog(QString());
}

} // namespace bench
