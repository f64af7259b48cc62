// The jpegbench program run headless, as a user runs it.
#include "TestSupport.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

namespace {

struct Run {
    int exitCode;
    QStringList out;
    QString err;
};

Run runBench(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(JPEGBENCH_EXECUTABLE), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    Run run{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).split('\n'),
            QString::fromUtf8(process.readAllStandardError())};
    if (!run.out.isEmpty() && run.out.last().isEmpty())
        run.out.removeLast(); // the text ends with a line break
    return run;
}

} // namespace

TEST(Headless, PrintsTheBlockAndSavesWhatLibjpegTurboDecoded) {
    testsupport::TempDir dir;
    const auto run = runBench({"--headless", QString::fromStdString(testsupport::fixturePath("420.jpg")),
                               "--save-dir", QString::fromStdString(dir.path())});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    ASSERT_EQ(run.out.size(), 10);
    EXPECT_TRUE(run.out[0].startsWith('[') && run.out[0].endsWith(']'));
    EXPECT_TRUE(run.out[2].startsWith("2. libJPEG-turbo:  ") && run.out[2].endsWith(" мСек."));
    EXPECT_TRUE(run.out[8].startsWith("8. SynGdiPlus: "));
    EXPECT_EQ(run.out[9], "");

    // Fast IDCT without fancy up-sampling, quality 90: about 30 dB against the source.
    const auto saved = testsupport::readPnm(dir.path() / "2-libjpeg-turbo.ppm");
    const auto source = testsupport::readPnm(testsupport::fixturePath("420.ppm"));
    EXPECT_GT(testsupport::psnr(saved, source), 28.0);
}

TEST(Headless, UnreadableFileIsAClearErrorWithoutABlock) {
    const auto run = runBench({"--headless", "/nonexistent/picture.jpg"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains("cannot read /nonexistent/picture.jpg")) << run.err.toStdString();
}
