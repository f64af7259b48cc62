#include "Unit1.h"

#include "IJL.h"
#include "PreviewView.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <exception>

namespace bench {

const char* const TForm1::kWindowCaption =
    "GDI+, SynGDI+, Intel JPEG, LibJPEG-Turbo, JpegDec, Stock Jpeg Unit Test";
const char* const TForm1::kFileFilter = "JPEG (*.jpg *.jpeg)";

namespace {

constexpr int kClientWidth = 515, kClientHeight = 202, kPanelWidth = 233;

QFont tahoma(bool bold = false) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    font.setBold(bold);
    return font;
}

QString askForJpeg(QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(),
                                        QString::fromLatin1(TForm1::kFileFilter));
}

// The panel keeps the memo's bottom edge 8 pixels above its own, as the log pane is
// anchored to the window's bottom.
class LeftPanel final : public QFrame {
  public:
    using QFrame::QFrame;
    QWidget* memo = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        if (memo) memo->setGeometry(8, 112, 217, std::max(0, height() - 112 - 8));
    }
};

} // namespace

TForm1::TForm1(std::vector<PathSpec> paths, FileChooser chooseFile, BenchEnvironment env)
    : paths_(std::move(paths)), chooseFile_(chooseFile ? std::move(chooseFile) : FileChooser(askForJpeg)),
      env_(std::move(env)) {
    setWindowTitle(QString::fromLatin1(kWindowCaption));
    setFont(tahoma());
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    resize(kClientWidth, kClientHeight);

    auto* panel = new LeftPanel(this);
    Panel1 = panel;
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setGeometry(0, 0, kPanelWidth, kClientHeight);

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
    panel->memo = Memo1;

    Image1 = new PreviewView(this);
    Image1->setGeometry(kPanelWidth, 0, kClientWidth - kPanelWidth, kClientHeight);

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });

    if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Panel1->setGeometry(0, 0, kPanelWidth, height());
    Image1->setGeometry(kPanelWidth, 0, std::max(0, width() - kPanelWidth), height());
}

void TForm1::FormCreate() {
    // The vendor library's processor setting is machine-wide: without the right to write
    // it the bench works as usual and only says so.
    if (!IJL::SetIJLCPUKey()) Memo1->appendPlainText(QStringLiteral("SetIJLCPUKey Failed"));
}

void TForm1::Button1Click() {
    const QString fileName = chooseFile_(this);
    if (fileName.isEmpty()) return; // cancelled: nothing written, priorities untouched
    BenchEnvironment env = env_;
    env.priority = &priority_;
    try {
        RunLoadCommand(fileName, paths_, *this, env);
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        if (reportError_)
            reportError_(message);
        else
            QMessageBox::critical(this, windowTitle(), message);
    }
}

void TForm1::Button2Click() {
    Image1->clear();
}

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
