// jpegbench: parses the command line and starts either the window or the headless run.
#include "Headless.h"
#include "Modules.h"
#include "Unit1.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Scans raw argv because the kind of application object must be chosen before QCommandLineParser
// can run. It starts at 1 to skip the program name and matches whole arguments exactly.
bool hasArgument(int argc, char** argv, std::initializer_list<const char*> names) {
    for (int i = 1; i < argc; ++i)
        for (const char* name : names)
            if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

// Writes the message to standard error with the program-name prefix and returns exit status 2,
// which main returns directly.
int usageError(const QString& message) {
    std::fprintf(stderr, "jpegbench: %s\n", message.toUtf8().constData());
    return 2;
}

// *value is written even when the check fails, e.g. "0" with a minimum of 1 returns false, and
// non-numeric text makes ok false.
bool positiveCount(const QString& text, int minimum, int* value) {
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value >= minimum;
}

} // namespace

int main(int argc, char** argv) {
    // Help, version and headless runs need no display; a headless chart is drawn offscreen.
    const bool headlessRun = hasArgument(argc, argv, {"--headless"});
    // Help and version are answered inside parser.process, so they too run under a plain
    // QCoreApplication without a display.
    const bool noWindow = headlessRun || hasArgument(argc, argv, {"-h", "--help", "--help-all", "-v", "--version"});
    const bool drawsChart = headlessRun && hasArgument(argc, argv, {"--chart"});
    // Set before any QApplication exists, because the platform plugin is chosen when the
    // application object is constructed.
    if (drawsChart) qputenv("QT_QPA_PLATFORM", "offscreen");

    // Services first, as the decoder paths expect them before any window exists.
    bench::BenchModules modules;

    std::unique_ptr<QCoreApplication> app;
    // QCoreApplication when nothing is drawn; a headless chart still needs QApplication, as
    // SaveChart requires.
    if (noWindow && !drawsChart)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("jpegbench"));
    QCoreApplication::setApplicationVersion(QStringLiteral(JPEGBENCH_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Decodes JPEG files with eight decoders and times each. Without --headless it opens "
                       "the window and loads FILE when one is given."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run the Load command on each FILE without a window and print the log blocks. FILE may "
                       "be a folder: every file in it and below it whose content is JPEG is taken."));
    const QCommandLineOption saveDir(
        QStringLiteral("save-dir"),
        QStringLiteral("Write each successful path's bitmap into DIR (a folder per file when there are several)."),
        QStringLiteral("DIR"));
    const QCommandLineOption setPixelFormat(QStringLiteral("set-pixel-format"),
                                            QStringLiteral("Check \"SetPixelFormat\"."));
    const QCommandLineOption smoothing(QStringLiteral("smoothing"), QStringLiteral("Check \"Smoothing\"."));
    const QCommandLineOption hq(QStringLiteral("hq"), QStringLiteral("Check \"libJPEG-Turbo HQ Mode\"."));
    const QCommandLineOption repeat(
        QStringLiteral("repeat"),
        QStringLiteral("After the log block, time N more decodes per path and print min, median, spread, "
                       "megapixels per second and the ratio to path 2."),
        QStringLiteral("N"));
    const QCommandLineOption warmup(QStringLiteral("warmup"),
                                    QStringLiteral("Untimed decodes per path before the repeats (default 1)."),
                                    QStringLiteral("K"));
    const QCommandLineOption check(
        QStringLiteral("check"),
        QStringLiteral("Compare each path's picture with libjpeg-turbo's accurate decode (PSNR, maximum difference)."));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("Output format: text (default), csv or json."),
                                    QStringLiteral("FORMAT"));
    const QCommandLineOption report(
        QStringLiteral("report"),
        QStringLiteral("Write the results to FILE (format from --format or the suffix .csv/.json); the log "
                       "blocks stay on standard output."),
        QStringLiteral("FILE"));
    const QCommandLineOption chart(QStringLiteral("chart"),
                                   QStringLiteral("Write the bar chart of the times to FILE (.svg or .png)."),
                                   QStringLiteral("FILE"));
    parser.addOptions({headless, saveDir, setPixelFormat, smoothing, hq, repeat, warmup, check, format, report, chart});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("JPEG files or folders."),
                                 QStringLiteral("[FILE...]"));
    // Exits here for --help, --version and unknown options, before any run starts.
    parser.process(*app);

    if (parser.isSet(headless)) {
        // A headless run needs at least one file or folder.
        if (parser.positionalArguments().isEmpty()) return usageError(QStringLiteral("--headless needs a FILE"));
        bench::HeadlessOptions options;
        options.inputs = parser.positionalArguments();
        options.saveDir = parser.value(saveDir);
        options.setPixelFormat = parser.isSet(setPixelFormat);
        options.smoothing = parser.isSet(smoothing);
        options.hqMode = parser.isSet(hq);
        options.measure.check = parser.isSet(check);
        // Without --repeat, options.measure.repeat keeps its default; a value below 1 or
        // non-numeric text is a usage error.
        if (parser.isSet(repeat) && !positiveCount(parser.value(repeat), 1, &options.measure.repeat))
            return usageError(QStringLiteral("--repeat needs a count of 1 or more"));
        // Must follow the repeat parsing: --repeat 10 gives warmup 1, and --repeat 10 --warmup 0
        // then overrides it to 0.
        options.measure.warmup = options.measure.repeat > 0 ? 1 : 0;
        if (parser.isSet(warmup) && !positiveCount(parser.value(warmup), 0, &options.measure.warmup))
            return usageError(QStringLiteral("--warmup needs a count of 0 or more"));
        if (parser.isSet(format)) {
            // Case-insensitive, so "JSON" is accepted; without --format the options' default
            // format stays.
            const QString name = parser.value(format).toLower();
            if (name == QLatin1String("text"))
                options.format = bench::ReportFormat::Text;
            else if (name == QLatin1String("csv"))
                options.format = bench::ReportFormat::Csv;
            else if (name == QLatin1String("json"))
                options.format = bench::ReportFormat::Json;
            else
                return usageError(QStringLiteral("--format is text, csv or json"));
        }
        // Empty when the option is not given, and the same holds for chartFile.
        options.reportFile = parser.value(report);
        options.chartFile = parser.value(chart);
        return bench::RunHeadless(options);
    }
    // The window takes at most one file.
    if (parser.positionalArguments().size() > 1)
        return usageError(QStringLiteral("the window loads one FILE; use --headless for several"));

    bench::TForm1 form;
    form.show();
    if (!parser.positionalArguments().isEmpty()) {
        const QString file = parser.positionalArguments().front();
        // A zero-delay timer runs LoadFile once the event loop starts, so the window is shown
        // first; capturing form by reference holds because form lives until exec returns.
        QTimer::singleShot(0, &form, [&form, file] { form.LoadFile(file); });
    }
    return app->exec();
}
