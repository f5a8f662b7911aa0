/*
 * Paints the mark beside the two-coloured wordmark as a fixed-size, translucent widget.
 * naturalSize measures the bold display font with tightened letter spacing. geometry centres that
 * size in the widget and lines the mark and the text up on a shared vertical middle. paint works
 * on any painter, so the screenshot tool can call it too. Colours resolve on every paint, so a
 * repaint picks up an appearance change.
 */
#include "app/brand/lockup.h"

#include "app/brand/mark.h"
#include "app/brand/zembo.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace ZemboBrand {
namespace {

constexpr qreal kSpacing = 8;
// The trailing space belongs to the first word, so driveX, measured as this string's advance,
// already includes the gap before the second word.
const QString kZembo = QStringLiteral("zembo ");
const QString kDrive = QStringLiteral("drive");

}  // namespace

ZemboLockup::ZemboLockup(qreal markSize, qreal wordSize, bool onDark, QWidget* parent)
    : QWidget(parent), markSize_(markSize), wordSize_(wordSize), onDark_(onDark) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TranslucentBackground);
}

QColor ZemboLockup::markColor() const { return onDark_ ? Zembo::blueLight.current() : Zembo::blue.current(); }
QColor ZemboLockup::zemboColor() const { return onDark_ ? QColor(Qt::white) : Zembo::navy.current(); }
QColor ZemboLockup::driveColor() const { return onDark_ ? Zembo::blueLight.current() : Zembo::blue.current(); }

QFont ZemboLockup::wordFont() const {
  QFont font = Zembo::display(wordSize_, QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  return font;
}

QSizeF ZemboLockup::naturalSize() const {
  const QFontMetricsF metrics(wordFont(), this);
  const qreal wordWidth = metrics.horizontalAdvance(kZembo + kDrive);
  // The height is the larger of the mark and the line height; the width adds the 8-wide gap
  // between the mark and the words.
  return {markSize_ + kSpacing + wordWidth, std::max(markSize_, metrics.height())};
}

QSize ZemboLockup::sizeHint() const {
  const QSizeF size = naturalSize();
  return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

ZemboLockup::Geometry ZemboLockup::geometry() const {
  const QFontMetricsF metrics(wordFont(), this);
  const QSizeF natural = naturalSize();
  // When the widget is larger than the natural size, the content is centred. When it is smaller,
  // the origin goes negative and the content runs past both edges.
  const QPointF origin((width() - natural.width()) / 2, (height() - natural.height()) / 2);
  const qreal midY = origin.y() + natural.height() / 2;
  Geometry g;
  g.mark = QRectF(origin.x(), midY - markSize_ / 2, markSize_, markSize_);
  const qreal wordWidth = metrics.horizontalAdvance(kZembo + kDrive);
  g.word = QRectF(g.mark.right() + kSpacing, midY - metrics.height() / 2, wordWidth, metrics.height());
  g.baseline = g.word.top() + metrics.ascent();
  g.driveX = g.word.left() + metrics.horizontalAdvance(kZembo);
  return g;
}

void ZemboLockup::paint(QPainter& painter) const {
  const Geometry g = geometry();
  ZemboMarkShape(ZemboMarkShape::Part::both).paint(painter, g.mark, markColor());
  painter.save();
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(wordFont());
  painter.setPen(zemboColor());
  painter.drawText(QPointF(g.word.left(), g.baseline), kZembo);
  painter.setPen(driveColor());
  painter.drawText(QPointF(g.driveX, g.baseline), kDrive);
  painter.restore();
}

void ZemboLockup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter);
}

}  // namespace ZemboBrand
