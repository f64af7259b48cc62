// A view that records what the Load command shows, for driver and window tests.
#pragma once

#include "BenchCore.h"

#include <QStringList>

namespace benchtest {

class RecordingView final : public bench::BenchView {
  public:
    bool setPixelFormat = false, smoothing = false, hq = false;
    QStringList log;    // the log lines, in order
    QStringList events; // caption:..., clear, preview:WxH, log:..., tick
    QImage preview;

    bool SetPixelFormat() const override { return setPixelFormat; }
    bool Smoothing() const override { return smoothing; }
    bool HQMode() const override { return hq; }
    void SetCaption(const QString& caption) override { events << "caption:" + caption; }
    void ClearPreview() override {
        preview = QImage();
        events << QStringLiteral("clear");
    }
    void SetPreview(const QImage& picture) override {
        preview = picture.copy();
        events << QStringLiteral("preview:%1x%2").arg(picture.width()).arg(picture.height());
    }
    void AppendLog(const QString& line) override {
        log << line;
        events << "log:" + line;
    }
};

} // namespace benchtest
