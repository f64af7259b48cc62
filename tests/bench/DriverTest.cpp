// The Load command's order, texts, preview clearing, timing and error handling.
#include "BenchTestSupport.h"
#include "LibJpegFixture.h"
#include "TestSupport.h"
#include "libJPEG_IO.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <stdexcept>

using bench::DecoderPath;
using benchtest::RecordingView;

namespace {

// By default every tick reading is 1000, so every elapsed time is 0 ms. A test may pass its own
// source to count or script the readings.
bench::BenchEnvironment fixedEnvironment(platform::TickSource ticks = [] { return 1000u; }) {
    bench::BenchEnvironment env;
    env.ticks = std::move(ticks);
    env.dateTime = [] { return QStringLiteral("15.12.2026 10:00:00"); };
    return env;
}

// Eight paths with the real captions and texts, each replaced by a scripted action.
std::vector<DecoderPath> scriptedPaths(std::function<bool(int number, QImage&)> action) {
    // Keeps each standard path's number, caption and texts and replaces only its action. A path
    // that returns its own bitmap gets a 4 x 3 RGB32 picture, which the action may edit or refuse.
    auto paths = bench::StandardPaths();
    for (auto& path : paths) {
        const int number = path.number;
        if (path.runReturningBitmap)
            path.runReturningBitmap = [=](const QString&) -> std::optional<QImage> {
                QImage picture(4, 3, QImage::Format_RGB32);
                if (!action(number, picture)) return std::nullopt;
                return picture;
            };
        else
            path.run = [=](const QString&, QImage& bitmap, const bench::PathOptions&) {
                return action(number, bitmap);
            };
    }
    return paths;
}

} // namespace

// Every scripted action fails. Only path 4's failure text carries "(Unsupported Format?)" here,
// and path 2's plain failure differs from its text after an error.
TEST(LoadCommand, EveryPathLogsItsFailureLineInOrder) {
    RecordingView view;
    bench::RunLoadCommand("x.jpg", scriptedPaths([](int, QImage&) { return false; }), view, fixedEnvironment());
    const QStringList expected = {"[15.12.2026 10:00:00]",
                                  "1. Intel Jpeg Failed",
                                  "2. libJPEG-turbo Failed",
                                  "3. JpegDec Failed",
                                  "4. Stock Jpeg Failed (Unsupported Format?)",
                                  "5. GDI+ Failed",
                                  "6. OleLoad Failed",
                                  "7. Kestrel Failed",
                                  "8. SynGdiPlus Failed",
                                  ""};
    // Ten lines: the date line, eight failure lines and the closing empty line.
    EXPECT_EQ(view.log, expected);
    // The unit is written in UTF-8 whatever the locale.
    EXPECT_EQ(bench::kMilliseconds.toUtf8(), QByteArray(" \xD0\xBC\xD0\xA1\xD0\xB5\xD0\xBA."));
}

TEST(LoadCommand, BlockOfTenLinesWithTimedSuccessAndFailureLines) {
    RecordingView view;
    // Odd paths succeed, even ones fail; path 8 returns none, which is its failure.
    bench::RunLoadCommand("x.jpg", scriptedPaths([](int n, QImage&) { return n % 2 == 1 && n != 7; }), view,
                          fixedEnvironment());
    const QStringList expected = {"[15.12.2026 10:00:00]",
                                  "1. Intel JPEG:  0 мСек.",
                                  "2. libJPEG-turbo Failed",
                                  "3. JpegDec:  0 мСек.",
                                  "4. Stock Jpeg Failed (Unsupported Format?)",
                                  "5. GDI+:  0 мСек.",
                                  "6. OleLoad Failed",
                                  "7. Kestrel Failed",
                                  "8. SynGdiPlus Failed",
                                  ""};
    EXPECT_EQ(view.log, expected);
}

TEST(LoadCommand, CaptionThenClearingThenTickAndPreviewBeforeTheLine) {
    RecordingView view;
    // Each tick reading is recorded as an event, so the trace shows when time is read relative to
    // the caption, preview and line.
    auto env = fixedEnvironment([&view] {
        view.events << "tick";
        return 5u;
    });
    bench::RunLoadCommand("x.jpg", scriptedPaths([](int n, QImage& bitmap) {
                              if (n == 2) return false;
                              // Path 8 keeps the 4 x 3 picture made by scriptedPaths, so its
                              // preview differs from the 7 x 5 of the others.
                              if (n == 8) return true; // returns its own 4 x 3 bitmap
                              bitmap = QImage(7, 5, QImage::Format_BGR888);
                              return true;
                          }),
                          view, env);
    // For each path: caption, a clear from path 3 on, a tick, then on success the preview and a
    // second tick before the line. Failing path 2 reads one tick and shows no preview.
    const QStringList expected = {"log:[15.12.2026 10:00:00]",
                                  "caption:Intel JPEG",
                                  "tick",
                                  "preview:7x5",
                                  "tick",
                                  "log:1. Intel JPEG:  0 мСек.",
                                  "caption:libJPEG-turbo",
                                  "tick",
                                  "log:2. libJPEG-turbo Failed",
                                  "caption:JpegDec",
                                  "clear",
                                  "tick",
                                  "preview:7x5",
                                  "tick",
                                  "log:3. JpegDec:  0 мСек.",
                                  "caption:Stock JPEG",
                                  "clear",
                                  "tick",
                                  "preview:7x5",
                                  "tick",
                                  "log:4. Jpeg Stock:  0 мСек.",
                                  "caption:GDI+ JPEG",
                                  "clear",
                                  "tick",
                                  "preview:7x5",
                                  "tick",
                                  "log:5. GDI+:  0 мСек.",
                                  "caption:OleLoad JPEG",
                                  "clear",
                                  "tick",
                                  "preview:7x5",
                                  "tick",
                                  "log:6. OleLoadJpeg: 0 мСек.",
                                  "caption:Kestrel",
                                  "clear",
                                  "tick",
                                  "preview:7x5",
                                  "tick",
                                  "log:7. Kestrel: 0 мСек.",
                                  "caption:SynGdiPlus Load JPEG",
                                  "clear",
                                  "tick",
                                  "preview:4x3",
                                  "tick",
                                  "log:8. SynGdiPlus: 0 мСек.",
                                  "log:"};
    EXPECT_EQ(view.events, expected);
    // The last preview shown stays after the command.
    EXPECT_EQ(view.preview.size(), QSize(4, 3)); // what path 8 returned
}

TEST(LoadCommand, FailingFirstPathsKeepThePreviewUntilPathThree) {
    RecordingView view;
    view.preview = QImage(9, 9, QImage::Format_BGR888); // the previous command's picture
    std::vector<QSize> seen;
    // Records the preview size each path sees when it runs.
    auto paths = scriptedPaths([&](int, QImage&) {
        seen.push_back(view.preview.size());
        return false;
    });
    bench::RunLoadCommand("x.jpg", paths, view, fixedEnvironment());
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0], QSize(9, 9));
    EXPECT_EQ(seen[1], QSize(9, 9));
    // Index 2 is path 3: the preview is cleared before path 3 runs and stays empty while every
    // path fails.
    for (size_t i = 2; i < seen.size(); ++i) EXPECT_TRUE(seen[i].isEmpty()) << "path " << i + 1;
    EXPECT_TRUE(view.preview.isNull()); // path 8 returned none
}

TEST(LoadCommand, ElapsedTimeSurvivesTickCounterWrap) {
    RecordingView view;
    // Readings start 16 ms before the 32-bit wrap.
    uint32_t next = 0xFFFFFFF0u;
    auto env = fixedEnvironment([&next] {
        const uint32_t now = next;
        // Path 1 reads 0xFFFFFFF0 before decoding and 0x10 after. 0x10 - 0xFFFFFFF0 wraps to 0x20,
        // which is 32 ms.
        next += 0x20; // each reading is 32 ms after the previous one, across the wrap
        return now;
    });
    auto paths = scriptedPaths([](int, QImage&) { return true; });
    // Keeps only path 1, so exactly two readings are taken.
    paths.resize(1);
    bench::RunLoadCommand("x.jpg", paths, view, env);
    EXPECT_EQ(view.log.value(1), "1. Intel JPEG:  32 мСек.");
    // 4 - 0xFFFFFFFF in 32-bit arithmetic is 5.
    EXPECT_EQ(platform::ElapsedTicks(0xFFFFFFFFu, 4u), 5u);
}

TEST(LoadCommand, ErrorInPathTwoIsTrappedAndTheCommandGoesOn) {
    RecordingView view;
    bench::RunLoadCommand("x.jpg", scriptedPaths([](int n, QImage&) -> bool {
                              // Only an error in path 2 is trapped: it becomes path 2's failure
                              // line with "(Unsupported Format?)".
                              if (n == 2) throw std::runtime_error("corrupt");
                              return false;
                          }),
                          view, fixedEnvironment());
    ASSERT_EQ(view.log.size(), 10);
    EXPECT_EQ(view.log[2], "2. libJPEG-turbo Failed (Unsupported Format?)");
    // The command goes on to path 3 after path 2's error.
    EXPECT_EQ(view.log[3], "3. JpegDec Failed");
    EXPECT_EQ(view.log[9], "");
}

TEST(LoadCommand, ErrorInAnotherPathEndsTheCommandWithoutClosingLine) {
    RecordingView view;
    std::vector<int> ran;
    auto paths = scriptedPaths([&](int n, QImage&) -> bool {
        ran.push_back(n);
        // An error in path 4 is not trapped: it leaves RunLoadCommand.
        if (n == 4) throw std::runtime_error("Cannot open file");
        return false;
    });
    EXPECT_THROW(bench::RunLoadCommand("x.jpg", paths, view, fixedEnvironment()), std::runtime_error);
    // Paths 5 to 8 never run after path 4 throws.
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(view.log.size(), 4); // date line and paths 1 to 3; no closing empty line
    EXPECT_EQ(view.log.last(), "3. JpegDec Failed");
}

TEST_F(LibJpegBound, RealPathsOnAJpegAndOnATextFile) {
    RecordingView view;
    bench::RunLoadCommand(QString::fromStdString(testsupport::fixturePath("420.jpg")), bench::StandardPaths(), view,
                          fixedEnvironment());
    ASSERT_EQ(view.log.size(), 10);
    // Run on a real JPEG, path 2 decodes. The fixed ticks make its time 0 ms, as for path 8.
    EXPECT_EQ(view.log[2], "2. libJPEG-turbo:  0 мСек.");
    EXPECT_EQ(view.log[8], "8. SynGdiPlus: 0 мСек.");

    RecordingView text;
    bench::RunLoadCommand(QString::fromStdString(testsupport::fixturePath(fixtures::kNotAJpeg)), bench::StandardPaths(),
                          text, fixedEnvironment());
    ASSERT_EQ(text.log.size(), 10);
    EXPECT_EQ(text.log[2], "2. libJPEG-turbo Failed (Unsupported Format?)");
    // After path 2 fails on the text file, libJPEG_IO keeps an error message beginning "ERROR [".
    EXPECT_TRUE(QString::fromStdString(libJPEG_IO::LastError()).startsWith("ERROR ["));
    EXPECT_EQ(text.log[8], "8. SynGdiPlus Failed");
    // No path gave a picture, so the preview stays null.
    EXPECT_TRUE(text.preview.isNull());
}
