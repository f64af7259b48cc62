// The bench with every path built in: the headless run as a user starts it, and the
// window's start-up with and without the right to store the processor setting.
#include "IJL.h"
#include "Kestrel.h"
#include "AppTestSupport.h"
#include "Unit1.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QProcess>

namespace {

// Starts the bench program headless on one file with pictures saved to saveDir, plus any extra
// options. It waits up to 120 seconds, expects exit code 0 (printing standard error otherwise) and
// returns standard output split into lines.
QStringList runHeadless(const QString& file, const QString& saveDir, const QStringList& options = {}) {
    QProcess process;
    process.start(QStringLiteral(JPEGBENCH_EXECUTABLE),
                  QStringList{"--headless", file, "--save-dir", saveDir} + options);
    EXPECT_TRUE(process.waitForFinished(120000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n');
    // Output ending in "\n" splits into one last empty piece, which is dropped here. A block that
    // ends "…8. SynGdiPlus: 3 мСек.\n\n" therefore gives ten lines, the last of them the block's
    // own empty line.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The text of each path's success line before its elapsed time, indexed by path number minus one.
// Paths 1 to 5 have two spaces after the colon and paths 6 to 8 have one, exactly as the lines are
// printed.
const QStringList kSuccessPrefixes = {"1. Intel JPEG:  ", "2. libJPEG-turbo:  ", "3. JpegDec:  ", "4. Jpeg Stock:  ",
                                      "5. GDI+:  ",       "6. OleLoadJpeg: ",    "7. Kestrel: ",  "8. SynGdiPlus: "};
// File stems of the saved pictures, indexed like kSuccessPrefixes. Path 7's picture is saved as
// "7-kestrel.ppm".
const char* const kStems[] = {"intel-jpeg",   "libjpeg-turbo", "jpegdec", "stock-jpeg",
                              "gdiplus-jpeg", "oleload-jpeg",  "kestrel", "syngdiplus"};

} // namespace

TEST(BenchRun, HeadlessDecodesWithEveryBuiltPathAsLibjpegTurboDoes) {
    testsupport::TempDir dir;
    const QStringList lines = runHeadless(apptest::fixture("420.jpg"), QString::fromStdString(dir.path().string()));
    ASSERT_EQ(lines.size(), 10) << lines.join('\n').toStdString();
    const auto reference = testsupport::referenceDecode(testsupport::fixturePath("420.jpg"));
    for (int path = 1; path <= 8; ++path) {
        SCOPED_TRACE(path);
        const QString& line = lines[path];
        // A line counts as success only when it has the path's prefix and ends with the unit. A
        // failure line gives false, and the check below then requires that no picture was saved.
        const bool succeeded = line.startsWith(kSuccessPrefixes[path - 1]) && line.endsWith(" мСек.");
        EXPECT_TRUE(succeeded) << line.toStdString(); // every path's decoder is built in
        const auto saved = dir.path() / (std::to_string(path) + "-" + kStems[path - 1] + ".ppm");
        // A saved picture and a success line must come together: a file from a failed path, or a
        // success without a file, fails here.
        ASSERT_EQ(std::filesystem::exists(saved), succeeded);
        if (!succeeded) continue;
        // Within 30 dB of libjpeg-turbo's accurate decode with interpolated chroma, as
        // every path differs from it at most in up-sampling and IDCT rounding.
        EXPECT_GT(testsupport::psnr(testsupport::readPnm(saved), reference), 30.0);
    }
    // The block closes with an empty line.
    EXPECT_EQ(lines[9], "");
}

TEST(BenchRun, KestrelPathSavesTheCodecsFullDecode) {
    testsupport::TempDir dir;
    const QStringList lines = runHeadless(apptest::fixture("420.jpg"), QString::fromStdString(dir.path().string()));
    ASSERT_EQ(lines.size(), 10);
    EXPECT_TRUE(lines[7].startsWith("7. Kestrel: ") && lines[7].endsWith(" мСек.")) << lines[7].toStdString();
    // The codec's own decode, as its decoding tests take it: BGR cells into RGB.
    kestrel::TksJpegImage image;
    kestrel::TksPixelBuffer buffer;
    buffer.Attach(image);
    image.LoadFromFile(testsupport::fixturePath("420.jpg").string());
    image.LoadJpeg(kestrel::jsFull, true);
    // The byte swap below steps three bytes per cell, so any other stride would misalign it.
    ASSERT_EQ(buffer.CellStride, 3);
    testsupport::Picture codec{buffer.Width, buffer.Height, 3, buffer.Pixels};
    // Exchanges bytes 0 and 2 of every cell, turning the codec's BGR cells into the RGB order that
    // PPM holds.
    for (size_t i = 0; i < codec.pixels.size(); i += 3) std::swap(codec.pixels[i], codec.pixels[i + 2]);
    EXPECT_EQ(testsupport::maxDifference(testsupport::readPnm(dir.path() / "7-kestrel.ppm"), codec), 0);
}

TEST(BenchRun, KestrelPluginIsRegisteredAndPath4StaysOnQtsJpegReader) {
    testsupport::TempDir dir;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With this variable set, Qt writes its plug-in loader's messages to standard error, which are
    // searched below.
    env.insert("QT_DEBUG_PLUGINS", "1");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(JPEGBENCH_EXECUTABLE), {"--headless", apptest::fixture("420.jpg"), "--save-dir",
                                                         QString::fromStdString(dir.path().string())});
    ASSERT_TRUE(process.waitForFinished(120000));
    ASSERT_EQ(process.exitCode(), 0);
    // Qt's plug-in loader found the Kestrel plug-in in the folder beside the program.
    const QString loaderLog = QString::fromUtf8(process.readAllStandardError());
    EXPECT_TRUE(loaderLog.contains("plugins/imageformats/libkestrel_imageformat.so")) << loaderLog.toStdString();
    // Path 4 gives exactly what Qt's own JPEG reader gives (the codec's pixels differ).
    const QImage qtJpeg = QImage(apptest::fixture("420.jpg"), "jpeg").convertToFormat(QImage::Format_RGB888);
    testsupport::Picture expected{qtJpeg.width(), qtJpeg.height(), 3, {}};
    // Copied row by row because a scan line can be padded past width * 3 bytes. Only the pixel
    // bytes of each row are taken.
    for (int y = 0; y < qtJpeg.height(); ++y)
        expected.pixels.insert(expected.pixels.end(), qtJpeg.constScanLine(y),
                               qtJpeg.constScanLine(y) + qtJpeg.width() * 3);
    const auto path4 = testsupport::readPnm(dir.path() / "4-stock-jpeg.ppm");
    EXPECT_EQ(testsupport::maxDifference(path4, expected), 0);
    // The Kestrel output differing from Qt's reader shows that the exact match of path 4 cannot
    // come from the Kestrel plug-in.
    EXPECT_GT(testsupport::maxDifference(testsupport::readPnm(dir.path() / "7-kestrel.ppm"), expected), 0);
}

TEST(BenchRun, CheckBoxesReachTheIntelJpegPath) {
    testsupport::TempDir dir;
    const QString saveDir = QString::fromStdString(dir.path().string());
    // SetPixelFormat: a grey file gives an 8-bit bitmap, saved as PGM.
    runHeadless(apptest::fixture("gray.jpg"), saveDir, {"--set-pixel-format"});
    testsupport::ReferenceOptions grey;
    grey.keepComponents = true;
    EXPECT_EQ(testsupport::maxDifference(testsupport::readPnm(dir.path() / "1-intel-jpeg.pgm"),
                                         testsupport::referenceDecode(testsupport::fixturePath("gray.jpg"), grey)),
              0);
    // Smoothing: interpolated chroma, as libjpeg-turbo's default.
    runHeadless(apptest::fixture("420.jpg"), saveDir, {"--smoothing"});
    EXPECT_EQ(testsupport::maxDifference(testsupport::readPnm(dir.path() / "1-intel-jpeg.ppm"),
                                         testsupport::referenceDecode(testsupport::fixturePath("420.jpg"))),
              0);
}

TEST(BenchRun, HeadlessOnATextFileGivesEveryPathsFailureLine) {
    testsupport::TempDir dir;
    const QStringList lines =
        runHeadless(apptest::fixture(fixtures::kNotAJpeg), QString::fromStdString(dir.path().string()));
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[1], "1. Intel Jpeg Failed");
    EXPECT_EQ(lines[2], "2. libJPEG-turbo Failed (Unsupported Format?)");
    EXPECT_EQ(lines[4], "4. Stock Jpeg Failed (Unsupported Format?)");
    EXPECT_EQ(lines[5], "5. GDI+ Failed");
    EXPECT_EQ(lines[6], "6. OleLoad Failed");
    EXPECT_EQ(lines[7], "7. Kestrel Failed");
    EXPECT_EQ(lines[8], "8. SynGdiPlus Failed");
    // The folder must be empty because a failed path saves no picture.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())); // nothing decoded, nothing saved
}

TEST(BenchRun, WindowLogsWhenTheProcessorSettingCannotBeStored) {
    static int argc = 1;
    static char name[] = "paths_tests";
    static char* argv[] = {name, nullptr};
    // Static, so the application is built once per process. Its argc and argv are static so they
    // outlive it, as QApplication requires.
    static QApplication app(argc, argv);

    apptest::ScopedRegistry registry;
    {
        bench::TForm1 form;
        // With the registry writable, the window's start-up logs only the header line.
        EXPECT_EQ(form.Memo1->toPlainText(), "LOG");
    }
    // From here the processor setting cannot be stored.
    registry.makeUnwritable();
    const auto self = IJL::DetectProcessor();
    // Skipped when no processor is detected or its code is 0, which the message says equals the
    // empty setting.
    if (!self || IJL::ProcessorCode(*self).value_or(0) == 0)
        GTEST_SKIP() << "this processor's code equals the empty setting";
    // A second window, built now that the setting cannot be stored, adds the failure line after
    // the header.
    bench::TForm1 form;
    EXPECT_EQ(form.Memo1->toPlainText(), "LOG\nSetIJLCPUKey Failed");
}

TEST(BenchRun, WhatAPathKeepsOpenIsReleasedAfterItsLineAlsoOnError) {
    struct View final : bench::BenchView {
        QStringList events;
        bool SetPixelFormat() const override { return false; }
        bool Smoothing() const override { return false; }
        bool HQMode() const override { return false; }
        void SetCaption(const QString&) override {}
        void ClearPreview() override {}
        void SetPreview(const QImage&) override {}
        void AppendLog(const QString& line) override { events << line; }
    } view;
    bench::BenchEnvironment env;
    // Every tick reading is 0, so every elapsed time is 0 ms.
    env.ticks = [] { return 0u; };
    env.dateTime = [] { return QStringLiteral("now"); };

    // Index 4 is path 5 (GDI+), since the list counts from zero.
    bench::DecoderPath path = bench::StandardPaths()[4];
    path.run = [](const QString&, QImage&, const bench::PathOptions&) { return true; };
    path.afterLine = [&view] { view.events << "released"; };
    bench::RunLoadCommand("x.jpg", {path}, view, env);
    // afterLine runs after the path's line and before the closing empty line.
    EXPECT_EQ(view.events, (QStringList{"[now]", "5. GDI+:  0 мСек.", "released", ""}));

    view.events.clear();
    // A throw from path 5 leaves RunLoadCommand, so neither the path line nor the closing line is
    // logged. afterLine still runs.
    path.run = [](const QString&, QImage&, const bench::PathOptions&) -> bool { throw std::runtime_error("gone"); };
    EXPECT_THROW(bench::RunLoadCommand("x.jpg", {path}, view, env), std::runtime_error);
    EXPECT_EQ(view.events, (QStringList{"[now]", "released"}));
}
