// jpegbench: parses the command line and starts either the window or the headless run.
#include "Headless.h"
#include "Modules.h"
#include "Unit1.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstring>
#include <memory>

namespace {

bool wantsHeadless(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Services first, as the decoder paths expect them before any window exists.
    bench::BenchModules modules;

    // Headless runs need no display: a core application is enough for QImage, QPainter
    // and the image-format plug-ins.
    std::unique_ptr<QCoreApplication> app;
    if (wantsHeadless(argc, argv))
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("jpegbench"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Decodes one JPEG file with eight decoders and times each."));
    parser.addHelpOption();
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run the Load command on FILE without a window and print the log block."));
    const QCommandLineOption saveDir(
        QStringLiteral("save-dir"),
        QStringLiteral("Write each successful path's bitmap into DIR (headless)."), QStringLiteral("DIR"));
    const QCommandLineOption setPixelFormat(QStringLiteral("set-pixel-format"),
                                            QStringLiteral("Check \"SetPixelFormat\" (headless)."));
    const QCommandLineOption smoothing(QStringLiteral("smoothing"),
                                       QStringLiteral("Check \"Smoothing\" (headless)."));
    const QCommandLineOption hq(QStringLiteral("hq"),
                                QStringLiteral("Check \"libJPEG-Turbo HQ Mode\" (headless)."));
    parser.addOptions({headless, saveDir, setPixelFormat, smoothing, hq});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The JPEG file (headless)."));
    parser.process(*app);

    if (parser.isSet(headless)) {
        if (parser.positionalArguments().size() != 1) {
            std::fprintf(stderr, "jpegbench: --headless needs exactly one FILE\n");
            return 2;
        }
        bench::HeadlessOptions options;
        options.file = parser.positionalArguments().front();
        options.saveDir = parser.value(saveDir);
        options.setPixelFormat = parser.isSet(setPixelFormat);
        options.smoothing = parser.isSet(smoothing);
        options.hqMode = parser.isSet(hq);
        return bench::RunHeadless(options);
    }

    bench::TForm1 form;
    form.show();
    return app->exec();
}
