// The window, offscreen: its controls, the Load command with the dialog's answer
// injected, the log pane and the preview.
#include "IJL.h"
#include "PreviewView.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "libJPEG_IO.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QAbstractBarSeries>
#include <QApplication>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QSpinBox>
#include <QTableWidget>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// Created on the first call and kept until exit. argc and argv are static as well, because
// QApplication keeps a reference to argc.
QApplication& app() {
    static int argc = 1;
    static char name[] = "bench_tests";
    static char* argv[] = {name, nullptr};
    static QApplication instance(argc, argv);
    return instance;
}

QStringList logLines(const bench::TForm1& form) {
    return form.Memo1->toPlainText().split('\n');
}

// Each test gets the application, then binds Intel JPEG and then libjpeg-turbo. Teardown releases
// them in reverse order.
class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        IJL::ModuleStart(); // from the test program's folder, where the build puts the library
        libJPEG_IO::ModuleStart();
    }
    void TearDown() override {
        libJPEG_IO::ModuleEnd();
        IJL::ModuleEnd();
    }
};

} // namespace

TEST_F(Window, ControlsAndCaptions) {
    bench::TForm1 form;
    EXPECT_EQ(form.windowTitle(), "GDI+, SynGDI+, Intel JPEG, LibJPEG-Turbo, JpegDec, Stock Jpeg Unit Test");
    EXPECT_EQ(form.size(), QSize(515, 202));
    EXPECT_EQ(form.Button1->text(), "Load");
    EXPECT_EQ(form.Button2->text(), "Clear");
    EXPECT_EQ(form.GroupBox1->title(), "Intel JPEG (IJL)");
    EXPECT_EQ(form.CheckBox1->text(), "SetPixelFormat");
    EXPECT_EQ(form.CheckBox2->text(), "Smoothing");
    EXPECT_EQ(form.CheckBox3->text(), "libJPEG-Turbo HQ Mode");
    for (auto* box : {form.CheckBox1, form.CheckBox2, form.CheckBox3}) EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(form.Panel1Caption->text(), "---");
    EXPECT_EQ(form.Panel1->width(), 233);
    EXPECT_EQ(form.Memo1->toPlainText(), "LOG");
    EXPECT_STREQ(bench::TForm1::kFileFilter, "JPEG (*.jpg *.jpeg *.jfif *.jpe);;All files (*)");
    EXPECT_EQ(form.minimumSize(), QSize(515, 202)); // the panel's controls are placed for this size
}

TEST_F(Window, LoadWritesABlockAndShowsWhatTheLastPathProduced) {
    const QString file = QString::fromStdString(testsupport::fixturePath("420.jpg"));
    // Only the first two paths: the libjpeg-turbo picture replaces the Intel JPEG one.
    auto paths = bench::StandardPaths();
    paths.resize(2);
    int asked = 0;
    // The second argument replaces the file dialog. It counts how often it is asked and always
    // answers with the fixture.
    bench::TForm1 form(paths, [&](QWidget*) {
        ++asked;
        return file;
    });
    form.Button1->click();
    EXPECT_EQ(asked, 1);
    const QStringList lines = logLines(form);
    // The initial "LOG" text, the date, two path lines and the empty closing line.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "LOG");
    EXPECT_TRUE(lines[1].startsWith('[') && lines[1].endsWith(']'));
    EXPECT_TRUE(lines[2].startsWith("1. Intel JPEG:  ") && lines[2].endsWith(" мСек.")) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].startsWith("2. libJPEG-turbo:  ") && lines[3].endsWith(" мСек.")) << lines[3].toStdString();
    EXPECT_EQ(lines[4], "");
    // Path 2 runs last here, so the caption and the preview show its picture.
    EXPECT_EQ(form.Panel1Caption->text(), "libJPEG-turbo");
    EXPECT_EQ(form.Image1->picture().size(), QSize(128, 96));

    form.Button2->click(); // Clear
    EXPECT_TRUE(form.Image1->picture().isNull());
}

TEST_F(Window, AllPathsEndWithPathEightsCaptionAndItsEmptyPreview) {
    const QString file = QString::fromStdString(testsupport::fixturePath(fixtures::kNotAJpeg));
    bench::TForm1 form(bench::StandardPaths(), [&](QWidget*) { return file; });
    form.Button1->click();
    form.Button1->click();
    const QStringList lines = logLines(form);
    // The initial "LOG" line plus two 10-line blocks, one for each click.
    ASSERT_EQ(lines.size(), 1 + 2 * 10);
    EXPECT_EQ(lines[3], "2. libJPEG-turbo Failed (Unsupported Format?)");
    EXPECT_TRUE(lines[11].startsWith('[')); // the second block has its own date line
    EXPECT_EQ(lines[20], "");
    // The caption follows the last path even when it fails, and a failed path leaves no preview.
    EXPECT_EQ(form.Panel1Caption->text(), "SynGdiPlus Load JPEG");
    EXPECT_TRUE(form.Image1->picture().isNull());
}

TEST_F(Window, CancelledDialogWritesNothing) {
    // An empty answer counts as a cancelled dialog.
    bench::TForm1 form(bench::StandardPaths(), [](QWidget*) { return QString(); });
    form.Button1->click();
    EXPECT_EQ(form.Memo1->toPlainText(), "LOG");
    EXPECT_EQ(form.Panel1Caption->text(), "---");
}

TEST_F(Window, EscapedErrorIsReportedAndCutsTheBlockShort) {
    auto paths = bench::StandardPaths();
    // Index 3 is path 4. An exception thrown there stops the rest of the command.
    paths[3].run = [](const QString&, QImage&, const bench::PathOptions&) -> bool {
        throw std::runtime_error("Cannot open file \"x.jpg\".");
    };
    bench::TForm1 form(paths, [](QWidget*) { return QStringLiteral("x.jpg"); });
    QString reported;
    form.setErrorReporter([&](const QString& message) { reported = message; });
    form.Button1->click();
    EXPECT_EQ(reported, "Cannot open file \"x.jpg\".");
    // No closing empty line follows, and paths 5 to 8 never run.
    EXPECT_EQ(logLines(form).size(), 5); // LOG, date, paths 1 to 3
}

TEST_F(Window, CheckBoxesAreReadWhenThePathRuns) {
    auto paths = bench::StandardPaths();
    paths.resize(2);
    std::vector<bool> seen;
    // Records the HQ option each time path 2 runs.
    paths[1].run = [&](const QString&, QImage&, const bench::PathOptions& options) {
        seen.push_back(options.HQMode());
        return false;
    };
    bench::TForm1 form(paths, [](QWidget*) { return QStringLiteral("x.jpg"); });
    form.Button1->click();
    form.CheckBox3->setChecked(true);
    form.Button1->click();
    // The second run sees the box checked after the form was built, so options are read at run
    // time.
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(PreviewPlacement, ShrinksToFitKeepingAspectNeverEnlarges) {
    struct Case {
        QSize picture, view;
        QRect expected;
    } cases[] = {
        {{1000, 800}, {282, 202}, {QPoint(15, 0), QSize(252, 202)}}, // shrunk, centred horizontally
        {{1000, 100}, {282, 202}, {QPoint(0, 87), QSize(282, 28)}},  // shrunk, centred vertically
        {{100, 50}, {282, 202}, {QPoint(91, 76), QSize(100, 50)}},   // smaller: own size, centred
        {{282, 202}, {282, 202}, {QPoint(0, 0), QSize(282, 202)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bench::PreviewView::placement(c.picture, c.view), c.expected)
            << c.picture.width() << "x" << c.picture.height();
}

TEST_F(Window, LoadShowsABusyCursorAndDropsInputThatArrivesMeanwhile) {
    const QString file = QString::fromStdString(testsupport::fixturePath("420.jpg"));
    auto paths = bench::StandardPaths();
    paths.resize(2);
    int asked = 0;
    bench::TForm1 form(paths, [&](QWidget*) {
        ++asked;
        return file;
    });
    form.show();
    bool busy = false;
    bench::TForm1* target = nullptr;
    // The original decode is kept, so the wrapper below can still produce the real picture.
    const auto decode = paths[1].run;
    paths[1].run = [&](const QString& name, QImage& bitmap, const bench::PathOptions& options) {
        busy = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        // A click on Load while the command runs: it must not open the dialog again.
        // A device of the test's own: the application's default one would outlive the
        // registry it belongs to at exit.
        static const auto* mouse =
            new QPointingDevice(QStringLiteral("test mouse"), 1000, QInputDevice::DeviceType::Mouse,
                                QPointingDevice::PointerType::Generic, QInputDevice::Capability::Position, 1, 3);
        // target is set before the click below, since this lambda dereferences it.
        QPushButton* load = target->Button1;
        const QPointF centre(load->rect().center());
        // The events are posted, not sent. They wait in the queue until the command returns and
        // events are processed again.
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
            QCoreApplication::postEvent(load, new QMouseEvent(type, centre, load->mapToGlobal(centre), Qt::LeftButton,
                                                              Qt::LeftButton, Qt::NoModifier, mouse));
        return decode(name, bitmap, options);
    };
    // This form shares the asked counter. Its own click accounts for the one dialog answer, so any
    // further count comes from the posted clicks.
    bench::TForm1 clicked(paths, [&](QWidget*) {
        ++asked;
        return file;
    });
    target = &clicked;
    clicked.show();
    clicked.Button1->click();
    // Delivers the queued press and release. asked staying at 1 shows that they were dropped.
    QCoreApplication::processEvents();
    EXPECT_TRUE(busy);
    EXPECT_EQ(asked, 1);
    // The busy cursor is taken off once the command ends.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(logLines(clicked).size(), 5);

    // A file dropped on the window is loaded as if the dialog had chosen it.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(file)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &drop);
    EXPECT_EQ(logLines(form).size(), 5);
    // The drop loads the file directly, so the chooser is not asked.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(form.StatusLine->text().startsWith("420.jpg — ")) << form.StatusLine->text().toStdString();
    EXPECT_TRUE(form.StatusLine->text().contains("128×96 4:2:0 baseline"));
}

TEST_F(Window, ResultsViewAfterALoadWithRepeatsAndCheck) {
    const QString file = QString::fromStdString(testsupport::fixturePath("photo_1000x800.jpg"));
    bench::TForm1 form(bench::StandardPaths(), [&](QWidget*) { return file; });
    form.show();
    form.RepeatBox->setValue(3);
    form.CheckBoxCheck->setChecked(true);
    form.CheckBox3->setChecked(true);
    form.Button1->click();
    ASSERT_TRUE(form.lastResult().completed);
    EXPECT_TRUE(form.Results->isVisible());
    // Showing the results widens the window to at least 1000 pixels.
    EXPECT_GE(form.width(), 1000);

    ASSERT_EQ(form.Table->rowCount(), 8);
    for (int row = 0; row < 8; ++row) {
        SCOPED_TRACE(row + 1);
        // Column 1 holds the number of runs, which matches the repeat box.
        EXPECT_EQ(form.Table->item(row, 1)->text(), "3");
        EXPECT_GT(form.Table->item(row, 3)->text().toDouble(), 0.0);
        EXPECT_FALSE(form.Table->item(row, 7)->text().isEmpty());
    }
    // Column 7 is the check column; row 1 is path 2.
    EXPECT_GE(form.Table->item(1, 7)->text().toDouble(), 40.0); // path 2 with HQ against the reference
    // One bar series holding a single set with one bar per path.
    const auto series = form.Chart->chart()->series();
    ASSERT_EQ(series.size(), 1);
    const auto sets = static_cast<QAbstractBarSeries*>(series.front())->barSets();
    ASSERT_EQ(sets.size(), 1);
    EXPECT_EQ(sets.front()->count(), 8);

    // The preview's source: the last picture, each path's picture and its difference.
    EXPECT_EQ(form.PreviewSource->count(), 1 + 8 + 8);
    form.PreviewSource->setCurrentIndex(2);
    // setCurrentIndex does not emit activated, so the signal is emitted by hand to make the
    // preview switch.
    emit form.PreviewSource->activated(2);
    EXPECT_EQ(form.Image1->picture().size(), QSize(1000, 800));

    // The picture in the README.
    form.PreviewSource->setCurrentIndex(0);
    emit form.PreviewSource->activated(0);
    const QImage shot = form.grab().toImage();
    EXPECT_EQ(shot.size(), form.size());
    // JPEGBENCH_SCREENSHOT chooses the output file; without it, window.png is written to the
    // working directory.
    const QByteArray target = qgetenv("JPEGBENCH_SCREENSHOT");
    EXPECT_TRUE(shot.save(target.isEmpty() ? QStringLiteral("window.png") : QString::fromLocal8Bit(target)));
}
