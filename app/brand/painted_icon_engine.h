// An icon engine whose images are painted on demand at whatever size Qt asks for, so the icon stays
// sharp at every size and device pixel ratio. Subclasses implement paint() (and clone()).
#pragma once

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace ZemboBrand {

class PaintedIconEngine : public QIconEngine {
 public:
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  // Qt 6.4 passes the size already in device pixels, with the scale it was multiplied by.
  QPixmap scaledPixmap(const QSize& device, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    if (device.isEmpty()) return QPixmap();
    QImage image(device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      paint(&painter, QRect(QPoint(0, 0), device), mode, state);
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
  }
};

}  // namespace ZemboBrand
