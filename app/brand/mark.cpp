/*
 * Parses the cloud and bolt paths from the included artwork data once, then maps artwork points
 * into any rectangle by a uniform scale about the centre (190, 206). ZemboMarkShape returns or
 * fills those mapped paths. The status-icon engine calls ZemboStatusIcon::draw at each size it is
 * asked for, in the colour it was made with. Translucent colours go through an opaque offscreen
 * layer.
 */
#include "app/brand/mark.h"
#include "app/brand/painted_icon_engine.h"

#include "app/brand/svg_path.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace ZemboBrand {
namespace {

#include "app/brand/mark_artwork.inc"

constexpr QPointF kMarkCentre{190, 206};

// Scale s for rect: the frame's tighter side fits.
qreal fitScale(const QRectF& rect) {
  // For example, an 84 x 60 rect gives min(0.2917, 0.2) = 0.2, so the height is the side that
  // fits.
  return std::min(rect.width() / ZemboMark::markFrame.width(), rect.height() / ZemboMark::markFrame.height());
}

QTransform fitTransform(const QRectF& rect, qreal s) {
  // An artwork point p lands at centre(rect) + (p - (190, 206)) * s.
  QTransform t;
  // The translation is set before the scale, so a point is scaled first and then moved. For a 288
  // x 300 rect at the origin with s = 1, the shift is (-46, -56) and the frame's corner (46, 56)
  // lands on (0, 0).
  t.translate(rect.center().x() - kMarkCentre.x() * s, rect.center().y() - kMarkCentre.y() * s);
  t.scale(s, s);
  return t;
}

class StatusIconEngine : public PaintedIconEngine {
 public:
  explicit StatusIconEngine(QColor color) : color_(color) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    if (painter == nullptr) return;
    QColor color = color_;
    // A disabled opaque colour ends up at alpha 102, which sends draw() down its layered,
    // translucent branch.
    if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4f);
    ZemboStatusIcon::draw(painter, QRectF(rect), color);
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    // The image scales to anything; these are the sizes trays ask for.
    return {QSize(16, 16), QSize(18, 18), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48),
            QSize(64, 64)};
  }

  // The clone keeps the tint, so copies of the icon draw in the same colour.
  QIconEngine* clone() const override { return new StatusIconEngine(color_); }
  QString key() const override { return QStringLiteral("ZemboStatusIcon"); }

 private:
  QColor color_;
};

}  // namespace

const QPainterPath& ZemboMark::cloud() {
  // The path is built on the first call and shared by every later one.
  static const QPainterPath path = parseSVGPath(kCloudPathData);
  return path;
}

const QPainterPath& ZemboMark::bolt() {
  static const QPainterPath path = parseSVGPath(kBoltPathData);
  return path;
}

QPainterPath ZemboMarkShape::path(const QRectF& rect) const {
  const QTransform t = fitTransform(rect, fitScale(rect));
  QPainterPath out;
  switch (part_) {
    case Part::cloud:
      out = t.map(ZemboMark::cloud());
      break;
    case Part::bolt:
      out = t.map(ZemboMark::bolt());
      break;
    case Part::both:
      out = t.map(ZemboMark::cloud());
      out.addPath(t.map(ZemboMark::bolt()));
      break;
  }
  // QPainterPath defaults to odd-even filling, under which the overlap of cloud and bolt in `both`
  // would come out as a hole.
  out.setFillRule(Qt::WindingFill);
  return out;
}

void ZemboMarkShape::paint(QPainter& painter, const QRectF& rect, const QColor& color) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(path(rect), color);
  painter.restore();
}

const QIcon& ZemboStatusIcon::image() {
  static const QIcon icon = [] {
    QIcon i(new StatusIconEngine(Qt::black));
    i.setIsMask(true);
    return i;
  }();
  return icon;
}

QIcon ZemboStatusIcon::image(const QColor& tint) { return QIcon(new StatusIconEngine(tint)); }

const QIcon& ZemboStatusIcon::imageFor(Appearance panel) {
  if (panel == Appearance::light) return image();
  static const QIcon light = [] {
    QIcon i(new StatusIconEngine(Qt::white));
    i.setIsMask(true);
    return i;
  }();
  return light;
}

bool ZemboStatusIcon::draw(QPainter* painter, const QRectF& rect, const QColor& color) {
  // With no painter, or one that is not active, nothing is drawn and the result is false.
  if (painter == nullptr || !painter->isActive()) return false;
  if (color.alpha() < 255) {
    // The three pieces overlap; painted one by one in a translucent colour the overlaps would come
    // out darker. Paint them opaque into a layer and lay the layer down with the colour's opacity.
    const qreal dpr = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    const QRect bounds = rect.toAlignedRect();
    // The layer is sized in device pixels: an 18 x 18 rect at ratio 2 gives a 36 x 36 image.
    QImage layer((QSizeF(bounds.size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (layer.isNull()) return false;
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    QColor opaque = color;
    opaque.setAlpha(255);
    {
      QPainter layerPainter(&layer);
      // The rect is moved into the layer's coordinates. The colour is now opaque, so this call
      // takes the direct branch and recurses no further.
      draw(&layerPainter, rect.translated(-bounds.topLeft()), opaque);
    }
    painter->save();
    // The colour's alpha is multiplied into any opacity the painter already has.
    painter->setOpacity(painter->opacity() * color.alphaF());
    painter->drawImage(bounds.topLeft(), layer);
    painter->restore();
    return true;
  }
  // The factor 0.98 leaves the 2 % margin: for 18 x 18, s = 0.98 * 0.06 = 0.0588.
  const qreal s = 0.98 * fitScale(rect);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // combine keeps the painter's existing transform, such as a device scale.
  painter->setTransform(fitTransform(rect, s), /*combine=*/true);
  painter->setPen(Qt::NoPen);
  painter->setBrush(color);
  painter->drawPath(ZemboMark::cloud());
  // The pen is in artwork units under the transform, so the width is divided by s: 0.85 / 0.0588
  // is about 14.5 units, which comes back to 0.85 target pixels.
  painter->strokePath(ZemboMark::cloud(), QPen(color, kCloudStrokePixels / s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath bolt = ZemboMark::bolt();
  // The bolt is a copy of the shared path, so its fill rule can be set here.
  bolt.setFillRule(Qt::WindingFill);
  painter->drawPath(bolt);
  painter->restore();
  return true;
}

}  // namespace ZemboBrand
