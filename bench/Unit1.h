// The main window: Load and Clear, the option check boxes, the log pane, the preview and,
// once a file is loaded, the results view (chart, table, preview source).
#pragma once

#include "BenchCore.h"
#include "Measurement.h"
#include "Priority.h"

#include <QWidget>

#include <functional>
#include <map>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTableWidget;

QT_BEGIN_NAMESPACE
class QChartView;
QT_END_NAMESPACE

namespace bench {

class PreviewView;

class TForm1 final : public QWidget, private BenchView {
  public:
    // ChooseFile answers the Load command's question for a file; empty means cancelled.
    using FileChooser = std::function<QString(QWidget* parent)>;

    explicit TForm1(std::vector<DecoderPath> paths = StandardPaths(), FileChooser chooseFile = {},
                    BenchEnvironment env = {});
    ~TForm1() override;

    void Button1Click(); // Load
    void Button2Click(); // Clear
    // The Load command on FileName, as the dialog's answer, a dropped file or the command
    // line give it; the results view then shows its figures.
    void LoadFile(const QString& FileName);

    // How an error that ends a Load command is shown; a message box unless replaced.
    void setErrorReporter(std::function<void(const QString&)> report) { reportError_ = std::move(report); }

    // For tests and for the form's owner.
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QCheckBox* CheckBox3 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    PreviewView* Image1 = nullptr;
    QLabel* Panel1Caption = nullptr;
    QWidget* Panel1 = nullptr;
    QSpinBox* RepeatBox = nullptr;      // "Repeat": timed decodes per path after the Load command
    QCheckBox* CheckBoxCheck = nullptr; // "Check": compare with the reference decode
    QComboBox* PreviewSource = nullptr;
    QChartView* Chart = nullptr;
    QTableWidget* Table = nullptr;
    QLabel* StatusLine = nullptr;
    QWidget* Results = nullptr; // chart and table, shown once there are figures

    const FileResult& lastResult() const { return lastResult_; }
    QString lastFolder() const { return lastFolder_; }

    static const char* const kWindowCaption;
    static const char* const kFileFilter;

  protected:
    void resizeEvent(QResizeEvent* event) override; // the panel is docked left, the rest fills the right
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void FormCreate();
    void showResults();
    void showPreviewSource(int index);
    QString askForJpeg();

    bool SetPixelFormat() const override;
    bool Smoothing() const override;
    bool HQMode() const override;
    void SetCaption(const QString& caption) override;
    void ClearPreview() override;
    void SetPreview(const QImage& picture) override;
    void AppendLog(const QString& line) override;

    std::vector<DecoderPath> paths_;
    FileChooser chooseFile_;
    BenchEnvironment env_;
    platform::PriorityBoost priority_;
    std::function<void(const QString&)> reportError_;
    QWidget* right_ = nullptr;
    QSplitter* split_ = nullptr; // the preview above the results
    QString lastFolder_;
    bool loading_ = false;
    FileResult lastResult_;
    QImage lastPicture_;                // what the Load command left in the preview
    std::map<int, QImage> pictures_;    // per path, reduced for the preview
    std::map<int, QImage> differences_; // per path, against the reference
};

} // namespace bench
