// The preview: shows a picture centred, shrunk to fit with its aspect ratio kept, never
// enlarged.
#pragma once

#include <QImage>
#include <QWidget>

namespace bench {

class PreviewView : public QWidget {
  public:
    explicit PreviewView(QWidget* parent = nullptr);

    void setPicture(const QImage& picture); // shares the pixels: the caller writes no more into them
    void clear();
    const QImage& picture() const { return picture_; }

    // Where a picture of pictureSize lands in a view of viewSize.
    static QRect placement(QSize pictureSize, QSize viewSize);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage picture_;
};

} // namespace bench
