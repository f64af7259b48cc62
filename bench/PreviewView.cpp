/*
 * Holds one picture; setPicture and clear replace it and ask for a repaint, and paintEvent draws
 * it into the rectangle that placement computes, drawing nothing while the picture is null.
 */
#include "PreviewView.h"

#include <QPainter>

namespace bench {

PreviewView::PreviewView(QWidget* parent) : QWidget(parent) {}

void PreviewView::setPicture(const QImage& picture) {
    picture_ = picture; // the Load command hands over its own copy; the pixels are shared
    update();
}

void PreviewView::clear() {
    picture_ = QImage();
    update();
}

// A 400x300 picture in a 200x200 view is scaled to 200x150 and placed at (0, 25); a smaller
// picture keeps its size and is only centred.
QRect PreviewView::placement(QSize pictureSize, QSize viewSize) {
    QSize size = pictureSize;
    if (size.width() > viewSize.width() || size.height() > viewSize.height())
        size = pictureSize.scaled(viewSize, Qt::KeepAspectRatio);
    return QRect(QPoint((viewSize.width() - size.width()) / 2, (viewSize.height() - size.height()) / 2), size);
}

void PreviewView::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(placement(picture_.size(), size()), picture_);
}

} // namespace bench
