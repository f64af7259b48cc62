// The jpegbench program run headless, as a user runs it.
#include "TestSupport.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <sys/resource.h>

#include <filesystem>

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
    // The output ends with a line break, so splitting at '\n' leaves one empty entry at the end.
    // Dropping it makes a 10-line block give 10 entries, and the last of those is the block's own
    // empty closing line.
    if (!run.out.isEmpty() && run.out.last().isEmpty()) run.out.removeLast(); // the text ends with a line break
    return run;
}

} // namespace

// Only --save-dir is given, so the run prints the usual log block, and the test then reads back
// the picture that path 2 saved.
TEST(Headless, PrintsTheBlockAndSavesWhatLibjpegTurboDecoded) {
    testsupport::TempDir dir;
    const auto run = runBench({"--headless", QString::fromStdString(testsupport::fixturePath("420.jpg")), "--save-dir",
                               QString::fromStdString(dir.path())});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Ten lines: the bracketed date, one line for each of the eight paths, and the empty closing
    // line.
    ASSERT_EQ(run.out.size(), 10);
    EXPECT_TRUE(run.out[0].startsWith('[') && run.out[0].endsWith(']'));
    EXPECT_TRUE(run.out[2].startsWith("2. libJPEG-turbo:  ") && run.out[2].endsWith(" мСек."));
    EXPECT_TRUE(run.out[8].startsWith("8. SynGdiPlus: "));
    EXPECT_EQ(run.out[9], "");

    // Fast IDCT without fancy up-sampling, quality 90: about 30 dB against the source.
    const auto saved = testsupport::readPnm(dir.path() / "2-libjpeg-turbo.ppm");
    // The uncompressed fixture is the source that 420.jpg was encoded from. The bound is set a
    // little below the expected 30 dB, because the fast IDCT and plain up-sampling add error.
    const auto source = testsupport::readPnm(testsupport::fixturePath("420.ppm"));
    EXPECT_GT(testsupport::psnr(saved, source), 28.0);
}

TEST(Headless, UnreadableFileIsAClearErrorWithoutABlock) {
    // With no file to read, the run has to fail before printing any part of a block.
    const auto run = runBench({"--headless", "/nonexistent/picture.jpg"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains("cannot read /nonexistent/picture.jpg")) << run.err.toStdString();
}

namespace {

// The log block of one Load command, line by line exactly: the date, one success or
// failure line per path, the empty closing line.
void expectExactBlock(const QStringList& lines) {
    // At least ten lines, so that indexes 0 to 9 are valid. Any extra lines, such as a repeat
    // table, are left for the caller to check.
    ASSERT_GE(lines.size(), 10);
    // The whole line must be '[', one or more characters other than ']', then ']'.
    EXPECT_TRUE(QRegularExpression(R"(^\[[^\]]+\]$)").match(lines[0]).hasMatch()) << lines[0].toStdString();
    // These are regular-expression fragments, so '.' and '+' are escaped. Paths 1 to 5 are
    // followed by two spaces after the colon, paths 6 to 8 by one.
    const QStringList prefixes = {
        "1\\. Intel JPEG:  ", "2\\. libJPEG-turbo:  ", "3\\. JpegDec:  ", "4\\. Jpeg Stock:  ",
        "5\\. GDI\\+:  ",     "6\\. OleLoadJpeg: ",    "7\\. Kestrel: ",  "8\\. SynGdiPlus: "};
    // Each path line must be its prefix, then digits, then " мСек.". A failure line does not
    // match, so every path must succeed.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(QRegularExpression("^" + prefixes[i] + "[0-9]+ мСек\\.$").match(lines[i + 1]).hasMatch())
            << lines[i + 1].toStdString();
    EXPECT_EQ(lines[9], "");
}

// Creates any missing folders under the target. With default options, copy_file throws if the
// target already exists, so each name must be unique within the folder.
QString copyInto(const testsupport::TempDir& dir, const std::string& fixture, const std::string& name) {
    const auto target = dir.path() / name;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(testsupport::fixturePath(fixture), target);
    return QString::fromStdString(target.string());
}

} // namespace

// "--warmup 0" means the figure table should report exactly three runs per path.
TEST(Headless, RepeatPrintsTheUnchangedBlockFirstThenTheFigures) {
    const auto run = runBench(
        {"--headless", QString::fromStdString(testsupport::fixturePath("420.jpg")), "--repeat", "3", "--warmup", "0"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    expectExactBlock(run.out);
    // The 10-line block, the table header, eight path rows and one further line.
    ASSERT_EQ(run.out.size(), 10 + 1 + 8 + 1);
    EXPECT_TRUE(run.out[10].startsWith("path  caption")) << run.out[10].toStdString();
    for (int path = 1; path <= 8; ++path) {
        // number, caption, then runs, min, median, spread, MP/s, ratio
        const QStringList fields = run.out[10 + path].split(' ', Qt::SkipEmptyParts);
        ASSERT_GE(fields.size(), 7) << run.out[10 + path].toStdString();
        EXPECT_EQ(fields.first(), QString::number(path));
        // Runs is the sixth field from the end: runs, min, median, spread, MP/s, ratio.
        EXPECT_EQ(fields[fields.size() - 6], "3");
        if (path == 2) {
            // Path 2's ratio is 1.00, so the ratio column is measured against path 2.
            EXPECT_EQ(fields.last(), "1.00");
        }
    }
}

TEST(Headless, FolderOfMixedFilesGivesTheSameRowsInCsvAndJson) {
    testsupport::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    // JPEG found by content, not by name; a PNG and a text file named .jpg are skipped.
    copyInto(dir, "420.jpg", "photo.dat");
    // This copy is two folders deep, so it is found only if the folder is searched recursively.
    copyInto(dir, "444.jpg", "deeper/inside/444.jpg");
    // The truncated JPEG still counts as a file and gets rows; its paths report failures.
    copyInto(dir, std::string(fixtures::kTruncated), "cut.jpg");
    copyInto(dir, std::string(fixtures::kNotAJpeg), "notes.jpg");
    // A PNG saved under a .jpg name. Together with notes.jpg, it makes up the two skipped files
    // checked at the end.
    ASSERT_TRUE(QImage(QString::fromStdString(testsupport::fixturePath("420.ppm").string()))
                    .save(folder + "/picture.jpg", "PNG"));

    const auto csv = runBench({"--headless", folder, "--format", "csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err.toStdString();
    // Three JPEG files (photo.dat, 444.jpg, cut.jpg) times eight paths gives 24 rows, plus the
    // header.
    ASSERT_EQ(csv.out.size(), 1 + 3 * 8) << csv.out.join('\n').toStdString();
    const QStringList header = csv.out[0].split(',');
    // Columns are looked up by header name, so their order in the CSV does not matter.
    const int fileColumn = header.indexOf("file"), pathColumn = header.indexOf("path"),
              statusColumn = header.indexOf("status"), medianColumn = header.indexOf("median_ms");
    ASSERT_TRUE(fileColumn >= 0 && pathColumn >= 0 && statusColumn >= 0 && medianColumn >= 0);
    QMap<QString, QString> csvStatus; // "file|path" -> status
    for (int i = 1; i < csv.out.size(); ++i) {
        const QStringList row = csv.out[i].split(',');
        ASSERT_EQ(row.size(), header.size()) << csv.out[i].toStdString();
        csvStatus[row[fileColumn] + "|" + row[pathColumn]] = row[statusColumn];
        // The median is filled in exactly when the status is "decoded", and is empty on every
        // other status.
        EXPECT_EQ(row[statusColumn] == "decoded", !row[medianColumn].isEmpty());
    }
    EXPECT_EQ(csvStatus.value(folder + "/photo.dat|2"), "decoded");
    EXPECT_EQ(csvStatus.value(folder + "/deeper/inside/444.jpg|3"), "decoded");
    EXPECT_EQ(csvStatus.value(folder + "/cut.jpg|3"), "failed");

    testsupport::TempDir out;
    const QString report = QString::fromStdString((out.path() / "report.json").string());
    // This is a second, separate run over the same folder. The JSON report must classify each file
    // and path exactly as the CSV run did.
    const auto json = runBench({"--headless", folder, "--report", report});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    // The three files' 10-line blocks give 30 lines, then ten more follow.
    EXPECT_EQ(json.out.size(), 3 * 10 + 1 + 9); // the blocks and the summary stay on standard output
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray files = root["files"].toArray();
    ASSERT_EQ(files.size(), 3);
    int rows = 0;
    for (const QJsonValue& entry : files)
        for (const QJsonValue& path : entry["paths"].toArray()) {
            ++rows;
            // Builds the same "file|path" key as the CSV map, so each JSON status is compared with
            // the CSV status for that file and path.
            const QString key = entry["file"].toString() + "|" + QString::number(path["path"].toInt());
            EXPECT_EQ(path["status"].toString(), csvStatus.value(key)) << key.toStdString();
        }
    EXPECT_EQ(rows, 3 * 8);
    EXPECT_EQ(root["summary"].toArray().size(), 8);
    // The PNG and the text file named .jpg.
    EXPECT_EQ(root["skipped"].toArray().size(), 2);
}

TEST(Headless, CheckGivesPsnrAgainstTheReferenceAndFlagsAWrongSize) {
    testsupport::TempDir dir;
    // Path 6 sizes its bitmap from the JFIF density: 48 dots per inch doubles it.
    auto data = testsupport::readFile(testsupport::fixturePath("photo_1000x800.jpg"));
    // After the 2-byte start marker, the 2-byte APP0 marker and the 2-byte segment length, the
    // JFIF identifier sits at offset 6.
    ASSERT_EQ(std::string(data.begin() + 6, data.begin() + 11), std::string("JFIF\0", 5));
    data[13] = 1;                                             // dots per inch
    data[14] = 0, data[15] = 48, data[16] = 0, data[17] = 48; // horizontal, vertical
    testsupport::writeFile(dir.path() / "dense.jpg", data);

    // "--check" compares each picture with a reference decode. "--hq" selects the accurate IDCT
    // for path 2, which the 40 dB bound below relies on.
    const auto run = runBench({"--headless", QString::fromStdString((dir.path() / "dense.jpg").string()), "--hq",
                               "--check", "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // With "--format json", standard output is a single JSON document, so the split lines are
    // joined back before parsing.
    const QJsonArray files = QJsonDocument::fromJson(run.out.join('\n').toUtf8()).object()["files"].toArray();
    ASSERT_EQ(files.size(), 1);
    const QJsonArray paths = files[0].toObject()["paths"].toArray();
    ASSERT_EQ(paths.size(), 8);
    // The array is zero-based: index 1 is path 2 and index 5 is path 6.
    const QJsonObject path2 = paths[1].toObject(), path6 = paths[5].toObject();
    EXPECT_TRUE(path2["size_ok"].toBool());
    EXPECT_GE(path2["psnr_db"].toDouble(), 40.0);
    EXPECT_FALSE(path6["size_ok"].toBool());
    // At the 96 dots per inch assumed without a density, 1000 pixels at 48 dpi become 1000 × 96 /
    // 48 = 2000.
    EXPECT_EQ(path6["width"].toInt(), 2000);
    // A picture of the wrong size gets no PSNR figure at all.
    EXPECT_FALSE(path6.contains("psnr_db"));
}

TEST(Headless, HugeDeclaredSizeFailsEveryPathQuicklyWithLittleMemory) {
    // A small progressive file whose frame header claims 49157 x 27397 pixels.
    testsupport::TempDir dir;
    auto data = testsupport::readFile(testsupport::fixturePath("progressive_gray.jpg"));
    // Walks the segments from just after the start marker. Each length is big-endian and includes
    // its own two bytes, so the next marker is at at + 2 + length. The walk stops at the 0xFF 0xC2
    // progressive frame header.
    size_t at = 2;
    while (at + 9 < data.size() && !(data[at] == 0xFF && data[at + 1] == 0xC2))
        at += 2 + ((data[at + 2] << 8) | data[at + 3]);
    // The frame header was found, and its height and width bytes lie inside the file.
    ASSERT_LT(at + 9, data.size());
    // In a frame header, the 2-byte marker, the 2-byte length and the 1-byte precision come first,
    // so height sits at +5..+6 and width at +7..+8, both big-endian.
    data[at + 5] = 27397 >> 8, data[at + 6] = 27397 & 0xFF; // height
    data[at + 7] = 49157 >> 8, data[at + 8] = 49157 & 0xFF; // width
    testsupport::writeFile(dir.path() / "huge.jpg", data);

    rusage before{};
    // RUSAGE_CHILDREN covers only children that have been waited for; runBench waits for its
    // process before returning.
    getrusage(RUSAGE_CHILDREN, &before);
    const auto run = runBench({"--headless", QString::fromStdString((dir.path() / "huge.jpg").string())});
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    ASSERT_EQ(run.out.size(), 10);
    // Every path must fail on this file, rather than some path attempting to decode it.
    for (int path = 1; path <= 8; ++path) EXPECT_TRUE(run.out[path].contains("Failed")) << run.out[path].toStdString();
    // Gigabytes and tens of seconds when a library allocates for the claimed picture; the
    // whole run (sanitizers included) stays far below.
    EXPECT_LT(after.ru_maxrss, 700 * 1024) << "peak resident kilobytes of a child";
    // Unlike the peak resident size, CPU times add up over every child waited for, including
    // earlier tests' runs. The figures from before this run are therefore subtracted, with the
    // microsecond parts scaled by 1e-6.
    const double cpu =
        (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
        1e-6 *
            ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec));
    EXPECT_LT(cpu, 10.0);
}

TEST(Headless, ChartFilesAndHelpNeedNoDisplay) {
    testsupport::TempDir dir;
    const QString svg = QString::fromStdString((dir.path() / "times.svg").string()),
                  png = QString::fromStdString((dir.path() / "times.png").string());
    // One run writes the SVG chart and another writes the PNG chart. "--repeat 2" gives each path
    // more than one timing.
    for (const QString& chart : {svg, png}) {
        const auto run = runBench({"--headless", QString::fromStdString(testsupport::fixturePath("420.jpg")),
                                   "--repeat", "2", "--chart", chart});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }
    QFile file(svg);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains("<svg") && text.contains("libJPEG-turbo")) << text.left(200).toStdString();
    // The PNG chart is drawn at 800 × 420 pixels.
    EXPECT_EQ(QImage(png).size(), QSize(800, 420));

    // The X11 platform would abort without a display if a GUI application were made.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With both display variables removed and xcb forced, only a run that creates no GUI
    // application can exit with 0.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    process.setProcessEnvironment(env);
    // The same QProcess is reused for both options. Each run is waited for before the next one
    // starts.
    for (const char* option : {"--help", "--version"}) {
        process.start(QStringLiteral(JPEGBENCH_EXECUTABLE), {option});
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << option;
        EXPECT_TRUE(process.readAllStandardOutput().contains("jpegbench")) << option;
    }
}
