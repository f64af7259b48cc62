// The main window: Load and Clear, the option check boxes, the log pane and the preview.
#pragma once

#include "BenchCore.h"
#include "Priority.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace bench {

class PreviewView;

class TForm1 final : public QWidget, private BenchView {
  public:
    // ChooseFile answers the Load command's question for a file; empty means cancelled.
    using FileChooser = std::function<QString(QWidget* parent)>;

    explicit TForm1(std::vector<PathSpec> paths = StandardPaths(), FileChooser chooseFile = {},
                    BenchEnvironment env = {});

    void Button1Click(); // Load
    void Button2Click(); // Clear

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

    static const char* const kWindowCaption;
    static const char* const kFileFilter;

  protected:
    void resizeEvent(QResizeEvent* event) override; // the panel is docked left, the preview fills the rest

  private:
    void FormCreate();

    bool SetPixelFormat() const override;
    bool Smoothing() const override;
    bool HQMode() const override;
    void SetCaption(const QString& caption) override;
    void ClearPreview() override;
    void SetPreview(const QImage& picture) override;
    void AppendLog(const QString& line) override;

    std::vector<PathSpec> paths_;
    FileChooser chooseFile_;
    BenchEnvironment env_;
    platform::PriorityBoost priority_;
    std::function<void(const QString&)> reportError_;
};

} // namespace bench
