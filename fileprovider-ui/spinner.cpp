#include "fileprovider-ui/spinner.h"

#include <QPainter>

namespace zembo_ui {

namespace {
constexpr int kSpokes = 12;
constexpr int kFrameMs = 1000 / kSpokes;  // one turn per second
}  // namespace

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(sizeHint());
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % kSpokes;
    update();
  });
}

void Spinner::startAnimation() {
  if (!timer_.isActive()) timer_.start();
}

void Spinner::stopAnimation() { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  const qreal scale = qMin(width(), height()) / 16.0;
  p.scale(scale, scale);
  QColor ink = palette().color(QPalette::WindowText);
  QPen pen;
  pen.setWidthF(1.6);
  pen.setCapStyle(Qt::RoundCap);
  for (int i = 0; i < kSpokes; ++i) {
    // The leading spoke is the darkest; the ones behind it fade out.
    const int behind = (step_ - i + kSpokes) % kSpokes;
    QColor c = ink;
    c.setAlphaF(qMax(0.18, 0.9 - behind * 0.07));
    pen.setColor(c);
    p.setPen(pen);
    p.save();
    p.rotate(i * 360.0 / kSpokes);
    p.drawLine(QPointF(0, -3.6), QPointF(0, -6.8));
    p.restore();
  }
}

}  // namespace zembo_ui
