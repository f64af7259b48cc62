/*
 * The main bench window: a left panel placed by hand (Load, Clear, the option boxes, the log) and
 * a right column built with layouts (the Repeat and Check options, the preview-source list, the
 * preview, a results splitter with chart and table, and a status line). TForm1 is also the
 * BenchView that MeasureFile calls back into. Its overrides read the option boxes live and forward
 * the caption, preview and log lines to widgets. LoadFile is the one entry point for the button,
 * drops and the command line. Guarded by loading_, it runs MeasureFile on the GUI thread and
 * collects reduced per-path pictures through a sink. Then showResults fills the chart, the table
 * and the preview-source list from lastResult_ and those maps.
 */
#include "Unit1.h"

#include "IJL.h"
#include "PreviewView.h"
#include "ResultsChart.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace bench {

const char* const TForm1::kWindowCaption = "GDI+, SynGDI+, Intel JPEG, LibJPEG-Turbo, JpegDec, Stock Jpeg Unit Test";
// The first entry filters by JPEG extensions and "All files" is the fallback; askForJpeg passes it
// to the dialog.
const char* const TForm1::kFileFilter = "JPEG (*.jpg *.jpeg *.jfif *.jpe);;All files (*)";

namespace {

// Pixel sizes for the fixed geometry of the left panel's controls; at the start the right column
// gets 515 - 233 = 282 pixels.
constexpr int kClientWidth = 515, kClientHeight = 202, kPanelWidth = 233;
// The window grows to this once it has results to show.
constexpr int kResultsWidth = 1100, kResultsHeight = 700;
// Path pictures are kept at most this large for the preview.
constexpr int kKeptSide = 1600;

// Pixel size rather than point size, so the text keeps the height that the hard-coded control
// rectangles were laid out for.
QFont tahoma(bool bold = false) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    font.setBold(bold);
    return font;
}

// The panel keeps the memo's bottom edge 8 pixels above its own, as the log pane is
// anchored to the window's bottom.
class LeftPanel final : public QFrame {
  public:
    using QFrame::QFrame;
    // Set by TForm1 only after the memo has its geometry; while it is null, resizeEvent leaves the
    // memo alone.
    QWidget* memo = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        // At the starting panel height of 202 this gives 202 - 112 - 8 = 82, the memo's initial
        // height; std::max keeps it at 0 when the panel is shorter than 120.
        if (memo) memo->setGeometry(8, 112, 217, std::max(0, height() - 112 - 8));
    }
};

// Swallows what the user typed or clicked while a Load command held the GUI thread, so
// that it is not replayed once the command is over.
class InputDiscarder final : public QObject {
  public:
    // Returning true consumes the event for whichever object it was sent to; paint, timer and
    // other non-input events pass through. LoadFile installs it on the application for a single
    // processEvents call.
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::Drop:
            return true;
        default:
            return false;
        }
    }
};

// Takes the first local file among the URLs, so remote links are skipped; null data or no local
// URL gives an empty string, which the drag handlers read as "refuse".
QString localFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return url.toLocalFile();
    return {};
}

// Suffix of the status line, e.g. Smoothing checked and Repeat 5 gives "Smoothing, repeat 5"; a
// Repeat of 0 is left out.
QString optionsInForce(const TForm1& form) {
    QStringList options;
    if (form.CheckBox1->isChecked()) options << QStringLiteral("SetPixelFormat");
    if (form.CheckBox2->isChecked()) options << QStringLiteral("Smoothing");
    if (form.CheckBox3->isChecked()) options << QStringLiteral("HQ");
    if (form.RepeatBox->value() > 0) options << QStringLiteral("repeat %1").arg(form.RepeatBox->value());
    if (form.CheckBoxCheck->isChecked()) options << QStringLiteral("check");
    return options.isEmpty() ? QStringLiteral("no options") : options.join(QStringLiteral(", "));
}

// Fixed-point with the given number of decimals, e.g. figure(12.3456, 3) gives "12.346".
QString figure(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

} // namespace

// The chooser may be empty, in which case Button1Click falls back to the file dialog.
TForm1::TForm1(std::vector<DecoderPath> paths, FileChooser chooseFile, BenchEnvironment env)
    : paths_(std::move(paths)), chooseFile_(std::move(chooseFile)), env_(std::move(env)) {
    setWindowTitle(QString::fromLatin1(kWindowCaption));
    setFont(tahoma());
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setAcceptDrops(true);
    // The controls of the left panel are placed for this size: never clip them.
    setMinimumSize(kClientWidth, kClientHeight);
    resize(kClientWidth, kClientHeight);

    // Kept as LeftPanel here because its memo pointer is set later, while Panel1 exposes only
    // QWidget.
    auto* panel = new LeftPanel(this);
    Panel1 = panel;
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setGeometry(0, 0, kPanelWidth, kClientHeight);

    // Placeholder until the measurement calls SetCaption.
    Panel1Caption = new QLabel(QStringLiteral("---"), Panel1);
    Panel1Caption->setFont(tahoma(true));
    Panel1Caption->setStyleSheet(QStringLiteral("color: red"));
    Panel1Caption->setAlignment(Qt::AlignCenter);
    Panel1Caption->setGeometry(0, 96, kPanelWidth, 16);

    Button1 = new QPushButton(QStringLiteral("Load"), Panel1);
    Button1->setGeometry(8, 9, 75, 25);
    Button2 = new QPushButton(QStringLiteral("Clear"), Panel1);
    Button2->setGeometry(8, 40, 75, 25);

    GroupBox1 = new QGroupBox(QStringLiteral("Intel JPEG (IJL)"), Panel1);
    GroupBox1->setGeometry(89, 9, 136, 64);
    CheckBox1 = new QCheckBox(QStringLiteral("SetPixelFormat"), GroupBox1);
    CheckBox1->setGeometry(20, 16, 113, 17);
    CheckBox2 = new QCheckBox(QStringLiteral("Smoothing"), GroupBox1);
    CheckBox2->setGeometry(20, 39, 97, 17);
    CheckBox3 = new QCheckBox(QStringLiteral("libJPEG-Turbo HQ Mode"), Panel1);
    CheckBox3->setGeometry(8, 79, 185, 17);

    Memo1 = new QPlainTextEdit(Panel1);
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setGeometry(8, 112, 217, 82);
    Memo1->appendPlainText(QStringLiteral("LOG"));
    // From here on, the panel's resizeEvent stretches the memo with the panel's height.
    panel->memo = Memo1;

    // Right of the panel: the measurement options and the preview's source, the preview,
    // the results view and the status line.
    right_ = new QWidget(this);
    // Only right_ has layouts; TForm1 itself has none, so right_ and the panel are placed by hand
    // here and in resizeEvent.
    auto* column = new QVBoxLayout(right_);
    column->setContentsMargins(4, 2, 4, 2);
    column->setSpacing(2);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Repeat"), right_));
    RepeatBox = new QSpinBox(right_);
    // 0 means no timed repeats, and LoadFile then also sets the warm-up count to 0.
    RepeatBox->setRange(0, 1000);
    RepeatBox->setToolTip(QStringLiteral("Timed decodes per path after the Load command (after one untimed)"));
    row->addWidget(RepeatBox);
    CheckBoxCheck = new QCheckBox(QStringLiteral("Check"), right_);
    CheckBoxCheck->setToolTip(QStringLiteral("Compare each path's picture with libjpeg-turbo's accurate decode"));
    row->addWidget(CheckBoxCheck);
    PreviewSource = new QComboBox(right_);
    PreviewSource->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    PreviewSource->setMinimumContentsLength(8);
    // This item has no data, so showPreviewSource reads it as 0 and shows lastPicture_.
    PreviewSource->addItem(QStringLiteral("Preview"));
    row->addWidget(PreviewSource, 1);
    column->addLayout(row);

    split_ = new QSplitter(Qt::Vertical, right_);
    Image1 = new PreviewView(split_);
    Image1->setMinimumSize(16, 16);
    // Stored in the QWidget* member Results, hence the static_cast in showResults.
    Results = new QSplitter(Qt::Horizontal, split_);
    Chart = new QChartView(Results);
    Chart->setRenderHint(QPainter::Antialiasing);
    Chart->setMinimumSize(200, 150);
    Table = new QTableWidget(Results);
    // The order of these headers must match the cells that showResults builds: index 7 is the PSNR
    // text and index 8 the maximum difference.
    Table->setColumnCount(9);
    Table->setHorizontalHeaderLabels(
        {"Path", "Runs", "Min ms", "Median ms", "Spread ms", "MP/s", "vs 2", "PSNR dB", "Max diff"});
    Table->verticalHeader()->hide();
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // Hidden until the first completed Load; showResults uses its visibility to grow the window
    // and split the panes only once.
    Results->hide();
    column->addWidget(split_, 1);
    StatusLine = new QLabel(right_);
    StatusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(StatusLine);
    // Initial placement only; resizeEvent takes over after this.
    right_->setGeometry(kPanelWidth, 0, kClientWidth - kPanelWidth, kClientHeight);

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    // activated fires only on a user's choice, not when showResults clears and refills the list,
    // so rebuilding it leaves the preview as it is.
    connect(PreviewSource, &QComboBox::activated, this, [this](int index) { showPreviewSource(index); });

    // Moves the window by the offset between the available screen area's centre and the window's
    // own centre; skipped when there is no screen.
    if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The panel spans the full height, and the right column takes the remaining width, clamped at
    // 0.
    Panel1->setGeometry(0, 0, kPanelWidth, height());
    right_->setGeometry(kPanelWidth, 0, std::max(0, width() - kPanelWidth), height());
}

// Drags are accepted only while idle and only when they offer a local file; otherwise the cursor
// shows a refusal.
void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!loading_ && !localFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
    const QString file = localFile(event->mimeData());
    // loading_ is checked again at drop time, because the state may differ from when the drag
    // entered.
    if (file.isEmpty() || loading_) return;
    event->acceptProposedAction();
    LoadFile(file);
}

// Called last in the constructor, so Memo1 already exists to take the failure line.
void TForm1::FormCreate() {
    // The vendor library's processor setting is machine-wide: without the right to write
    // it the bench works as usual and only says so.
    if (!IJL::SetIJLCPUKey()) Memo1->appendPlainText(QStringLiteral("SetIJLCPUKey Failed"));
}

// Opens in lastFolder_, which is empty until the first file is chosen, so the dialog uses its own
// default then.
QString TForm1::askForJpeg() {
    return QFileDialog::getOpenFileName(this, QString(), lastFolder_, QString::fromLatin1(kFileFilter));
}

void TForm1::Button1Click() {
    // An injected chooser, for example in tests, replaces the dialog.
    const QString fileName = chooseFile_ ? chooseFile_(this) : askForJpeg();
    if (fileName.isEmpty()) return; // cancelled: nothing written, priorities untouched
    // Only files chosen through Load update the folder; drops and the command line leave it
    // unchanged.
    lastFolder_ = QFileInfo(fileName).absolutePath();
    LoadFile(fileName);
}

void TForm1::LoadFile(const QString& FileName) {
    // A call made while a Load is running returns at once.
    if (loading_) return;
    loading_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);

    MeasureOptions options;
    options.repeat = RepeatBox->value();
    // One untimed decode precedes the timed ones, e.g. Repeat 5 gives 1 warm-up and 5 timed runs,
    // while Repeat 0 gives neither.
    options.warmup = options.repeat > 0 ? 1 : 0;
    options.check = CheckBoxCheck->isChecked();
    const QFileInfo info(FileName);
    // E.g. "photo.jpg — 123456 bytes". The header part is appended only when a header is found in
    // the first 1 << 20 = 1048576 bytes.
    QString status = QStringLiteral("%1 — %2 bytes").arg(info.fileName()).arg(info.size());
    {
        QFile file(FileName);
        if (file.open(QIODevice::ReadOnly))
            if (const auto header = ReadJpegHeader(file.read(1 << 20)))
                status += QStringLiteral(" — %1×%2 %3 %4")
                              .arg(header->width)
                              .arg(header->height)
                              .arg(header->sampling, header->process);
    }
    StatusLine->setText(status + QStringLiteral(" — ") + optionsInForce(*this));
    StatusLine->setToolTip(FileName);

    // Cleared before measuring, so the preview list offers only this file's paths.
    pictures_.clear();
    differences_.clear();
    // A copy, so env_ stays unchanged; priority points at the member priority_, which outlives the
    // call.
    BenchEnvironment env = env_;
    env.priority = &priority_;
    // MeasureFile calls this for each path; the fidelity argument is ignored because it also
    // arrives in lastResult_.
    const PictureSink keep = [this](const DecoderPath& path, const QImage& picture, const QImage& difference,
                                    const std::optional<Fidelity>&) {
        // E.g. 4000×3000 becomes 1600×1200, while pictures within 1600 on both sides are copied
        // whole, so each kept image holds its own pixels.
        auto reduced = [](const QImage& full) {
            return full.width() > kKeptSide || full.height() > kKeptSide
                       ? full.scaled(kKeptSide, kKeptSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                       : full.copy();
        };
        if (!picture.isNull()) pictures_[path.number] = reduced(picture);
        if (!difference.isNull()) differences_[path.number] = reduced(difference);
    };
    // Blocks the GUI thread until every path is done; *this supplies the option states and
    // receives the caption, preview and log updates.
    lastResult_ = MeasureFile(FileName, paths_, *this, env, options, keep);
    // A snapshot of what the command left in the preview, so the "Preview" entry can restore it
    // after a path's picture has been viewed.
    lastPicture_ = Image1->picture();
    // After a failed run, the previous chart and table stay on screen.
    if (lastResult_.completed) showResults();

    // What arrived while the command held the GUI thread is dropped, not replayed.
    InputDiscarder discarder;
    // Input queued during the run is eaten by the filter, while everything else queued is still
    // processed; the filter is removed before the cursor and loading_ are restored.
    qApp->installEventFilter(&discarder);
    QCoreApplication::processEvents();
    qApp->removeEventFilter(&discarder);
    QApplication::restoreOverrideCursor();
    loading_ = false;

    // The error is shown only after loading_ and the cursor are restored, so the message box's
    // modal loop runs in the normal state.
    if (!lastResult_.completed) {
        if (reportError_)
            reportError_(lastResult_.error);
        else
            QMessageBox::critical(this, windowTitle(), lastResult_.error);
    }
}

// QChartView::setChart takes the new chart but does not delete the previous one, so the old chart
// is deleted after the switch; the first time, that is the view's default chart.
void TForm1::showResults() {
    const FileResult& result = lastResult_;
    QChart* old = Chart->chart();
    Chart->setChart(MakeTimesChart(result));
    delete old;

    // Rows follow result.paths in order; setRowCount drops rows left over from a larger earlier
    // result.
    Table->setRowCount(static_cast<int>(result.paths.size()));
    for (int row = 0; row < Table->rowCount(); ++row) {
        const PathResult& path = result.paths[static_cast<size_t>(row)];
        const TimingFigures& t = path.timing;
        // A row counts as timed only when the path decoded and has at least one run; otherwise the
        // Min column reads "failed" and the other timing cells stay empty.
        const bool timed = path.decoded && t.runs > 0;
        QStringList cells{QStringLiteral("%1. %2").arg(path.number).arg(path.caption),
                          QString::number(t.runs),
                          timed ? figure(t.minMs, 3) : QStringLiteral("failed"),
                          timed ? figure(t.medianMs, 3) : QString(),
                          timed ? figure(t.spreadMs, 3) : QString(),
                          timed ? figure(t.megapixelsPerSecond, 1) : QString(),
                          t.ratioToPath2 ? figure(*t.ratioToPath2, 2) : QString(),
                          QString(),
                          QString()};
        // A size mismatch puts the wrong size in column 7 and leaves column 8 empty; otherwise
        // column 7 gets the PSNR, or "identical" when it is infinite.
        if (path.fidelity && !path.fidelity->sizeMatches) {
            cells[7] =
                QStringLiteral("wrong size %1×%2").arg(path.fidelity->size.width()).arg(path.fidelity->size.height());
        } else if (path.fidelity) {
            cells[7] = std::isinf(path.fidelity->psnr) ? QStringLiteral("identical") : figure(path.fidelity->psnr, 2);
            cells[8] = QString::number(path.fidelity->maxDifference);
        }
        for (int column = 0; column < cells.size(); ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            // Figures are right-aligned, while the path label stays left-aligned; setItem hands
            // each item to the table.
            if (column > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            Table->setItem(row, column, item);
        }
    }

    // Item data encodes the source: 0 for the Load's own preview, +n for path n's picture and -n
    // for its difference image, e.g. path 3 gives 3 and -3. Paths without kept images are left
    // out.
    PreviewSource->clear();
    PreviewSource->addItem(QStringLiteral("Preview"), 0);
    for (const DecoderPath& path : paths_) {
        if (pictures_.count(path.number))
            PreviewSource->addItem(QStringLiteral("%1. %2").arg(path.number).arg(path.caption), path.number);
        if (differences_.count(path.number))
            PreviewSource->addItem(QStringLiteral("%1. %2 − reference ×8").arg(path.number).arg(path.caption),
                                   -path.number);
    }

    // On the first result only, the window grows to at least 1100×700 unless it is maximized or
    // full screen; later loads keep the user's splitter sizes.
    if (!Results->isVisible()) {
        Results->show();
        if (!isMaximized() && !isFullScreen() && (width() < kResultsWidth || height() < kResultsHeight))
            resize(std::max(width(), kResultsWidth), std::max(height(), kResultsHeight));
        // The preview keeps two fifths of the height, the table gets the wider half.
        const int tall = split_->height(), wide = Results->width();
        // E.g. a height of 500 gives 200 and 300; the subtraction makes the two parts add up
        // exactly to the total.
        split_->setSizes({tall * 2 / 5, tall - tall * 2 / 5});
        static_cast<QSplitter*>(Results)->setSizes({wide * 2 / 5, wide - wide * 2 / 5});
    }
}

// Reverses the item-data encoding from showResults; a number with no stored image leaves the
// preview unchanged.
void TForm1::showPreviewSource(int index) {
    const int number = PreviewSource->itemData(index).toInt();
    if (number == 0)
        Image1->setPicture(lastPicture_);
    else if (number > 0 && pictures_.count(number))
        Image1->setPicture(pictures_[number]);
    else if (number < 0 && differences_.count(-number))
        Image1->setPicture(differences_[-number]);
}

// Empties only the preview; results, kept pictures and the preview list stay as they are.
void TForm1::Button2Click() {
    Image1->clear();
}

// The BenchView overrides read the check boxes at call time, so each measurement sees their
// current states.
bool TForm1::SetPixelFormat() const {
    return CheckBox1->isChecked();
}
bool TForm1::Smoothing() const {
    return CheckBox2->isChecked();
}
bool TForm1::HQMode() const {
    return CheckBox3->isChecked();
}
void TForm1::SetCaption(const QString& caption) {
    Panel1Caption->setText(caption);
}
// Routed through Button2Click so that Clear and the measurement's clearing behave the same.
void TForm1::ClearPreview() {
    Button2Click();
}
void TForm1::SetPreview(const QImage& picture) {
    Image1->setPicture(picture);
}
void TForm1::AppendLog(const QString& line) {
    Memo1->appendPlainText(line);
}

} // namespace bench
