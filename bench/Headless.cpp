/*
 * Runs the bench from the command line. CollectFiles turns the inputs into a list of files, and
 * RunHeadless feeds each file to MeasureFile through a HeadlessView. That view takes its option
 * check boxes from HeadlessOptions, prints log lines only when standard output carries text, and
 * saves each successful picture as PNM. Per-file tables, a summary, a CSV, JSON or text report and
 * an optional chart follow. The exit status only rises as problems appear: 1 for a Load command
 * stopped by an error, 2 for unreadable inputs or outputs. Progress draws a counter on standard
 * error only when that stream is a terminal.
 */
#include "Headless.h"

#include "BenchCore.h"
#include "PictureFiles.h"
#include "ResultsChart.h"

#include <QChart>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace bench {

namespace {

// Flushed at once, so each line reaches a pipe or terminal as it is written instead of waiting in
// the buffer during a long run.
void writeOut(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Messages go to standard error with the program prefix, leaving standard output to the log, the
// tables and the reports.
void fail(const QString& message) {
    std::fprintf(stderr, "jpegbench: %s\n", message.toUtf8().constData());
}

class HeadlessView final : public BenchView {
  public:
    HeadlessView(const HeadlessOptions& options, bool printLog) : options_(options), printLog_(printLog) {}

    // Set by RunHeadless before each file; empty means PathFinished saves nothing.
    QString saveDir; // of the file that runs

    bool SetPixelFormat() const override { return options_.setPixelFormat; }
    bool Smoothing() const override { return options_.smoothing; }
    bool HQMode() const override { return options_.hqMode; }

    void SetCaption(const QString&) override {}
    void ClearPreview() override {}
    void SetPreview(const QImage&) override {}
    // printLog_ is false only when a CSV or JSON report goes to standard output, so that output
    // holds nothing but the report.
    void AppendLog(const QString& line) override {
        if (printLog_) writeOut(line + QLatin1Char('\n'));
    }
    // Only successful, non-null pictures are saved. A Format_Grayscale8 picture goes to .pgm and
    // every other format to .ppm: path 3 with a grey picture becomes "3-jpegdec.pgm".
    void PathFinished(const DecoderPath& path, bool succeeded, const QImage& picture) override {
        if (!succeeded || picture.isNull() || saveDir.isEmpty()) return;
        const QString name = QStringLiteral("%1-%2.%3")
                                 .arg(path.number)
                                 .arg(path.fileStem, picture.format() == QImage::Format_Grayscale8 ? "pgm" : "ppm");
        SaveAsPnm(picture, QDir(saveDir).filePath(name));
    }

  private:
    // Held by reference, so the HeadlessOptions must outlive the view; RunHeadless passes its own
    // argument.
    const HeadlessOptions& options_;
    const bool printLog_;
};

// Reads only the first three bytes. A file that cannot be opened counts as not JPEG and lands in
// Skipped.
bool isJpegFile(const QString& fileName) {
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) && LooksLikeJpeg(file.read(3));
}

// An explicit format wins. Otherwise the report file's suffix decides, ignoring case: "out.JSON"
// gives Json. Without a report file the suffix is empty, which gives Text.
ReportFormat formatOf(const HeadlessOptions& options) {
    if (options.format) return *options.format;
    const QString suffix = QFileInfo(options.reportFile).suffix().toLower();
    if (suffix == QLatin1String("csv")) return ReportFormat::Csv;
    if (suffix == QLatin1String("json")) return ReportFormat::Json;
    return ReportFormat::Text;
}

// Each file's name is followed by its table; the summary is added only for more than one file, as
// in the printed output.
QString textReport(const std::vector<FileResult>& results, bool withFidelity) {
    QString out;
    for (const FileResult& file : results) {
        out += file.file + QLatin1Char('\n') + MeasurementTable(file, withFidelity) + QLatin1Char('\n');
    }
    if (results.size() > 1)
        out += QStringLiteral("Summary over %1 files\n").arg(results.size()) + SummaryTable(Summarise(results));
    return out;
}

// A counter on standard error while a long run goes on, only for a person watching.
class Progress {
  public:
    // With standard error redirected to a file, no counter and no control sequences are written.
    explicit Progress(int total) : total_(total), shown_(isatty(STDERR_FILENO) == 1) {}
    // Erases the last counter so later output starts on a clean line, but only if at() drew one.
    ~Progress() {
        if (shown_ && used_) std::fputs("\r\033[K", stderr);
    }
    void at(int index, const QString& file) {
        if (!shown_) return;
        used_ = true;
        // "\r\033[K" returns to the start of the line and clears it, so each file overwrites the
        // previous counter. The index is 0-based and shown 1-based: index 0 of 12 prints "[1/12]
        // name.jpg".
        std::fprintf(stderr, "\r\033[K[%d/%d] %s", index + 1, total_, QFileInfo(file).fileName().toUtf8().constData());
        std::fflush(stderr);
    }

  private:
    const int total_;
    const bool shown_;
    bool used_ = false;
};

} // namespace

// A folder is walked recursively, hidden files included, and its finds are sorted by full path
// before the JPEG check. A file named directly is taken without looking at its content. Skipped
// and Missing are written through without a null check.
QStringList CollectFiles(const QStringList& Inputs, QStringList* Skipped, QStringList* Missing) {
    QStringList files;
    for (const QString& input : Inputs) {
        const QFileInfo info(input);
        if (info.isDir()) {
            QStringList found;
            QDirIterator walk(input, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (walk.hasNext()) found << walk.next();
            found.sort();
            // The conditional only picks which list receives the file.
            for (const QString& file : found) (isJpegFile(file) ? files : *Skipped) << file;
        } else if (info.exists()) {
            files << input;
        } else {
            *Missing << input;
        }
    }
    return files;
}

int RunHeadless(const HeadlessOptions& options) {
    int status = 0;
    QStringList skipped, missing;
    const QStringList files = CollectFiles(options.inputs, &skipped, &missing);
    // Each missing input is reported and sets status 2, but the run goes on with the files that
    // were found.
    for (const QString& input : missing) {
        fail(QStringLiteral("cannot read %1: No such file or directory").arg(input));
        status = 2;
    }
    if (files.isEmpty()) {
        // Missing inputs were already reported, so this message appears only when every input
        // existed but no JPEG turned up.
        if (missing.isEmpty()) fail(QStringLiteral("no JPEG file found"));
        return 2;
    }
    // mkpath also succeeds when the folder already exists.
    if (!options.saveDir.isEmpty() && !QDir().mkpath(options.saveDir)) {
        fail(QStringLiteral("cannot create the folder %1").arg(options.saveDir));
        return 2;
    }

    const ReportFormat format = formatOf(options);
    // With a report file, standard output always carries the text. Without one, it does so only
    // for the Text format, so a CSV or JSON report stays alone there.
    const bool textOut = options.reportFile.isEmpty() ? format == ReportFormat::Text : true;
    const bool withFidelity = options.measure.check;
    // Tables are printed only with repeats or fidelity checks; otherwise the log lines already
    // carry the single timing of each path.
    const bool tables = options.measure.repeat > 0 || withFidelity;
    HeadlessView view(options, textOut);
    // One boost serves every file; RunLoadCommand and the repeat rounds in MeasureFile raise and
    // restore it around their own spans.
    platform::PriorityBoost priority;
    BenchEnvironment env;
    env.priority = &priority;
    // Built once, so path 5's drawing object is shared by every file of the run.
    const std::vector<DecoderPath> paths = StandardPaths();
    std::vector<FileResult> results;
    Progress progress(static_cast<int>(files.size()));
    for (int i = 0; i < files.size(); ++i) {
        const QString& file = files[i];
        progress.at(i, file);
        QFile probe(file);
        // An unreadable file is reported with status 2 and gets no Load command at all.
        if (!probe.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("cannot read %1: %2").arg(file, probe.errorString()));
            status = 2;
            continue;
        }
        probe.close();
        // Reset for each file, so a single-file run saves straight into saveDir.
        view.saveDir = options.saveDir;
        // For the second file "a/photo.jpg" the folder becomes "<saveDir>/002-photo".
        if (!options.saveDir.isEmpty() && files.size() > 1) {
            // One folder per file, numbered so that equal names in different folders stay apart.
            view.saveDir = QDir(options.saveDir)
                               .filePath(QStringLiteral("%1-%2")
                                             .arg(i + 1, 3, 10, QLatin1Char('0'))
                                             .arg(QFileInfo(file).completeBaseName()));
            QDir().mkpath(view.saveDir);
        }
        FileResult result = MeasureFile(file, paths, view, env, options.measure);
        if (!result.completed) {
            fail(QStringLiteral("the Load command stopped: %1").arg(result.error));
            // std::max keeps a 2 that was already set.
            status = std::max(status, 1);
        }
        if (textOut && tables) writeOut(MeasurementTable(result, withFidelity) + QLatin1Char('\n'));
        results.push_back(std::move(result));
    }

    if (textOut && results.size() > 1)
        writeOut(QStringLiteral("Summary over %1 files\n").arg(results.size()) + SummaryTable(Summarise(results)));
    QString report;
    // Only the JSON report also lists the skipped folder entries.
    switch (format) {
    case ReportFormat::Csv:
        report = CsvReport(results);
        break;
    case ReportFormat::Json:
        report = JsonReport(results, skipped);
        break;
    case ReportFormat::Text:
        report = textReport(results, withFidelity);
        break;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit. A short write
    // or a failed commit gives status 2. The text report is not written to standard output again,
    // because its parts were printed during the run.
    if (!options.reportFile.isEmpty()) {
        QSaveFile out(options.reportFile);
        const QByteArray bytes = report.toUtf8();
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
            fail(QStringLiteral("cannot write %1: %2").arg(options.reportFile, out.errorString()));
            status = 2;
        }
    } else if (format != ReportFormat::Text) {
        writeOut(report);
    }
    // One file gives a chart of that file's times; several give a speed chart built from the
    // summary.
    if (!options.chartFile.isEmpty() && !results.empty()) {
        const std::unique_ptr<QChart> chart(results.size() == 1 ? MakeTimesChart(results.front())
                                                                : MakeSpeedChart(Summarise(results)));
        QString error;
        if (!SaveChart(chart.get(), options.chartFile, QSize(800, 420), &error)) {
            fail(QStringLiteral("cannot write %1: %2").arg(options.chartFile, error));
            status = 2;
        }
    }
    return status;
}

} // namespace bench
