#include "Headless.h"

#include "BenchCore.h"
#include "PictureFiles.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <exception>

namespace bench {

namespace {

class HeadlessView final : public BenchView {
  public:
    explicit HeadlessView(const HeadlessOptions& options) : options_(options) {}

    bool SetPixelFormat() const override { return options_.setPixelFormat; }
    bool Smoothing() const override { return options_.smoothing; }
    bool HQMode() const override { return options_.hqMode; }

    void SetCaption(const QString&) override {}
    void ClearPreview() override {}
    void SetPreview(const QImage&) override {}
    void AppendLog(const QString& line) override {
        std::fputs(line.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void PathFinished(const PathSpec& path, bool succeeded, const QImage& picture) override {
        if (!succeeded || picture.isNull() || options_.saveDir.isEmpty()) return;
        const QString name =
            QStringLiteral("%1-%2.%3")
                .arg(path.number)
                .arg(path.fileStem, picture.format() == QImage::Format_Grayscale8 ? "pgm" : "ppm");
        SaveAsPnm(picture, QDir(options_.saveDir).filePath(name));
    }

  private:
    const HeadlessOptions& options_;
};

void fail(const QString& message) {
    std::fprintf(stderr, "jpegbench: %s\n", message.toUtf8().constData());
}

} // namespace

int RunHeadless(const HeadlessOptions& options) {
    QFile probe(options.file);
    if (!probe.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1: %2").arg(options.file, probe.errorString()));
        return 2;
    }
    probe.close();
    if (!options.saveDir.isEmpty() && !QDir().mkpath(options.saveDir)) {
        fail(QStringLiteral("cannot create the folder %1").arg(options.saveDir));
        return 2;
    }
    HeadlessView view(options);
    platform::PriorityBoost priority;
    BenchEnvironment env;
    env.priority = &priority;
    try {
        RunLoadCommand(options.file, StandardPaths(), view, env);
    } catch (const std::exception& e) {
        fail(QStringLiteral("the Load command stopped: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    } catch (...) {
        fail(QStringLiteral("the Load command stopped on an unknown error"));
        return 1;
    }
    return 0;
}

} // namespace bench
